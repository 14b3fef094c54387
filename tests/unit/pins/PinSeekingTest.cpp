// What a pin's IMediaSeeking asks of its filter: a new start or rate goes
// to the filter's seek (the subtitle pin, without a streaming thread, moves
// the source itself), a rate change asks that its seek be forced unless a
// forced seek is done already, and a refused rate asks for nothing.
#include <gtest/gtest.h>

#include "tests/support/PinTestHost.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;
using testing_support::PinTestHost;

namespace {

struct HostRef {
  PinTestHost* host = PinTestHost::Create();
  ~HostRef() { host->NonDelegatingRelease(); }
};

IMediaSeeking* SeekingOf(CBasePin* pin) {
  IMediaSeeking* seeking = nullptr;
  pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  return seeking;
}

TEST(PinSeeking, RatesAndStartsReachTheFiltersSeek) {
  struct Row {
    int pin;
    double rate;
    bool forceSeekDone;
    int seekStarts;  // SeekStart calls
    int seeks;       // the subtitle pin's own Seek calls
    bool forceRequested;
  };
  const Row rows[] = {
      {0, 2.0, false, 1, 0, true},   // audio: any rate, forced unless done
      {0, 2.0, true, 1, 0, false},
      {0, -1.0, false, 1, 0, true},  // audio accepts every rate
      {1, 2.0, false, 1, 0, true},
      {1, 2.0, true, 1, 0, false},
      {1, 0.0, false, 0, 0, false},  // refused: nothing asked
      {2, 2.0, false, 0, 1, false},  // subtitle: its own seek, no force
      {2, -1.0, false, 0, 0, false},
  };
  IsolatedEnvironment env;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "pin " << row.pin << " rate " << row.rate << " done " << row.forceSeekDone);
    HostRef ref;
    ref.host->forceSeekDone = row.forceSeekDone;
    IMediaSeeking* seeking = SeekingOf(ref.host->GetPin(row.pin));
    ASSERT_NE(seeking, nullptr);
    seeking->SetRate(row.rate);
    EXPECT_EQ(ref.host->seekStarts, row.seekStarts);
    EXPECT_EQ(ref.host->seeks, row.seeks);
    EXPECT_EQ(ref.host->forceSeekOnRateChange, row.forceRequested);
    seeking->Release();
  }

  // A new start: audio and video hand it to the filter's seek; the subtitle
  // pin moves the source once and skips a repeat of the same start.
  HostRef ref;
  for (int pin = 0; pin < 3; ++pin) {
    IMediaSeeking* seeking = SeekingOf(ref.host->GetPin(pin));
    LONGLONG start = 30 * 10000000LL;
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    seeking->Release();
  }
  EXPECT_EQ(ref.host->seekStarts, 4);
  EXPECT_EQ(ref.host->seeks, 1);
  EXPECT_FALSE(ref.host->forceSeekOnRateChange);
  EXPECT_TRUE(env.LogContains("sub:skip seek"));
}

// The stop position follows the filter's duration on every pin until the
// host sets a stop (absolutely, relatively or incrementally), which then
// stays as set whatever the duration does; refused arguments set nothing,
// and a duration not known yet (0) moves no stop.
TEST(PinSeeking, StopFollowsTheDurationUntilTheHostSetsOne) {
  constexpr LONGLONG kSecond = 10000000;
  struct Row {
    const char* name;
    DWORD stopFlags;  // AM_SEEKING_NoPositioning: the host sets no stop
    LONGLONG stop;
    DWORD currentFlags;
    bool passCurrent;
    LONGLONG expected;  // the stop once the duration has grown to 20 s; 0: the duration
  };
  const Row rows[] = {
      {"no stop set", AM_SEEKING_NoPositioning, 0, AM_SEEKING_AbsolutePositioning, true, 0},
      {"absolute stop", AM_SEEKING_AbsolutePositioning, 4 * kSecond, AM_SEEKING_NoPositioning, true, 4 * kSecond},
      // 10 s was the stop when the host moved it.
      {"relative stop", AM_SEEKING_RelativePositioning, -kSecond, AM_SEEKING_NoPositioning, true, 9 * kSecond},
      {"incremental stop", AM_SEEKING_IncrementalPositioning, 3 * kSecond, AM_SEEKING_AbsolutePositioning, true,
       5 * kSecond},
      {"refused: no current position", AM_SEEKING_AbsolutePositioning, 4 * kSecond, AM_SEEKING_AbsolutePositioning,
       false, 0},
  };
  IsolatedEnvironment env;
  for (const Row& row : rows) {
    for (int pin = 0; pin < 3; ++pin) {
      SCOPED_TRACE(testing::Message() << row.name << ", pin " << pin);
      HostRef ref;
      IMediaSeeking* seeking = SeekingOf(ref.host->GetPin(pin));
      ASSERT_NE(seeking, nullptr);
      LONGLONG stop = -1;
      ref.host->duration = 0;
      EXPECT_EQ(seeking->GetStopPosition(&stop), S_OK);
      EXPECT_EQ(stop, CSourceSeeking::kMaxTime) << "a duration not known yet is no stop";
      ref.host->duration = 10 * kSecond;
      EXPECT_EQ(seeking->GetStopPosition(&stop), S_OK);
      EXPECT_EQ(stop, 10 * kSecond);

      LONGLONG current = 2 * kSecond;
      LONGLONG asked = row.stop;
      const HRESULT hr =
          seeking->SetPositions(row.passCurrent ? &current : nullptr, row.currentFlags, &asked, row.stopFlags);
      EXPECT_EQ(hr, row.passCurrent ? S_OK : E_POINTER);
      // The duration grows, is refreshed, and is lost for a moment.
      const LONGLONG durations[] = {15 * kSecond, 0, 20 * kSecond};
      for (const LONGLONG duration : durations) {
        ref.host->duration = duration;
        LONGLONG answered = 0;
        EXPECT_EQ(seeking->GetDuration(&answered), S_OK);
        EXPECT_EQ(answered, duration);
      }
      LONGLONG start = -1;
      EXPECT_EQ(seeking->GetPositions(&start, &stop), S_OK);
      EXPECT_EQ(stop, row.expected ? row.expected : 20 * kSecond);
      EXPECT_EQ(seeking->GetStopPosition(&stop), S_OK);
      EXPECT_EQ(stop, row.expected ? row.expected : 20 * kSecond);
      seeking->Release();
    }
  }
}

}  // namespace
