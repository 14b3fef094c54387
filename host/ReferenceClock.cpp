/*
 * Serves IReferenceClock from the steady clock, which never goes backwards. Its epoch is not a
 * calendar time, so only differences between readings mean anything.
 */
#include "host/ReferenceClock.h"

#include <chrono>

namespace host {

CSystemClock::CSystemClock() : CUnknown("System clock", nullptr) {}

STDMETHODIMP CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CSystemClock::Now() {
  using namespace std::chrono;
  // 1,000,000 ns, one millisecond, becomes 10,000 units.
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

STDMETHODIMP CSystemClock::GetTime(REFERENCE_TIME* time) {
  if (time == nullptr) return E_POINTER;
  *time = Now();
  return S_OK;
}

}  // namespace host
