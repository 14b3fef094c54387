/*
 * Checks CByteReader's fixed-width reads in both byte orders: the value, the position after it,
 * and the failed state that a short buffer leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/ByteReader.h"

namespace {

const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteReader, ReadsEachWidthInBothByteOrders) {
  // The lambdas capture nothing, so they convert to plain function pointers; each widens its
  // result to uint64_t, which lets one loop check every width.
  struct Case {
    const char* name;
    uint64_t (*read)(CByteReader&);
    uint64_t expected;
    int width;
  };
  const Case cases[] = {
      {"U8", [](CByteReader& r) -> uint64_t { return r.U8(); }, 0x01, 1},
      {"U16", [](CByteReader& r) -> uint64_t { return r.U16(); }, 0x0102, 2},
      {"U32", [](CByteReader& r) -> uint64_t { return r.U32(); }, 0x01020304, 4},
      {"U16Le", [](CByteReader& r) -> uint64_t { return r.U16Le(); }, 0x0201, 2},
      {"U32Le", [](CByteReader& r) -> uint64_t { return r.U32Le(); }, 0x04030201, 4},
      {"U64Le", [](CByteReader& r) -> uint64_t { return r.U64Le(); }, 0x0807060504030201ull, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CByteReader whole(kBytes, sizeof(kBytes));
    EXPECT_EQ(c.read(whole), c.expected);
    EXPECT_TRUE(whole.Ok());
    EXPECT_EQ(whole.Position(), c.width);

    // One byte short: 0, and the reader stays failed for every later read.
    CByteReader shortOne(kBytes, c.width - 1);
    EXPECT_EQ(c.read(shortOne), 0u);
    EXPECT_FALSE(shortOne.Ok());
    EXPECT_EQ(shortOne.Remaining(), 0);
    EXPECT_EQ(shortOne.U8(), 0u);
  }
}

TEST(ByteReader, HighBitsSurviveTheWidening) {
  // With the top bit set in each byte, a sign extension while widening would show in the result.
  // The U32Le read goes on at the fifth byte, so it takes FB FA F9 F8 with F8 as the highest.
  const uint8_t ones[] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  CByteReader r(ones, sizeof(ones));
  EXPECT_EQ(r.U32(), 0xFFFEFDFCu);
  EXPECT_EQ(r.U32Le(), 0xF8F9FAFBu);
  CByteReader le(ones, sizeof(ones));
  EXPECT_EQ(le.U64Le(), 0xF8F9FAFBFCFDFEFFull);
}

}  // namespace
