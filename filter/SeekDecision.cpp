#include "filter/SeekDecision.h"

#include <cstdint>

#include "base/TimeUnits.h"

namespace seek_decision {

SeekTarget ComputeSeekTarget(REFERENCE_TIME requested, double startSeconds, double firstStartSeconds) {
  SeekTarget out;
  float seconds = static_cast<float>(brisklet::WholeMs(requested)) / 1000.0f;
  out.shift = static_cast<float>(startSeconds - firstStartSeconds);
  if (out.shift < 0) out.shift = 0;
  seconds -= out.shift;
  if (seconds < 0) seconds = 0;
  out.target = brisklet::MsToUnits(static_cast<int32_t>(seconds * 1000.0f));
  return out;
}

SeekDecision DecideSeek(const SeekInput& in) {
  SeekDecision out;
  out.liveTv = in.liveTv;
  // A stopped file that has played to its end must really be moved, even
  // to the position asked last: otherwise a replay from the start after
  // Stop would find the reader still at the end and deliver nothing.
  // (While running, the compensated stream makes every new position a seek.)
  const bool atEnd = in.fileSource && in.endOfFile && in.stopped;
  if (in.stopped && (in.stoppedSinceSeek || in.requested == in.lastRequest) && !in.forceSeek &&
      !in.forceSeekOnRateChange && !atEnd) {
    out.action = SeekAction::Remember;
    return out;
  }
  const bool newSeek =
      (in.requested != in.lastRequest || in.streamCompensated || in.forceSeekOnRateChange || atEnd) &&
      (!in.mediaChanging || in.onZap || in.forceSeek || in.forceSeekOnRateChange);
  if (!newSeek) {
    out.action = SeekAction::NoNewSeek;
    return out;
  }
  out.moveSource = true;
  if (in.timeShifting) {
    if (brisklet::WholeMs(in.target) + kLiveEdgeMilliseconds > brisklet::WholeMs(in.duration)) {
      // Already playing at the live edge of a file buffer: nothing to move.
      // Live TV that reads from further back (the start of the buffer,
      // where Load leaves it) must be moved, or it would play on late.
      if (in.liveTv && !in.zapAborted && in.fileSource && in.readingAtLiveEdge) out.moveSource = false;
      out.liveTv = true;
    } else {
      out.liveTv = false;
    }
  }
  out.action = out.moveSource || in.onZap ? SeekAction::Seek : SeekAction::StayLive;
  return out;
}

}  // namespace seek_decision
