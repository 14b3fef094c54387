/*
 * Owns one event handle from construction to destruction; setters signal or clear it for waiting
 * threads.
 */
#include "base/WaitEvent.h"

CWaitEvent::CWaitEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name)
    : m_event(CreateEventW(security, manualReset, initialState, name)) {}

CWaitEvent::~CWaitEvent() {
  if (m_event) CloseHandle(m_event);
}

void CWaitEvent::Set() { SetEvent(m_event); }

void CWaitEvent::Reset() { ResetEvent(m_event); }

// With manualReset FALSE, a successful wait also clears the event; timeout and failure both return
// false.
bool CWaitEvent::Wait() { return WaitForSingleObject(m_event, kWaitMilliseconds) == WAIT_OBJECT_0; }
