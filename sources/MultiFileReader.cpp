#include "sources/MultiFileReader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "base/ByteReader.h"
#include "base/Log.h"
#include "platform/win32/debug.h"
#include "platform/win32/error.h"
#include "platform/win32/handle.h"
#include "platform/win32/strings.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void DebugOutput(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  OutputDebugStringA(text);
}

std::string Narrow(const std::wstring& name) { return platform::ToUtf8(name); }

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

// One consistent reading of the index file.
struct MultiFileReader::IndexReading {
  LONGLONG currentPosition = 0;
  LONG filesAdded = 0;
  LONG filesRemoved = 0;
  bool countersChanged = false;
  std::vector<BYTE> names;
};

MultiFileReader::MultiFileReader() : m_indexReader(std::make_unique<FileReader>()) {}

MultiFileReader::MultiFileReader(std::unique_ptr<FileReader> indexReader) : m_indexReader(std::move(indexReader)) {
  if (!m_indexReader) m_indexReader = std::make_unique<FileReader>();
}

MultiFileReader::~MultiFileReader() {
  if (!m_indexReader->IsFileClosed()) m_indexReader->CloseFile();
  if (!m_dataReader.IsFileClosed()) m_dataReader.CloseFile();
}

HRESULT MultiFileReader::GetFileName(LPWSTR* name) { return m_indexReader->GetFileName(name); }

HRESULT MultiFileReader::SetFileName(LPCWSTR name) { return m_indexReader->SetFileName(name); }

HRESULT MultiFileReader::OpenFile() {
  const HRESULT opened = m_indexReader->OpenFile();
  // Without an index file there is nothing to wait for.
  if (opened != S_OK) return opened;

  const DWORD started = GetTickCount();
  while (RefreshIndex() == S_FALSE) {
    if (GetTickCount() - started >= kOpenWaitMilliseconds) {
      WriteLog("MultiFileReader: timedout while waiting for buffer file to become available");
      return S_FALSE;
    }
  }
  m_currentPosition = 0;
  m_readerCachedPosition = 0;
  return opened;
}

HRESULT MultiFileReader::CloseFile() {
  if (!m_indexReader->IsFileClosed()) m_indexReader->CloseFile();
  if (!m_dataReader.IsFileClosed()) m_dataReader.CloseFile();
  m_currentFileId = 0;
  m_readerCachedPosition = 0;
  return S_OK;
}

bool MultiFileReader::ReadIndexBytes(void* buffer, LONGLONG count) {
  ULONG got = 0;
  const HRESULT hr = m_indexReader->Read(static_cast<BYTE*>(buffer), static_cast<ULONG>(count), &got);
  return hr == S_OK && got == static_cast<ULONG>(count);
}

// One pass over the index file; *error gets the pass error (0 when the
// reading is consistent).
MultiFileReader::PassResult MultiFileReader::ReadIndexPass(int pass, IndexReading* reading, DWORD* error) {
  *error = 0;
  m_indexReader->SetPosition(0, FILE_END);
  const LONGLONG size = m_indexReader->GetPosition();
  if (size <= kMinIndexSize) return PassResult::kNotReady;

  m_indexReader->SetPosition(0, FILE_BEGIN);
  BYTE head[kIndexHeadSize] = {};
  if (!ReadIndexBytes(head, 8)) *error = kPositionUnreadable;
  if (!ReadIndexBytes(head + 8, 4)) *error = kFilesAddedUnreadable;
  if (!ReadIndexBytes(head + 12, 4)) *error = kFilesRemovedUnreadable;
  CByteReader headFields(head, kIndexHeadSize);
  reading->currentPosition = static_cast<LONGLONG>(headFields.U64Le());
  reading->filesAdded = static_cast<LONG>(headFields.U32Le());
  reading->filesRemoved = static_cast<LONG>(headFields.U32Le());

  // Unchanged counters need no names. A head that did not read whole is not
  // a reading at all: its position would become the newest file's length.
  if (*error == 0 && reading->filesAdded == m_filesAdded && reading->filesRemoved == m_filesRemoved) {
    reading->countersChanged = false;
    reading->names.clear();
    return PassResult::kDone;
  }

  const LONGLONG namesSize = size - (kIndexHeadSize + kIndexCountersSize);
  if (namesSize > kMaxNamesArea) {
    // Never read an area this large; only the trailing counters are looked
    // at, so that a server rewriting the file is still noticed.
    *error = kNamesAreaTooLarge;
    reading->names.clear();
    m_indexReader->SetPosition(kIndexHeadSize + namesSize, FILE_BEGIN);
  } else {
    reading->names.assign(static_cast<size_t>(namesSize), 0);
    if (!ReadIndexBytes(reading->names.data(), namesSize)) *error = kNamesAreaUnreadable;
  }

  BYTE tail[kIndexCountersSize] = {};
  CByteReader tailFields(tail, kIndexCountersSize);
  if (!ReadIndexBytes(tail, kIndexCountersSize)) {
    *error = kTrailingCountersUnreadable;
  } else if (static_cast<LONG>(tailFields.U32Le()) != reading->filesAdded ||
             static_cast<LONG>(tailFields.U32Le()) != reading->filesRemoved) {
    *error = kCountersDiffer;
    WriteLog("MultiFileReader has error 0x80 in Loop %d. Try to clear SMB Cache.", pass);
    m_indexReader->CloseFile();
    m_indexReader->OpenFile();
    Sleep(kReopenSleepMilliseconds);
  }
  reading->countersChanged = true;
  return *error == 0 ? PassResult::kDone : PassResult::kRetry;
}

HRESULT MultiFileReader::RefreshIndex() {
  if (m_indexReader->IsFileClosed()) return S_FALSE;
  const HRESULT hr = RefreshIndexOnce();
  // An index that shows no progress may have been replaced: a writer that
  // writes a new index and renames it over the old one leaves the handle
  // on the removed file, which never changes again.
  if (hr == S_OK && m_endPosition == m_lastRefreshEnd && m_indexReader->NamesAnotherFile()) {
    WriteLog("MultiFileReader: the index file was replaced, reopening it");
    m_indexReader->CloseFile();
    if (m_indexReader->OpenFile() != S_OK) return S_FALSE;
    const HRESULT again = RefreshIndexOnce();
    m_lastRefreshEnd = m_endPosition;
    return again;
  }
  m_lastRefreshEnd = m_endPosition;
  return hr;
}

HRESULT MultiFileReader::RefreshIndexOnce() {
  IndexReading reading;
  DWORD error = 0;
  int passes = 0;
  while (passes < kRefreshPasses) {
    const PassResult result = ReadIndexPass(passes++, &reading, &error);
    if (result == PassResult::kNotReady) return S_FALSE;
    if (result == PassResult::kDone) break;
  }
  if (passes >= 3) WriteLog("MultiFileReader has waited %d times for TSbuffer integrity.", passes);
  if (error != 0) {
    WriteLog("MultiFileReader has failed for TSbuffer integrity. Error : %x", static_cast<unsigned>(error));
    return E_FAIL;
  }

  if (reading.countersChanged) UpdateFileList(reading);

  if (!m_files.empty()) {
    m_startPosition = m_files.front().StartPosition;
    MultiFileRecord& newest = m_files.back();
    newest.Length = reading.currentPosition;
    m_endPosition = newest.StartPosition + newest.Length;
  } else {
    m_startPosition = 0;
    m_endPosition = 0;
  }
  return S_OK;
}

std::vector<std::wstring> MultiFileReader::ParseNames(const std::vector<BYTE>& area) const {
  std::vector<std::wstring> names;
  const size_t units = area.size() / 2;
  size_t at = 0;
  while (at < units) {
    size_t end = at;
    while (end < units && (area[2 * end] | area[2 * end + 1]) != 0) ++end;
    if (end == at) break;  // an empty string ends the list
    names.push_back(platform::FromUtf16Le(area.data() + 2 * at, 2 * (end - at)));
    at = end + 1;
  }
  return names;
}

// The data files are looked for beside the index file, by the last
// component of each entry: the server wrote paths of its own machine
// (often Windows paths), which need not exist here.
std::wstring MultiFileReader::BesideIndex(const std::wstring& entry) {
  LPWSTR indexName = nullptr;
  m_indexReader->GetFileName(&indexName);
  std::wstring directory;
  if (indexName) {
    directory = indexName;
    size_t cut = directory.size();
    while (cut > 0 && !IsSeparator(directory[cut - 1])) --cut;
    directory.resize(cut);
  }
  size_t from = entry.size();
  while (from > 0 && !IsSeparator(entry[from - 1])) --from;
  const std::wstring last = entry.substr(from);
  if (last.empty() || last == L"." || last == L"..") {
    WriteLog("MultiFileReader: index entry %s names no file; refused", Narrow(entry).c_str());
    return {};
  }
  return directory + last;
}

void MultiFileReader::UpdateFileList(const IndexReading& reading) {
  // The counters are the server's and may jump anywhere; their differences
  // are taken in 64 bits.
  const LONGLONG toRemove = LONGLONG{reading.filesRemoved} - m_filesRemoved;
  const LONGLONG toAdd = LONGLONG{reading.filesAdded} - m_filesAdded;
  if (m_debugOutput) DebugOutput("Files Added %lld, Removed %lld\n", static_cast<long long>(toAdd), static_cast<long long>(toRemove));

  for (LONGLONG i = 0; i < toRemove && !m_files.empty(); ++i) {
    const MultiFileRecord& oldest = m_files.front();
    if (m_debugOutput) DebugOutput("Removing file %s\n", Narrow(oldest.Name).c_str());
    m_endOfRemovedFiles = std::max(m_endOfRemovedFiles, oldest.StartPosition + oldest.Length);
    m_files.erase(m_files.begin());
  }

  LONGLONG nextStart = m_endOfRemovedFiles;
  if (!m_files.empty()) {
    MultiFileRecord& newest = m_files.back();
    // Until now its length came from the index; it is complete once a newer
    // file has been added.
    if (toAdd > 0) newest.Length = MeasureFile(newest.Name);
    nextStart = newest.StartPosition + newest.Length;
  }

  const std::vector<std::wstring> names = ParseNames(reading.names);
  if (names.size() < m_files.size()) DebugOutput("Missing files!!\n");
  for (size_t place = m_files.size(); place < names.size(); ++place) {
    MultiFileRecord record;
    record.Name = BesideIndex(names[place]);
    record.StartPosition = nextStart;
    record.FileId = LONGLONG{reading.filesRemoved} + static_cast<LONGLONG>(place) + 1;
    // The data reader takes names of at most 260 characters; a longer one
    // can never be read, so it counts as a file that cannot be opened.
    if (record.Name.empty()) {
      record.Length = 0;
    } else if (record.Name.size() > kMaxFileName) {
      DebugOutput("Failed to open file %s : 0x%x\n", Narrow(record.Name).c_str(),
                  static_cast<unsigned>(ERROR_FILENAME_EXCED_RANGE));
      record.Length = 0;
    } else {
      record.Length = MeasureFile(record.Name);
    }
    if (m_debugOutput)
      DebugOutput("Adding file %s (%i)\n", Narrow(record.Name).c_str(),
                  static_cast<int>(static_cast<uint32_t>(record.StartPosition & 0xFFFFFFFF)));
    nextStart += record.Length;
    m_files.push_back(std::move(record));
  }
  m_filesAdded = reading.filesAdded;
  m_filesRemoved = reading.filesRemoved;
}

LONGLONG MultiFileReader::MeasureFile(const std::wstring& name) {
  if (name.empty()) return 0;  // a refused entry
  HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    DebugOutput("Failed to open file %s : 0x%x\n", Narrow(name).c_str(), static_cast<unsigned>(GetLastError()));
    return 0;
  }
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  end.QuadPart = 0;
  const LONGLONG length = SetFilePointerEx(file, zero, &end, FILE_END) ? end.QuadPart : 0;
  CloseHandle(file);
  return length;
}

DWORD MultiFileReader::SetPosition(LONGLONG distance, DWORD moveMethod) {
  LONGLONG target;
  switch (moveMethod) {
    case FILE_END: target = m_endPosition + distance; break;
    case FILE_CURRENT: target = m_currentPosition + distance; break;
    default: target = m_startPosition + distance; break;
  }
  if (target < m_startPosition) target = m_startPosition;
  if (target > m_endPosition) {
    WriteLog("Seeking beyond the end position: %" PRId64 " > %" PRId64, static_cast<int64_t>(target),
             static_cast<int64_t>(m_endPosition));
    target = m_endPosition;
  }
  m_currentPosition = target;
  RefreshIndex();
  return S_OK;
}

bool MultiFileReader::SwitchDataFile(const MultiFileRecord& record) {
  if (!m_dataReader.IsFileClosed()) m_dataReader.CloseFile();
  m_currentFileId = 0;
  if (m_dataReader.SetFileName(record.Name.c_str()) != S_OK) return false;
  if (m_dataReader.OpenFile() != S_OK) return false;
  // Remembered only once open, so that a file that could not be opened is
  // tried again by the next read.
  m_currentFileId = record.FileId;
  if (m_debugOutput) DebugOutput("Current File Changed to %s\n", Narrow(record.Name).c_str());
  return true;
}

HRESULT MultiFileReader::Read(BYTE* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (m_indexReader->IsFileClosed()) return S_FALSE;
  RefreshIndex();

  if (m_currentPosition < m_startPosition) m_currentPosition = m_startPosition;
  if (m_files.empty()) {
    WriteLog("MultiFileReader::no file");
    return S_FALSE;
  }
  auto holder = std::find_if(m_files.begin(), m_files.end(), [this](const MultiFileRecord& r) {
    return r.StartPosition + r.Length > m_currentPosition;
  });
  if (holder == m_files.end()) holder = m_files.end() - 1;
  const MultiFileRecord record = *holder;
  // Caught up with the newest data.
  if (m_currentPosition >= record.StartPosition + record.Length) return S_OK;

  if (record.FileId != m_currentFileId) SwitchDataFile(record);

  const LONGLONG offset = m_currentPosition - record.StartPosition;
  m_dataReader.SetPosition(offset, FILE_BEGIN);
  if (m_dataReader.GetPosition() != offset) WriteLog("SEEK FAILED");

  // The position moves by what the data file delivered: advancing by the
  // count asked for would skip bytes that a short read did not deliver.
  const LONGLONG left = record.Length - offset;
  if (left >= static_cast<LONGLONG>(count)) {
    ULONG got = 0;
    if (FAILED(m_dataReader.Read(buffer, count, &got))) WriteLog("READ FAILED2");
    m_currentPosition += got;
    if (read) *read = got;
    return S_OK;
  }

  const ULONG first = static_cast<ULONG>(left);
  ULONG got = 0;
  if (FAILED(m_dataReader.Read(buffer, first, &got))) WriteLog("READ FAILED1");
  m_currentPosition += got;
  if (got < first) {
    // Only a whole first part may be followed by the next file's bytes.
    if (read) *read = got;
    return S_OK;
  }
  ULONG rest = 0;
  if (FAILED(Read(buffer + first, count - first, &rest))) WriteLog("READ FAILED2");
  if (read) *read = first + rest;
  return S_OK;
}

HRESULT MultiFileReader::GetSharedMode(WORD* shared) {
  if (!m_indexReader->IsFileClosed()) return m_indexReader->GetSharedMode(shared);
  if (shared) *shared = static_cast<WORD>(m_sharedModeFallback);
  return S_OK;
}

HRESULT MultiFileReader::GetStoredFlag(WORD* flag) {
  if (flag) *flag = static_cast<WORD>(m_readerStoredFlag);
  return S_OK;
}

HRESULT MultiFileReader::SetStoredFlag(WORD flag) {
  m_readerStoredFlag = flag;
  return S_OK;
}

HRESULT MultiFileReader::GetMultiFileMode(WORD* multiFile) {
  if (multiFile) *multiFile = 1;
  return S_OK;
}

LONGLONG MultiFileReader::GetLength() {
  RefreshIndex();
  return m_endPosition - m_startPosition;
}

HRESULT MultiFileReader::GetSize(LONGLONG* start, LONGLONG* length) {
  if (start) *start = m_startPosition;
  if (length) *length = m_endPosition - m_startPosition;
  return S_OK;
}

int MultiFileReader::IsFileClosed() { return m_indexReader->IsFileClosed(); }

LONGLONG MultiFileReader::GetPosition() { return m_currentPosition; }

DWORD MultiFileReader::SetPositionClamped(LONGLONG distance, int fromEnd) {
  LONGLONG start = 0, length = 0;
  GetSize(&start, &length);
  if (fromEnd) return SetPosition(std::max(distance, -length), FILE_END);
  return SetPosition(std::min(distance, length), FILE_BEGIN);
}

LONGLONG MultiFileReader::GetRelativePosition() {
  LONGLONG start = 0, length = 0;
  GetSize(&start, &length);
  return GetPosition() - start;
}

LONGLONG MultiFileReader::GetCachedPosition() { return m_readerCachedPosition; }

LONGLONG MultiFileReader::RefreshCachedPosition() {
  m_readerCachedPosition = GetRelativePosition();
  return m_readerCachedPosition;
}
