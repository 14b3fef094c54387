#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tsbuilder/TsBuilder.h"
#include "transport/PacketSync.h"

using tsbuilder::Bytes;
using tsbuilder::PacketSpec;
using tsbuilder::TsBuilder;

namespace {

// Records every delivered packet as a copy.
class Collector : public CPacketSync {
 public:
  void OnTsPacket(const uint8_t* packet) override { packets.emplace_back(packet, packet + 188); }
  std::vector<Bytes> packets;
};

// Packets with distinct PIDs and payloads, so that each is recognisable.
Bytes Packets(int count, uint16_t firstPid = 0x100) {
  TsBuilder ts;
  for (int i = 0; i < count; ++i) {
    PacketSpec p;
    p.pid = static_cast<uint16_t>(firstPid + i);
    p.payload = Bytes(184, static_cast<uint8_t>(i));
    ts.Packet(p);
  }
  return ts.Data();
}

uint16_t PidOf(const Bytes& packet) { return static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]); }

std::vector<uint16_t> Pids(const Collector& c) {
  std::vector<uint16_t> pids;
  for (const Bytes& p : c.packets) pids.push_back(PidOf(p));
  return pids;
}

void Feed(CPacketSync& sync, const Bytes& bytes) { sync.FeedData(bytes.data(), static_cast<int>(bytes.size())); }

}  // namespace

TEST(PacketSync, LastPacketOfABlockIsCarriedAndDeliveredFirstInTheNext) {
  Collector c;
  const Bytes first = Packets(10, 0x100);
  Feed(c, first);
  ASSERT_EQ(c.packets.size(), 9u);
  EXPECT_EQ(c.packets[8], Bytes(first.begin() + 8 * 188, first.begin() + 9 * 188));

  Feed(c, Packets(10, 0x200));
  ASSERT_EQ(c.packets.size(), 19u);
  EXPECT_EQ(PidOf(c.packets[9]), 0x109);  // the carried packet, whole
  EXPECT_EQ(c.packets[9], Bytes(first.end() - 188, first.end()));
  EXPECT_EQ(PidOf(c.packets[10]), 0x200);
}

TEST(PacketSync, CarriedPacketIsDroppedWhenTheNextBlockStartsWithGarbage) {
  Collector c;
  Feed(c, Packets(10, 0x100));
  TsBuilder next;
  next.Garbage(7).Raw(Packets(5, 0x300));
  Feed(c, next.Data());
  std::vector<uint16_t> expected;
  for (int i = 0; i < 9; ++i) expected.push_back(static_cast<uint16_t>(0x100 + i));
  for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint16_t>(0x300 + i));
  EXPECT_EQ(Pids(c), expected);
}

TEST(PacketSync, ScanningSkipsGarbageAndDropsAPacketWhoseSuccessorIsCorrupt) {
  // 5 bytes of garbage, 3 packets, a packet whose sync byte is broken, 3
  // packets, a packet cut short, 3 packets. The packet before the broken one
  // is not confirmed, nor is the cut one (its successor's sync byte is not
  // where it would be); the packet before the cut one is, by its sync byte.
  TsBuilder ts;
  ts.Garbage(5).Raw(Packets(3, 0x100));
  PacketSpec broken;
  broken.pid = 0x1AA;
  broken.syncByte = 0x48;
  ts.Packet(broken).Raw(Packets(3, 0x200));
  PacketSpec cut;
  cut.pid = 0x1CC;
  ts.Truncated(cut, 100).Raw(Packets(3, 0x300));
  Collector c;
  Feed(c, ts.Data());
  EXPECT_EQ(Pids(c), (std::vector<uint16_t>{0x100, 0x101, 0x200, 0x201, 0x202, 0x300, 0x301}));
}

TEST(PacketSync, OneByteAtATimeDeliversWhatTheWholeBlockDelivers) {
  // Garbage and a broken sync byte between good packets: whatever the block
  // boundaries, the same packets come out in the same order (the last is
  // always held back).
  TsBuilder ts;
  ts.Raw(Packets(4, 0x100)).Garbage(33).Raw(Packets(4, 0x200));
  PacketSpec broken;
  broken.pid = 0x1AA;
  broken.syncByte = 0x00;
  ts.Packet(broken).Raw(Packets(4, 0x300));

  Collector whole;
  Feed(whole, ts.Data());
  ASSERT_GE(whole.packets.size(), 8u);

  for (size_t step : {size_t{1}, size_t{7}, size_t{187}, size_t{188}, size_t{189}, size_t{1000}}) {
    Collector pieces;
    for (size_t pos = 0; pos < ts.Size(); pos += step)
      pieces.FeedData(ts.Data().data() + pos, static_cast<int>(std::min(step, ts.Size() - pos)));
    EXPECT_EQ(Pids(pieces), Pids(whole)) << "step " << step;
    EXPECT_EQ(pieces.packets, whole.packets) << "step " << step;
  }
}

TEST(PacketSync, ShortBlocksCompleteTheCarriedPacketOnlyFromTheirOwnBytes) {
  const Bytes stream = Packets(3, 0x100);
  Collector c;
  Feed(c, Bytes(stream.begin(), stream.begin() + 188 + 50));  // packet 0 delivered, 50 bytes carried
  ASSERT_EQ(Pids(c), std::vector<uint16_t>{0x100});
  // 20 bytes: far short of where the successor would begin. Nothing is read
  // beyond them (the sanitizer build checks), nothing is delivered.
  Bytes piece(stream.begin() + 238, stream.begin() + 258);
  c.FeedData(piece.data(), static_cast<int>(piece.size()));
  EXPECT_EQ(c.packets.size(), 1u);
  // Exactly the rest of the packet: it is whole but its successor unseen.
  piece.assign(stream.begin() + 258, stream.begin() + 376);
  c.FeedData(piece.data(), static_cast<int>(piece.size()));
  EXPECT_EQ(c.packets.size(), 1u);
  // The successor's sync byte confirms it.
  piece.assign(stream.begin() + 376, stream.end());
  c.FeedData(piece.data(), static_cast<int>(piece.size()));
  ASSERT_EQ(Pids(c), (std::vector<uint16_t>{0x100, 0x101}));
  EXPECT_EQ(c.packets[1], Bytes(stream.begin() + 188, stream.begin() + 376));
}

TEST(PacketSync, ResetForgetsACarriedPartialPacket) {
  const Bytes stream = Packets(4, 0x100);
  Collector c;
  Feed(c, Bytes(stream.begin(), stream.begin() + 188 + 100));
  c.Reset();
  // The rest of packet 1 followed by packets 2 and 3: packet 1 must not be
  // pieced together from bytes of the old position.
  Feed(c, Bytes(stream.begin() + 288, stream.end()));
  EXPECT_EQ(Pids(c), (std::vector<uint16_t>{0x100, 0x102}));
}

TEST(PacketSync, NullAndEmptyBlocksAreIgnored) {
  Collector c;
  c.FeedData(nullptr, 188);
  const Bytes stream = Packets(2);
  c.FeedData(stream.data(), 0);
  c.FeedData(stream.data(), -5);
  Feed(c, stream);
  EXPECT_EQ(Pids(c), std::vector<uint16_t>{0x100});
}

// Packets in 192-byte frames (a 4-byte time code in front) and in 204-byte
// frames (16 parity bytes after) come out as the same 188-byte packets as
// plain ones, whole blocks or cut anywhere, and the frame size is kept.
TEST(PacketSync, PacketsInLargerFramesComeOutAs188Bytes) {
  const Bytes plain = Packets(40);
  for (const int size : {188, 192, 204}) {
    Bytes framed;
    for (size_t i = 0; i < 40; ++i) {
      // Filler with a sync byte in every other frame, to tempt a wrong
      // frame size.
      const uint8_t odd = i % 2 ? 0x47 : 0x00;
      const Bytes prefix = size == 192 ? Bytes{0x00, odd, 0x34, static_cast<uint8_t>(i)} : Bytes{};
      Bytes suffix = size == 204 ? Bytes(16, static_cast<uint8_t>(i)) : Bytes{};
      if (size == 204) suffix[5] = odd;
      framed.insert(framed.end(), prefix.begin(), prefix.end());
      framed.insert(framed.end(), plain.begin() + static_cast<long>(i * 188), plain.begin() + static_cast<long>(i * 188 + 188));
      framed.insert(framed.end(), suffix.begin(), suffix.end());
    }
    for (const size_t chunk : {framed.size(), size_t{1}, size_t{100}, size_t{193}, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes a packet, blocks of " + std::to_string(chunk));
      Collector c;
      for (size_t at = 0; at < framed.size(); at += chunk)
        c.FeedData(framed.data() + at, static_cast<int>(std::min(chunk, framed.size() - at)));
      EXPECT_EQ(c.PacketSize(), size);
      // The last packet waits for a successor; with a block of single bytes
      // the frame size is learnt a packet or two late.
      ASSERT_GE(c.packets.size(), chunk == 1 ? 37u : 39u);
      ASSERT_LE(c.packets.size(), 39u);
      const size_t skipped = 39 - c.packets.size();
      for (size_t i = 0; i < c.packets.size(); ++i)
        EXPECT_EQ(c.packets[i], Bytes(plain.begin() + static_cast<long>((i + skipped) * 188),
                                      plain.begin() + static_cast<long>((i + skipped) * 188 + 188)))
            << i;
    }
  }
}

namespace {

// Takes the packets in runs, as a demultiplexer does, and records them and
// the runs' lengths.
class RunCollector : public Collector {
 public:
  void OnTsPackets(const uint8_t* packets, int count, int stride) override {
    EXPECT_EQ(stride, PacketSize());
    runs.push_back(count);
    for (int i = 0; i < count; ++i) OnTsPacket(packets + i * stride);
  }
  std::vector<int> runs;
};

}  // namespace

TEST(PacketSync, RunsOfPacketsHoldWhatSinglePacketsHold) {
  // Garbage, a broken sync byte, a cut packet and larger frames between
  // good packets, in blocks of several sizes: the runs deliver the same
  // packets in the same order as one call per packet.
  for (const int size : {188, 192, 204}) {
    Bytes stream;
    // Each packet in its frame: 4 bytes before it or 16 after it.
    const auto framed = [&](const Bytes& packets) {
      for (size_t at = 0; at + 188 <= packets.size(); at += 188) {
        if (size == 192) stream.insert(stream.end(), {0x00, 0x11, 0x22, 0x33});
        stream.insert(stream.end(), packets.begin() + static_cast<long>(at), packets.begin() + static_cast<long>(at + 188));
        if (size == 204) stream.insert(stream.end(), 16, 0xFF);
      }
    };
    const auto raw = [&](TsBuilder&& ts) { stream.insert(stream.end(), ts.Data().begin(), ts.Data().end()); };
    PacketSpec broken;
    broken.pid = 0x1AA;
    broken.syncByte = 0x00;
    PacketSpec cut;
    cut.pid = 0x1CC;
    framed(Packets(30, 0x100));
    raw(std::move(TsBuilder().Garbage(33)));
    framed(Packets(20, 0x200));
    framed(TsBuilder().Packet(broken).Data());
    framed(Packets(25, 0x300));
    raw(std::move(TsBuilder().Truncated(cut, 100)));
    framed(Packets(25, 0x400));
    for (const size_t chunk : {stream.size(), size_t{1}, size_t{500}, size_t{39480}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes a packet, blocks of " + std::to_string(chunk));
      Collector single;
      RunCollector runs;
      for (size_t at = 0; at < stream.size(); at += chunk) {
        const int n = static_cast<int>(std::min(chunk, stream.size() - at));
        single.FeedData(stream.data() + at, n);
        runs.FeedData(stream.data() + at, n);
      }
      ASSERT_GE(single.packets.size(), 90u);
      EXPECT_EQ(runs.packets, single.packets);
      if (chunk > 1000) {
        EXPECT_GT(*std::max_element(runs.runs.begin(), runs.runs.end()), 10);
      }
    }
  }
}
