#include <gtest/gtest.h>

#include <vector>

#include "sources/RtpPacket.h"

using namespace rtsp;

namespace {

struct RtpSpec {
  uint16_t sequence = 1;
  uint8_t payloadType = 33;
  int csrcCount = 0;
  int extensionWords = -1;  // -1: no extension
  int padding = 0;          // padding bytes, the count byte included
  std::vector<uint8_t> payload = {0x47, 1, 2, 3};
};

std::vector<uint8_t> MakeRtp(const RtpSpec& s) {
  std::vector<uint8_t> d;
  d.push_back(static_cast<uint8_t>(0x80 | (s.padding ? 0x20 : 0) | (s.extensionWords >= 0 ? 0x10 : 0) | s.csrcCount));
  d.push_back(s.payloadType);
  d.push_back(static_cast<uint8_t>(s.sequence >> 8));
  d.push_back(static_cast<uint8_t>(s.sequence));
  for (uint8_t b : {0x00, 0x01, 0x5F, 0x90, 0xDE, 0xAD, 0xBE, 0xEF}) d.push_back(b);  // timestamp, SSRC
  for (int i = 0; i < s.csrcCount * 4; ++i) d.push_back(0xCC);
  if (s.extensionWords >= 0) {
    for (uint8_t b : {uint8_t{0xBE}, uint8_t{0xDE}, uint8_t{0x00}, static_cast<uint8_t>(s.extensionWords)}) d.push_back(b);
    for (int i = 0; i < s.extensionWords * 4; ++i) d.push_back(0xEE);
  }
  d.insert(d.end(), s.payload.begin(), s.payload.end());
  for (int i = 1; i < s.padding; ++i) d.push_back(0);
  if (s.padding) d.push_back(static_cast<uint8_t>(s.padding));
  return d;
}

CRtpReorderBuffer::Packet P(uint16_t seq, uint64_t arrival) {
  CRtpReorderBuffer::Packet p;
  p.sequence = seq;
  p.arrivalMicroseconds = arrival;
  p.datagram = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  p.payloadLength = 2;
  return p;
}

}  // namespace

TEST(RtpHeader, PayloadBehindCsrcExtensionAndPadding) {
  struct Case {
    const char* name;
    RtpSpec spec;
    size_t offset;
  };
  const Case cases[] = {
      {"plain", {}, 12},
      {"two CSRCs", {.csrcCount = 2}, 20},
      {"fifteen CSRCs", {.csrcCount = 15}, 72},
      {"empty extension", {.extensionWords = 0}, 16},
      {"extension of 3 words", {.extensionWords = 3}, 28},
      {"CSRC and extension", {.csrcCount = 1, .extensionWords = 2}, 28},
      {"padding", {.padding = 4}, 12},
      {"everything", {.csrcCount = 3, .extensionWords = 1, .padding = 7}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = MakeRtp(c.spec);
    const auto h = ParseRtpHeader(d);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->payloadOffset, c.offset);
    ASSERT_EQ(h->payloadLength, c.spec.payload.size());
    EXPECT_TRUE(std::equal(c.spec.payload.begin(), c.spec.payload.end(), d.begin() + h->payloadOffset));
    EXPECT_EQ(h->sequence, c.spec.sequence);
    EXPECT_EQ(h->payloadType, 33);
    EXPECT_EQ(h->timestamp, 0x00015F90u);
    EXPECT_EQ(h->ssrc, 0xDEADBEEFu);
  }
}

TEST(RtpHeader, RefusesWhatRunsPastTheDatagram) {
  auto d = MakeRtp({});
  EXPECT_FALSE(ParseRtpHeader(std::span(d).first(11)).has_value());  // shorter than the fixed header
  auto v1 = d;
  v1[0] = static_cast<uint8_t>((v1[0] & 0x3F) | 0x40);
  EXPECT_FALSE(ParseRtpHeader(v1).has_value());  // version 1
  auto csrc = MakeRtp({.payload = {}});
  csrc[0] |= 0x02;  // two CSRCs announced, none there
  EXPECT_FALSE(ParseRtpHeader(csrc).has_value());
  auto ext = MakeRtp({.extensionWords = 1, .payload = {}});
  ext[15] = 9;  // extension longer than the datagram
  EXPECT_FALSE(ParseRtpHeader(ext).has_value());
  auto pad = MakeRtp({.padding = 2});
  pad.back() = 40;  // more padding than payload
  EXPECT_FALSE(ParseRtpHeader(pad).has_value());
  pad.back() = 0;  // a padding count of 0 is malformed
  EXPECT_FALSE(ParseRtpHeader(pad).has_value());
  // Padding that takes the whole payload leaves an empty one.
  auto all = MakeRtp({.padding = 4, .payload = {}});
  const auto h = ParseRtpHeader(all);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->payloadLength, 0u);
}

TEST(Rtcp, ByeSourcesOfACompoundPacket) {
  // RR with no report blocks, then a BYE for two sources with a reason.
  const std::vector<uint8_t> compound = {
      0x80, 201, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11,                          // RR
      0x82, 203, 0x00, 0x03, 0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78,  // BYE, 2 sources
      0x03, 'E', 'O', 'S'};                                                   // reason
  EXPECT_EQ(ParseRtcpByeSources(compound), (std::vector<uint32_t>{0xDEADBEEF, 0x12345678}));
  // A sender report alone names no BYE; a length past the end stops parsing.
  const std::vector<uint8_t> sr = {0x80, 200, 0x00, 0x06, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0,    0,   0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(ParseRtcpByeSources(sr).empty());
  const std::vector<uint8_t> truncated = {0x81, 203, 0x00, 0x05, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_TRUE(ParseRtcpByeSources(truncated).empty());
}

namespace {

struct Arrival {
  uint16_t seq;
  uint64_t at;  // microseconds
};

// Feeds arrivals in order and collects, at each arrival and at the end (at
// `drainAt`), what the window lets out.
std::vector<uint16_t> Feed(CRtpReorderBuffer& window, const std::vector<Arrival>& arrivals, uint64_t drainAt) {
  std::vector<uint16_t> out;
  for (const Arrival& a : arrivals) {
    window.Add(P(a.seq, a.at));
    while (auto p = window.Next(a.at)) out.push_back(p->sequence);
  }
  while (auto p = window.Next(drainAt)) out.push_back(p->sequence);
  return out;
}

}  // namespace

TEST(RtpReorder, PutsPacketsBackInOrder) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    uint64_t drainAt;
    std::vector<uint16_t> expected;
    uint64_t stale, duplicates, lost;
  };
  const Case cases[] = {
      {"in order", {{10, 0}, {11, 1}, {12, 2}}, 3, {10, 11, 12}, 0, 0, 0},
      {"swapped pair", {{10, 0}, {12, 1}, {11, 2}, {13, 3}}, 4, {10, 11, 12, 13}, 0, 0, 0},
      {"wrap", {{65534, 0}, {65535, 1}, {0, 2}, {1, 3}}, 4, {65534, 65535, 0, 1}, 0, 0, 0},
      {"reordered across the wrap", {{65534, 0}, {0, 1}, {65535, 2}, {1, 3}}, 4, {65534, 65535, 0, 1}, 0, 0, 0},
      {"duplicates", {{10, 0}, {11, 1}, {11, 2}, {13, 3}, {13, 4}, {12, 5}}, 6, {10, 11, 12, 13}, 1, 1, 0},
      // 11 never comes: 12 waits its second, then the gap is given up.
      {"gap given up after the threshold", {{10, 0}, {12, 10}, {13, 20}}, 10 + 1000000, {10, 12, 13}, 0, 0, 1},
      {"gap still waited for", {{10, 0}, {12, 10}, {13, 20}}, 10 + 999999, {10}, 0, 0, 0},
      // 11 comes after its gap was given up: too late, dropped.
      {"late beyond the window", {{10, 0}, {12, 10}, {13, 1000010}, {11, 1000020}, {14, 1000030}}, 1000040,
       {10, 12, 13, 14}, 1, 0, 1},
      {"late inside the window", {{10, 0}, {12, 10}, {11, 999000}}, 999001, {10, 11, 12}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRtpReorderBuffer window(1000000);
    EXPECT_EQ(Feed(window, c.arrivals, c.drainAt), c.expected);
    EXPECT_EQ(window.Stats().stale, c.stale);
    EXPECT_EQ(window.Stats().duplicates, c.duplicates);
    EXPECT_EQ(window.Stats().packetsLost, c.lost);
  }
}

TEST(RtpReorder, HeldPacketIsReleasedByTimeAlone) {
  CRtpReorderBuffer window(1000000);
  window.Add(P(100, 0));
  ASSERT_TRUE(window.Next(0).has_value());
  window.Add(P(102, 500));
  EXPECT_FALSE(window.Next(500).has_value());
  ASSERT_TRUE(window.NextReleaseTime().has_value());
  EXPECT_EQ(*window.NextReleaseTime(), 1000500u);
  EXPECT_FALSE(window.Next(1000499).has_value());
  const auto p = window.Next(1000500);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->sequence, 102);
  EXPECT_FALSE(window.NextReleaseTime().has_value());
}

TEST(RtpReorder, RebaseAtAPlayFollowsTheAnnouncedSequence) {
  struct Case {
    const char* name;
    bool seek;
    uint16_t announced;
    std::vector<Arrival> before;  // delivered before the PLAY
    std::vector<Arrival> after;
    std::vector<uint16_t> expectedAfter;
  };
  const Case cases[] = {
      // The server skipped two numbers at the seek: no wait for them.
      {"seek skipping two", true, 500, {{10, 0}, {11, 1}}, {{502, 10}, {503, 11}}, {502, 503}},
      {"seek exactly at the announced number", true, 500, {{10, 0}}, {{500, 10}, {501, 11}}, {500, 501}},
      // Packets of the old position still in the socket are stale after a seek.
      {"seek drops older packets", true, 500, {{10, 0}}, {{12, 5}, {13, 6}, {500, 10}}, {500}},
      {"seek across the wrap", true, 1, {{65000, 0}}, {{65535, 5}, {2, 10}, {3, 11}}, {2, 3}},
      // After a resume the tail of the paused run is kept; then what the
      // server skipped at the resume is given up.
      {"resume keeps the tail", false, 20, {{10, 0}, {11, 1}}, {{12, 5}, {13, 6}, {21, 10}, {22, 11}},
       {12, 13, 21, 22}},
      {"resume continuing exactly", false, 12, {{10, 0}, {11, 1}}, {{12, 5}, {13, 6}}, {12, 13}},
      // A first packet far beyond the announced one waits the threshold as usual.
      {"far beyond the announced number", true, 500, {{10, 0}}, {{900, 10}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRtpReorderBuffer window(1000000);
    for (const Arrival& a : c.before) {
      window.Add(P(a.seq, a.at));
      while (window.Next(a.at)) {
      }
    }
    window.Rebase(c.announced, c.seek);
    const uint64_t end = c.after.empty() ? 0 : c.after.back().at;
    EXPECT_EQ(Feed(window, c.after, end), c.expectedAfter);
  }
}

TEST(RtpReorder, RebaseBeforeTheFirstPacketStartsThere) {
  CRtpReorderBuffer window(1000000);
  window.Rebase(7000, false);
  EXPECT_EQ(Feed(window, {{6990, 0}, {7001, 1}, {7002, 2}}, 3), (std::vector<uint16_t>{7001, 7002}));
}

// Datagrams of 65000 bytes while the sink takes nothing: the window holds
// no more than its bytes, dropping its oldest, and what it kept goes out in
// order once the sink asks again.
TEST(RtpReorder, WindowIsBoundedInBytesWhileTheSinkTakesNothing) {
  CRtpReorderBuffer window(1000000);
  constexpr uint16_t kCount = 1000;
  for (uint16_t seq = 0; seq < kCount; ++seq) {
    CRtpReorderBuffer::Packet p = P(seq, seq);
    p.datagram.resize(65000);
    window.Add(std::move(p));
    ASSERT_LE(window.HeldBytes(), CRtpReorderBuffer::kMaxHeldBytes);
  }
  const size_t kept = window.HeldCount();
  EXPECT_EQ(kept, CRtpReorderBuffer::kMaxHeldBytes / 65000);
  EXPECT_EQ(window.Stats().overflowed, kCount - kept);
  uint16_t next = static_cast<uint16_t>(kCount - kept);
  while (auto p = window.Next(kCount)) EXPECT_EQ(p->sequence, next++);
  EXPECT_EQ(next, kCount);
  EXPECT_EQ(window.HeldBytes(), 0u);
}
