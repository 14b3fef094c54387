#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transport/PesHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A 5-byte PTS/DTS field with prefix `prefix` and marker bits set.
void PutTimestamp(Bytes& b, uint8_t prefix, uint64_t t) {
  b.push_back(static_cast<uint8_t>(prefix << 4 | ((t >> 30) & 7) << 1 | 1));
  b.push_back(static_cast<uint8_t>(t >> 22));
  b.push_back(static_cast<uint8_t>(((t >> 15) & 0x7F) << 1 | 1));
  b.push_back(static_cast<uint8_t>(t >> 7));
  b.push_back(static_cast<uint8_t>((t & 0x7F) << 1 | 1));
}

// A video PES header with the given timestamps and `stuffing` extra header
// bytes, then two payload bytes.
Bytes Pes(bool pts, bool dts, int stuffing = 0, uint8_t firstFlags = 0x80) {
  Bytes b{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, firstFlags,
          static_cast<uint8_t>((pts ? 0x80 : 0) | (dts ? 0x40 : 0)), 0};
  if (pts) PutTimestamp(b, dts ? 3 : 2, 0x1'2345'6789);  // 33 bits
  if (dts) PutTimestamp(b, 1, 0x0'0000'0001);
  b.insert(b.end(), static_cast<size_t>(stuffing), 0xFF);
  b[8] = static_cast<uint8_t>(b.size() - 9);
  b.push_back(0xAB);
  b.push_back(0xCD);
  return b;
}

PesHeader Parse(const Bytes& b, size_t n) { return ParsePesHeader({b.data(), n}); }

TEST(PesHeader, WholeHeaders) {
  struct Case {
    const char* name;
    Bytes data;
    int headerLength;
    bool pts;
    bool dts;
  };
  const Case cases[] = {
      {"PTS and DTS", Pes(true, true), 19, true, true},
      {"PTS only", Pes(true, false), 14, true, false},
      {"no timestamps", Pes(false, false), 9, false, false},
      {"PTS, stuffing", Pes(true, false, 7), 21, true, false},
      // Without '10' in the first flag byte the flags are not MPEG-2 ones.
      {"not an MPEG-2 header", Pes(true, false, 0, 0x00), 14, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PesHeader h = Parse(c.data, c.data.size());
    EXPECT_EQ(h.status, PesHeaderStatus::Ok);
    EXPECT_EQ(h.headerLength, c.headerLength);
    EXPECT_EQ(h.pts.Valid, c.pts);
    EXPECT_EQ(h.dts.Valid, c.dts);
    if (c.pts) {
      EXPECT_EQ(h.pts.Base, 0x1'2345'6789u);
    }
    if (c.dts) {
      EXPECT_EQ(h.dts.Base, 1u);
    }
  }
}

// The same header fed a byte at a time, as the video path sees a PES grow:
// NeedMore until the header is there, the length once the fixed part is,
// each timestamp once its bytes are; never Bad.
TEST(PesHeader, GrowingByteByByte) {
  const Bytes b = Pes(true, true, 3);
  const int whole = 22;
  for (size_t n = 0; n <= b.size(); ++n) {
    SCOPED_TRACE(n);
    const PesHeader h = Parse(b, n);
    EXPECT_EQ(h.status, static_cast<int>(n) < whole ? PesHeaderStatus::NeedMore : PesHeaderStatus::Ok);
    EXPECT_EQ(h.headerLength, n < 9 ? 0 : whole);
    EXPECT_EQ(h.pts.Valid, n >= 14);
    EXPECT_EQ(h.dts.Valid, n >= 19);
  }
}

// A wrong start code is Bad from the first byte that differs, however few
// bytes there are.
TEST(PesHeader, BadStartCodeAsSoonAsItShows) {
  struct Case {
    size_t at;
    uint8_t value;
  };
  for (const Case c : {Case{0, 0x47}, Case{1, 0x01}, Case{2, 0x00}, Case{2, 0x02}}) {
    SCOPED_TRACE(c.at);
    Bytes b = Pes(true, false);
    b[c.at] = c.value;
    for (size_t n = 0; n <= b.size(); ++n) {
      SCOPED_TRACE(n);
      const PesHeader h = Parse(b, n);
      EXPECT_EQ(h.status, n <= c.at ? PesHeaderStatus::NeedMore : PesHeaderStatus::Bad);
      EXPECT_FALSE(h.pts.Valid);
      EXPECT_EQ(h.headerLength, 0);
    }
  }
}

}  // namespace
