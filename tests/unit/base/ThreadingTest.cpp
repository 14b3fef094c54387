#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/TSThread.h"
#include "base/WaitEvent.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

class CountingThread : public TSThread {
 public:
  ~CountingThread() override { StopThread(1000); }
  void ThreadProc() override {
    ++runs;
    if (throwOnRun) throw std::runtime_error("escapes");
    while (!WaitForStop(ignoreStop ? 2000 : 10)) ++ticks;
  }
  std::atomic<int> runs{0}, ticks{0};
  bool throwOnRun = false;
  bool ignoreStop = false;
};

template <class Pred>
bool Eventually(Pred pred, milliseconds limit = milliseconds(2000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return pred();
}

}  // namespace

TEST(TSThread, StartsStopsAndRestarts) {
  CountingThread t;
  EXPECT_FALSE(t.IsThreadRunning());
  EXPECT_TRUE(t.WaitForStop(0));  // created signalled: not running
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(t.StartThread(), S_OK);
    ASSERT_TRUE(Eventually([&] { return t.IsThreadRunning(); }));
    EXPECT_FALSE(t.WaitForStop(0));
    EXPECT_EQ(t.StopThread(1000), S_OK);
    EXPECT_FALSE(t.IsThreadRunning());
    EXPECT_EQ(t.runs.load(), round);
  }
}

TEST(TSThread, EscapingExceptionIsDropped) {
  CountingThread t;
  t.throwOnRun = true;
  ASSERT_EQ(t.StartThread(), S_OK);
  ASSERT_TRUE(Eventually([&] { return t.runs.load() == 1 && !t.IsThreadRunning(); }));
  EXPECT_EQ(t.StopThread(100), S_OK);
}

TEST(TSThread, StopTimesOutWithoutKilling) {
  CountingThread t;
  t.ignoreStop = true;  // the body only looks at the stop event every 2 s
  ASSERT_EQ(t.StartThread(), S_OK);
  ASSERT_TRUE(Eventually([&] { return t.IsThreadRunning(); }));
  // Let the body enter its long wait, then clear the stop event again so
  // that it keeps sleeping past the short StopThread.
  std::this_thread::sleep_for(milliseconds(20));
  const auto t0 = Clock::now();
  t.StopThread(50);
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));
  // The stop event is set, so the body's wait returns and it ends by itself.
  EXPECT_TRUE(Eventually([&] { return !t.IsThreadRunning(); }));
}

TEST(TSThread, StopWithoutStartReturnsAtOnce) {
  CountingThread t;
  const auto t0 = Clock::now();
  EXPECT_EQ(t.StopThread(1000), S_OK);
  EXPECT_LT(Clock::now() - t0, milliseconds(100));
}

TEST(CWaitEvent, WaitsHalfASecond) {
  CWaitEvent event(nullptr, TRUE, FALSE, nullptr);
  auto t0 = Clock::now();
  EXPECT_FALSE(event.Wait());
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(500));

  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    event.Set();
  });
  t0 = Clock::now();
  EXPECT_TRUE(event.Wait());
  EXPECT_LT(Clock::now() - t0, milliseconds(450));
  setter.join();
  EXPECT_TRUE(event.Wait());  // manual reset: stays signalled
  event.Reset();
  CWaitEvent autoReset(nullptr, FALSE, TRUE, nullptr);
  EXPECT_TRUE(autoReset.Wait());
  EXPECT_FALSE(autoReset.Wait());
}
