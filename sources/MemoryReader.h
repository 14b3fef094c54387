// The reader interface over the RTSP memory buffer. It is never given a
// name or opened: the file operations it inherits find no open file.
#pragma once

#include "sources/FileReader.h"
#include "sources/MemoryBuffer.h"

class CMemoryReader : public FileReader {
 public:
  explicit CMemoryReader(CMemoryBuffer* buffer);
  ~CMemoryReader() override;

  // The position is ignored: a stream has only its next bytes.
  HRESULT ReadAt(BYTE* buffer, ULONG count, ULONG* read, LONGLONG distance, DWORD moveMethod) override;
  // Exactly `count` bytes (S_OK) or none (S_FALSE).
  HRESULT Read(BYTE* buffer, ULONG count, ULONG* read) override;
  DWORD SetPositionClamped(LONGLONG distance, int fromEnd) override;
  bool IsMemoryReader() override;
  int GetBufferedSize() override;

 private:
  CMemoryBuffer* m_pBuffer;  // not owned
};
