/*
 * Turns SDP text and NPT ranges into the values an RTSP client works with: media sections, start
 * and end times, durations and control URLs. ParseSdp walks the description line by line, while
 * FindNptRange searches the same kind of text on its own, so neither has to run before the other.
 * FindNptRange and ParseRangeHeader only locate the START-END text and hand it to ParseNptValue,
 * so both sources follow the same rules. The resulting NptRange can go to
 * RangeDurationMilliseconds or, inside a PlayAnswer, to StartOnCallerTimeline. No state is kept
 * between calls.
 */
#include "sources/Sdp.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace rtsp {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Reads a leading decimal integer; false when there is none.
bool ReadInt(std::string_view s, long long& value) {
  // strtoll needs a terminating NUL, which a view does not promise, hence the copy. Text after the
  // digits is ignored: "5004/2" reads as 5004.
  std::string text(Trim(s));
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str();
}

double ReadNptNumber(std::string_view s) {
  s = Trim(s);
  // The live point has no number of its own here; ParseNptValue records it separately in
  // startIsNow.
  if (StartsWithNoCase(s, "now")) return 0;
  std::string text(s);
  const char* p = text.c_str();
  char* end = nullptr;
  double value = std::strtod(p, &end);
  if (end == p) return 0;
  // For "1:02:03.5" the first strtod stops at the colon with 1, then 2 and 3.5 follow: 3600 + 120
  // + 3.5 = 3723.5. Without a second colon the seconds stay 0.
  if (*end == ':') {
    // npt-hhmmss: hours, minutes and seconds.
    char* end2 = nullptr;
    const double minutes = std::strtod(end + 1, &end2);
    double seconds = 0;
    if (*end2 == ':') seconds = std::strtod(end2 + 1, nullptr);
    value = value * 3600 + minutes * 60 + seconds;
  }
  return value;
}

// One NPT time: "now", seconds ("12.5") or "h:mm:ss[.frac]". Empty or
// unreadable text reads as 0, as a missing number does; a time that is not
// finite or is negative ("nan", "inf", "1e999", "-5") is no time: -1.
double ReadNptTime(std::string_view s) {
  const double value = ReadNptNumber(s);
  return std::isfinite(value) && value >= 0 ? value : -1;
}

}  // namespace

std::optional<SdpDescription> ParseSdp(std::string_view text) {
  SdpDescription sdp;
  bool sawVersion = false;
  // Null until the first m= line, which is how an attribute is told to belong to the session or to
  // a media section.
  SdpMedia* media = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // Advanced before the line is examined, so each `continue` below moves on to the next line.
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'v') {
      sawVersion = true;
    } else if (type == 's' && media == nullptr) {
      sdp.sessionName = std::string(value);
    } else if (type == 'm') {
      // m=<media> <port>[/<count>] <proto> <fmt> ...
      SdpMedia m;
      std::vector<std::string_view> fields;
      size_t start = 0;
      while (start < value.size()) {
        size_t space = value.find(' ', start);
        if (space == std::string_view::npos) space = value.size();
        // A run of spaces yields no empty field, so the field positions hold.
        if (space > start) fields.push_back(value.substr(start, space - start));
        start = space + 1;
      }
      long long number = 0;
      if (!fields.empty()) m.medium = std::string(fields[0]);
      if (fields.size() > 1 && ReadInt(fields[1], number)) m.port = static_cast<int>(number);
      if (fields.size() > 2) m.protocol = std::string(fields[2]);
      if (fields.size() > 3 && ReadInt(fields[3], number)) m.payloadType = static_cast<int>(number);
      sdp.media.push_back(std::move(m));
      // Taken anew after each push_back, because growth of the vector may move the earlier
      // elements.
      media = &sdp.media.back();
    } else if (type == 'a') {
      if (StartsWithNoCase(value, "control:")) {
        std::string control(Trim(value.substr(8)));
        if (media != nullptr) {
          media->control = std::move(control);
        } else {
          sdp.control = std::move(control);
        }
      } else if (StartsWithNoCase(value, "rtpmap:") && media != nullptr) {
        // a=rtpmap:<payload type> <encoding name>/<clock rate>[/<parameters>]
        std::string_view map = value.substr(7);
        long long pt = 0;
        const size_t space = map.find(' ');
        // Only the map of the section's first format counts; payloadType is already known because
        // the m= line comes before its attributes.
        if (space == std::string_view::npos || !ReadInt(map.substr(0, space), pt) || pt != media->payloadType) continue;
        std::string_view encoding = Trim(map.substr(space + 1));
        const size_t slash = encoding.find('/');
        // Without a slash `slash` is npos, so the whole text becomes the name and the clock rate
        // stays as it was.
        media->codecName = std::string(encoding.substr(0, slash));
        long long rate = 0;
        // The range is checked while the rate is still a long long, since narrowing first could
        // turn a huge value into a plausible one.
        if (slash != std::string_view::npos && ReadInt(encoding.substr(slash + 1), rate) && rate > 0 &&
            rate <= std::numeric_limits<unsigned>::max()) {
          media->clockRate = static_cast<unsigned>(rate);
        }
      }
    }
  }
  if (!sawVersion) return std::nullopt;
  // Static payload types that need no rtpmap (RFC 3551).
  for (SdpMedia& m : sdp.media) {
    // A name from rtpmap takes precedence over the static assignment.
    if (!m.codecName.empty()) continue;
    if (m.payloadType == 33) {
      m.codecName = "MP2T";
      m.clockRate = 90000;
    } else if (m.payloadType == 32) {
      m.codecName = "MPV";
      m.clockRate = 90000;
    } else if (m.payloadType == 14) {
      m.codecName = "MPA";
      m.clockRate = 90000;
    }
  }
  return sdp;
}

std::optional<NptRange> FindNptRange(std::string_view sdp) {
  size_t pos = 0;
  while ((pos = sdp.find("a=range:", pos)) != std::string_view::npos) {
    pos += 8;
    size_t p = pos;
    while (p < sdp.size() && (sdp[p] == ' ' || sdp[p] == '\t')) ++p;
    // `p` is at most the size here, so compare does not throw at the end of the text; on a
    // mismatch the search resumes after this attribute.
    if (sdp.compare(p, 4, "npt=") != 0) continue;  // clock= or smpte=: not ours
    p += 4;
    size_t eol = sdp.find_first_of("\r\n", p);
    if (eol == std::string_view::npos) eol = sdp.size();
    return ParseNptValue(sdp.substr(p, eol - p));
  }
  return std::nullopt;
}

std::optional<NptRange> ParseNptValue(std::string_view value) {
  // The first dash splits the text: "-30" has an empty start, which reads as 0, and the end 30.
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  NptRange range;
  range.startIsNow = StartsWithNoCase(Trim(value.substr(0, dash)), "now");
  range.start = ReadNptTime(value.substr(0, dash));
  std::string_view end = Trim(value.substr(dash + 1));
  // An end that does not begin with a digit or a point leaves the range open, so "30-" and
  // "30-now" both have none.
  range.hasEnd = !end.empty() && (std::isdigit(static_cast<unsigned char>(end.front())) || end.front() == '.');
  range.end = range.hasEnd ? ReadNptTime(end) : 0;
  if (range.start < 0 || range.end < 0) return std::nullopt;  // refused: no duration from it
  return range;
}

std::optional<NptRange> ParseRangeHeader(std::string_view header) {
  // "npt=12.5-30", possibly with ";time=..." after it; other units (clock=,
  // smpte=) are not NPT.
  const std::string_view value = Trim(header);
  if (value.compare(0, 4, "npt=") != 0) return std::nullopt;
  std::string_view npt = value.substr(4);
  npt = npt.substr(0, npt.find(';'));
  return ParseNptValue(npt);
}

int RangeDurationMilliseconds(const NptRange& range) {
  if (!range.hasEnd || range.end <= range.start) return 0;
  const double ms = (range.end - range.start) * 1000.0;
  // Converting a double beyond int's range is undefined, so long ranges are capped first. A range
  // of 30 to 120.5 gives 90500.
  if (ms >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(ms);
}

std::optional<double> StartOnCallerTimeline(const PlayAnswer& play) {
  if (!play.answered) return std::nullopt;
  const double start = play.answered->startIsNow ? play.serverSeconds : play.answered->start;
  // Without an announced end the answer's number counts only if it lies within kSameStartSeconds
  // of the one asked for: asked 30, an answer of 30.2 gives 30.2, but 4000 gives the live edge.
  if (play.serverSeconds <= 0) {
    const bool asAsked = play.callerDuration <= 0 && play.asked && std::abs(start - *play.asked) <= kSameStartSeconds;
    return asAsked ? start : std::max(play.liveEdge, 0.0);
  }
  if (play.callerDuration <= 0) return start;
  // Keeps the distance to the end: start 100 of 120 server seconds lies 20 before the end, so with
  // a caller duration of 90 it becomes 70. "now" gives 90, and a start before the caller's zero
  // becomes 0.
  return std::max(start - play.serverSeconds + play.callerDuration, 0.0);
}

std::string ResolveControlUrl(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  if (StartsWithNoCase(control, "rtsp://") || StartsWithNoCase(control, "rtsps://")) return control;
  // Avoids a doubled slash: "movie/" and "movie" both resolve "track1" to "movie/track1".
  if (!base.empty() && base.back() == '/') return base + control;
  return base + "/" + control;
}

}  // namespace rtsp
