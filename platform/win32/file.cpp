/*
 * Implements the Win32 file calls over POSIX descriptors. CreateFileA and CreateFileW lead to
 * OpenPath, which wraps the descriptor in a FileObject and returns that as the HANDLE; calls that
 * take a handle get the object back through AsFile and fail with ERROR_INVALID_HANDLE when it is
 * something else. Failed system calls pass from errno through Win32ErrorFromErrno to SetLastError,
 * where GetLastError finds them. The wide calls convert names with ToNativePath, while the narrow
 * ones use theirs as given.
 */
#ifndef _WIN32
#include "platform/win32/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/strings.h"

namespace {

// Owns the descriptor from construction on; destroying the object closes it, so nothing else may
// close the fd.
struct FileObject : PlatformObject {
  explicit FileObject(int f) : fd(f) {}
  ~FileObject() override { ::close(fd); }
  int fd;
};

FileObject* AsFile(HANDLE h) {
  if (!platform::IsValidHandle(h)) return nullptr;
  return dynamic_cast<FileObject*>(h);
}

// Must follow the failed call directly, since a library call in between may change errno.
// Returning FALSE lets a caller report and leave in one statement.
BOOL FailWithErrno() {
  SetLastError(platform::Win32ErrorFromErrno(errno));
  return FALSE;
}

// True when nobody has the file open for writing. A read lease is granted
// only then; it is dropped again at once. The lease-break signal is moved
// to SIGURG, which is ignored by default, so that a writer opening the file
// in that instant cannot terminate us with SIGIO.
bool NoWriterHoldsFile(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

HANDLE OpenPath(const std::string& path, DWORD access, DWORD shareMode, DWORD disposition) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int flags = O_CLOEXEC;
  const bool wantRead = (access & GENERIC_READ) != 0;
  const bool wantWrite = (access & GENERIC_WRITE) != 0;
  if (wantRead && wantWrite) flags |= O_RDWR;
  else if (wantWrite) flags |= O_WRONLY;
  else flags |= O_RDONLY;

  switch (disposition) {
    // CREATE_NEW must fail on an existing file; O_EXCL makes that check and the creation one step.
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if ((flags & (O_CREAT | O_TRUNC)) && !wantWrite) {
    flags = (flags & ~(O_RDONLY)) | O_RDWR;
  }

  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  // open accepts a directory for reading, so it has to be refused here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const bool refusesWriters = (shareMode & FILE_SHARE_WRITE) == 0;
  if (refusesWriters && !wantWrite && !NoWriterHoldsFile(fd)) {
    ::close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return new FileObject(fd);
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD, HANDLE) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return OpenPath(platform::ToNativePath(name), access, shareMode, disposition);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                   HANDLE) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return OpenPath(name, access, shareMode, disposition);
}

// Loops because one read may return less than asked, from a pipe for instance. End of file is
// success with a short count: 16 bytes asked of a 10-byte file give TRUE and a count of 10, and
// the next call gives TRUE and 0.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void*) {
  if (read) *read = 0;
  FileObject* f = AsFile(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD total = 0;
  auto* out = static_cast<char*>(buffer);
  while (total < toRead) {
    const ssize_t n = ::read(f->fd, out + total, toRead - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read have moved the file position, so their count is reported along with the
      // failure.
      if (read) *read = total;
      return FailWithErrno();
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (read) *read = total;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Repeats until all bytes are out, so TRUE means the count equals `toWrite`. EINTR comes with
// nothing written, and the same piece is tried again.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void*) {
  if (written) *written = 0;
  FileObject* f = AsFile(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD total = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (total < toWrite) {
    const ssize_t n = ::write(f->fd, in + total, toWrite - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = total;
      return FailWithErrno();
    }
    total += static_cast<DWORD>(n);
  }
  if (written) *written = total;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
  FileObject* f = AsFile(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  const off_t pos = ::lseek(f->fd, static_cast<off_t>(distance.QuadPart), whence);
  if (pos < 0) {
    // A move before the start is refused; the position stays where it was.
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (newPosition) newPosition->QuadPart = pos;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// INVALID_SET_FILE_POINTER is also the low half of a real position such as 0x1FFFFFFFF.
// SetFilePointerEx sets ERROR_SUCCESS when it works, so a caller can tell the two apart with
// GetLastError.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  LARGE_INTEGER d;
  // High 1 and low 16 give 0x100000010. The cast to DWORD keeps a low half with its top bit set
  // from sign-extending over the high half. Without a high half the distance is signed, so -1
  // moves back one byte.
  d.QuadPart = distanceHigh ? (static_cast<LONGLONG>(*distanceHigh) << 32) | static_cast<DWORD>(distance)
                            : static_cast<LONGLONG>(distance);
  LARGE_INTEGER pos;
  if (!SetFilePointerEx(file, d, &pos, method)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = pos.u.HighPart;
  return pos.u.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  FileObject* f = AsFile(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return FailWithErrno();
  size->QuadPart = st.st_size;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  FileObject* f = AsFile(file);
  if (!f || information == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return FailWithErrno();
  *information = BY_HANDLE_FILE_INFORMATION{};
  information->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  // Split into 32-bit halves: 5 GiB is 0x140000000, so high is 1 and low 0x40000000.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size);
  information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  const uint64_t index = static_cast<uint64_t>(st.st_ino);
  information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(index);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE; since GetFileSizeEx clears the last error on
// success, GetLastError settles which it is.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.u.HighPart);
  return size.u.LowPart;
}

BOOL SetEndOfFile(HANDLE file) {
  FileObject* f = AsFile(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The current position becomes the size: at 100, a 40-byte file grows with zeros to 100 and a
  // 300-byte one is cut. The position itself stays.
  const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd, pos) != 0) return FailWithErrno();
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  FileObject* f = AsFile(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (::fsync(f->fd) != 0) return FailWithErrno();
  return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
  // The null test comes first, so unlink is not called with null and errno is read only after a
  // real call. Descriptors still open on the file keep its data until they are closed.
  if (name == nullptr || ::unlink(name) != 0) {
    SetLastError(name ? platform::Win32ErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DeleteFileA(platform::ToNativePath(name).c_str());
}

DWORD GetFileAttributesW(LPCWSTR name) {
  struct stat st {};
  if (name == nullptr || ::stat(platform::ToNativePath(name).c_str(), &st) != 0) {
    SetLastError(name ? platform::Win32ErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Only directories are told apart; a device or socket also gets FILE_ATTRIBUTE_NORMAL. stat
  // follows symbolic links, so a link reports what it points to.
  return S_ISDIR(st.st_mode) ? 0x10u : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  if (name == nullptr || ::mkdir(platform::ToNativePath(name).c_str(), 0755) != 0) {
    // Win32ErrorFromErrno would turn EEXIST into ERROR_FILE_EXISTS, but Win32 callers expect
    // ERROR_ALREADY_EXISTS from a directory creation.
    SetLastError(name ? (errno == EEXIST ? ERROR_ALREADY_EXISTS : platform::Win32ErrorFromErrno(errno))
                      : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
#endif
