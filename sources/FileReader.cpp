/*
 * Reads one file and presents it as a linear stream, even when its companion info file says that
 * the data is a ring. Callers set a name, open, then position and read; logical positions count
 * from the ring start and are turned into physical offsets just before the file pointer moves. The
 * info file holds the valid length in its first 8 bytes and the ring start in the next 8. Lengths
 * and starts are cached only for files opened without write sharing, since others may still grow.
 * The physical pointer is tracked in m_physicalPosition, so whatever moves it must update that
 * field or set it to -1.
 */
#include "sources/FileReader.h"

#include <algorithm>
#include <cwchar>
#include <new>

#include "base/ByteReader.h"
#include "base/Log.h"
#include "platform/win32/thread.h"

namespace {
// Both values count as closed, so callers need not care which one a failed open left behind.
bool IsOpen(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
}  // namespace

FileReader::FileReader() = default;

FileReader::~FileReader() {
  FileReader::CloseFile();
  delete[] m_pFileName;
}

HRESULT FileReader::GetFileName(LPWSTR* name) {
  // The pointer stays valid only until the next SetFileName or the destruction of the reader.
  if (name) *name = m_pFileName;
  return S_OK;
}

HRESULT FileReader::SetFileName(LPCWSTR name) {
  // A null name is stored as an empty string. The length is checked before the old name is freed,
  // so a name that is too long leaves the old one in place.
  const size_t length = name ? std::wcslen(name) : 0;
  if (length > kMaxFileName) return ERROR_FILENAME_EXCED_RANGE;
  delete[] m_pFileName;
  m_pFileName = new (std::nothrow) WCHAR[length + 1];
  // The failed allocation has left m_pFileName null, so the destructor has nothing stale to free.
  if (!m_pFileName) return E_OUTOFMEMORY;
  if (name) std::wmemcpy(m_pFileName, name, length);
  m_pFileName[length] = L'\0';
  return S_OK;
}

// Opens the name a second time and compares volume serial number and file index, which together
// identify a file whatever its name. The open file and its pointer are left alone.
bool FileReader::NamesAnotherFile() const {
  if (!IsOpen(m_hFile) || m_pFileName == nullptr) return false;
  BY_HANDLE_FILE_INFORMATION open{}, named{};
  if (!GetFileInformationByHandle(m_hFile, &open)) return false;
  // Delete sharing lets a writer rename or remove the file while this short-lived handle exists.
  HANDLE other = CreateFileW(m_pFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsOpen(other)) return false;
  const bool got = GetFileInformationByHandle(other, &named) != 0;
  CloseHandle(other);
  return got && (open.dwVolumeSerialNumber != named.dwVolumeSerialNumber ||
                 open.nFileIndexHigh != named.nFileIndexHigh || open.nFileIndexLow != named.nFileIndexLow);
}

HRESULT FileReader::OpenFile() {
  if (IsOpen(m_hFile)) {
    WriteLog("FileReader::OpenFile() file already open");
    return S_OK;
  }
  if (!m_pFileName) {
    WriteLog("FileReader::OpenFile() no filename");
    return ERROR_INVALID_NAME;
  }

  // Timeshift data files are always being written by the server, so they
  // are never tried with read-only sharing.
  const bool mayBeExclusive = std::wcsstr(m_pFileName, L".ts.tsbuffer") == nullptr;
  int attempt = 0;
  // Each round tries read-only sharing first, where allowed, and then write sharing. Five failed
  // rounds with 20 ms pauses add about 100 ms before the open is given up.
  while (attempt < kOpenAttempts) {
    ++attempt;
    if (mayBeExclusive) {
      m_hFile = CreateFileW(m_pFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (IsOpen(m_hFile)) {
        // Nobody can write while this handle is open, so sizes read from now on may be cached.
        m_bSharedOpen = 0;
        break;
      }
    }
    m_hFile = CreateFileW(m_pFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (IsOpen(m_hFile)) {
      m_bSharedOpen = 1;
      break;
    }
    Sleep(kOpenRetryMilliseconds);
  }
  if (!IsOpen(m_hFile)) {
    const DWORD error = GetLastError();
    WriteLog("FileReader::OpenFile(), open file %ls failed.", m_pFileName);
    m_hFile = INVALID_HANDLE_VALUE;
    return HRESULT_FROM_WIN32(error);
  }
  if (attempt >= 3) WriteLog("FileReader::OpenFile(), %d tries to succeed opening %ls.", attempt, m_pFileName);

  std::wstring infoName(m_pFileName);
  infoName += L".info";
  m_hInfoFile = CreateFileW(infoName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A missing info file is normal: the physical file size then serves as the length and there is
  // no ring.
  if (!IsOpen(m_hInfoFile)) m_hInfoFile = INVALID_HANDLE_VALUE;

  // Must follow the opening of the info file, because logical position 0 is the ring start, which
  // may lie in the middle of the data file.
  SetPosition(0, FILE_BEGIN);
  m_cachedPosition = 0;
  return S_OK;
}

HRESULT FileReader::CloseFile() {
  if (!IsOpen(m_hFile)) {
    WriteLog("FileReader::CloseFile() no open file");
    return S_OK;
  }
  CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
  // Forgets the old pointer, so that the next file opened is not read as if it stood there.
  m_physicalPosition = -1;
  if (IsOpen(m_hInfoFile)) {
    CloseHandle(m_hInfoFile);
    m_hInfoFile = INVALID_HANDLE_VALUE;
  }
  m_cachedPosition = 0;
  return S_OK;
}

HRESULT FileReader::ReadAt(BYTE* buffer, ULONG count, ULONG* read, LONGLONG distance, DWORD moveMethod) {
  // Turns a gap before the end into a move from the end: distance 0 and count 188 give -188, so
  // the read covers the last 188 bytes.
  if (moveMethod == FILE_END) distance = -(distance + static_cast<LONGLONG>(count));
  SetPosition(distance, moveMethod);
  return Read(buffer, count, read);
}

bool FileReader::ReadInfoValue(LONGLONG offset, LONGLONG* value) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  // Seeks before every read, so the two values can be fetched in any order.
  if (!SetFilePointerEx(m_hInfoFile, at, nullptr, FILE_BEGIN)) return false;
  BYTE bytes[8];
  DWORD got = 0;
  // A short read counts as no value, so a partly written info file is not decoded.
  if (!ReadFile(m_hInfoFile, bytes, sizeof(bytes), &got, nullptr) || got != sizeof(bytes)) return false;
  *value = static_cast<LONGLONG>(CByteReader(bytes, sizeof(bytes)).U64Le());
  return true;
}

LONGLONG FileReader::GetStartPosition() {
  // Zero also means not cached, so a start of 0 is looked up again on each call.
  if (m_bSharedOpen == 0 && m_cachedStartPosition != 0) return m_cachedStartPosition;
  if (IsOpen(m_hInfoFile)) {
    LONGLONG infoSize = m_cachedInfoFileSize;
    if (m_bSharedOpen != 0 || infoSize == 0) {
      LARGE_INTEGER size;
      infoSize = GetFileSizeEx(m_hInfoFile, &size) ? size.QuadPart : 0;
      m_cachedInfoFileSize = infoSize;
    }
    // The start lies at offset 8, so a file of 8 bytes or fewer holds only the valid length.
    if (infoSize > 8) {
      LONGLONG start = -1;
      if (ReadInfoValue(8, &start) && start >= 0) {
        m_cachedStartPosition = start;
        return start;
      }
    }
  }
  m_cachedStartPosition = 0;
  return 0;
}

// The length comes from the cache, then the info file, then the physical size, in that order.
// Either pointer may be null.
HRESULT FileReader::GetSize(LONGLONG* start, LONGLONG* length) {
  const LONGLONG s = GetStartPosition();
  // A ring's start lies inside its valid length; a .info that says
  // otherwise holds no ring (positions counted from such a start would
  // come out negative).
  const auto ringStart = [s](LONGLONG valid) { return s < valid ? s : 0; };
  if (start) *start = 0;
  if (m_bSharedOpen == 0 && m_cachedLength != 0) {
    if (start) *start = ringStart(m_cachedLength);
    if (length) *length = m_cachedLength;
    return S_OK;
  }
  if (IsOpen(m_hInfoFile)) {
    LONGLONG valid = -1;
    if (ReadInfoValue(0, &valid) && valid >= 0) {
      m_cachedLength = valid;
      if (start) *start = ringStart(valid);
      if (length) *length = valid;
      return S_OK;
    }
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(m_hFile, &size)) {
    if (length) *length = 0;
    return E_FAIL;
  }
  m_cachedLength = size.QuadPart;
  if (start) *start = ringStart(size.QuadPart);
  if (length) *length = size.QuadPart;
  return S_OK;
}

LONGLONG FileReader::GetLength() {
  LONGLONG start = 0, length = 0;
  GetSize(&start, &length);
  return length;
}

int FileReader::IsFileClosed() { return IsOpen(m_hFile) ? 0 : 1; }

// Every move of the data file's pointer goes through here, so the tracked position stays in step
// with the file. The result is just the low 32 bits of the new position; m_physicalPosition holds
// all of it.
DWORD FileReader::MovePhysical(LONGLONG distance, DWORD moveMethod) {
  LARGE_INTEGER d, now;
  d.QuadPart = distance;
  now.QuadPart = 0;
  if (!SetFilePointerEx(m_hFile, d, &now, moveMethod)) {
    m_physicalPosition = -1;
    return INVALID_SET_FILE_POINTER;
  }
  m_physicalPosition = now.QuadPart;
  return static_cast<DWORD>(now.QuadPart & 0xFFFFFFFF);
}

DWORD FileReader::SetPosition(LONGLONG distance, DWORD moveMethod) {
  LONGLONG start = 0, length = 0;
  GetSize(&start, &length);
  const bool ring = start > 0;
  if (moveMethod == FILE_END && IsOpen(m_hInfoFile)) {
    // The end is the valid length of the info file, not the physical end.
    if (ring) {
      // In a ring the newest byte lies just before the start. With start 300 and length 1000, a
      // distance of -400 gives -100, which wraps to physical 900, logical position 600.
      LONGLONG target = start + distance;
      if (target < 0) target += length;
      return MovePhysical(target, FILE_BEGIN);
    }
    return MovePhysical(length + distance, FILE_BEGIN);
  }
  if (ring) {
    LONGLONG target = start + distance;
    // Wraps past the valid length: with start 300 and length 1000, logical 800 gives 1100 and then
    // physical 100.
    if (target >= length) target -= length;
    return MovePhysical(target, moveMethod);
  }
  return MovePhysical(distance, moveMethod);
}

// Answers from the tracked value when it is known; otherwise a move by 0 bytes asks the platform
// and the answer is kept.
LONGLONG FileReader::PhysicalPosition(bool* ok) {
  if (m_physicalPosition >= 0) {
    *ok = true;
    return m_physicalPosition;
  }
  LARGE_INTEGER zero, now;
  zero.QuadPart = 0;
  now.QuadPart = 0;
  *ok = SetFilePointerEx(m_hFile, zero, &now, FILE_CURRENT) != FALSE;
  if (*ok) m_physicalPosition = now.QuadPart;
  return now.QuadPart;
}

LONGLONG FileReader::GetPosition() {
  bool ok = false;
  const LONGLONG physical = PhysicalPosition(&ok);
  if (!ok) return 0;
  LONGLONG start = 0, length = 0;
  GetSize(&start, &length);
  // The inverse of the mapping in SetPosition: with start 300 and length 1000, physical 100 is 100
  // + 700 = logical 800.
  if (start > 0) return start <= physical ? physical - start : physical + (length - start);
  return physical;
}

DWORD FileReader::SetPositionClamped(LONGLONG distance, int fromEnd) {
  LONGLONG start = 0, length = 0;
  GetSize(&start, &length);
  // Distances from the end are negative, so with length 1000 a request for -1500 stops at -1000,
  // the beginning. The other branch stops a request for 1500 at 1000.
  if (fromEnd) return SetPosition(std::max(distance, -length), FILE_END);
  return SetPosition(std::min(distance, length), FILE_BEGIN);
}

LONGLONG FileReader::GetRelativePosition() { return GetPosition(); }

// The value saved by the last RefreshCachedPosition; reads and moves do not update it, while
// opening and closing set it to 0.
LONGLONG FileReader::GetCachedPosition() { return m_cachedPosition; }

LONGLONG FileReader::RefreshCachedPosition() {
  m_cachedPosition = GetPosition();
  return m_cachedPosition;
}

bool FileReader::IsMemoryReader() { return false; }

bool FileReader::ReservedQuery() { return false; }

int FileReader::GetBufferedSize() { return 0; }

HRESULT FileReader::GetSharedMode(WORD* shared) {
  if (shared) *shared = static_cast<WORD>(m_bSharedOpen);
  return S_OK;
}

HRESULT FileReader::GetStoredFlag(WORD* flag) {
  if (flag) *flag = static_cast<WORD>(m_storedFlag);
  return S_OK;
}

HRESULT FileReader::SetStoredFlag(WORD flag) {
  m_storedFlag = flag;
  return S_OK;
}

HRESULT FileReader::GetMultiFileMode(WORD* multiFile) {
  if (multiFile) *multiFile = 0;
  return S_OK;
}

bool FileReader::PlainRead(BYTE* buffer, DWORD count, DWORD* read) {
  *read = 0;
  // An empty read succeeds without touching the file, which Read relies on at the end of the valid
  // data.
  if (count == 0) return true;
  const bool ok = ReadFile(m_hFile, buffer, count, read, nullptr) != FALSE;
  // The pointer moves on by what was read; after a failure it is asked.
  if (ok && m_physicalPosition >= 0) m_physicalPosition += *read;
  else m_physicalPosition = -1;
  return ok;
}

HRESULT FileReader::Read(BYTE* buffer, ULONG count, ULONG* read) {
  ULONG delivered = 0;
  if (read) *read = 0;
  if (!IsOpen(m_hFile)) {
    WriteLog("FileReader::Read() no open file");
    return E_FAIL;
  }
  bool ok = false;
  const LONGLONG pos = PhysicalPosition(&ok);
  if (!ok) {
    WriteLog("FileReader::Read() seek failed");
    return E_FAIL;
  }

  LONGLONG start = 0, length = 0;
  // Without an info file no length is needed, as the platform read itself stops at the end of the
  // file.
  if (IsOpen(m_hInfoFile)) GetSize(&start, &length);

  if (!IsOpen(m_hInfoFile) || start <= 0) {
    // The read is cut at the valid length: at position 900 of 1000 a request for 200 delivers 100
    // and returns S_FALSE. At or past the end it delivers 0 bytes, also with S_FALSE.
    DWORD toRead = count;
    if (IsOpen(m_hInfoFile) && pos + static_cast<LONGLONG>(count) > length)
      toRead = static_cast<DWORD>(std::max<LONGLONG>(length - pos, 0));
    DWORD got = 0;
    if (!PlainRead(buffer, toRead, &got)) {
      WriteLog("FileReader::Read() read failed - error = %d", static_cast<int>(HRESULT_FROM_WIN32(GetLastError())));
      return E_FAIL;
    }
    if (read) *read = got;
    if (got < count) {
      WriteLog("FileReader::Read() read to less bytes");
      return S_FALSE;
    }
    return S_OK;
  }

  // Ring mode: the oldest data begins at `start`, runs to the valid length
  // and continues at byte 0 up to `start`.
  const LONGLONG end = pos + static_cast<LONGLONG>(count);
  bool lastReadFailed = false;
  // The request runs over the valid length, so it takes two reads: with start 300, length 1000,
  // position 900 and count 200, bytes 900 to 999 come first, then 0 to 99.
  if (pos > start && end > length) {
    const DWORD first = static_cast<DWORD>(std::max<LONGLONG>(length - pos, 0));
    DWORD got = 0;
    if (!PlainRead(buffer, first, &got)) return E_FAIL;
    delivered = got;
    if (MovePhysical(0, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
      // The first part is already in the buffer, so its size is reported even though the call
      // fails.
      if (read) *read = delivered;
      return E_FAIL;
    }
    // The wrapped part goes right behind what the first read delivered, so
    // a short first part never leaves a gap in the buffer.
    // A position beyond the valid length (a data file longer than the info
    // file says) must not make the wrapped part larger than the buffer.
    const LONGLONG wanted = std::max<LONGLONG>(static_cast<LONGLONG>(count) - (length - pos), 0);
    const DWORD second = static_cast<DWORD>(std::min<LONGLONG>(wanted, count - delivered));
    got = 0;
    lastReadFailed = !PlainRead(buffer + delivered, second, &got);
    delivered += got;
  } else {
    // Below the start lies the newest data, which ends at the start. At position 250 with start
    // 300, a request for 100 is cut to 50, so the oldest data is not appended to it.
    const DWORD toRead = (pos < start && start < end) ? static_cast<DWORD>(start - pos) : count;
    DWORD got = 0;
    lastReadFailed = !PlainRead(buffer, toRead, &got);
    delivered = got;
  }
  if (read) *read = delivered;
  if (lastReadFailed) return E_FAIL;
  // In ring mode a short read is a failure, not S_FALSE as above, but the read count still tells
  // how many bytes are usable.
  if (delivered < count) return E_FAIL;
  return S_OK;
}
