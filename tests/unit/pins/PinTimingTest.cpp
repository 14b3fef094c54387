// The time rules of the pins, checked on their own: the compensation of a
// run in each of its cases, the audio presentation decision, the video
// pin's frame times (with the slow start after a large audio lead) and the
// rate scaling.
#include "pins/PinTiming.h"

#include <gtest/gtest.h>

using namespace pin_timing;

namespace {

constexpr REFERENCE_TIME S(double seconds) { return static_cast<REFERENCE_TIME>(seconds * 10000000.0 + 0.5); }

struct CompensationCaseRow {
  const char* name;
  double a1, a2, v1, rtStart, rnd;
  bool video;
  CompensationCase kind;
  double base;        // compensation + clockOnStart
  double extraVideo;  // m_addVideoCompensation
  double nextRnd;
  double reach = 0;  // where the queued audio ends (0: a2)
};

class CompensationTable : public ::testing::TestWithParam<CompensationCaseRow> {};

TEST_P(CompensationTable, BaseExtraVideoAndRnd) {
  const CompensationCaseRow& row = GetParam();
  const REFERENCE_TIME clock = S(7.25);
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "paused");
    CompensationInput in;
    in.firstAudio = S(row.a1);
    in.lastAudio = S(row.a2);
    in.audioReach = S(row.reach);
    in.firstVideo = S(row.v1);
    in.rtStart = S(row.rtStart);
    in.compensationRnd = S(row.rnd);
    in.videoConnected = row.video;
    in.running = running;
    in.playClock = clock;
    const Compensation c = ComputeCompensation(in);
    EXPECT_EQ(c.kind, row.kind);
    const REFERENCE_TIME clockOnStart = running ? clock - S(row.rtStart) : 0;
    EXPECT_EQ(c.clockOnStart, clockOnStart);
    EXPECT_EQ(c.compensation + c.clockOnStart, S(row.base));
    EXPECT_EQ(c.addVideoCompensation, S(row.extraVideo));
    EXPECT_EQ(c.nextCompensationRnd, S(row.nextRnd));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompensationTable,
    ::testing::Values(
        // Audio starts at or after video: the run starts on the first audio.
        CompensationCaseRow{"behind", 10.5, 11.0, 10.0, 0, 0, true, CompensationCase::AudioBehindVideo, 10.5, 0, 0.05},
        CompensationCaseRow{"sameMs", 10.0004, 11.0, 10.0001, 0, 0, true, CompensationCase::AudioBehindVideo, 10.0004, 0,
                            0.05},
        // Audio first, reaching 200 ms past the video start: starts on the video.
        CompensationCaseRow{"ahead", 10.0, 10.9, 10.5, 0, 0, true, CompensationCase::AudioAheadOfVideo, 10.5, 0, 0.05},
        CompensationCaseRow{"aheadRnd", 10.0, 10.9, 10.5, 0, 0.05, true, CompensationCase::AudioAheadOfVideo, 10.45, 0,
                            0},
        CompensationCaseRow{"aheadEdge", 10.0, 10.7, 10.5, 0, 0, true, CompensationCase::AudioAheadOfVideo, 10.5, 0, 0.05},
        // One long PES (300 ms of AAC) that reaches past the video start.
        CompensationCaseRow{"aheadByReach", 10.0, 10.0, 10.021, 0, 0, true, CompensationCase::AudioAheadOfVideo, 10.021,
                            0, 0.05, 10.298},
        // All buffered audio before the video: extra video delay.
        CompensationCaseRow{"greatly", 10.0, 10.1, 10.5, 0, 0, true, CompensationCase::AudioGreatlyAhead, 9.9, 0.6, 0.05},
        CompensationCaseRow{"greatlyEdge", 10.0, 10.699, 10.5, 0, 0, true, CompensationCase::AudioGreatlyAhead, 10.499,
                            0.001, 0.05},
        CompensationCaseRow{"greatlyRnd", 10.0, 10.1, 10.5, 0, 0.05, true, CompensationCase::AudioGreatlyAhead, 9.85, 0.6,
                            0},
        // Counted from the last sample's start, not from where it ends.
        CompensationCaseRow{"greatlyByTheLastStart", 10.0, 10.3, 10.6, 0, 0, true, CompensationCase::AudioGreatlyAhead,
                            10.1, 0.5, 0.05, 10.6},
        // Start positions are taken off the base.
        CompensationCaseRow{"behindStart", 70.5, 71.0, 70.0, 60, 0, true, CompensationCase::AudioBehindVideo, 10.5, 0,
                            0.05},
        // Without video: 400 ms preroll, the Rnd stays.
        CompensationCaseRow{"noVideo", 10.0, 10.1, 0, 0, 0.05, false, CompensationCase::NoVideo, 9.6, 0, 0.05}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording keeps one timeline whatever a run starts from: a picture has
// the same time after a seek to 20 s (plus the segment start) as in a run
// from the start, whichever samples each run begins with; the clock on
// start counts only in a graph with a clock.
TEST(RecordingTimeline, RunsFromTheStartAndAfterASeekAgree) {
  struct Run {
    double rtStart, a1, v1;
    bool running, clocked;
  };
  const Run runs[] = {{0, 0.69, 0.7, false, false}, {20, 19.2, 19.1, true, false}, {20, 21.0, 19.1, false, true}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.rtStart);
    CompensationInput in;
    in.firstAudio = S(run.a1);
    in.lastAudio = S(run.a1 + 1);
    in.firstVideo = S(run.v1);
    in.rtStart = S(run.rtStart);
    in.compensationRnd = S(0.05);
    in.videoConnected = true;
    in.running = run.running;
    in.playClock = S(run.rtStart + 0.3);
    in.hasOrigin = true;
    in.origin = S(0.7);
    in.clocked = run.clocked;
    const Compensation c = ComputeCompensation(in);
    EXPECT_EQ(c.kind, CompensationCase::RecordingTimeline);
    EXPECT_EQ(c.nextCompensationRnd, S(0.05));
    EXPECT_EQ(c.clockOnStart, run.running && run.clocked ? S(0.3) : 0);
    // The picture of media time 25 s shows at 24.3 s of the recording.
    EXPECT_EQ(RunningTime(S(25.0), c.compensation, S(run.rtStart)) - c.clockOnStart + S(run.rtStart), S(24.3));
  }
}

// The sample that starts the run is stamped with the clock at compensation;
// earlier audio is dropped.
TEST(AudioPresentation, StartSampleIsStampedWithTheClockOnStart) {
  CompensationInput in;
  in.firstAudio = S(10.0);
  in.lastAudio = S(10.9);
  in.firstVideo = S(10.5);
  in.videoConnected = true;
  in.running = true;
  in.playClock = S(3.0);
  const Compensation c = ComputeCompensation(in);
  ASSERT_EQ(c.kind, CompensationCase::AudioAheadOfVideo);
  EXPECT_EQ(c.compensation, S(10.5) - S(3.0));

  const REFERENCE_TIME before = RunningTime(S(10.48), c.compensation, 0);
  EXPECT_FALSE(PresentAudio(before, c.clockOnStart));
  const REFERENCE_TIME at = RunningTime(S(10.5), c.compensation, 0);
  EXPECT_TRUE(PresentAudio(at, c.clockOnStart));
  EXPECT_EQ(at, S(3.0));
}

// A PES of ten MPEG audio frames (240 ms) that begins 14 ms before the
// first picture holds the sound of the start: it is presented with its own
// time; a sample that ends before the start, or lies before a gap, is not.
TEST(AudioPresentation, TheSamplePlayingAtTheStartIsPresented) {
  const REFERENCE_TIME start = S(3.0);
  struct Row {
    const char* name;
    double sample, next;
    bool playing;
  };
  for (const Row& row : {Row{"straddles the start", 2.986, 3.226, true},
                         Row{"next begins at the start", 2.76, 3.0, false},
                         Row{"next begins before the start", 2.5, 2.74, false},
                         Row{"begins at the start", 3.0, 3.24, false},
                         Row{"before a gap", 2.0, 3.24, false}}) {
    EXPECT_EQ(PlayingAtStart(S(row.sample), S(row.next), start), row.playing) << row.name;
  }
}

// Of the sample playing at the start, the frames that end before it are cut:
// audio begins with the frame the start falls into. Spans that do not look
// like contiguous frames of 2 to 100 ms are left whole.
TEST(AudioPresentation, FramesBeforeTheStartAreCut) {
  const REFERENCE_TIME start = S(3.0);
  struct Row {
    const char* name;
    double sample, next;
    int frames, cut;
  };
  for (const Row& row : {Row{"start in the fifth of seven 24 ms frames", 2.9, 3.068, 7, 4},
                         Row{"start on a frame boundary", 2.952, 3.12, 7, 2},
                         Row{"start in the first frame", 2.99, 3.158, 7, 0},
                         Row{"start in the last frame", 2.85, 3.018, 7, 6},
                         Row{"one frame", 2.99, 3.014, 1, 0},
                         Row{"a gap after the sample", 2.6, 3.5, 7, 0},
                         Row{"sample after the start", 3.01, 3.178, 7, 0}}) {
    EXPECT_EQ(FramesBeforeStart(S(row.sample), S(row.next), start, row.frames), row.cut) << row.name;
  }
}

TEST(AudioPresentation, GreatlyAheadFirstSampleAndAudioOnlyPreroll) {
  CompensationInput in;
  in.firstAudio = S(10.0);
  in.lastAudio = S(10.1);
  in.firstVideo = S(10.5);
  in.videoConnected = true;
  in.running = true;
  in.playClock = S(2.0);
  Compensation c = ComputeCompensation(in);
  EXPECT_EQ(RunningTime(S(10.0), c.compensation, 0), c.clockOnStart + S(0.1));

  in.videoConnected = false;
  c = ComputeCompensation(in);
  EXPECT_EQ(RunningTime(S(10.0), c.compensation, 0), c.clockOnStart + S(0.4));
}

TEST(AudioPresentation, SuccessiveCompensationsAlternateTheRnd) {
  CompensationInput in;
  in.firstAudio = S(10.0);
  in.lastAudio = S(10.9);
  in.firstVideo = S(10.5);
  in.videoConnected = true;
  const Compensation first = ComputeCompensation(in);
  in.compensationRnd = first.nextCompensationRnd;
  const Compensation second = ComputeCompensation(in);
  in.compensationRnd = second.nextCompensationRnd;
  const Compensation third = ComputeCompensation(in);
  EXPECT_EQ(first.compensation, S(10.5));
  EXPECT_EQ(second.compensation, S(10.45));
  EXPECT_EQ(third.compensation, S(10.5));
}

// The slow start: x = 0.6 s of extra video compensation spreads the first
// 0.3 s of frames over 0.9 s of running time, then frames follow the audio.
TEST(VideoFrameTime, SlowStartAfterGreatlyAheadAudio) {
  CompensationInput in;
  in.firstAudio = S(10.0);
  in.lastAudio = S(10.1);
  in.firstVideo = S(10.5);
  in.videoConnected = true;
  in.running = true;
  in.playClock = S(4.0);
  const Compensation c = ComputeCompensation(in);
  ASSERT_EQ(c.addVideoCompensation, S(0.6));
  const REFERENCE_TIME clockOnStart = c.clockOnStart;

  struct Row {
    double after;   // seconds after the first frame
    double stamp;   // expected, seconds after clockOnStart
  };
  for (const Row& row : {Row{0.0, 0.0}, Row{0.1, 0.3}, Row{0.2, 0.6}, Row{0.3, 0.9}, Row{0.5, 1.1}, Row{1.0, 1.6}}) {
    SCOPED_TRACE(row.after);
    const REFERENCE_TIME f =
        VideoFrameTime(S(10.5 + row.after), c.compensation, 0, clockOnStart, c.addVideoCompensation);
    EXPECT_NEAR(static_cast<double>(f - clockOnStart), static_cast<double>(S(row.stamp)), 2.0);
  }
}

TEST(VideoFrameTime, WithoutExtraCompensationFollowsAudioAndPushesEarlyFramesBack) {
  const REFERENCE_TIME compensation = S(10.0) - S(2.0);
  const REFERENCE_TIME clockOnStart = S(2.0);
  // In step with the audio: t - compensation - rtStart.
  EXPECT_EQ(VideoFrameTime(S(10.0), compensation, 0, clockOnStart, 0), S(2.0));
  EXPECT_EQ(VideoFrameTime(S(11.0), compensation, 0, clockOnStart, 0), S(3.0));
  // A frame 0.1 s before the compensated start lands 0.3 s before it.
  EXPECT_EQ(VideoFrameTime(S(9.9), compensation, 0, clockOnStart, 0), S(2.0) - S(0.3));
  // With a start position the same frame times result.
  EXPECT_EQ(VideoFrameTime(S(11.0), compensation - S(5.0), S(5.0), clockOnStart, 0), S(3.0));
}

TEST(Rates, TimesAreDividedByTheRate) {
  EXPECT_EQ(AtRate(S(3.0), 1.0), S(3.0));
  EXPECT_EQ(AtRate(S(3.0), 2.0), S(1.5));
  EXPECT_EQ(AtRate(S(3.0), 0.5), S(6.0));
  EXPECT_EQ(AtRate(-S(1.0), 2.0), -S(0.5));
}

TEST(TimingLead, LateBelowThirtyMilliseconds) {
  // Sample due at 5.040 s, clock at 5.000 s: 40 ms ahead.
  TimingLead lead = ComputeLead(S(5.04), S(15.0), S(10.0));
  EXPECT_NEAR(lead.lead, 0.04f, 1e-4f);
  EXPECT_FALSE(lead.IsLate());
  lead = ComputeLead(S(5.02), S(15.0), S(10.0));
  EXPECT_TRUE(lead.IsLate());
  EXPECT_NEAR(lead.clock, 5.0f, 1e-5f);
  EXPECT_NEAR(lead.compensated, 5.02f, 1e-5f);
}

}  // namespace
