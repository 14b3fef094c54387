// The seek decision, checked from a table: when a changed position is only
// remembered, when it is no new seek, when it stops the pins, and when the
// source moves and live TV follows at the end of a timeshift buffer.
#include "filter/SeekDecision.h"

#include <gtest/gtest.h>

using namespace seek_decision;

namespace {

constexpr REFERENCE_TIME S(double seconds) { return static_cast<REFERENCE_TIME>(seconds * 10000000.0 + 0.5); }

struct DecisionRow {
  const char* name;
  SeekInput in;
  SeekAction action;
  bool moveSource;
  bool liveTv;
};

void PrintTo(const DecisionRow& row, std::ostream* os) { *os << row.name; }

class SeekDecisionTable : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(SeekDecisionTable, ActionMoveAndLiveTv) {
  const DecisionRow& row = GetParam();
  const SeekDecision d = DecideSeek(row.in);
  EXPECT_EQ(d.action, row.action);
  EXPECT_EQ(d.moveSource, row.moveSource);
  EXPECT_EQ(d.liveTv, row.liveTv);
}

// A timeshift buffer of 60 s, with targets at or near its live edge.
constexpr REFERENCE_TIME kBuffer = S(60.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, SeekDecisionTable,
    ::testing::Values(
        // Stopped: remembered, unless something forces a move.
        DecisionRow{"stoppedNewPosition",
                    {.requested = S(5), .lastRequest = S(9), .stopped = true, .stoppedSinceSeek = true},
                    SeekAction::Remember, false, false},
        DecisionRow{"stoppedSamePosition", {.requested = S(5), .lastRequest = S(5), .stopped = true},
                    SeekAction::Remember, false, false},
        DecisionRow{"stoppedElsewhereFirstTime", {.requested = S(5), .lastRequest = S(9), .stopped = true},
                    SeekAction::Seek, true, false},
        // A file played to its end is moved even to the same position; an
        // RTSP source's end does not count.
        DecisionRow{"stoppedFileAtEnd",
                    {.requested = S(5), .lastRequest = S(5), .stopped = true, .fileSource = true, .endOfFile = true},
                    SeekAction::Seek, true, false},
        DecisionRow{"stoppedRtspAtEnd", {.requested = S(5), .lastRequest = S(5), .stopped = true, .endOfFile = true},
                    SeekAction::Remember, false, false},
        DecisionRow{"stoppedRateChange",
                    {.requested = S(5), .lastRequest = S(5), .stopped = true, .forceSeekOnRateChange = true},
                    SeekAction::Seek, true, false},
        // A forced seek gets past the stopped case but the same position
        // is still no new seek.
        DecisionRow{"stoppedForcedSamePosition",
                    {.requested = S(5), .lastRequest = S(5), .stopped = true, .forceSeek = true},
                    SeekAction::NoNewSeek, false, false},
        // Running (or paused): a new position seeks, the same one only when
        // the stream has been compensated since.
        DecisionRow{"runningNewPosition", {.requested = S(5), .lastRequest = S(9)}, SeekAction::Seek, true, false},
        DecisionRow{"pausedSinceStop", {.requested = S(5), .lastRequest = S(5), .stoppedSinceSeek = true},
                    SeekAction::NoNewSeek, false, false},
        DecisionRow{"runningSamePosition", {.requested = S(5), .lastRequest = S(5)}, SeekAction::NoNewSeek, false,
                    false},
        DecisionRow{"runningSameCompensated", {.requested = S(5), .lastRequest = S(5), .streamCompensated = true},
                    SeekAction::Seek, true, false},
        // A media change holds seeks back, unless zapping or forced.
        DecisionRow{"mediaChanging", {.requested = S(5), .lastRequest = S(9), .mediaChanging = true},
                    SeekAction::NoNewSeek, false, false},
        DecisionRow{"mediaChangingOnZap",
                    {.requested = S(5), .lastRequest = S(9), .mediaChanging = true, .onZap = true}, SeekAction::Seek,
                    true, false},
        DecisionRow{"mediaChangingForced",
                    {.requested = S(5), .lastRequest = S(9), .forceSeek = true, .mediaChanging = true},
                    SeekAction::Seek, true, false},
        DecisionRow{"mediaChangingRateChange",
                    {.requested = S(5), .lastRequest = S(5), .forceSeekOnRateChange = true, .mediaChanging = true},
                    SeekAction::Seek, true, false},
        // Timeshift: within 200 ms of the end is the live edge.
        DecisionRow{"liveEdgeAlreadyLive",
                    {.requested = S(1), .target = kBuffer - S(0.199), .duration = kBuffer, .fileSource = true,
                     .timeShifting = true, .liveTv = true, .readingAtLiveEdge = true},
                    SeekAction::StayLive, false, true},
        // Live TV whose reading is further back (the first seek to the end
        // after Load, which reads from the start of the buffer) moves.
        DecisionRow{"liveEdgeReadingFurtherBack",
                    {.requested = S(1), .target = kBuffer, .duration = kBuffer, .fileSource = true,
                     .timeShifting = true, .liveTv = true},
                    SeekAction::Seek, true, true},
        DecisionRow{"liveEdgeBoundaryIsNotLive",
                    {.requested = S(1), .target = kBuffer - S(0.2), .duration = kBuffer, .fileSource = true,
                     .timeShifting = true, .liveTv = true},
                    SeekAction::Seek, true, false},
        DecisionRow{"liveEdgeOnZap",
                    {.requested = S(1), .target = kBuffer, .duration = kBuffer, .fileSource = true, .onZap = true,
                     .timeShifting = true, .liveTv = true, .readingAtLiveEdge = true},
                    SeekAction::Seek, false, true},
        DecisionRow{"liveEdgeZapAborted",
                    {.requested = S(1), .target = kBuffer, .duration = kBuffer, .fileSource = true,
                     .zapAborted = true, .timeShifting = true, .liveTv = true},
                    SeekAction::Seek, true, true},
        DecisionRow{"liveEdgeRtsp",
                    {.requested = S(1), .target = kBuffer, .duration = kBuffer, .timeShifting = true, .liveTv = true},
                    SeekAction::Seek, true, true},
        DecisionRow{"liveEdgeFromTimeshift",
                    {.requested = S(1), .target = kBuffer, .duration = kBuffer, .fileSource = true,
                     .timeShifting = true},
                    SeekAction::Seek, true, true},
        DecisionRow{"backFromLive",
                    {.requested = S(1), .target = S(30), .duration = kBuffer, .fileSource = true,
                     .timeShifting = true, .liveTv = true},
                    SeekAction::Seek, true, false},
        // Without time shifting the live TV flag stays as it is.
        DecisionRow{"recordingKeepsLiveFlag",
                    {.requested = S(1), .target = kBuffer, .duration = kBuffer, .fileSource = true, .liveTv = true},
                    SeekAction::Seek, true, true}),
    [](const ::testing::TestParamInfo<DecisionRow>& info) { return std::string(info.param.name); });

TEST(SeekTarget, CountsFromThePresentStartInWholeMilliseconds) {
  struct Row {
    double requested, start, firstStart;
    REFERENCE_TIME target;
    float shift;
  };
  for (const Row& row : {
           Row{12.5, 100.0, 100.0, S(12.5), 0.0f},
           // Below a millisecond is cut off.
           Row{1.2345678, 100.0, 100.0, S(1.234), 0.0f},
           // A reused buffer's start moved 4 s on: the target is 4 s earlier.
           Row{12.5, 104.0, 100.0, S(8.5), 4.0f},
           // Never before the start, and a start behind the first one
           // counts as none.
           Row{3.0, 104.0, 100.0, 0, 4.0f},
           Row{12.5, 96.0, 100.0, S(12.5), 0.0f},
       }) {
    SCOPED_TRACE(row.requested);
    const SeekTarget t = ComputeSeekTarget(S(row.requested), row.start, row.firstStart);
    EXPECT_EQ(t.target, row.target);
    EXPECT_FLOAT_EQ(t.shift, row.shift);
  }
  // A negative request is the start.
  EXPECT_EQ(ComputeSeekTarget(-S(2), 100.0, 100.0).target, 0);
}

}  // namespace
