// Kernel-object handles. Files and events are objects behind a HANDLE and
// are released with CloseHandle, as on Windows.
#pragma once

#include "platform/win32/types.h"

#ifndef _WIN32
struct PlatformObject {
  virtual ~PlatformObject() = default;
};

BOOL CloseHandle(HANDLE handle);

namespace platform {
// An object that can be waited on through an event it owns (a thread is
// signalled when it ends).
struct SignalSource : PlatformObject {
  virtual HANDLE SignalEvent() const = 0;
};
}  // namespace platform

namespace platform {
// True for a handle that refers to an object (neither null nor invalid).
inline bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
}  // namespace platform
#endif
