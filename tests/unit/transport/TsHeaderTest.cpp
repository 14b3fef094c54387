/*
 * Checks how 188-byte transport stream packets are decoded: the four-byte header, the adaptation
 * field, and the clock values in that field and in PES headers. Packets come from Make, which
 * turns a PacketSpec into bytes, or are patched by hand to hold bad values. CTsHeader is decoded
 * first and is then passed, with the same bytes, to CAdaptionField::Decode, which fills its Pcr
 * and Opcr. Several tests decode twice into one object to show what a second decode resets and
 * what it keeps.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tools/tsbuilder/TsBuilder.h"
#include "transport/AdaptionField.h"
#include "transport/Pcr.h"
#include "transport/TsHeader.h"

using tsbuilder::AdaptationSpec;
using tsbuilder::Bytes;
using tsbuilder::PacketSpec;
using tsbuilder::TsBuilder;

namespace {
Bytes Make(const PacketSpec& spec) {
  TsBuilder ts;
  return ts.MakePacket(spec);
}
}  // namespace

TEST(TsHeader, DecodesEveryHeaderField) {
  PacketSpec p;
  p.pid = 0x1ABC;
  p.payloadUnitStart = true;
  p.priority = true;
  p.scrambling = 3;
  p.continuity = 9;
  p.adaptation = AdaptationSpec{};
  p.payload = {1, 2, 3};
  // h.Data is compared with this buffer's address below: the header keeps a pointer to the bytes,
  // so the packet needs a name and must outlive that check.
  const Bytes packet = Make(p);
  CTsHeader h(packet.data());
  EXPECT_EQ(h.SyncByte, 0x47);
  EXPECT_FALSE(h.TransportErrorIndicator);
  EXPECT_TRUE(h.PayloadUnitStartIndicator);
  EXPECT_TRUE(h.TransportPriority);
  EXPECT_EQ(h.Pid, 0x1ABC);
  EXPECT_NE(h.Scrambled, 0);
  EXPECT_EQ(h.AdaptationFieldControl, 3);
  EXPECT_EQ(h.ContinuityCounter, 9);
  EXPECT_TRUE(h.HasAdaptationField);
  EXPECT_TRUE(h.HasPayload);
  EXPECT_EQ(h.PayloadOffset, 5 + h.AdaptationFieldLength);
  EXPECT_EQ(packet[h.PayloadOffset], 1);
  EXPECT_EQ(h.Data, packet.data());

  p.scrambling = 1;  // reserved value, not "scrambled"
  p.adaptation.reset();
  p.transportError = true;
  const Bytes plain = Make(p);
  h.Decode(plain.data());
  EXPECT_EQ(h.Scrambled, 0);
  EXPECT_TRUE(h.TransportErrorIndicator);
  EXPECT_TRUE(h.IsPayloadOnly());
  EXPECT_EQ(h.AdaptationFieldLength, 0);
  EXPECT_EQ(h.PayloadOffset, 4);
}

TEST(TsHeader, WrongSyncByteSetsTheErrorFlagAndKeepsThePid) {
  PacketSpec p;
  p.pid = 0x123;
  CTsHeader h(Make(p).data());
  p.pid = 0x456;
  p.syncByte = 0x46;
  const Bytes bad = Make(p);
  // Decoding into the same object: SyncByte takes the new 0x46, but Pid stays 0x123 and does not
  // become 0x456. A caller has to look at the error flag before it uses the PID.
  h.Decode(bad.data());
  EXPECT_TRUE(h.TransportErrorIndicator);
  EXPECT_EQ(h.SyncByte, 0x46);
  EXPECT_EQ(h.Pid, 0x123);
}

TEST(TsHeader, PayloadOffsetIsKeptInEightBits) {
  Bytes packet(188, 0xFF);
  packet[0] = 0x47;
  packet[1] = 0x01;
  packet[2] = 0x00;
  packet[3] = 0x30;
  packet[4] = 252;  // invalid adaptation_field_length
  CTsHeader h(packet.data());
  EXPECT_EQ(h.AdaptationFieldLength, 252);
  // 4 + 1 + 252 is 257, which becomes 1 in eight bits, so PayloadOffset alone does not show that
  // the length was invalid.
  EXPECT_EQ(h.PayloadOffset, 1);
}

TEST(TsHeader, UnitStartWithoutPayloadIsCleared) {
  PacketSpec p;
  p.pid = 0x100;
  p.payloadUnitStart = true;
  p.hasPayload = false;
  p.adaptation = AdaptationSpec{};
  CTsHeader h(Make(p).data());
  EXPECT_TRUE(h.IsAdaptationFieldOnly());
  EXPECT_FALSE(h.HasPayload);
  EXPECT_FALSE(h.PayloadUnitStartIndicator);
}

TEST(AdaptionField, DecodesFlagsPcrOpcrAndSpliceCountdown) {
  AdaptationSpec a;
  a.discontinuity = true;
  a.randomAccess = true;
  // The largest PCR: (2^33 - 1) * 300 + 299 ticks of 27 MHz, about 95443.7177 seconds.
  a.pcrBase = (1ULL << 33) - 1;
  a.pcrExtension = 299;
  a.opcrBase = 12345;
  a.opcrExtension = 7;
  a.spliceCountdown = 0xFD;
  PacketSpec p;
  p.pid = 0x100;
  p.adaptation = a;
  p.payload = {0xAA};
  const Bytes packet = Make(p);
  CTsHeader h(packet.data());
  CAdaptionField f;
  f.Decode(h, packet.data());
  EXPECT_TRUE(f.DiscontinuityIndicator);
  EXPECT_TRUE(f.RandomAccessIndicator);
  EXPECT_FALSE(f.ElementaryStreamPriorityIndicator);
  EXPECT_TRUE(f.PcrFlag);
  EXPECT_TRUE(f.OpcrFlag);
  EXPECT_TRUE(f.SplicingPointFlag);
  ASSERT_TRUE(f.Pcr.Valid);
  EXPECT_EQ(f.Pcr.Base, (1ULL << 33) - 1);
  EXPECT_EQ(f.Pcr.Extension, 299u);
  EXPECT_NEAR(f.Pcr.ToSeconds(), 95443.7177, 0.00005);
  ASSERT_TRUE(f.Opcr.Valid);
  EXPECT_EQ(f.Opcr.Base, 12345u);
  EXPECT_EQ(f.Opcr.Extension, 7u);
  EXPECT_EQ(f.SpliceCountdown, 0xFD);
}

TEST(AdaptionField, PcrOnlyFieldOfSevenBytesAndTooShortFields) {
  AdaptationSpec a;
  a.pcrBase = 900000;
  PacketSpec p;
  p.pid = 0x100;
  p.adaptation = a;
  p.payload = Bytes(10, 0x11);
  const Bytes packet = Make(p);
  CTsHeader h(packet.data());
  // One flags byte and six PCR bytes make 7, and the payload begins at 4 + 1 + 7 = 12.
  EXPECT_EQ(h.AdaptationFieldLength, 7);
  EXPECT_EQ(h.PayloadOffset, 12);
  CAdaptionField f;
  f.Decode(h, packet.data());
  EXPECT_TRUE(f.Pcr.Valid);
  EXPECT_EQ(f.Pcr.Base, 900000u);

  // Length 1 with every flag set: ignored as a whole, clocks reset.
  Bytes shortField = packet;
  shortField[4] = 1;
  shortField[5] = 0xFF;
  // The header is decoded again first because f.Decode takes it as input. f still holds the valid
  // PCR of the first packet, so the checks below also show that old clocks are cleared.
  h.Decode(shortField.data());
  f.Decode(h, shortField.data());
  EXPECT_FALSE(f.DiscontinuityIndicator);
  EXPECT_FALSE(f.RandomAccessIndicator);
  EXPECT_FALSE(f.PcrFlag);
  EXPECT_FALSE(f.AdaptationFieldExtensionFlag);
  EXPECT_FALSE(f.Pcr.Valid);
}

TEST(Pcr, SecondsConversions) {
  CPcr pcr;
  pcr.FromSeconds(1.0);
  EXPECT_EQ(pcr.Base, 90000u);
  EXPECT_EQ(pcr.Extension, 0u);
  EXPECT_FALSE(pcr.Valid);  // FromSeconds leaves Valid alone

  pcr.FromSeconds(0.5 + 150.0 / 27000000.0);
  EXPECT_EQ(pcr.Base, 45000u);
  EXPECT_NEAR(static_cast<double>(pcr.Extension), 150.0, 1.0);

  // The extension counts in 300ths of a base step: a is 100 * 300 = 30000 ticks and b is 99 * 300
  // + 299 = 29999.
  CPcr a, b;
  a.Base = 100;
  b.Base = 99;
  b.Extension = 299;
  EXPECT_TRUE(a > b);
  EXPECT_FALSE(b > a);
  CPcr& self = a;
  a = self;
  EXPECT_EQ(a.Base, 100u);
  a.Valid = true;
  CPcr copy(a);
  EXPECT_TRUE(copy.Valid);
  copy.Reset();
  EXPECT_EQ(copy.Base, 0u);
  EXPECT_FALSE(copy.Valid);
}

TEST(Pcr, DecodePtsDts) {
  tsbuilder::PesSpec spec;
  spec.pts = (1ULL << 33) - 2;
  spec.dts = 0x123456789ULL & ((1ULL << 33) - 1);
  const Bytes both = tsbuilder::PesPacket(spec);
  ASSERT_EQ(both[6], 0x80);
  ASSERT_EQ(both[7], 0xC0);
  CPcr pts, dts;
  ASSERT_TRUE(CPcr::DecodePtsDts(both.data(), 0, pts, dts));
  EXPECT_TRUE(pts.Valid);
  EXPECT_EQ(pts.Base, (1ULL << 33) - 2);
  EXPECT_TRUE(dts.Valid);
  EXPECT_EQ(dts.Base, spec.dts.value());

  // The same header further into a packet-sized buffer.
  Bytes buffer(188, 0);
  std::copy(both.begin(), both.begin() + 19, buffer.begin() + 100);
  ASSERT_TRUE(CPcr::DecodePtsDts(buffer.data(), 100, pts, dts));
  EXPECT_EQ(pts.Base, (1ULL << 33) - 2);
  // A DTS that would end past byte 187: the PTS stays decoded.
  std::fill(buffer.begin(), buffer.end(), 0);
  // The PTS takes header bytes 9 to 13 and the DTS 14 to 18, so from 172 the PTS ends at 185 but
  // the DTS would end at 190. A false return can therefore come with a valid PTS.
  std::copy(both.begin(), both.begin() + 16, buffer.begin() + 172);  // what fits of it
  EXPECT_FALSE(CPcr::DecodePtsDts(buffer.data(), 172, pts, dts));
  EXPECT_TRUE(pts.Valid);
  EXPECT_FALSE(dts.Valid);

  spec.dts.reset();
  const Bytes ptsOnly = tsbuilder::PesPacket(spec);
  ASSERT_TRUE(CPcr::DecodePtsDts(ptsOnly.data(), 0, pts, dts));
  EXPECT_FALSE(dts.Valid);

  struct Case {
    uint8_t b6, b7;
  };
  // The cases are the forbidden flag pair 01, a byte 6 without the leading bits 10, and no
  // timestamps at all. The first also has to clear the PTS left valid by the call above.
  for (Case c : {Case{0x80, 0x40}, Case{0x40, 0x80}, Case{0x80, 0x00}}) {
    Bytes h = both;
    h[6] = c.b6;
    h[7] = c.b7;
    EXPECT_FALSE(CPcr::DecodePtsDts(h.data(), 0, pts, dts)) << int(c.b6) << " " << int(c.b7);
    EXPECT_FALSE(pts.Valid);
    EXPECT_FALSE(dts.Valid);
  }
  // From 180 the PTS would start at byte 189, past the end of the packet.
  EXPECT_FALSE(CPcr::DecodePtsDts(buffer.data(), 180, pts, dts));
  EXPECT_FALSE(CPcr::DecodePtsDts(buffer.data(), -1, pts, dts));
}
