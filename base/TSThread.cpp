#include "base/TSThread.h"

#include "platform/win32/thread.h"

TSThread::TSThread()
    : m_hDoneEvent(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      m_hStopEvent(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

TSThread::~TSThread() {
  StopThread(1000);
  CloseHandle(m_hStopEvent);
  CloseHandle(m_hDoneEvent);
}

void TSThread::ThreadEntry(void* self) { static_cast<TSThread*>(self)->RunThreadProc(); }

void TSThread::RunThreadProc() {
  ResetEvent(m_hDoneEvent);
  m_running = 1;
  try {
    ThreadProc();
  } catch (...) {
  }
  // The running flag is cleared before the done event is set, so that a
  // StopThread that saw the event also sees the thread as finished.
  m_running = 0;
  SetEvent(m_hDoneEvent);
}

HRESULT TSThread::StartThread() {
  ResetEvent(m_hStopEvent);
  ResetEvent(m_hDoneEvent);
  // Running from here on, not only once the new thread is scheduled: a
  // caller that asks IsThreadRunning before it is must not start a second.
  m_running = 1;
  if (_beginthread(&TSThread::ThreadEntry, 0, this) == static_cast<uintptr_t>(-1)) {
    m_running = 0;
    SetEvent(m_hDoneEvent);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TSThread::StopThread(DWORD timeout) {
  SetEvent(m_hStopEvent);
  if (WaitForSingleObject(m_hDoneEvent, timeout) == WAIT_OBJECT_0) return S_OK;
  const DWORD error = GetLastError();
  return error == 0 ? S_OK : HRESULT_FROM_WIN32(error);
}

bool TSThread::WaitForStop(DWORD timeout) { return WaitForSingleObject(m_hStopEvent, timeout) == WAIT_OBJECT_0; }
