// The debugger output channel: standard error, and only when
// BRISKLET_DEBUG_OUTPUT is set, since Linux has no debugger channel.
#pragma once

#include "platform/win32/types.h"

#ifndef _WIN32
void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);
#endif
