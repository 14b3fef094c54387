/*
 * Sends debug text to standard error, the wide form by way of UTF-8 and the narrow call. The
 * environment is read on each call, and an empty variable counts as unset.
 */
#ifndef _WIN32
#include "platform/win32/debug.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/strings.h"

namespace {
bool DebugOutputEnabled() {
  const char* v = std::getenv("BRISKLET_DEBUG_OUTPUT");
  return v != nullptr && *v != '\0';
}
}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr || !DebugOutputEnabled()) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr || !DebugOutputEnabled()) return;
  OutputDebugStringA(platform::ToUtf8(text).c_str());
}
#endif
