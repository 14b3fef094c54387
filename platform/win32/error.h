// The thread's last platform error, and the mapping of C library errors
// onto platform error numbers.
#pragma once

#ifndef _WIN32
#include "platform/win32/types.h"

DWORD GetLastError();
void SetLastError(DWORD error);

namespace platform {
// Platform error number for a C library errno value.
DWORD Win32ErrorFromErrno(int err);
}  // namespace platform
#endif
