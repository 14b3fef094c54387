// An event object with a fixed half-second wait.
#pragma once

#include "platform/win32/sync.h"

class CWaitEvent {
 public:
  // The arguments of CreateEvent.
  CWaitEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
  virtual ~CWaitEvent();
  CWaitEvent(const CWaitEvent&) = delete;
  CWaitEvent& operator=(const CWaitEvent&) = delete;

  void Set();
  void Reset();
  // True when the event is signalled within 500 ms.
  bool Wait();

  static constexpr DWORD kWaitMilliseconds = 500;

 private:
  HANDLE m_event;
};
