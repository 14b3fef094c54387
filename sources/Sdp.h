// The part of an SDP description (RFC 4566) that the RTSP client needs: the
// media sections with their transport, payload type, codec and control URL,
// the session's aggregate control URL and the NPT range.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp {

struct SdpMedia {
  std::string medium;     // "video", "audio", ...
  int port = 0;           // the port of the m= line (0: disabled)
  std::string protocol;   // "RTP/AVP", ...
  int payloadType = -1;   // the first format of the m= line
  std::string codecName;  // from a=rtpmap for that payload type, e.g. "MP2T"
  unsigned clockRate = 0;
  std::string control;    // a=control as written (may be relative or "*")
};

struct SdpDescription {
  std::string sessionName;
  std::string control;  // session-level a=control, empty when there is none
  std::vector<SdpMedia> media;
};

// Parses the description; nullopt when it is not SDP at all (no v= line).
// Unknown lines and attributes are ignored.
std::optional<SdpDescription> ParseSdp(std::string_view text);

// An NPT range as announced by "a=range:npt=START-END". `hasEnd` is false
// for the open range of a live stream ("0-", "now-").
struct NptRange {
  double start = 0;
  double end = 0;
  bool hasEnd = false;
  bool startIsNow = false;  // the start was written "now": the live point
};

// What a PLAY asked for and what its answer said, for placing the stream
// it started on the caller's timeline.
struct PlayAnswer {
  // The start asked for, in the server's seconds; nullopt when the server
  // refused the range and was asked again without one.
  std::optional<double> asked;
  std::optional<NptRange> answered;  // the Range of the answer
  double serverSeconds = 0;   // the length the server announced; 0: no end (live)
  double callerDuration = 0;  // > 0: the start was placed back from the server's end by this length's distance
  double liveEdge = 0;        // the caller's live point (its end), in its seconds
};

// Where the stream that a PLAY started lies on the caller's timeline, in
// its seconds; nullopt when the answer names no start. The caller placed
// its start either as it is or back from the server's end as far as its
// own end lay after it; the answer's start is placed the same way, "now"
// being the server's end. A server that announced no end (an open range
// or none: a live stream) plays from its live point whatever number it
// names, unless it started just where it was asked to.
std::optional<double> StartOnCallerTimeline(const PlayAnswer& play);

// Two starts this close (seconds) are the same.
inline constexpr double kSameStartSeconds = 0.5;

// Finds the first "a=range:npt=" attribute of the description (a blank after
// the colon is accepted, as some servers write it) and reads its two times.
// "now" and a missing time read as 0; times may be seconds ("3600.5") or
// hours:minutes:seconds ("1:00:00.5"). nullopt without such an attribute,
// or when a time in it is not finite or negative.
std::optional<NptRange> FindNptRange(std::string_view sdp);

// "START-END" of an NPT range, read as FindNptRange reads it.
std::optional<NptRange> ParseNptValue(std::string_view value);
// The Range header of an RTSP answer ("npt=30-", "npt=0.000-120.5");
// nullopt when it is not an NPT range.
std::optional<NptRange> ParseRangeHeader(std::string_view header);

// The stream duration in milliseconds that a range announces: end - start,
// truncated; 0 for an open range or one that ends before it starts.
int RangeDurationMilliseconds(const NptRange& range);

// Resolves a control attribute against the base URL: absolute URLs are kept,
// "*" or nothing is the base itself, anything else is appended after a '/'.
std::string ResolveControlUrl(const std::string& base, const std::string& control);

}  // namespace rtsp
