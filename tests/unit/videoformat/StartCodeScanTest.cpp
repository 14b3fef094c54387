// The start-code searches, every way they can be done, against a plain
// reference, on random data with codes planted at every alignment and at
// the ends of the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "videoformat/StartCodeScan.h"

namespace {

using brisklet::StartCodeScanWay;

// A way missing from this list is not compared by name; the overloads without a way argument are
// called separately.
constexpr StartCodeScanWay kWays[] = {StartCodeScanWay::kByteByByte, StartCodeScanWay::kSse2,
                                      StartCodeScanWay::kAvx2};

// Here, as in the other references, last is the highest start position, itself included. Four
// bytes are read from it, so it may be at most size - 4. A negative from counts as 0.
int ReferenceMpeg(const std::vector<uint8_t>& d, int from, int last) {
  for (int i = std::max(from, 0); i <= last; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] == 0xB3 || d[i + 3] == 0x00)) return i;
  return -1;
}

int ReferenceNal(const std::vector<uint8_t>& d, int from, int last) {
  for (int i = std::max(from, 0); i <= last; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  return -1;
}

// Needs three zeros, so on 00 00 00 01 it answers 0 where ReferenceNal answers 1.
int ReferenceH264(const std::vector<uint8_t>& d, int from, int last) {
  for (int i = std::max(from, 0); i <= last; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return i;
  return -1;
}

// Bytes drawn mostly from {00, 01, B3} so that partial codes abound.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t size) {
  static const uint8_t kAlphabet[] = {0x00, 0x00, 0x00, 0x01, 0xB3, 0x01, 0x42, 0xFF};
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = kAlphabet[rng() % sizeof(kAlphabet)];
  return bytes;
}

TEST(StartCodeScanTest, EveryWayAgreesWithTheReferenceOnDenseRandomData) {
  // The fixed seed and plain modulo arithmetic give the same data on every run, so the round
  // printed on failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 6000; ++round) {
    // 4 to 203 bytes; at least 4 keeps last from going negative and the modulus for from above
    // zero.
    const size_t size = 4 + rng() % 200;
    // The exact size, so that a read past the buffer is caught by the
    // sanitizer build.
    const std::vector<uint8_t> bytes = RandomBytes(rng, size);
    const int last = static_cast<int>(size) - 4;
    // Runs from -1 to last - 1: with size 10, from -1 to 5 while last is 6.
    const int from = static_cast<int>(rng() % (size - 3)) - 1;  // -1 is taken as 0
    const int mpeg = ReferenceMpeg(bytes, from, last);
    const int h264 = ReferenceH264(bytes, from, last);
    const int nal = ReferenceNal(bytes, from, last);
    for (StartCodeScanWay way : kWays) {
      ASSERT_EQ(brisklet::FindMpegStartCode(way, bytes.data(), from, last), mpeg) << round;
      ASSERT_EQ(brisklet::FindH264StartCode(way, bytes.data(), from, last), h264) << round;
      ASSERT_EQ(brisklet::FindNalStartCode(way, bytes.data(), from, last), nal) << round;
    }
    ASSERT_EQ(brisklet::FindMpegStartCode(bytes.data(), from, last), mpeg) << round;
    ASSERT_EQ(brisklet::FindH264StartCode(bytes.data(), from, last), h264) << round;
    ASSERT_EQ(brisklet::FindNalStartCode(bytes.data(), from, last), nal) << round;
  }
}

TEST(StartCodeScanTest, FindsASingleCodeAtEveryOffsetAndNothingOutsideTheRange) {
  using Find = int (*)(StartCodeScanWay, const uint8_t*, int, int);
  // The pointer type picks the overload that takes a way.
  struct Case {
    std::vector<uint8_t> code;
    Find find;
  };
  const Case cases[] = {{{0, 0, 1, 0xB3}, brisklet::FindMpegStartCode},
                        {{0, 0, 1, 0x00}, brisklet::FindMpegStartCode},
                        {{0, 0, 0, 1}, brisklet::FindH264StartCode},
                        {{0, 0, 1, 0x65}, brisklet::FindNalStartCode}};
  for (const Case& c : cases) {
    for (StartCodeScanWay way : kWays) {
      // Up to 160 bytes is five 32-byte or ten 16-byte blocks, with every remainder in between, so
      // a code also falls across block borders and in the tail.
      for (int size = 4; size <= 160; ++size) {
        for (int at = 0; at + 4 <= size; ++at) {
          // The filler 0x55 is part of no code, so the planted one is the only match.
          std::vector<uint8_t> bytes(static_cast<size_t>(size), 0x55);
          std::copy(c.code.begin(), c.code.end(), bytes.begin() + at);
          const int last = size - 4;
          ASSERT_EQ(c.find(way, bytes.data(), 0, last), at) << size << " " << at;
          // Starting one byte later must miss it. With the code at the very end, from exceeds last
          // and the empty range gives -1.
          ASSERT_EQ(c.find(way, bytes.data(), at + 1, last), -1) << size << " " << at;
          if (at > 0) {
            // The code is in the buffer but starts just past last, so a search that reads ahead in
            // blocks must not report it. At 0 there is no earlier position to end on.
            ASSERT_EQ(c.find(way, bytes.data(), 0, at - 1), -1) << size << " " << at;
          }
        }
      }
    }
  }
  // A slice start code (00 00 01 01) is neither a picture nor a sequence code.
  const std::vector<uint8_t> slice = {0, 0, 1, 1, 0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(brisklet::FindMpegStartCode(slice.data(), 0, 4), -1);
}

}  // namespace
