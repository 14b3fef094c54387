// What a changed start position asks of the filter, decided apart from
// doing it: the target in the source's present time, and whether the
// position is only remembered, is no new seek, or stops and flushes the
// pins, with whether the source then moves and whether live TV follows.
//
// Times are REFERENCE_TIME (100 ns).
#pragma once

#include "platform/win32/types.h"

namespace seek_decision {

// A target this close to the end of a timeshift buffer is its live edge.
inline constexpr LONGLONG kLiveEdgeMilliseconds = 200;

// The position asked for counts from the first PCR the filter ever saw;
// the source's present start may have moved on since (a timeshift buffer
// that is reused), by `shift` seconds (never negative).
struct SeekTarget {
  REFERENCE_TIME target = 0;  // from the present start, in whole ms, never negative
  float shift = 0;
};
SeekTarget ComputeSeekTarget(REFERENCE_TIME requested, double startSeconds, double firstStartSeconds);

enum class SeekAction {
  // Stopped and nothing forces a move: the position is remembered only.
  Remember,
  // The position asked last again with nothing changed since, or a media
  // change in progress: nothing but the log line.
  NoNewSeek,
  // At the live edge of a file buffer already playing live and reading
  // there: the position is remembered, the pins go on.
  StayLive,
  // The pins stop and flush; the source moves when `moveSource` says so (a
  // zap at the live edge restarts the pins where they are).
  Seek,
};

struct SeekInput {
  REFERENCE_TIME requested = 0;    // the position asked for
  REFERENCE_TIME lastRequest = 0;  // the position asked for last
  REFERENCE_TIME target = 0;       // ComputeSeekTarget's
  REFERENCE_TIME duration = 0;     // the source's duration, read when time shifting
  bool stopped = false;
  bool stoppedSinceSeek = false;
  bool fileSource = false;
  bool endOfFile = false;
  bool forceSeek = false;
  bool forceSeekOnRateChange = false;
  bool streamCompensated = false;
  bool mediaChanging = false;
  bool onZap = false;
  bool zapAborted = false;
  bool timeShifting = false;
  bool liveTv = false;
  // The demultiplexer's reading is already within a second of the end of
  // a file buffer: only then does live TV stay where it is.
  bool readingAtLiveEdge = false;
};

struct SeekDecision {
  SeekAction action = SeekAction::Remember;
  bool moveSource = false;  // Seek only: the source moves to the target
  bool liveTv = false;      // the live TV flag afterwards
};

SeekDecision DecideSeek(const SeekInput& in);

}  // namespace seek_decision
