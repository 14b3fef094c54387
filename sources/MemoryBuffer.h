// A bounded, thread-safe queue of byte blocks between the RTSP receiving
// thread (producer) and the demultiplexer's reads (consumer).
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "base/WaitEvent.h"
#include "platform/win32/sync.h"

class CMemoryBuffer {
 public:
  // Unread bytes kept at most; beyond it the oldest blocks are dropped.
  static constexpr DWORD kMaxBufferSize = 0xC00000;
  // How long a producer that had to drop data pauses.
  static constexpr DWORD kFullBufferSleepMilliseconds = 10;

  CMemoryBuffer();
  virtual ~CMemoryBuffer();
  CMemoryBuffer(const CMemoryBuffer&) = delete;
  CMemoryBuffer& operator=(const CMemoryBuffer&) = delete;

  // Appends a copy of the bytes; E_FAIL for no data.
  HRESULT PutBuffer(const BYTE* data, int length);
  // Waits until `length` bytes are there and takes exactly that many;
  // returns `length`, or 0 when stopped, emptied meanwhile or given nothing.
  DWORD ReadBuffer(BYTE* target, int length);
  void Clear();
  void Run(bool running);
  bool IsRunning() const { return m_bRunning.load(); }
  DWORD Size() const { return m_bytesInBuffer.load(); }

 private:
  struct Block {
    std::unique_ptr<BYTE[]> data;
    int length = 0;
    int offset = 0;  // bytes already consumed
  };

  std::deque<std::unique_ptr<Block>> m_blocks;
  CCritSec m_lock;
  // Read without the lock by waiting readers and by Size(); changed only
  // under it.
  std::atomic<DWORD> m_bytesInBuffer{0};
  CWaitEvent m_dataEvent;
  std::atomic<bool> m_bRunning{true};
};
