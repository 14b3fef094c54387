// CSourceSeeking: IMediaSeeking for a source pin in media time, holding the
// start, stop, rate and duration under the seeking lock and telling the
// derived class through ChangeStart, ChangeStop and ChangeRate.
#pragma once

#include "platform/com/cunknown.h"
#include "platform/dshow/interfaces.h"
#include "platform/win32/sync.h"

class CSourceSeeking : public IMediaSeeking, public CUnknown {
 public:
  // The largest time, the stop and duration until the derived class knows them.
  static constexpr REFERENCE_TIME kMaxTime = 0x7FFFFFFFFFFFFFFFLL;

  CSourceSeeking(LPCSTR name, LPUNKNOWN outer, HRESULT* phr, CCritSec* lock);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetCapabilities(DWORD* capabilities) override;
  // Reduces the asked capabilities to those supported: S_OK for all,
  // S_FALSE for some, E_FAIL for none.
  STDMETHODIMP CheckCapabilities(DWORD* capabilities) override;
  // Media time (100 ns) is the one format.
  STDMETHODIMP IsFormatSupported(const GUID* format) override;
  STDMETHODIMP QueryPreferredFormat(GUID* format) override;
  STDMETHODIMP GetTimeFormat(GUID* format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* format) override;
  STDMETHODIMP SetTimeFormat(const GUID* format) override;
  STDMETHODIMP GetDuration(LONGLONG* duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* stop) override;
  // A source does not know where playback is: E_NOTIMPL.
  STDMETHODIMP GetCurrentPosition(LONGLONG* current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                 const GUID* sourceFormat) override;
  // Sets start and stop (absolute, relative or, for the stop, incremental)
  // under the lock, then calls ChangeStop and ChangeStart without it.
  STDMETHODIMP SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* current, LONGLONG* stop) override;
  STDMETHODIMP GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  // Stores the rate, then ChangeRate decides whether it stands.
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double* rate) override;
  STDMETHODIMP GetPreroll(LONGLONG* preroll) override;

 protected:
  virtual HRESULT ChangeStart() = 0;
  virtual HRESULT ChangeStop() = 0;
  virtual HRESULT ChangeRate() = 0;

  REFERENCE_TIME m_rtDuration;
  REFERENCE_TIME m_rtStart;
  REFERENCE_TIME m_rtStop;
  double m_dRateSeeking;
  DWORD m_dwSeekingCaps;
  CCritSec* m_pLock;
};
