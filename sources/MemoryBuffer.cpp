#include "sources/MemoryBuffer.h"

#include <cstring>

#include "base/Log.h"
#include "platform/win32/thread.h"

CMemoryBuffer::CMemoryBuffer() : m_dataEvent(nullptr, FALSE, FALSE, nullptr) { WriteLog("CMemoryBuffer::ctor"); }

CMemoryBuffer::~CMemoryBuffer() {
  WriteLog("CMemoryBuffer::dtor");
  Clear();
}

void CMemoryBuffer::Clear() {
  CAutoLock lock(&m_lock);
  WriteLog("memorybuffer: Clear() %d", static_cast<int>(m_blocks.size()));
  m_blocks.clear();
  m_bytesInBuffer = 0;
  WriteLog("memorybuffer: Clear() done");
}

void CMemoryBuffer::Run(bool running) {
  WriteLog("memorybuffer: run:%d %d", running ? 1 : 0, m_bRunning.load() ? 1 : 0);
  if (running != m_bRunning.load()) {
    m_bRunning = running;
    if (!running) Clear();
  }
  WriteLog("memorybuffer: running:%d", running ? 1 : 0);
}

HRESULT CMemoryBuffer::PutBuffer(const BYTE* data, int length) {
  if (data == nullptr || length <= 0) return E_FAIL;
  // The copy is made before the lock is taken, so the reader never waits
  // on it.
  auto block = std::make_unique<Block>();
  block->data.reset(new BYTE[static_cast<size_t>(length)]);
  std::memcpy(block->data.get(), data, static_cast<size_t>(length));
  block->length = length;

  bool dropped = false;
  {
    CAutoLock lock(&m_lock);
    m_blocks.push_back(std::move(block));
    m_bytesInBuffer += static_cast<DWORD>(length);
    // The oldest data goes first; the new block is dropped only when it is
    // the only one left.
    while (m_bytesInBuffer > kMaxBufferSize && !m_blocks.empty()) {
      WriteLog("memorybuffer:put full buffer (%d)", static_cast<int>(m_bytesInBuffer.load()));
      const Block& oldest = *m_blocks.front();
      m_bytesInBuffer -= static_cast<DWORD>(oldest.length - oldest.offset);
      m_blocks.pop_front();
      dropped = true;
    }
    if (m_bytesInBuffer != 0) m_dataEvent.Set();
  }
  if (dropped) Sleep(kFullBufferSleepMilliseconds);
  return S_OK;
}

DWORD CMemoryBuffer::ReadBuffer(BYTE* target, int length) {
  if (target == nullptr || length <= 0 || !m_bRunning.load()) return 0;
  const DWORD wanted = static_cast<DWORD>(length);
  while (m_bytesInBuffer.load() < wanted) {
    // Each wake-up re-tests the count; a missed event costs at most one wait.
    m_dataEvent.Reset();
    if (m_bytesInBuffer.load() >= wanted) break;
    m_dataEvent.Wait();
    if (!m_bRunning.load()) return 0;
  }

  CAutoLock lock(&m_lock);
  DWORD copied = 0;
  while (copied < wanted) {
    if (m_blocks.empty()) {
      // A Clear came between the test and the lock.
      WriteLog("memorybuffer: read:empty buffer\n");
      return 0;
    }
    Block& block = *m_blocks.front();
    const DWORD available = static_cast<DWORD>(block.length - block.offset);
    const DWORD take = available < wanted - copied ? available : wanted - copied;
    std::memcpy(target + copied, block.data.get() + block.offset, take);
    block.offset += static_cast<int>(take);
    copied += take;
    m_bytesInBuffer -= take;
    if (block.offset >= block.length) m_blocks.pop_front();
  }
  return wanted;
}
