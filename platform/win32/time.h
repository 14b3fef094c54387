// The millisecond tick counter and the local time.
#pragma once

#include "platform/win32/types.h"

#ifndef _WIN32
// Milliseconds of a steady clock, truncated to 32 bits: compare two ticks
// by their unsigned difference.
DWORD GetTickCount();
DWORD timeGetTime();
// Local time with milliseconds.
void GetLocalTime(LPSYSTEMTIME time);
#endif
