/*
 * Runs a derived class's ThreadProc on its own thread and passes it one command at a time.
 * CallWorker stores the command and sets m_EventSend; the worker reads it, acts and calls Reply,
 * which releases the caller. Close only waits, so the worker must already have been told to end.
 */
#include "platform/dshow/amthread.h"

CAMThread::CAMThread()
    : m_EventSend(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_EventComplete(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CAMThread::~CAMThread() {
  Close();
  CloseHandle(m_EventSend);
  CloseHandle(m_EventComplete);
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID self) {
  auto* thread = static_cast<CAMThread*>(self);
  CAutoLock lock(&thread->m_WorkerLock);
  return thread->ThreadProc();
}

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) return FALSE;
  DWORD id = 0;
  m_hThread = CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, &id);
  return m_hThread != nullptr ? TRUE : FALSE;
}

void CAMThread::Close() {
  HANDLE thread = m_hThread;
  if (thread == nullptr) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  m_hThread = nullptr;
}

DWORD CAMThread::CallWorker(DWORD request) {
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
  m_dwParam = request;
  SetEvent(m_EventSend);
  WaitForSingleObject(m_EventComplete, INFINITE);
  return m_dwReturnVal;
}

DWORD CAMThread::GetRequest() {
  WaitForSingleObject(m_EventSend, INFINITE);
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* request) {
  if (WaitForSingleObject(m_EventSend, 0) != WAIT_OBJECT_0) return FALSE;
  if (request) *request = m_dwParam;
  return TRUE;
}

// Needs exactly one call per command: without it CallWorker never returns, and a second would
// leave m_EventComplete set and let the next CallWorker return early.
void CAMThread::Reply(DWORD result) {
  m_dwReturnVal = result;
  // The command is no longer pending once answered; the reset comes first so
  // that the caller never sees its own command again.
  ResetEvent(m_EventSend);
  SetEvent(m_EventComplete);
}
