// A restartable worker thread with a stop event and a done event. The
// filter (its duration thread) and the RTSP client derive from it.
#pragma once

#include <atomic>

#include "platform/win32/sync.h"

class TSThread {
 public:
  TSThread();
  virtual ~TSThread();
  TSThread(const TSThread&) = delete;
  TSThread& operator=(const TSThread&) = delete;

  // The work of the thread, supplied by the derived class; it should watch
  // WaitForStop and return when the stop event is set.
  virtual void ThreadProc() = 0;
  // The thread body: marks the thread running around ThreadProc and drops
  // any exception that escapes it.
  virtual void RunThreadProc();

  HRESULT StartThread();
  // Sets the stop event and waits up to `timeout` ms for the thread body to
  // end. The thread is never terminated by force.
  HRESULT StopThread(DWORD timeout);
  bool IsThreadRunning() const { return m_running.load() != 0; }
  // True when the stop event is set or becomes set within `timeout` ms.
  bool WaitForStop(DWORD timeout);

 protected:
  HANDLE m_hDoneEvent;
  HANDLE m_hStopEvent;
  std::atomic<int> m_running{0};

 private:
  static void ThreadEntry(void* self);
};
