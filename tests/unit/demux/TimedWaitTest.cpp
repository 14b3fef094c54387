#include <gtest/gtest.h>

#include "demux/TimedWait.h"

namespace {

// Each case sets the wait at `setAt` and asks at the given ticks; the wait
// must answer as listed and stay off once it has timed out.
TEST(TimedWait, OnUntilTheTimeoutThenOffForGood) {
  constexpr DWORD kTimeout = 5000;
  struct Case {
    const char* name;
    DWORD setAt;
    DWORD askAt[3];
    bool on[3];
  };
  const Case cases[] = {
      {"inside and at the time-out", 1000, {1000, 6000, 6000}, {true, true, true}},
      {"one past the time-out", 1000, {3000, 6001, 3000}, {true, false, false}},
      {"across the tick counter's wrap", 0xFFFFF000u, {0x00000100u, 0x00000388u, 0x00000389u}, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTimedWait wait("set:", "timed out", kTimeout);
    EXPECT_FALSE(wait.IsOn(c.setAt));
    wait.Set(true, c.setAt);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wait.IsOn(c.askAt[i]), c.on[i]) << i;
  }
}

TEST(TimedWait, SetOffEndsItAndSetOnRestartsTheClock) {
  CTimedWait wait("set:", "timed out", 100);
  wait.Set(true, 0);
  wait.Set(false, 50);
  EXPECT_FALSE(wait.IsOn(50));
  wait.Set(true, 90);
  EXPECT_TRUE(wait.IsOn(190));  // 100 after the second Set, 190 after the first
  EXPECT_FALSE(wait.IsOn(191));
}

}  // namespace
