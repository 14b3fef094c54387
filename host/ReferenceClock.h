// The graph's reference clock: the steady clock in 100 ns units.
#pragma once

#include "platform/dshow/baseclasses.h"

namespace host {

class CSystemClock final : public CUnknown, public IReferenceClock {
 public:
  CSystemClock();
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP GetTime(REFERENCE_TIME* time) override;
  // Renderers here wait on GetTime themselves; timed advice is not offered.
  STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP Unadvise(DWORD_PTR) override { return E_NOTIMPL; }
  static REFERENCE_TIME Now();
};

}  // namespace host
