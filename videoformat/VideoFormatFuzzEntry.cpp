/*
 * Drives the header readers with arbitrary bytes and rewrites start-code units into
 * length-prefixed ones for the H.264 path; one probe serves all three parses, so state left by one
 * is there for the next.
 */
#include "videoformat/VideoFormatFuzzEntry.h"

#include <algorithm>
#include <limits>

#include "videoformat/NalUnitWalker.h"
#include "videoformat/VideoFormatProbe.h"

namespace {

// Sizes above 2147483647 are cut to that value, so the cast cannot turn negative.
int32_t ClampedSize(size_t size) {
  return static_cast<int32_t>(std::min<size_t>(size, std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  CNalUnitWalker walker;
  walker.SetBuffer(data, ClampedSize(size), 0);
  while (walker.NextUnit()) {
    // Zero bytes before the next start code (its leading zero, or
    // trailing_zero_8bits) are not part of the unit.
    int32_t size = walker.NalSize();
    while (size > 1 && walker.NalData()[size - 1] == 0) --size;
    // The trim stops at 1, so a unit of zeros keeps its header byte. Two start codes in a row give
    // size 0 and a bare zero prefix, which the walker skips when it reads prefixes.
    const auto n = static_cast<uint32_t>(size);
    const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), walker.NalData(), walker.NalData() + n);
  }
  return out;
}

int ExerciseVideoFormatReaders(const uint8_t* data, size_t size) {
  const int32_t n = ClampedSize(size);
  CVideoFormatProbe probe;
  int parsed = 0;
  parsed += probe.ParseVideo(data, n, true) ? 1 : 0;
  parsed += probe.ParseVideo(data, n, false) ? 1 : 0;
  const std::vector<uint8_t> units = AnnexBToLengthPrefixed(data, size);
  parsed += probe.ParseVideo(units.data(), ClampedSize(units.size()), false) ? 1 : 0;

  CNalUnitWalker walker;
  walker.SetBuffer(data, n, 4);
  while (walker.NextUnit()) {
  }
  return parsed;
}
