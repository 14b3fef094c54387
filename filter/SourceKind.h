// The four kinds of source a name can give, told apart by its form.
#pragma once

#include <string_view>

namespace brisklet {

enum class SourceKind {
  File,             // a transport-stream file
  TimeshiftBuffer,  // a ".tsbuffer" index naming a ring of data files
  RtspFile,         // a ".tsp" file that holds an RTSP address
  Rtsp,             // an "rtsp://" address
};

// Classifies the single-byte form of a source name. The tests run in this
// order, case-insensitively, and the first match wins: ends in ".tsp" (at
// least 6 bytes), begins with "rtsp://" (at least 8 bytes), ends in
// ".tsbuffer" (at least 9 bytes), else a file.
SourceKind ClassifySource(std::string_view name);

// An RTSP address names a live (timeshifting) stream when it contains
// "/stream", matched case-sensitively.
bool IsLiveRtspAddress(std::string_view address);

// "file", "timeshift", "tsp" or "rtsp".
const char* SourceKindName(SourceKind kind);

}  // namespace brisklet
