// The daily log file and the little the filter reads from its
// surroundings at construction: the slow-motion marker file and the
// per-user settings key.
#pragma once

#include <string>

#include "platform/win32/types.h"

// Size of the buffer that GetLogFilePath fills, and of the message buffer.
inline constexpr size_t kLogPathSize = 1024;
inline constexpr size_t kLogMessageSize = 2000;

// Formats the message (printf conventions) and appends one line with the
// local time and the thread identifier to today's log file. Text beyond
// 1999 bytes is cut. A file that cannot be opened loses the line silently.
void WriteLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Copies today's log file path (terminated) into a buffer of at least
// kLogPathSize bytes.
void GetLogFilePath(char* path);

namespace brisklet {

// The log folder: <common application data>/Team Nestavo/Nestavo/Log.
std::string LogFolder();

// The environment variable that, set to "1", keeps the day's log when a
// filter instance starts (the command line sets it, so that its runs append
// to a log another run may be writing); otherwise each instance starts the
// day's log afresh.
inline constexpr char kLogAppendVariable[] = "BRISKLET_LOG_APPEND";
bool LogAppendSetting();

// `text` with every byte outside printable ASCII written as \xNN: bytes
// from outside (a .tsp file's address) go into the log readable.
std::string LogEscaped(const char* text);

// Start-up actions of a new filter instance, in the order it calls them.
// DeleteTodaysLog keeps the log when LogAppendSetting() is true.
void DeleteTodaysLog();
void WriteLogBanner();
void CreateSettingsKey();
// True when the marker file that forbids slow motion during zapping exists
// and can be opened for reading.
bool SlowMotionMarkerPresent();

// Replaces the local clock that the log reads (null restores it); tests use
// it to cross midnight.
void SetLogClockForTesting(void (*clock)(SYSTEMTIME*));
// Forgets the cached path, so that a changed data folder takes effect.
void ResetLogPathForTesting();

}  // namespace brisklet
