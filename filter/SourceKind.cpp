/*
 * Sorts a source name by its spelling alone, opening nothing, and maps each kind to a constant
 * string.
 */
#include "filter/SourceKind.h"

namespace brisklet {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

SourceKind ClassifySource(std::string_view name) {
  const size_t n = name.size();
  if (n >= 6 && EqualsIgnoreCase(name.substr(n - 4), ".tsp")) return SourceKind::RtspFile;
  if (n >= 8 && EqualsIgnoreCase(name.substr(0, 7), "rtsp://")) return SourceKind::Rtsp;
  if (n >= 9 && EqualsIgnoreCase(name.substr(n - 9), ".tsbuffer")) return SourceKind::TimeshiftBuffer;
  return SourceKind::File;
}

bool IsLiveRtspAddress(std::string_view address) { return address.find("/stream") != std::string_view::npos; }

const char* SourceKindName(SourceKind kind) {
  switch (kind) {
    case SourceKind::File: return "file";
    case SourceKind::TimeshiftBuffer: return "timeshift";
    case SourceKind::RtspFile: return "tsp";
    case SourceKind::Rtsp: return "rtsp";
  }
  // Reached only by a value outside the enumerators.
  return "file";
}

}  // namespace brisklet
