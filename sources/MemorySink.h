// The sink of one RTSP subsession: takes each payload that the RTP source
// hands out and stores a copy in the filter's memory buffer.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <memory>

#include "platform/win32/sync.h"
#include "sources/MemoryBuffer.h"
#include "sources/NestavoTaskScheduler.h"
#include "sources/RtpSource.h"

class CMemorySink {
 public:
  using AfterPlayingFunc = void(void* clientData);

  static CMemorySink* createNew(NestavoTaskScheduler& env, CMemoryBuffer* buffer, int sinkBufferSize);
  virtual ~CMemorySink();
  CMemorySink(const CMemorySink&) = delete;
  CMemorySink& operator=(const CMemorySink&) = delete;

  // Starts pulling frames from `source`; `afterPlaying` runs when the source
  // closes. False when there is no source or it is being played already.
  bool startPlaying(CRtpSource* source, AfterPlayingFunc* afterPlaying, void* afterClientData);
  void stopPlaying();

  // Delivers the frame that has just arrived in the receive buffer.
  virtual void OnFrameArrived(unsigned frameSize, timeval presentationTime);

 protected:
  CMemorySink(NestavoTaskScheduler& env, CMemoryBuffer* buffer, int sinkBufferSize);
  // Asks the source for its next frame; false without a source.
  virtual bool continuePlaying();
  // Stores a frame. A frame that arrives while the previous one is still
  // being stored is dropped, not queued.
  void addData(const BYTE* data, unsigned size, timeval presentationTime);

 private:
  static void FrameArrived(void* clientData, unsigned frameSize, unsigned numTruncatedBytes, timeval presentationTime,
                           unsigned durationInMicroseconds);
  static void onSourceClosure(void* clientData);

  std::unique_ptr<BYTE[]> m_pReceiveBuffer;
  int m_bufferSize;
  CMemoryBuffer* m_pMemoryBuffer;  // not owned
  CCritSec m_BufferLock;
  std::atomic<bool> m_bReEntrant{false};

  CRtpSource* m_source = nullptr;  // not owned
  AfterPlayingFunc* m_afterPlaying = nullptr;
  void* m_afterClientData = nullptr;
};
