/*
 * Ticks come from the steady clock, so changes to the system time do not disturb them, while
 * GetLocalTime splits the wall clock into calendar fields.
 */
#ifndef _WIN32
#include "platform/win32/time.h"

#include <sys/time.h>

#include <chrono>
#include <ctime>

DWORD GetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast wraps at 2^32: from 0xFFFFFFF0 to 0x10 the unsigned difference is still 32 ms.
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

DWORD timeGetTime() { return GetTickCount(); }

void GetLocalTime(LPSYSTEMTIME out) {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm local {};
  const time_t seconds = tv.tv_sec;
  ::localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  out->wYear = static_cast<WORD>(local.tm_year + 1900);
  out->wMonth = static_cast<WORD>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  out->wDay = static_cast<WORD>(local.tm_mday);
  out->wHour = static_cast<WORD>(local.tm_hour);
  out->wMinute = static_cast<WORD>(local.tm_min);
  out->wSecond = static_cast<WORD>(local.tm_sec);
  out->wMilliseconds = static_cast<WORD>(tv.tv_usec / 1000);
}
#endif
