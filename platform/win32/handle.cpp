/*
 * Releases a handle's object through its virtual destructor, refusing null and invalid handles.
 */
#ifndef _WIN32
#include "platform/win32/handle.h"

BOOL CloseHandle(HANDLE handle) {
  if (!platform::IsValidHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete handle;
  return TRUE;
}
#endif
