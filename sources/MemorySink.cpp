/*
 * Moves RTP payloads into the shared memory buffer through a pull loop: startPlaying requests a
 * frame, the source calls FrameArrived, the bytes are copied on, and the next frame is requested.
 * One receive buffer serves every request, so a frame must be stored before the next is asked for.
 * The loop ends with stopPlaying or when the source closes.
 */
#include "sources/MemorySink.h"

#include "base/Log.h"

CMemorySink* CMemorySink::createNew(NestavoTaskScheduler& env, CMemoryBuffer* buffer, int sinkBufferSize) {
  // A size of -1 would become a huge size_t in the constructor's allocation, so callers get null
  // instead.
  if (buffer == nullptr || sinkBufferSize <= 0) return nullptr;
  return new CMemorySink(env, buffer, sinkBufferSize);
}

CMemorySink::CMemorySink(NestavoTaskScheduler& /*env*/, CMemoryBuffer* buffer, int sinkBufferSize)
    : m_pReceiveBuffer(new BYTE[static_cast<size_t>(sinkBufferSize)]),
      m_bufferSize(sinkBufferSize),
      m_pMemoryBuffer(buffer) {
  WriteLog("CMemorySink::ctor");
}

CMemorySink::~CMemorySink() {
  WriteLog("CMemorySink::dtor");
  stopPlaying();
}

bool CMemorySink::startPlaying(CRtpSource* source, AfterPlayingFunc* afterPlaying, void* afterClientData) {
  if (source == nullptr || source->isCurrentlyAwaitingData()) return false;
  m_source = source;
  m_afterPlaying = afterPlaying;
  m_afterClientData = afterClientData;
  return continuePlaying();
}

void CMemorySink::stopPlaying() {
  if (m_source != nullptr) m_source->stopGettingFrames();
  m_source = nullptr;
  // A closure reported after this point finds no callback to run.
  m_afterPlaying = nullptr;
}

bool CMemorySink::continuePlaying() {
  if (m_source == nullptr) return false;
  m_source->getNextFrame(m_pReceiveBuffer.get(), static_cast<unsigned>(m_bufferSize), FrameArrived, this,
                         onSourceClosure, this);
  return true;
}

void CMemorySink::FrameArrived(void* clientData, unsigned frameSize, unsigned /*numTruncatedBytes*/,
                               timeval presentationTime, unsigned /*durationInMicroseconds*/) {
  auto* sink = static_cast<CMemorySink*>(clientData);
  sink->OnFrameArrived(frameSize, presentationTime);
  sink->continuePlaying();
}

void CMemorySink::onSourceClosure(void* clientData) {
  auto* sink = static_cast<CMemorySink*>(clientData);
  // Copied out and cleared before the call, so the callback may start this sink again without its
  // new state being wiped; nothing here touches the sink afterwards.
  AfterPlayingFunc* after = sink->m_afterPlaying;
  void* data = sink->m_afterClientData;
  sink->m_source = nullptr;
  sink->m_afterPlaying = nullptr;
  if (after != nullptr) after(data);
}

void CMemorySink::OnFrameArrived(unsigned frameSize, timeval presentationTime) {
  addData(m_pReceiveBuffer.get(), frameSize, presentationTime);
}

void CMemorySink::addData(const BYTE* data, unsigned size, timeval /*presentationTime*/) {
  // Shared by all sinks, so the message is logged once per process.
  static std::atomic<bool> s_loggedFirst{false};
  if (!s_loggedFirst.exchange(true)) WriteLog("CMemorySink:addData");
  if (size == 0 || data == nullptr) return;
  if (m_bReEntrant.load()) {
    WriteLog("REENTRANT IN MEMORYSINK.CPP");
    return;
  }
  CAutoLock lock(&m_BufferLock);
  m_bReEntrant = true;
  m_pMemoryBuffer->PutBuffer(data, static_cast<int>(size));
  m_bReEntrant = false;
}
