#include "base/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/folders.h"
#include "platform/win32/registry.h"
#include "platform/win32/strings.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

namespace {

// The cached path of today's log and the day of the month it was built for;
// 0xFFFF forces the first build. Shared by every filter in the process and
// rebuilt under a lock, so two threads crossing midnight agree on it.
std::mutex g_pathLock;
char g_logPath[kLogPathSize] = {0};
WORD g_logDay = 0xFFFF;

void (*g_clock)(SYSTEMTIME*) = nullptr;

void ReadClock(SYSTEMTIME* now) {
  if (g_clock) g_clock(now);
  else GetLocalTime(now);
}

std::string DataFolder() {
  char folder[MAX_PATH] = {0};
  if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE)) return {};
  return folder;
}

// Copies the path of the log for the given local time into `path`.
void LogFilePathFor(const SYSTEMTIME& now, char* path) {
  std::lock_guard<std::mutex> lock(g_pathLock);
  if (g_logDay != now.wDay) {
    const std::string folder = brisklet::LogFolder();
    std::snprintf(g_logPath, sizeof(g_logPath), "%s%cBrisklet-%.4d-%.2d-%.2d.Log", folder.c_str(),
                  platform::kPathSeparator, now.wYear, now.wMonth, now.wDay);
    g_logDay = now.wDay;
  }
  std::memcpy(path, g_logPath, sizeof(g_logPath));
}

}  // namespace

void WriteLog(const char* format, ...) {
  char message[kLogMessageSize];
  va_list args;
  va_start(args, format);
  message[0] = '\0';
  int n = 0;
  if (format != nullptr) n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) message[0] = '\0';
  // Names and languages from streams and files may be any bytes; the log
  // holds valid text only.
  const std::string text = platform::ValidUtf8(message);

  SYSTEMTIME now;
  ReadClock(&now);
  char path[kLogPathSize];
  LogFilePathFor(now, path);

  // The whole line goes out in one append, so lines of concurrent writers
  // never interleave.
  // "%02.2d" and "%.2d" print the same; the shorter form keeps -Wformat quiet.
  char line[kLogMessageSize * 3 + 64];
  const int length = std::snprintf(line, sizeof(line), "%.2d-%.2d-%.4d %.2d:%.2d:%.2d.%.3d [%x]%s\n",
                                   now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond,
                                   now.wMilliseconds, static_cast<unsigned>(GetCurrentThreadId()), text.c_str());
  if (length <= 0) return;
  FILE* file = std::fopen(path, "a+");
  if (!file) return;
  std::fwrite(line, 1, static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length) : sizeof(line) - 1,
              file);
  std::fclose(file);
}

void GetLogFilePath(char* path) {
  SYSTEMTIME now;
  ReadClock(&now);
  LogFilePathFor(now, path);
}

namespace brisklet {

std::string LogFolder() {
  const char sep = platform::kPathSeparator;
  return DataFolder() + sep + "Team Nestavo" + sep + "Nestavo" + sep + "Log";
}

bool LogAppendSetting() {
  const char* value = std::getenv(kLogAppendVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string LogEscaped(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char code[8];
      std::snprintf(code, sizeof(code), "\\x%02X", *p);
      out += code;
    }
  }
  return out;
}

void DeleteTodaysLog() {
  if (LogAppendSetting()) return;
  char path[kLogPathSize];
  GetLogFilePath(path);
  std::remove(path);
}

void WriteLogBanner() {
  WriteLog("--------- Fast forward debug ---------");
  WriteLog("-------------- v0.4.6 ----------------");
  WriteLog("-------------- seeking accuracy ");
}

void CreateSettingsKey() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Nestavo\\Brisklet", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
}

bool SlowMotionMarkerPresent() {
  const char sep = platform::kPathSeparator;
  const std::string marker = DataFolder() + sep + "Team Nestavo" + sep + "Nestavo" + sep + "debug" + sep +
                             "DoNotAllowSlowMotionDuringZapping.txt";
  FILE* file = std::fopen(marker.c_str(), "r");
  if (!file) return false;
  std::fclose(file);
  return true;
}

void SetLogClockForTesting(void (*clock)(SYSTEMTIME*)) {
  std::lock_guard<std::mutex> lock(g_pathLock);
  g_clock = clock;
  g_logDay = 0xFFFF;  // the data folder may have changed with the test
}

void ResetLogPathForTesting() {
  std::lock_guard<std::mutex> lock(g_pathLock);
  g_logDay = 0xFFFF;
}

}  // namespace brisklet
