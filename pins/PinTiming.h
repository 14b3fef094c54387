// The time arithmetic of the output pins, kept apart from the streaming
// threads so that each rule can be checked on its own: the compensation of
// a run that the audio pin computes from its first sample, the audio and
// subtitle presentation decisions, the video pin's frame times with its
// slow start, and the lead over the play clock that the timing lines show.
//
// Times are REFERENCE_TIME (100 ns). "ms of t" is t / 10000 truncated
// toward zero; the compensation compares whole milliseconds.
#pragma once

#include <cstdint>

#include "base/TimeUnits.h"
#include "platform/win32/types.h"

namespace pin_timing {

inline constexpr REFERENCE_TIME kUnitsPerMs = brisklet::kUnitsPerMs;
inline constexpr REFERENCE_TIME kUnitsPerSecond = brisklet::kUnitsPerSecond;
// Audio must reach this far past the first video frame for the run to start
// on the video (else all buffered audio lies before the video).
inline constexpr LONGLONG kAudioReachMs = 200;
// Margin of the "greatly ahead" case, added to the extra video delay and
// taken off the base.
inline constexpr REFERENCE_TIME kGreatlyAheadMargin = 2000000;  // 200 ms
// Preroll of an audio-only run.
inline constexpr REFERENCE_TIME kAudioOnlyPreroll = 4000000;  // 400 ms
// The alternating extra offset of successive compensations: 0, 50 ms, 0, ...
inline constexpr REFERENCE_TIME kCompensationRndStep = 500000;
inline constexpr REFERENCE_TIME kCompensationRndPeriod = 1000000;
// A sample whose lead over the play clock is below this is logged as late.
inline constexpr float kLateLeadSeconds = 0.03f;

inline LONGLONG Ms(REFERENCE_TIME t) { return brisklet::WholeMs(t); }
// Seconds as the log lines show them: whole milliseconds / 1000.
using brisklet::LogSeconds;

enum class CompensationCase {
  AudioBehindVideo,   // audio starts at or after video: video before it is skipped
  AudioAheadOfVideo,  // audio starts first but reaches past the video start: audio before it is skipped
  AudioGreatlyAhead,  // all buffered audio lies before the video: the video start is delayed
  NoVideo,            // no video pin: audio starts with a preroll
  NoAudio,            // no audio is played: video starts with its first picture
  // A recording: every run keeps the timeline of a run from the start, which
  // begins at the first key frame; after a seek the pictures before the
  // target come before the segment's start, and audio before it is not
  // presented.
  RecordingTimeline,
};

struct CompensationInput {
  REFERENCE_TIME firstAudio = 0;  // A1
  REFERENCE_TIME lastAudio = 0;   // A2, the start of the last queued audio sample
  // Where the queued audio ends, by the frames of its last sample (0: A2).
  // A muxer's long PES (300 ms of AAC) reaches well past its start: one is
  // enough to start on the video. The extra video delay and the base of the
  // greatly-ahead case keep to A2: live, the next PES comes only a PES's
  // duration after that one.
  REFERENCE_TIME audioReach = 0;
  REFERENCE_TIME firstVideo = 0;  // V1
  REFERENCE_TIME rtStart = 0;
  REFERENCE_TIME compensationRnd = 0;
  bool videoConnected = false;
  // False when no audio is played (no audio pin, or a program without an
  // audio stream): the video pin compensates the run alone.
  bool audioPlayed = true;
  bool running = false;
  REFERENCE_TIME playClock = 0;  // read only when running
  // The recording's timeline origin (IPinHost::GetTimelineOrigin), when it
  // has one.
  bool hasOrigin = false;
  REFERENCE_TIME origin = 0;
  // The graph has a reference clock. Without one the clock on start is the
  // start-up's wall time, which would move a recording's timeline from run
  // to run.
  bool clocked = true;
};

struct Compensation {
  CompensationCase kind = CompensationCase::NoVideo;
  REFERENCE_TIME compensation = 0;
  REFERENCE_TIME addVideoCompensation = 0;
  REFERENCE_TIME clockOnStart = 0;
  // m_compensationRnd after this compensation (it alternates only when the
  // video pin takes part).
  REFERENCE_TIME nextCompensationRnd = 0;
};

// The compensation of a run, so that the sample that starts the run plays
// at the running time at which the compensation is made.
Compensation ComputeCompensation(const CompensationInput& in);

// The running time of an audio or video sample at media time t when the
// video start is not stretched: t - compensation - rtStart.
inline REFERENCE_TIME RunningTime(REFERENCE_TIME t, REFERENCE_TIME compensation, REFERENCE_TIME rtStart) {
  return t - compensation - rtStart;
}

// Audio is presented from the sample whose running time reaches the clock
// at the moment of compensation; earlier audio is dropped.
inline bool PresentAudio(REFERENCE_TIME runningTime, REFERENCE_TIME clockOnStart) {
  return runningTime >= clockOnStart;
}

// The longest audio sample taken to be playing at the start of the run (a
// PES holds a few frames, ten MPEG audio frames at most in broadcasts: 240
// ms); an earlier sample lies before a gap in the audio and stays dropped.
inline constexpr REFERENCE_TIME kMaxAudioSampleSpan = 5000000;  // 500 ms

// The sample that is playing when the run starts: it begins before the
// clock on start and the next sample after it. It is presented too, with
// its own (earlier) time, so that the sound from the start on is not lost:
// a PES of several frames begins up to its length before the first picture,
// and dropping it whole would cost that much audio.
inline bool PlayingAtStart(REFERENCE_TIME runningTime, REFERENCE_TIME nextRunningTime, REFERENCE_TIME clockOnStart) {
  return runningTime < clockOnStart && nextRunningTime > clockOnStart &&
         clockOnStart - runningTime <= kMaxAudioSampleSpan;
}

// Of a sample playing at the start that holds `frames` frames of one duration
// spread evenly up to the next sample, the frames that end at or before the
// clock on start: they are cut off, so that audio begins with the frame the
// start falls into. 0 when the span does not look like contiguous frames
// (each between 2 and 100 ms: a longer span holds a gap).
inline int FramesBeforeStart(REFERENCE_TIME runningTime, REFERENCE_TIME nextRunningTime, REFERENCE_TIME clockOnStart,
                             int frames) {
  if (frames < 2 || nextRunningTime <= runningTime || clockOnStart <= runningTime) return 0;
  const REFERENCE_TIME span = nextRunningTime - runningTime;
  if (span < 20000LL * frames || span > 1000000LL * frames) return 0;
  const REFERENCE_TIME before = clockOnStart - runningTime;
  const int whole = static_cast<int>(before * frames / span);
  return whole < frames ? whole : frames - 1;
}

// The video frame time. With an extra video compensation x, frames of the
// first x/2 of stream time after the first frame are spread over 3x/2 of
// running time (a slow start that meets the audio timeline at x/2); frames
// before the compensated start are pushed further into the past.
REFERENCE_TIME VideoFrameTime(REFERENCE_TIME t, REFERENCE_TIME compensation, REFERENCE_TIME rtStart,
                              REFERENCE_TIME clockOnStart, REFERENCE_TIME addVideoCompensation);

// A sample time at the playback rate.
inline REFERENCE_TIME AtRate(REFERENCE_TIME t, double rate) {
  return static_cast<REFERENCE_TIME>(static_cast<double>(t) / rate);
}

// What the timing lines show: the play clock since the start position and
// the sample's time, both in seconds, and the lead of one over the other.
struct TimingLead {
  float clock = 0;
  float compensated = 0;
  float lead = 0;
  bool IsLate() const { return lead < kLateLeadSeconds; }
};
TimingLead ComputeLead(REFERENCE_TIME sampleTime, REFERENCE_TIME playClock, REFERENCE_TIME rtStart);

}  // namespace pin_timing
