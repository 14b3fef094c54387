// CAMThread: a worker thread that takes one command at a time from its
// owner and answers each (CallWorker blocks until the worker's Reply).
#pragma once

#include "platform/win32/sync.h"
#include "platform/win32/thread.h"

class CAMThread {
 public:
  CAMThread();
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  // Starts the thread; false when it already exists or cannot start.
  BOOL Create();
  // Waits for the thread to end and closes it.
  void Close();
  bool ThreadExists() const { return m_hThread != nullptr; }

  // Owner side: sends a command and waits for the worker's answer; E_FAIL
  // when there is no thread.
  DWORD CallWorker(DWORD request);

  // Worker side: GetRequest waits for a command; CheckRequest looks without
  // waiting. The command stays pending until Reply answers it.
  DWORD GetRequest();
  BOOL CheckRequest(DWORD* request);
  void Reply(DWORD result);

  // The worker's body.
  virtual DWORD ThreadProc() = 0;

 protected:
  CCritSec m_AccessLock;  // one caller at a time
  CCritSec m_WorkerLock;  // held by the worker while it runs (for derived use)

 private:
  static DWORD WINAPI InitialThreadProc(LPVOID self);

  HANDLE m_hThread = nullptr;
  HANDLE m_EventSend;      // manual reset: a command is pending
  HANDLE m_EventComplete;  // auto reset: the pending command was answered
  DWORD m_dwParam = 0;
  DWORD m_dwReturnVal = 0;
};
