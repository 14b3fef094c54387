// What the bench programs share: wall-clock seconds, megabytes, and opening
// a file through the filter's own reader.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "sources/FileReader.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }
inline double Megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Opens `path` in `reader`; false, with a line on stderr, when it cannot.
inline bool Open(FileReader& reader, const std::string& path) {
  reader.SetFileName(Wide(path).c_str());
  if (reader.OpenFile() != S_OK) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace bench
