#include <gtest/gtest.h>

#include "tests/unit/videoformat/HeaderBuilders.h"
#include "videoformat/HeaderBitReader.h"

using video_test::BitWriter;
using video_test::Bytes;

TEST(HeaderBitReader, ReadsPeeksAlignsAndStopsAtTheEnd) {
  const Bytes data{0xA5, 0x0F, 0xFF, 0x12, 0x34};
  CHeaderBitReader r;
  r.SetBuffer(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_EQ(r.ReadBits(3, true), 0x5u);  // 101
  EXPECT_EQ(r.ReadBits(3), 0x5u);
  EXPECT_EQ(r.ReadBits(7), 0x14u);  // bits 3..9: 00101 00
  EXPECT_EQ(r.BytePosition(), 2);    // a partly read byte counts as read
  r.AlignToByte();
  EXPECT_EQ(r.BytePosition(), 2);
  EXPECT_EQ(r.ReadBits(32), 0u);  // only 24 bits left: 0, nothing consumed
  EXPECT_EQ(r.BytesRemaining(), 3);
  uint8_t out[8] = {};
  EXPECT_EQ(r.ReadBytes(out, 8), 3);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[2], 0x34);
  EXPECT_EQ(r.BytesRemaining(), 0);
  EXPECT_EQ(r.ReadBits(1), 0u);
}

// A read past the end marks the reader and every later read yields 0:
// without that a short read would leave the cache as it was and the next
// narrow read would go on from the wrong bit.
TEST(HeaderBitReader, OverrunIsSticky) {
  const Bytes data{0xFF};
  CHeaderBitReader r;
  r.SetBuffer(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_FALSE(r.Overrun());
  EXPECT_EQ(r.ReadBits(12), 0u);
  EXPECT_TRUE(r.Overrun());
  EXPECT_EQ(r.ReadBits(1), 0u);  // the byte is there, but the reader has failed
  EXPECT_EQ(r.ReadBits(8, true), 0u);
  r.SetBuffer(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_FALSE(r.Overrun());
  EXPECT_EQ(r.ReadBits(8), 0xFFu);
  EXPECT_FALSE(r.Overrun());
}

TEST(HeaderBitReader, ExpGolombValues) {
  BitWriter w;
  const uint64_t values[] = {0, 1, 2, 3, 7, 254, 255, 65535, 0xFFFFFFFEull};
  for (uint64_t v : values) w.Ue(v);
  for (int64_t v : {0, 1, -1, 2, -2, 100, -100}) w.Se(v);
  w.Trailing();
  CHeaderBitReader r;
  r.SetBuffer(w.bytes().data(), static_cast<int32_t>(w.bytes().size()));
  for (uint64_t v : values) EXPECT_EQ(r.ReadUnsignedExpGolomb(), v);
  for (int64_t v : {0, 1, -1, 2, -2, 100, -100}) EXPECT_EQ(r.ReadSignedExpGolomb(), v);
  EXPECT_FALSE(r.ExpGolombFailed());
}

// Codes that run off the data or exceed 32 bits end at once with 0 and mark
// the reader, so a caller can reject what it was decoding.
TEST(HeaderBitReader, ExpGolombThatRunsOffTheData) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"all zero", Bytes(300, 0)},
      {"one bit then nothing: value bits missing", {0x00, 0x01}},  // 15 zeros, 1, no value bits
      {"32 leading zeros", {0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHeaderBitReader r;
    r.SetBuffer(c.data.data(), static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(r.ReadUnsignedExpGolomb(), 0u);
    EXPECT_TRUE(r.ExpGolombFailed());
    // Further reads stay bounded and harmless.
    for (int i = 0; i < 1000; ++i) r.ReadSignedExpGolomb();
    EXPECT_LE(r.BytesRemaining(), static_cast<int32_t>(c.data.size()));
  }
}

TEST(HeaderBitReader, FindNextStartCode) {
  const Bytes data{0xFF, 0x00, 0x00, 0x01, 0xB3, 0x12, 0x00, 0x00, 0x00, 0x01, 0xB5, 0x00, 0x00};
  CHeaderBitReader r;
  r.SetBuffer(data.data(), static_cast<int32_t>(data.size()));
  uint8_t code = 0;
  ASSERT_TRUE(r.FindNextStartCode(code, 100));
  EXPECT_EQ(code, 0xB3);
  EXPECT_EQ(r.BytePosition(), 5);
  r.ReadBits(3);  // not aligned: the search aligns first
  EXPECT_FALSE(r.FindNextStartCode(code, 1));  // limit reached before the code
  ASSERT_TRUE(r.FindNextStartCode(code, 100));
  EXPECT_EQ(code, 0xB5);
  EXPECT_FALSE(r.FindNextStartCode(code, 100));  // 00 00 at the end: nothing
  EXPECT_EQ(r.BytesRemaining(), 0);
}
