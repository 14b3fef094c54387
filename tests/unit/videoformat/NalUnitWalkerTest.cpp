#include <gtest/gtest.h>

#include <random>

#include "tests/unit/videoformat/HeaderBuilders.h"
#include "videoformat/NalUnitWalker.h"
#include "videoformat/VideoFormatFuzzEntry.h"

using video_test::Bytes;

namespace {

struct Unit {
  int start, header, end, type, refIdc, forbidden;
  bool operator==(const Unit&) const = default;
};

std::vector<Unit> Walk(const Bytes& b, int lengthSize) {
  CNalUnitWalker w;
  w.SetBuffer(b.data(), static_cast<int32_t>(b.size()), lengthSize);
  std::vector<Unit> units;
  while (w.NextUnit()) {
    units.push_back({w.NalStart(), w.NalHeaderStart(), w.Position(), w.NalUnitType(), w.NalRefIdc(),
                     w.ForbiddenZeroBit()});
    if (units.size() > b.size()) break;  // would be a walk that does not advance
  }
  return units;
}

// Annex B units found offset by offset: a unit starts at a start code with a
// header byte after it and ends at the next start code that has room for
// one, or at the end.
std::vector<Unit> PlainWalk(const Bytes& b) {
  const int size = static_cast<int>(b.size());
  auto codeAt = [&](int i) { return b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; };
  std::vector<Unit> units;
  int pos = 0;
  for (;;) {
    int start = pos;
    while (start + 3 < size && !codeAt(start)) ++start;
    if (start + 3 >= size) return units;
    int end = start + 3;
    while (end < size - 3 && !codeAt(end)) ++end;
    if (end >= size - 3) end = size;
    const uint8_t h = b[start + 3];
    units.push_back({start, start + 3, end, h & 0x1F, (h >> 5) & 3, h >> 7});
    pos = end;
    if (pos >= size) return units;
  }
}

}  // namespace

TEST(NalUnitWalker, AnnexBWalkAgreesWithAPlainScanOnDenseRandomData) {
  std::mt19937 rng(11);
  static const uint8_t kAlphabet[] = {0x00, 0x00, 0x00, 0x01, 0x01, 0x65, 0x09, 0xFF};
  for (int round = 0; round < 4000; ++round) {
    Bytes b(rng() % 300);
    for (uint8_t& byte : b) byte = kAlphabet[rng() % sizeof(kAlphabet)];
    ASSERT_EQ(Walk(b, 0), PlainWalk(b)) << round;
  }
}

TEST(NalUnitWalker, AnnexBWithThreeAndFourByteStartCodes) {
  const Bytes b{0, 0, 0, 1, 0x09, 0xF0,                 // AUD behind a 4-byte start code
                0, 0, 1, 0x67, 0x64, 0x00, 0x28,        // SPS behind a 3-byte start code
                0, 0, 1, 0x68, 0xEE,                    // PPS
                0, 0, 0, 1, 0xE5, 0x88, 0x80, 0x10};    // forbidden bit set, slice
  // A unit's data runs up to the next 00 00 01, so the leading zero of a
  // following 4-byte start code stays with it.
  const std::vector<Unit> expected{{1, 4, 6, 9, 0, 0},
                                   {6, 9, 13, 7, 3, 0},
                                   {13, 16, 19, 8, 3, 0},
                                   {19, 22, 26, 5, 3, 1}};
  EXPECT_EQ(Walk(b, 0), expected);
}

TEST(NalUnitWalker, LengthPrefixedUnits) {
  const Bytes b{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x67, 0x64, 0x00, 0, 0, 0, 9, 0x65, 0x01};
  // The last length runs past the buffer: that unit ends at the buffer's end.
  const std::vector<Unit> expected{{0, 4, 6, 9, 0, 0}, {6, 10, 13, 7, 3, 0}, {13, 17, 19, 5, 3, 0}};
  EXPECT_EQ(Walk(b, 4), expected);
  const Bytes twoByte{0, 2, 0x09, 0xF0, 0, 0, 0, 1, 0x41};  // an empty unit is skipped
  EXPECT_EQ(Walk(twoByte, 2), (std::vector<Unit>{{0, 2, 4, 9, 0, 0}, {6, 8, 9, 1, 2, 0}}));
}

TEST(NalUnitWalker, DegenerateBuffersEndTheWalk) {
  struct Case {
    const char* name;
    Bytes data;
    int lengthSize;
    size_t units;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0},
      {"no start code", {0x12, 0x34, 0x56, 0x78, 0x9A}, 0, 0},
      {"start code without a header byte", {0, 0, 0, 1}, 0, 0},
      {"zeros only", Bytes(100, 0), 0, 0},
      {"stray bytes before the first start code", {0x47, 0x11, 0, 0, 1, 0x09, 0x10}, 0, 1},
      {"start codes back to back", {0, 0, 1, 0, 0, 1, 0, 0, 1, 0x09}, 0, 3},
      {"length prefix without its unit", {0, 0, 0}, 4, 0},
      {"zero lengths only", Bytes(64, 0), 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.data, c.lengthSize).size(), c.units);
  }
}

TEST(NalUnitWalker, AnnexBToLengthPrefixedKeepsEveryUnit) {
  const std::vector<Bytes> nals{{0x09, 0x10}, {0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE}, {0x65, 0x88, 0x00, 0x00, 0x03, 0x01}};
  EXPECT_EQ(AnnexBToLengthPrefixed(video_test::AnnexB(nals).data(), video_test::AnnexB(nals).size()),
            video_test::LengthPrefixed(nals));
}
