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

}  // namespace
