#include <gtest/gtest.h>

#include "demux/TimedWait.h"

namespace {

// A tick source that always says `tick`.
auto At(DWORD tick) {
  return [tick] { return tick; };
}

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
    EXPECT_FALSE(wait.IsOn(At(c.setAt)));
    wait.Set(true, c.setAt);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wait.IsOn(At(c.askAt[i])), c.on[i]) << i;
  }
}

// While the wait is off the tick is never asked for: the question comes
// with every packet.
TEST(TimedWait, OffAsksForNoTick) {
  CTimedWait wait("set:", "timed out", 100);
  int asked = 0;
  auto counting = [&asked] {
    ++asked;
    return DWORD{0};
  };
  EXPECT_FALSE(wait.IsOn(counting));
  EXPECT_EQ(asked, 0);
  wait.Set(true, 0);
  EXPECT_TRUE(wait.IsOn(counting));
  EXPECT_EQ(asked, 1);
}

TEST(TimedWait, SetOffEndsItAndSetOnRestartsTheClock) {
  CTimedWait wait("set:", "timed out", 100);
  wait.Set(true, 0);
  wait.Set(false, 50);
  EXPECT_FALSE(wait.IsOn(At(50)));
  wait.Set(true, 90);
  EXPECT_TRUE(wait.IsOn(At(190)));  // 100 after the second Set, 190 after the first
  EXPECT_FALSE(wait.IsOn(At(191)));
}

}  // namespace
