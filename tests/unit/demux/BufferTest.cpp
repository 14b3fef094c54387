#include "demux/Buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/support/TestEnv.h"

namespace {

CPcr Pcr(double seconds) {
  CPcr pcr;
  pcr.FromSeconds(seconds);
  pcr.Valid = true;
  return pcr;
}

TEST(BufferTest, AddRefusesNullAndOverflowWithTheLogLines) {
  testing_support::IsolatedEnvironment env;
  CBuffer buffer;
  buffer.Add(nullptr, 0);
  EXPECT_EQ(buffer.Length(), 0);
  EXPECT_TRUE(env.LogContains("CBuffer::Add - sanity check failed! MAX_BUFFER_SIZE 65536 lenght 0"));
  EXPECT_TRUE(env.LogContains("  data was NULL!"));

  const std::vector<uint8_t> bytes(65536, 0xAB);
  buffer.Add(bytes.data(), 65536);  // exactly the capacity fits
  EXPECT_EQ(buffer.Length(), 65536);
  buffer.Add(bytes.data(), 1);
  EXPECT_EQ(buffer.Length(), 65536);
  EXPECT_TRUE(env.LogContains("CBuffer::Add - sanity check failed! MAX_BUFFER_SIZE 65536 lenght 65537"));
  EXPECT_EQ(buffer.Data()[65535], 0xAB);
}

TEST(BufferTest, PooledCapacitiesHoldExactlyTheirSize) {
  testing_support::IsolatedEnvironment env;
  for (uint32_t capacity : {CBuffer::kAudioSampleCapacity, CBuffer::kSubtitleSampleCapacity, 1000u}) {
    // Recycled blocks must come back with their full size, whatever sample
    // used them before.
    for (int round = 0; round < 3; ++round) {
      auto buffer = std::make_unique<CBuffer>(capacity);
      const std::vector<uint8_t> bytes(capacity, static_cast<uint8_t>(round));
      buffer->Add(bytes.data(), capacity);
      buffer->Add(bytes.data(), 1);
      EXPECT_EQ(buffer->Length(), static_cast<int32_t>(capacity));
      EXPECT_EQ(buffer->Capacity(), capacity);
      EXPECT_EQ(buffer->Data()[capacity - 1], static_cast<uint8_t>(round));
    }
  }
}

TEST(BufferTest, MediaTimeCountsWholeMillisecondsFromTheFirstPcr) {
  struct Case {
    const char* name;
    double pts, first, max;
    REFERENCE_TIME expected;
  };
  const Case cases[] = {
      {"fraction of a millisecond dropped", 100.0 + 12.3456789, 100.0, 0.0, 123450000},
      {"at the first PCR", 100.0, 100.0, 0.0, 0},
      // 2^33 / 90000 = 95443.7177 s: on from the wrap, not from the highest PCR.
      {"after a roll-over continues from the wrap", 2.0, 95000.0, 95443.0, (2000 + 443717) * 10000LL},
      {"shortly before the first PCR, with a wrap found", 99.9, 100.0, 95443.0, -1000000},
  };
  for (const Case& c : cases) {
    CBuffer buffer;
    buffer.SetPts(Pcr(c.pts));
    buffer.SetPcr(Pcr(c.first), Pcr(c.max));
    REFERENCE_TIME time = -1;
    EXPECT_TRUE(buffer.MediaTime(time)) << c.name;
    EXPECT_EQ(time, c.expected) << c.name;
  }

  CBuffer untimed;
  REFERENCE_TIME time = 77;
  EXPECT_FALSE(untimed.MediaTime(time));
  EXPECT_EQ(time, 77);
}

// A growable buffer grows as bytes come, edits in place, and gives its front
// away as a sample of exactly its size, keeping the rest; sizes that pooled
// buffers have do not send its memory to a pool (the sanitizer build checks).
TEST(BufferTest, GrowableBufferEditsInPlaceAndSplitsOffItsFront) {
  testing_support::IsolatedEnvironment env;
  std::vector<uint8_t> model;
  std::unique_ptr<CBuffer> buffer = CBuffer::Growable(16);
  for (int i = 0; i < 20000; ++i) {
    const auto byte = static_cast<uint8_t>(i * 7);
    buffer->Append(&byte, 1);
    model.push_back(byte);
  }
  ASSERT_EQ(buffer->Length(), 20000);
  EXPECT_GE(buffer->Capacity(), 20000u);

  buffer->Erase(10, 5);
  model.erase(model.begin() + 10, model.begin() + 15);
  const std::vector<uint8_t> patch = {1, 2, 3, 4, 5, 6, 7};
  buffer->Replace(100, 3, patch.data(), static_cast<uint32_t>(patch.size()));
  model.erase(model.begin() + 100, model.begin() + 103);
  model.insert(model.begin() + 100, patch.begin(), patch.end());
  buffer->InsertGap(200, 2);
  buffer->Data()[200] = 0xEE;
  buffer->Data()[201] = 0xEF;
  model.insert(model.begin() + 200, {0xEE, 0xEF});
  ASSERT_EQ(std::vector<uint8_t>(buffer->Data(), buffer->Data() + buffer->Length()), model);

  for (const uint32_t cut : {CBuffer::kAudioSampleCapacity, CBuffer::kSubtitleSampleCapacity, 0u}) {
    std::unique_ptr<CBuffer> front = buffer->SplitFront(cut, 64);
    ASSERT_EQ(front->Length(), static_cast<int32_t>(cut));
    EXPECT_EQ(front->Capacity(), cut);
    EXPECT_EQ(std::vector<uint8_t>(front->Data(), front->Data() + front->Length()),
              std::vector<uint8_t>(model.begin(), model.begin() + cut));
    model.erase(model.begin(), model.begin() + cut);
    ASSERT_EQ(std::vector<uint8_t>(buffer->Data(), buffer->Data() + buffer->Length()), model);
  }
  // A buffer of fixed capacity does not grow.
  CBuffer fixed(4);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  fixed.Append(bytes, 5);
  EXPECT_EQ(fixed.Length(), 0);
  EXPECT_TRUE(env.LogContains("CBuffer::Add - sanity check failed! MAX_BUFFER_SIZE 4 lenght 5"));
}

// Pictures larger than kLargeBlockSize are cut from blocks that earlier
// samples gave back (the sanitizer build checks that no byte is read past a
// block or after its release): each sample and each remainder holds exactly
// its own bytes, whatever block it came in.
TEST(BufferTest, LargePicturesCutFromReusedBlocksKeepTheirBytes) {
  std::vector<std::unique_ptr<CBuffer>> held;
  std::unique_ptr<CBuffer> buffer = CBuffer::Growable(64 * 1024);
  std::vector<uint8_t> model;
  uint32_t seed = 1;
  for (const uint32_t picture : {300000u, 20000u, 450000u, 140000u, 900000u, 300000u, 131072u, 5000u}) {
    // A picture and the start of the next one.
    const uint32_t more = picture + 1000 - static_cast<uint32_t>(model.size());
    std::vector<uint8_t> bytes(more);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    for (uint32_t at = 0; at < more; at += 184) {
      const uint32_t n = std::min<uint32_t>(184, more - at);
      buffer->Append(bytes.data() + at, n);
    }
    model.insert(model.end(), bytes.begin(), bytes.end());
    std::unique_ptr<CBuffer> front = buffer->SplitFront(picture, 64 * 1024);
    ASSERT_EQ(front->Length(), static_cast<int32_t>(picture));
    EXPECT_EQ(front->Capacity(), picture);
    ASSERT_TRUE(std::equal(model.begin(), model.begin() + picture, front->Data()));
    model.erase(model.begin(), model.begin() + picture);
    ASSERT_EQ(std::vector<uint8_t>(buffer->Data(), buffer->Data() + buffer->Length()), model);
    // Samples go in another order than they came, some stay queued.
    held.push_back(std::move(front));
    if (held.size() == 3) held.erase(held.begin() + 1);
  }
}

}  // namespace
