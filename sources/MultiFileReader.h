// The timeshift-buffer reader: presents the ring of data files that a TV
// server keeps writing, described by its ".tsbuffer" index file, as one
// continuous, growing byte stream through the reader interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sources/FileReader.h"

// One data file of the ring, in the reader's logical address space.
struct MultiFileRecord {
  std::wstring Name;           // path used to open the file (beside the index)
  LONGLONG StartPosition = 0;  // logical position of the file's first byte
  LONGLONG Length = 0;         // bytes of the file that belong to the buffer
  // Files removed so far + place in the names list; both counters come from
  // the index and may be anything, so the sum is kept in 64 bits.
  LONGLONG FileId = 0;
};

class MultiFileReader : public FileReader {
 public:
  // An index of this size or less has not been written yet.
  static constexpr LONGLONG kMinIndexSize = 26;
  static constexpr LONGLONG kIndexHeadSize = 16;
  static constexpr LONGLONG kIndexCountersSize = 8;
  // Largest names area read; a bigger one fails the pass.
  static constexpr LONGLONG kMaxNamesArea = 100000;
  static constexpr int kRefreshPasses = 10;
  static constexpr DWORD kReopenSleepMilliseconds = 5;
  static constexpr DWORD kOpenWaitMilliseconds = 1500;

  // Why a pass over the index file failed; the failure line prints it.
  enum PassError : DWORD {
    kPositionUnreadable = 0x02,
    kFilesAddedUnreadable = 0x04,
    kFilesRemovedUnreadable = 0x08,
    kNamesAreaTooLarge = 0x10,
    kNamesAreaUnreadable = 0x20,
    kTrailingCountersUnreadable = 0x40,
    kCountersDiffer = 0x80,
  };

  MultiFileReader();
  // Reads the index file through the given reader (a FileReader or one
  // derived from it).
  explicit MultiFileReader(std::unique_ptr<FileReader> indexReader);
  ~MultiFileReader() override;

  HRESULT GetFileName(LPWSTR* name) override;
  HRESULT SetFileName(LPCWSTR name) override;
  HRESULT OpenFile() override;
  HRESULT CloseFile() override;
  HRESULT Read(BYTE* buffer, ULONG count, ULONG* read) override;
  HRESULT GetSharedMode(WORD* shared) override;
  HRESULT GetStoredFlag(WORD* flag) override;
  HRESULT SetStoredFlag(WORD flag) override;
  HRESULT GetMultiFileMode(WORD* multiFile) override;
  LONGLONG GetLength() override;
  HRESULT GetSize(LONGLONG* start, LONGLONG* length) override;
  int IsFileClosed() override;
  DWORD SetPosition(LONGLONG distance, DWORD moveMethod) override;
  LONGLONG GetPosition() override;
  DWORD SetPositionClamped(LONGLONG distance, int fromEnd) override;
  LONGLONG GetRelativePosition() override;
  LONGLONG GetCachedPosition() override;
  LONGLONG RefreshCachedPosition() override;

  // Re-reads the index file and brings the file list up to date: S_OK,
  // S_FALSE while the index is not written yet (or not open), E_FAIL when
  // no consistent reading came in 10 passes (the list is then unchanged).
  HRESULT RefreshIndex();
  // The size of a data file, 0 when it cannot be opened.
  LONGLONG MeasureFile(const std::wstring& name);

  // Switches the file-list messages on the debugger output channel.
  void SetDebugOutput(bool on) { m_debugOutput = on ? 1 : 0; }
  const std::vector<MultiFileRecord>& Files() const { return m_files; }
  LONGLONG StartPosition() const { return m_startPosition; }
  LONGLONG EndPosition() const { return m_endPosition; }

 private:
  struct IndexReading;
  // kDone: a consistent reading, or counters that the list already
  // reflects; kRetry: another pass is needed; kNotReady: no usable index.
  enum class PassResult { kDone, kRetry, kNotReady };
  bool ReadIndexBytes(void* buffer, LONGLONG count);
  HRESULT RefreshIndexOnce();
  PassResult ReadIndexPass(int pass, IndexReading* reading, DWORD* error);
  void UpdateFileList(const IndexReading& reading);
  std::vector<std::wstring> ParseNames(const std::vector<BYTE>& area) const;
  // Empty for an entry whose last component names no file (empty, "." or
  // ".."): such an entry is refused rather than opened as a folder.
  std::wstring BesideIndex(const std::wstring& entry);
  bool SwitchDataFile(const MultiFileRecord& record);

  std::unique_ptr<FileReader> m_indexReader;
  LONGLONG m_startPosition = 0;
  LONGLONG m_endPosition = 0;
  LONGLONG m_currentPosition = 0;
  LONGLONG m_readerCachedPosition = 0;
  int m_filesAdded = 0;
  int m_filesRemoved = 0;
  std::vector<MultiFileRecord> m_files;
  FileReader m_dataReader;
  LONGLONG m_currentFileId = 0;
  int m_sharedModeFallback = 1;
  int m_readerStoredFlag = 0;
  int m_debugOutput = 0;
  // Where the next file starts once every known file has been removed, so
  // that positions keep growing over the life of the reader.
  LONGLONG m_endOfRemovedFiles = 0;
  // The end position after the last refresh, to tell an index that has
  // stopped moving.
  LONGLONG m_lastRefreshEnd = -1;
};
