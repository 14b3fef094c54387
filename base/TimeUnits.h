// The filter's time units and the conversions between them, in one place.
// Media and running times are REFERENCE_TIME values: 100-ns units. Log lines
// and millisecond reports show a time as whole milliseconds, truncated
// toward zero like the integer division they come from.
#pragma once

#include <cstdint>

namespace brisklet {

inline constexpr int64_t kUnitsPerMs = 10000;
inline constexpr int64_t kUnitsPerSecond = 10000000;
inline constexpr int64_t kMsPerSecond = 1000;

// Whole milliseconds of a time in 100-ns units.
constexpr int64_t WholeMs(int64_t units) { return units / kUnitsPerMs; }
// 100-ns units of a count of milliseconds.
constexpr int64_t MsToUnits(int64_t ms) { return ms * kUnitsPerMs; }
// Seconds as the log lines show them: whole milliseconds / 1000.
constexpr double LogSeconds(int64_t units) {
  return static_cast<double>(WholeMs(units)) / static_cast<double>(kMsPerSecond);
}
// Seconds, exactly as far as a double goes.
constexpr double UnitsToSeconds(int64_t units) {
  return static_cast<double>(units) / static_cast<double>(kUnitsPerSecond);
}

}  // namespace brisklet
