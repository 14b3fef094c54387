// Arbitrary SDP descriptions: the parser, the NPT range and its duration,
// and the control URLs resolved against a base; the same bytes as the Range
// of a PLAY's answer, placed on a caller's timeline.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sources/Sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto range = rtsp::FindNptRange(text)) {
    // A range that is found has finite times that are not negative.
    if (!std::isfinite(range->start) || !std::isfinite(range->end) || range->start < 0 || range->end < 0) std::abort();
    if (rtsp::RangeDurationMilliseconds(*range) < 0) std::abort();
  }
  rtsp::PlayAnswer play;
  play.asked = 30.0;
  play.answered = rtsp::ParseRangeHeader(text);
  play.liveEdge = 100.0;
  for (const double serverSeconds : {0.0, 120.0}) {
    for (const double callerDuration : {0.0, 100.0}) {
      play.serverSeconds = serverSeconds;
      play.callerDuration = callerDuration;
      // Where the stream starts is a finite time, not before the timeline.
      if (const auto at = rtsp::StartOnCallerTimeline(play); at && (!std::isfinite(*at) || *at < 0)) std::abort();
    }
  }
  if (const auto sdp = rtsp::ParseSdp(text)) {
    for (const rtsp::SdpMedia& media : sdp->media) {
      (void)rtsp::ResolveControlUrl("rtsp://127.0.0.1/rec", media.control);
      (void)rtsp::ResolveControlUrl(sdp->control, media.control);
    }
  }
  return 0;
}
