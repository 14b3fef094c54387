/*
 * Exercises a byte queue shared by a producer and a consumer, and the reader that serves
 * file-style calls from it. Input is cut from one repeatable pattern, where PatternBytes(size,
 * offset) gives the slice at an offset, so comparing with the slice expected next exposes lost,
 * repeated or reordered bytes. Tests with a second thread join it before comparing the bytes, as
 * the join is what makes the plain output vectors readable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "sources/MemoryBuffer.h"
#include "sources/MemoryReader.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;
using testing_support::PatternBytes;
using Clock = std::chrono::steady_clock;

namespace {
HRESULT Put(CMemoryBuffer& b, const std::string& bytes) {
  return b.PutBuffer(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<int>(bytes.size()));
}
}  // namespace

TEST(MemoryBuffer, ReadTakesExactlyWhatIsAsked) {
  IsolatedEnvironment env;
  CMemoryBuffer buffer;
  const std::string a = PatternBytes(1000), b = PatternBytes(500, 1000);
  ASSERT_EQ(Put(buffer, a), S_OK);
  ASSERT_EQ(Put(buffer, b), S_OK);
  std::vector<BYTE> out(1200);
  // The read crosses a block boundary: all 1000 bytes of the first put and 200 of the second,
  // leaving 300 of 1500.
  EXPECT_EQ(buffer.ReadBuffer(out.data(), 1200), 1200u);
  EXPECT_EQ(std::memcmp(out.data(), PatternBytes(1200).data(), 1200), 0);
  EXPECT_EQ(buffer.Size(), 300u);
  EXPECT_EQ(buffer.ReadBuffer(out.data(), 300), 300u);
  EXPECT_EQ(std::memcmp(out.data(), PatternBytes(300, 1200).data(), 300), 0);
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(MemoryBuffer, RefusesNothing) {
  IsolatedEnvironment env;
  CMemoryBuffer buffer;
  // Each call below has just one bad argument, so a refusal can be pinned to it. The reads must
  // return at once: nothing is ever stored, so a wait would hang the test.
  BYTE byte = 1;
  EXPECT_EQ(buffer.PutBuffer(&byte, 0), E_FAIL);
  EXPECT_EQ(buffer.PutBuffer(nullptr, 10), E_FAIL);
  EXPECT_EQ(buffer.ReadBuffer(nullptr, 10), 0u);
  EXPECT_EQ(buffer.ReadBuffer(&byte, 0), 0u);
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(MemoryBuffer, ReaderWaitsForEnoughBytes) {
  IsolatedEnvironment env;
  CMemoryBuffer buffer;
  Put(buffer, PatternBytes(1000));
  // 12345 cannot come from a 1200-byte read, so it means "not returned yet". It is atomic because
  // this thread looks at it while the reader may be storing.
  std::atomic<DWORD> result{12345};
  std::vector<BYTE> out(1200);
  std::thread reader([&] { result = buffer.ReadBuffer(out.data(), 1200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(result.load(), 12345u);  // still waiting across a 500 ms re-test
  // 1000 + 300 bytes satisfy the request for 1200 and leave 100.
  Put(buffer, PatternBytes(300, 1000));
  reader.join();
  EXPECT_EQ(result.load(), 1200u);
  EXPECT_EQ(std::memcmp(out.data(), PatternBytes(1200).data(), 1200), 0);
  EXPECT_EQ(buffer.Size(), 100u);
}

TEST(MemoryBuffer, StoppingReleasesAWaitingReader) {
  IsolatedEnvironment env;
  CMemoryBuffer buffer;
  Put(buffer, PatternBytes(10));
  std::vector<BYTE> out(100);
  Clock::time_point returned;
  // Starts at 1 so that the 0 checked later must come from the read.
  DWORD result = 1;
  std::thread reader([&] {
    result = buffer.ReadBuffer(out.data(), 100);
    returned = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stopped = Clock::now();
  buffer.Run(false);
  reader.join();
  EXPECT_EQ(result, 0u);
  // At worst the reader notices the stop at its next 500 ms re-test; the other 250 ms are slack
  // for scheduling.
  EXPECT_LE(returned - stopped, std::chrono::milliseconds(500 + 250));
  // The 10 bytes that were too few for the reader are discarded by the stop.
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_FALSE(buffer.IsRunning());

  // A second stop logs both lines and clears nothing.
  const auto before = env.LogMessages().size();
  buffer.Run(false);
  const auto messages = env.LogMessages();
  ASSERT_EQ(messages.size(), before + 2);
  EXPECT_EQ(messages[before], "memorybuffer: run:0 0");
  EXPECT_EQ(messages[before + 1], "memorybuffer: running:0");

  // While stopped, data is stored but not handed out.
  Put(buffer, PatternBytes(10));
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer.ReadBuffer(out.data(), 10), 0u);
  buffer.Run(true);
  // Bytes put while stopped survive the restart.
  EXPECT_EQ(buffer.ReadBuffer(out.data(), 10), 10u);
}

TEST(MemoryBuffer, OverflowDropsTheOldestBlock) {
  IsolatedEnvironment env;
  CMemoryBuffer buffer;
  const std::string chunk = PatternBytes(0x100000);  // 1 MiB
  for (int i = 0; i < 12; ++i) Put(buffer, chunk);
  EXPECT_EQ(buffer.Size(), 0xC00000u);
  const auto t0 = Clock::now();
  // Twelve chunks make exactly 0xC00000 (12582912) bytes and all stay. This byte makes 12582913,
  // the number logged, and costs the whole first chunk, not one byte.
  Put(buffer, "x");
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(10));
  EXPECT_EQ(buffer.Size(), 0xC00000u + 1 - 0x100000u);
  EXPECT_TRUE(env.LogContains("memorybuffer:put full buffer (12582913)"));
}

TEST(MemoryBuffer, ProducerAndConsumerKeepEveryByteInOrder) {
  IsolatedEnvironment env;
  CMemoryBuffer buffer;
  // 3 MiB stays below the 12 MiB that the overflow test stores without loss, so nothing is dropped
  // even if the consumer lags.
  constexpr size_t kTotal = 3 * 1024 * 1024;
  const std::string stream = PatternBytes(kTotal);
  std::thread producer([&] {
    std::mt19937 rng(7);
    size_t at = 0;
    while (at < kTotal) {
      const size_t n = std::min<size_t>(1 + rng() % 1500, kTotal - at);
      buffer.PutBuffer(reinterpret_cast<const BYTE*>(stream.data() + at), static_cast<int>(n));
      at += n;
    }
  });
  std::string received;
  std::vector<BYTE> block(39480);
  CMemoryReader reader(&buffer);
  while (received.size() < kTotal) {
    // A read waits for its full amount, so the last request must shrink to what is left: after 79
    // full blocks that is 26808 bytes. Asking for 39480 there would never be satisfied.
    const ULONG want = static_cast<ULONG>(std::min<size_t>(block.size(), kTotal - received.size()));
    ULONG got = 0;
    if (reader.Read(block.data(), want, &got) == S_OK) received.append(reinterpret_cast<char*>(block.data()), got);
  }
  producer.join();
  EXPECT_TRUE(received == stream);
}

TEST(MemoryReader, ReadsThroughTheBuffer) {
  IsolatedEnvironment env;
  CMemoryBuffer buffer;
  CMemoryReader reader(&buffer);
  EXPECT_TRUE(reader.IsMemoryReader());
  EXPECT_EQ(reader.IsFileClosed(), 1);
  EXPECT_EQ(reader.GetLength(), 0);
  Put(buffer, PatternBytes(400));
  EXPECT_EQ(reader.GetBufferedSize(), 400);
  std::vector<BYTE> out(400);
  ULONG got = 0;
  // The offset and FILE_END have no effect: the bytes delivered are the next in the queue.
  EXPECT_EQ(reader.ReadAt(out.data(), 188, &got, 12345, FILE_END), S_OK);
  EXPECT_EQ(got, 188u);
  EXPECT_EQ(std::memcmp(out.data(), PatternBytes(188).data(), 188), 0);
  EXPECT_EQ(reader.SetPositionClamped(1000, 0), static_cast<DWORD>(S_OK));

  buffer.Run(false);
  const auto t0 = Clock::now();
  // 212 bytes were unread before the stop, yet a request for 100 fails, and sooner than a 500 ms
  // wait would allow.
  EXPECT_EQ(reader.Read(out.data(), 100, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
}
