#include "demux/TimedWait.h"

#include "base/Log.h"

void CTimedWait::Set(bool on, DWORD now) {
  CAutoLock lock(&m_lock);
  WriteLog("%s%d", m_setLine, on ? 1 : 0);
  m_on = on;
  m_since = now;
}

bool CTimedWait::IsOnLocked(DWORD now) {
  CAutoLock lock(&m_lock);
  if (!m_on) return false;
  // Unsigned: right across a wrap of the tick counter.
  if (now - m_since <= m_timeoutMs) return true;
  m_on = false;
  WriteLog("%s", m_timeoutLine);
  return false;
}
