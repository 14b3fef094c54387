/*
 * Keeps one last-error value per thread, starting at 0, and turns errno values into platform
 * numbers. The mapping only returns a number; storing it with SetLastError is left to the caller.
 */
#ifndef _WIN32
#include "platform/win32/error.h"

#include <cerrno>

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

namespace platform {
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ETXTBSY:
    case EBUSY:
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    // Codes not listed, EIO for one, all end up as this number, so a caller that must tell them
    // apart has to look at errno itself.
    default: return ERROR_INVALID_FUNCTION;
  }
}
}  // namespace platform
#endif
