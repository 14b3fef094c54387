#include "sources/MemoryReader.h"

CMemoryReader::CMemoryReader(CMemoryBuffer* buffer) : m_pBuffer(buffer) {}

// Destruction leaves the buffer alone; the base closes nothing but logs
// that nothing was open, as every closed reader does.
CMemoryReader::~CMemoryReader() = default;

HRESULT CMemoryReader::ReadAt(BYTE* buffer, ULONG count, ULONG* read, LONGLONG, DWORD) {
  return Read(buffer, count, read);
}

HRESULT CMemoryReader::Read(BYTE* buffer, ULONG count, ULONG* read) {
  const DWORD n = m_pBuffer ? m_pBuffer->ReadBuffer(buffer, static_cast<int>(count)) : 0;
  if (read) *read = n;
  return n == 0 ? S_FALSE : S_OK;
}

DWORD CMemoryReader::SetPositionClamped(LONGLONG, int) { return S_OK; }

bool CMemoryReader::IsMemoryReader() { return true; }

int CMemoryReader::GetBufferedSize() { return m_pBuffer ? static_cast<int>(m_pBuffer->Size()) : 0; }
