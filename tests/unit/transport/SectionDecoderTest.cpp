#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tools/tsbuilder/TsBuilder.h"
#include "transport/SectionDecoder.h"

using testing_support::IsolatedEnvironment;
using tsbuilder::Bytes;
using tsbuilder::PacketSpec;
using tsbuilder::SectionSpec;
using tsbuilder::TsBuilder;

namespace {

constexpr uint16_t kPid = 0x100;

struct Delivered {
  int tableId, extension, length, number, version, syntax;
  Bytes bytes;
};

class Collector : public CSectionDecoder {
 public:
  explicit Collector(int pid = kPid) { SetPid(pid); }
  void OnSectionReady(CSection& s) override {
    sections.push_back({s.TableId, s.TableIdExtension, s.SectionLength, s.SectionNumber, s.VersionNumber,
                        s.SectionSyntaxIndicator, Bytes(s.Data, s.Data + s.SectionLength + 3)});
    if (throwOnNext) {
      throwOnNext = false;
      throw std::runtime_error("handler failed");
    }
  }
  std::vector<Bytes> Bodies() const {
    std::vector<Bytes> out;
    for (const Delivered& d : sections) out.push_back(d.bytes);
    return out;
  }
  std::vector<Delivered> sections;
  bool throwOnNext = false;
};

// A long-form section of exactly `total` bytes (header and CRC included).
Bytes SectionOfSize(size_t total, uint8_t tableId = 0x42, uint8_t fill = 0x5C) {
  SectionSpec s;
  s.tableId = tableId;
  s.tableIdExtension = static_cast<uint16_t>(total);
  s.body = Bytes(total - 12, fill);
  return tsbuilder::LongSection(s);
}

void FeedAll(CSectionDecoder& d, const TsBuilder& ts) {
  for (size_t i = 0; i < ts.PacketCount(); ++i) d.OnTsPacket(ts.PacketAt(i));
}

// A packet of kPid with the given payload, padded with 0xFF.
Bytes RawPacket(const Bytes& payload, bool unitStart, uint8_t cc = 0) {
  TsBuilder ts;
  PacketSpec p;
  p.pid = kPid;
  p.payloadUnitStart = unitStart;
  p.continuity = cc;
  p.payload = payload;
  return ts.MakePacket(p);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to)); }

}  // namespace

TEST(SectionDecoder, PatInOnePacketIsDeliveredOnceWithItsHeaderDecoded) {
  const Bytes pat = tsbuilder::PatSection({.transportStreamId = 0x1234, .version = 7, .programs = {{1, 0x100}}});
  ASSERT_EQ(pat.size(), 16u);
  TsBuilder ts;
  ts.Section(0, pat);
  Collector c(0);
  FeedAll(c, ts);
  ASSERT_EQ(c.sections.size(), 1u);
  const Delivered& d = c.sections[0];
  EXPECT_EQ(d.tableId, 0);
  EXPECT_EQ(d.length, 13);
  EXPECT_EQ(d.extension, 0x1234);
  EXPECT_EQ(d.version, 7);
  EXPECT_EQ(d.number, 0);
  EXPECT_EQ(d.syntax, 1);
  EXPECT_EQ(d.bytes, pat);
}

TEST(SectionDecoder, SectionSpreadOverPacketsIsDeliveredWithItsLastPacket) {
  for (size_t size : {size_t{600}, size_t{4098}}) {
    const Bytes section = SectionOfSize(size);
    TsBuilder ts;
    ts.Section(kPid, section);
    Collector c;
    for (size_t i = 0; i + 1 < ts.PacketCount(); ++i) c.OnTsPacket(ts.PacketAt(i));
    EXPECT_TRUE(c.sections.empty());
    c.OnTsPacket(ts.PacketAt(ts.PacketCount() - 1));
    ASSERT_EQ(c.Bodies(), std::vector<Bytes>{section}) << size;
    if (size == 600) {
      EXPECT_EQ(ts.PacketCount(), 4u);
    }
  }
}

TEST(SectionDecoder, PointerFieldEndsThePendingSectionAndStartsTheNext) {
  // 183 bytes of the first section fit in the first packet; the second
  // packet's pointer_field (5) covers its last 5 bytes.
  const Bytes first = SectionOfSize(188, 0x42, 0x11);
  const Bytes second = SectionOfSize(40, 0x43, 0x22);
  TsBuilder ts;
  ts.Sections(kPid, {first, second});
  ASSERT_EQ(ts.PacketCount(), 2u);
  ASSERT_EQ(ts.PacketAt(1)[4], 5);
  Collector c;
  FeedAll(c, ts);
  EXPECT_EQ(c.Bodies(), (std::vector<Bytes>{first, second}));
}

TEST(SectionDecoder, SeveralSectionsInOnePacketUntilStuffing) {
  const Bytes a = SectionOfSize(30, 0x42, 0x01);
  const Bytes b = SectionOfSize(20, 0x43, 0x02);
  const Bytes behind = SectionOfSize(20, 0x44, 0x03);
  // pointer 0, a, b, then a stuffing byte before a third section, which is
  // therefore not taken.
  Collector c;
  const Bytes packet = RawPacket(Concat({{0x00}, a, b, {0xFF}, behind}), true);
  c.OnTsPacket(packet.data());
  EXPECT_EQ(c.Bodies(), (std::vector<Bytes>{a, b}));

  // Short-form sections (syntax indicator 0) carry no CRC and are delivered
  // without one.
  Collector s;
  const Bytes shortA = tsbuilder::ShortSection(0x70, Bytes(9, 0xAB));
  const Bytes shortB = tsbuilder::ShortSection(0x71, Bytes(5, 0xCD));
  const Bytes p2 = RawPacket(Concat({{0x00}, shortA, shortB}), true);
  s.OnTsPacket(p2.data());
  ASSERT_EQ(s.Bodies(), (std::vector<Bytes>{shortA, shortB}));
  EXPECT_EQ(s.sections[0].syntax, 0);
}

TEST(SectionDecoder, BadCrcIsDroppedAndTheDecoderIsIdleAfterwards) {
  const Bytes good = SectionOfSize(50);
  TsBuilder ts;
  ts.Section(kPid, tsbuilder::WithBadCrc(SectionOfSize(300))).Section(kPid, good);
  Collector c;
  FeedAll(c, ts);
  EXPECT_EQ(c.Bodies(), std::vector<Bytes>{good});
}

TEST(SectionDecoder, SectionHeadSplitAcrossPackets) {
  // The second section begins k bytes before the end of the first packet,
  // so its head (table_id, section_length) and fixed header straddle.
  for (size_t k : {1, 2, 3, 4, 5, 7, 8}) {
    const Bytes first = SectionOfSize(183 - k, 0x42, 0x11);
    const Bytes second = SectionOfSize(100, 0x43, 0x22);
    TsBuilder ts;
    ts.Sections(kPid, {first, second});
    ASSERT_EQ(ts.PacketAt(0)[4 + 1 + first.size()], 0x43) << k;
    Collector c;
    FeedAll(c, ts);
    EXPECT_EQ(c.Bodies(), (std::vector<Bytes>{first, second})) << "split after byte " << k;
  }
}

TEST(SectionDecoder, OtherPidsAndPacketsWithoutPayloadDoNotDisturbASectionInProgress) {
  const Bytes section = SectionOfSize(400);
  TsBuilder parts;
  parts.Section(kPid, section);
  ASSERT_EQ(parts.PacketCount(), 3u);

  TsBuilder other;
  PacketSpec p;
  p.pid = 0x200;
  p.payloadUnitStart = true;
  p.payload = {0x00, 0x42, 0xB0, 0x10};
  other.Packet(p).Pcr(kPid, 1234);

  Collector c;
  c.OnTsPacket(parts.PacketAt(0));
  c.OnTsPacket(other.PacketAt(0));
  c.OnTsPacket(parts.PacketAt(1));
  c.OnTsPacket(other.PacketAt(1));  // adaptation field only, same PID
  c.OnTsPacket(parts.PacketAt(2));
  EXPECT_EQ(c.Bodies(), std::vector<Bytes>{section});
}

TEST(SectionDecoder, TransportErrorAbandonsTheSectionInProgress) {
  const Bytes section = SectionOfSize(400);
  TsBuilder parts;
  parts.Section(kPid, section);
  for (uint8_t sync : {uint8_t{0x47}, uint8_t{0x00}}) {
    PacketSpec bad;
    bad.pid = kPid;
    bad.transportError = sync == 0x47;
    bad.syncByte = sync;
    bad.payload = Slice(parts.Data(), 188 + 4, 188 * 2);
    const Bytes damaged = TsBuilder().MakePacket(bad);
    Collector c;
    c.OnTsPacket(parts.PacketAt(0));
    c.OnTsPacket(damaged.data());
    c.OnTsPacket(parts.PacketAt(2));
    EXPECT_TRUE(c.sections.empty()) << "sync " << int(sync);
    // Idle again: the next whole section is taken.
    c.OnTsPacket(parts.PacketAt(0));
    c.OnTsPacket(parts.PacketAt(1));
    c.OnTsPacket(parts.PacketAt(2));
    EXPECT_EQ(c.Bodies(), std::vector<Bytes>{section});
  }
}

TEST(SectionDecoder, ZeroLengthAndTinySections) {
  IsolatedEnvironment env;
  const Bytes good = SectionOfSize(20);
  {
    // section_length 0: abandoned with the rest of the packet.
    Collector c;
    const Bytes packet = RawPacket(Concat({{0x00, 0x42, 0xB0, 0x00}, good}), true);
    c.OnTsPacket(packet.data());
    EXPECT_TRUE(c.sections.empty());
  }
  {
    // section_length 3 never completes: the pass limit ends it with a log
    // line, and the decoder takes the next section.
    Collector c;
    const Bytes packet = RawPacket({0x00, 0x42, 0xB0, 0x03, 0x00, 0x01, 0xC1}, true);
    c.OnTsPacket(packet.data());
    EXPECT_TRUE(c.sections.empty());
    EXPECT_TRUE(env.LogContains("!!! CSectionDecoder::OnTsPacket Entered infinite loop. pid: 100 start: 11 BufferPos: 6 "
                                "SectionLength: 3 - Discarding section and moving to next packet"));
    const Bytes next = RawPacket(Concat({{0x00}, good}), true);
    c.OnTsPacket(next.data());
    EXPECT_EQ(c.Bodies(), std::vector<Bytes>{good});
  }
}

TEST(SectionDecoder, UnsetOrNullPidFilterIgnoresEverything) {
  TsBuilder ts;
  ts.Section(kPid, SectionOfSize(20));
  Collector unset(-1);
  FeedAll(unset, ts);
  unset.OnTsPacket(nullptr);
  EXPECT_TRUE(unset.sections.empty());
  TsBuilder nulls;
  nulls.Section(0x1FFF, SectionOfSize(20));
  Collector null(0x1FFF);
  FeedAll(null, nulls);
  EXPECT_TRUE(null.sections.empty());
}

// A packet is lost in the middle of a section; the next payload unit start
// puts a new section where the pending one still needs bytes. The pending
// one must not come out, the new one must, whether it is whole in that
// packet or goes on over the following ones.
TEST(SectionDecoder, LostPacketBeforeAPayloadUnitStart) {
  for (size_t secondSize : {size_t{60}, size_t{500}}) {
    const Bytes first = SectionOfSize(500, 0x42, 0x11);
    const Bytes second = SectionOfSize(secondSize, 0x43, 0x22);
    const Bytes third = SectionOfSize(30, 0x44, 0x33);
    TsBuilder ts;
    ts.Sections(kPid, {first, second, third});
    // Packets 0..2 carry the first section, packet 2 starts the second.
    ASSERT_TRUE(ts.PacketAt(2)[1] & 0x40);
    Collector c;
    c.OnTsPacket(ts.PacketAt(0));
    for (size_t i = 2; i < ts.PacketCount(); ++i) c.OnTsPacket(ts.PacketAt(i));  // packet 1 lost
    EXPECT_EQ(c.Bodies(), (std::vector<Bytes>{second, third})) << secondSize;
  }
}

TEST(SectionDecoder, PointerFieldJustShortOfThePendingSectionsEnd) {
  // The pending section needs m more bytes but the pointer_field says the
  // new section begins after m - d of them (d = 1..3, and a larger gap):
  // the pending section is damaged and dropped, the new one is delivered
  // intact.
  const Bytes first = SectionOfSize(250, 0x42, 0x11);
  const Bytes second = SectionOfSize(40, 0x43, 0x22);
  for (size_t d : {1, 2, 3, 50}) {
    const Bytes p0 = RawPacket(Concat({{0x00}, Slice(first, 0, 183)}), true, 0);
    const size_t missing = first.size() - 183;
    const Bytes p1 = RawPacket(Concat({{static_cast<uint8_t>(missing - d)}, Slice(first, 183, first.size() - d), second}), true, 1);
    Collector c;
    c.OnTsPacket(p0.data());
    c.OnTsPacket(p1.data());
    EXPECT_EQ(c.Bodies(), std::vector<Bytes>{second}) << "short by " << d;
  }
}

TEST(SectionDecoder, DamagedPendingSectionDoesNotCostTheNextOne) {
  // The pending section ends exactly at the pointer position but fails its
  // CRC; the section the pointer_field names is still taken.
  const Bytes first = tsbuilder::WithBadCrc(SectionOfSize(250, 0x42, 0x11));
  const Bytes second = SectionOfSize(40, 0x43, 0x22);
  TsBuilder ts;
  ts.Sections(kPid, {first, second});
  Collector c;
  FeedAll(c, ts);
  EXPECT_EQ(c.Bodies(), std::vector<Bytes>{second});
}

TEST(SectionDecoder, AdaptationFieldLeavingNoPayloadIsNotReadAsSection) {
  // adaptation_field_length 183 (payload offset 188) and 252 (offset wraps
  // to 1) with the payload flag set: neither may be taken for section data.
  for (uint8_t afLength : {uint8_t{183}, uint8_t{200}, uint8_t{252}}) {
    Bytes packet(188, 0x00);
    packet[0] = 0x47;
    packet[1] = 0x40 | (kPid >> 8);
    packet[2] = kPid & 0xFF;
    packet[3] = 0x30;
    packet[4] = afLength;
    Collector c;
    c.OnTsPacket(packet.data());
    EXPECT_TRUE(c.sections.empty());
  }
}

TEST(SectionDecoder, ExceptionInTheHandlerIsLoggedAndAssemblyGoesOn) {
  IsolatedEnvironment env;
  const Bytes a = SectionOfSize(30, 0x42);
  const Bytes b = SectionOfSize(30, 0x43);
  TsBuilder ts;
  ts.Section(kPid, a).Section(kPid, b);
  Collector c;
  c.throwOnNext = true;
  FeedAll(c, ts);
  EXPECT_TRUE(env.LogContains("exception in CSectionDecoder::OnTsPacket"));
  // The section that was being handled is not handed over again.
  EXPECT_EQ(c.Bodies(), (std::vector<Bytes>{a, b}));
}

// A table written with the same wrong CRC_32 in every copy is taken from its
// third identical copy on, once the decoder is told to; copies that differ
// from each other, or a decoder not told to, never pass; an intact copy in
// between starts the count again.
TEST(SectionDecoder, RepeatedIdenticalBadCrcIsTakenFromTheThirdCopy) {
  const Bytes bad = tsbuilder::WithBadCrc(SectionOfSize(40));
  const Bytes otherBad = tsbuilder::WithBadCrc(SectionOfSize(40, 0x42, 0x11));
  const Bytes good = SectionOfSize(40, 0x42, 0x22);
  struct Case {
    const char* name;
    bool take;
    std::vector<Bytes> copies;
    size_t delivered;  // sections handed over
  };
  const Case cases[] = {
      {"three identical", true, {bad, bad, bad, bad}, 2},
      {"not told to", false, {bad, bad, bad, bad}, 0},
      {"differing copies", true, {bad, otherBad, bad, otherBad, bad}, 0},
      {"intact one between", true, {bad, bad, good, bad, bad}, 1},
  };
  for (const Case& c : cases) {
    IsolatedEnvironment env;
    Collector d;
    d.TakeRepeatedBadCrc(c.take);
    TsBuilder ts;
    for (const Bytes& copy : c.copies) ts.Section(kPid, copy);
    FeedAll(d, ts);
    EXPECT_EQ(d.sections.size(), c.delivered) << c.name;
    EXPECT_EQ(env.LogContains("Section of table 42 on PID 100 fails its CRC_32 in 3 identical copies: taken as it is"),
              c.delivered == 2)
        << c.name;
  }
}

// A capture with bit errors may hold no copy of a table that passes its
// CRC_32: from the third failed copy of one size on, the bytes most copies
// hold are taken when they pass it. Where the copies do not agree on a
// true section (the same byte hit in each), nothing is taken.
TEST(SectionDecoder, DamagedCopiesVoteForTheSectionTheyShare) {
  const Bytes good = SectionOfSize(400, 0x02, 0x33);
  // A copy with the byte at each of `at` changed.
  const auto hit = [&good](std::initializer_list<size_t> at, uint8_t by = 0x5A) {
    Bytes copy = good;
    for (size_t i : at) copy[i] ^= by;
    return copy;
  };
  // A copy whose bytes from 183 on are another packet's (a lost packet).
  Bytes burst = good;
  for (size_t i = 183; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    std::vector<Bytes> copies;
    size_t delivered;  // copies of `good` handed over
  };
  const Case cases[] = {
      {"each hit elsewhere", {hit({20}), hit({56, 313}), hit({13, 193})}, 1},
      {"only two", {hit({20}), hit({56})}, 0},
      {"a lost packet in one", {hit({20}), burst, hit({300}), hit({90})}, 2},
      {"one byte hit in each", {hit({40}, 0x01), hit({40}, 0x02), hit({40}, 0x04), hit({40}, 0x08)}, 0},
  };
  for (const Case& c : cases) {
    IsolatedEnvironment env;
    Collector d;
    d.TakeRepeatedBadCrc(true);
    TsBuilder ts;
    for (const Bytes& copy : c.copies) ts.Section(kPid, copy);
    FeedAll(d, ts);
    EXPECT_EQ(d.Bodies(), std::vector<Bytes>(c.delivered, good)) << c.name;
    EXPECT_EQ(env.LogContains("Section of table 2 on PID 100 fails its CRC_32 in every copy: 3 copies voted byte by "
                              "byte give one that passes it, taken"),
              c.delivered > 0)
        << c.name;
  }
  // Not told to: no vote.
  Collector plain;
  TsBuilder ts;
  for (const Bytes& copy : cases[0].copies) ts.Section(kPid, copy);
  FeedAll(plain, ts);
  EXPECT_TRUE(plain.sections.empty());
}

// A packet in error may be of any PID: the section in progress goes on when
// the next packet of its PID continues the continuity counter (nothing of
// it was lost), and is abandoned otherwise (TransportErrorAbandons... above).
TEST(SectionDecoder, PacketInErrorOfAnotherPidLeavesTheSectionWhenTheCounterContinues) {
  const Bytes section = SectionOfSize(400);
  TsBuilder parts;
  parts.Section(kPid, section);
  PacketSpec bad;
  bad.pid = 0x200;
  bad.transportError = true;
  bad.payload = Bytes(184, 0x77);
  const Bytes damaged = TsBuilder().MakePacket(bad);
  Collector c;
  c.OnTsPacket(parts.PacketAt(0));
  c.OnTsPacket(damaged.data());
  c.OnTsPacket(parts.PacketAt(1));
  c.OnTsPacket(damaged.data());
  c.OnTsPacket(parts.PacketAt(2));
  EXPECT_EQ(c.Bodies(), std::vector<Bytes>{section});
}
