// A wait of the demultiplexer (for a new video format, for an audio stream
// to be chosen): switched on and off by one thread, asked about by others
// with every packet, and off by itself once it has been on longer than its
// time-out, so that a change that never comes cannot stall the streams.
#pragma once

#include <atomic>

#include "platform/win32/sync.h"
#include "platform/win32/types.h"

class CTimedWait {
 public:
  // `setLine` is logged with 1 or 0 appended when the wait is set,
  // `timeoutLine` when it times out; both must outlive the wait.
  CTimedWait(const char* setLine, const char* timeoutLine, DWORD timeoutMs)
      : m_setLine(setLine), m_timeoutLine(timeoutLine), m_timeoutMs(timeoutMs) {}
  CTimedWait(const CTimedWait&) = delete;
  CTimedWait& operator=(const CTimedWait&) = delete;

  // Switches the wait on or off; `now` is a 32-bit millisecond tick.
  void Set(bool on, DWORD now);
  // True while on and no more than the time-out past the Set; false (and
  // off) after. `now()` gives the tick; it is asked, and the lock taken,
  // only while the wait is on (the question comes with every packet).
  template <typename TickSource>
  bool IsOn(TickSource now) {
    return m_on && IsOnLocked(now());
  }

 private:
  bool IsOnLocked(DWORD now);

  const char* const m_setLine;
  const char* const m_timeoutLine;
  const DWORD m_timeoutMs;
  CCritSec m_lock;
  // Written under the lock, also read without it.
  std::atomic<bool> m_on{false};
  DWORD m_since = 0;
};
