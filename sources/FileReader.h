// The reader interface over every source, and its implementation for a
// single transport-stream file with an optional ".info" companion that
// limits the valid length or maps the file as a ring.
#pragma once

#include "platform/win32/file.h"

class FileReader {
 public:
  // Longest file name accepted, in wide characters: Windows' path limit
  // there, the system's own here (a longer name fails to open anyway).
#ifdef _WIN32
  static constexpr size_t kMaxFileName = 260;
#else
  static constexpr size_t kMaxFileName = 4095;
#endif
  static constexpr int kOpenAttempts = 5;
  static constexpr DWORD kOpenRetryMilliseconds = 20;

  FileReader();
  virtual ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Hands out the stored name (no copy; the caller must not free it).
  virtual HRESULT GetFileName(LPWSTR* name);
  // 206 (ERROR_FILENAME_EXCED_RANGE) for a name over kMaxFileName.
  virtual HRESULT SetFileName(LPCWSTR name);
  virtual HRESULT OpenFile();
  virtual HRESULT CloseFile();
  // Moves, then reads. From the end, the `count` bytes that end `distance`
  // bytes before the end are read.
  virtual HRESULT ReadAt(BYTE* buffer, ULONG count, ULONG* read, LONGLONG distance, DWORD moveMethod);
  virtual HRESULT Read(BYTE* buffer, ULONG count, ULONG* read);
  virtual HRESULT GetSharedMode(WORD* shared);
  virtual HRESULT GetStoredFlag(WORD* flag);
  virtual HRESULT SetStoredFlag(WORD flag);
  virtual HRESULT GetMultiFileMode(WORD* multiFile);
  virtual LONGLONG GetLength();
  virtual HRESULT GetSize(LONGLONG* start, LONGLONG* length);
  virtual int IsFileClosed();
  // The file name now names another file than the one open (a writer
  // replaced it by renaming a new file over it); false when the name
  // cannot be opened or nothing is open.
  bool NamesAnotherFile() const;
  virtual DWORD SetPosition(LONGLONG distance, DWORD moveMethod);
  virtual LONGLONG GetPosition();
  virtual DWORD SetPositionClamped(LONGLONG distance, int fromEnd);
  virtual LONGLONG GetRelativePosition();
  virtual LONGLONG GetCachedPosition();
  virtual LONGLONG RefreshCachedPosition();
  virtual bool IsMemoryReader();
  virtual bool ReservedQuery();
  virtual int GetBufferedSize();

 protected:
  // The ring start from the info file (0 when there is none): logical
  // position 0 of a ring-mode file.
  LONGLONG GetStartPosition();
  bool IsRingMode() { return GetStartPosition() > 0; }
  // One platform read; `read` gets the bytes delivered.
  bool PlainRead(BYTE* buffer, DWORD count, DWORD* read);
  // Reads a signed 64-bit little-endian value of the info file; false when
  // the file does not hold 8 bytes there.
  bool ReadInfoValue(LONGLONG offset, LONGLONG* value);
  LONGLONG PhysicalPosition(bool* ok);
  DWORD MovePhysical(LONGLONG distance, DWORD moveMethod);

  HANDLE m_hFile = INVALID_HANDLE_VALUE;
  HANDLE m_hInfoFile = INVALID_HANDLE_VALUE;
  WCHAR* m_pFileName = nullptr;
  // 0: opened allowing others only to read; 1: opened while others may
  // write, so the file may grow and every size is queried afresh.
  LONG m_bSharedOpen = 0;
  LONG m_storedFlag = 0;
  LONGLONG m_cachedLength = 0;
  LONGLONG m_cachedInfoFileSize = 0;
  LONGLONG m_cachedStartPosition = 0;
  LONGLONG m_cachedPosition = 0;
  // The data file's pointer as this reader last moved it or read from it
  // (only this reader moves it), so that a read needs no query of it
  // first; -1 when not known (before a move, after a failure).
  LONGLONG m_physicalPosition = -1;
};
