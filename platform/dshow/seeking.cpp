/*
 * Implements IMediaSeeking for a source that measures positions in media time only. Start, stop,
 * duration and rate are members guarded by the lock given to the constructor, which the getters
 * take for a consistent read. SetPositions and SetRate first store the new values under that lock,
 * then release it and call ChangeStop, ChangeStart or ChangeRate so the source can act on them.
 * The result of those hooks becomes the result of the call.
 */
#include "platform/dshow/seeking.h"

namespace {
// A null format stands for the current one, which here can only be media time. ConvertTimeFormat
// relies on this; the other format methods reject null.
bool IsMediaTime(const GUID* format) { return format == nullptr || IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME); }
}  // namespace

CSourceSeeking::CSourceSeeking(LPCSTR name, LPUNKNOWN outer, HRESULT* phr, CCritSec* lock)
    : CUnknown(name, outer, phr),
      m_rtDuration(kMaxTime),
      m_rtStart(0),
      m_rtStop(kMaxTime),
      m_dRateSeeking(1.0),
      m_dwSeekingCaps(AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanSeekAbsolute |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration),
      m_pLock(lock) {}

STDMETHODIMP CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourceSeeking::GetCapabilities(DWORD* capabilities) {
  if (capabilities == nullptr) return E_POINTER;
  *capabilities = m_dwSeekingCaps;
  return S_OK;
}

// Leaves in *capabilities the asked bits that are supported. Asking for CanSeekAbsolute and
// CanGetCurrentPos with the default set keeps only the first and returns S_FALSE; asking for
// CanGetCurrentPos alone gives 0 and E_FAIL. Asking for nothing returns S_OK, because the equality
// test comes first.
STDMETHODIMP CSourceSeeking::CheckCapabilities(DWORD* capabilities) {
  if (capabilities == nullptr) return E_POINTER;
  const DWORD asked = *capabilities;
  *capabilities &= m_dwSeekingCaps;
  if (*capabilities == asked) return S_OK;
  return *capabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP CSourceSeeking::IsFormatSupported(const GUID* format) {
  if (format == nullptr) return E_POINTER;
  return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}

STDMETHODIMP CSourceSeeking::QueryPreferredFormat(GUID* format) {
  if (format == nullptr) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::GetTimeFormat(GUID* format) {
  if (format == nullptr) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::IsUsingTimeFormat(const GUID* format) {
  if (format == nullptr) return E_POINTER;
  return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}

// Nothing is stored, since there is only one format to choose.
STDMETHODIMP CSourceSeeking::SetTimeFormat(const GUID* format) {
  if (format == nullptr) return E_POINTER;
  return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CSourceSeeking::GetDuration(LONGLONG* duration) {
  if (duration == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *duration = m_rtDuration;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::GetStopPosition(LONGLONG* stop) {
  if (stop == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *stop = m_rtStop;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

STDMETHODIMP CSourceSeeking::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                               const GUID* sourceFormat) {
  if (target == nullptr) return E_POINTER;
  // Both sides are media time once this passes, so the value is copied without scaling.
  if (!IsMediaTime(targetFormat) || !IsMediaTime(sourceFormat)) return E_INVALIDARG;
  *target = source;
  return S_OK;
}

// Arguments are checked before the lock is taken, so a rejected call changes nothing. The start is
// updated first because an incremental stop counts from the new start: with start 100, a relative
// start of 50 and an incremental stop of 200 give 150 and 350.
STDMETHODIMP CSourceSeeking::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  const DWORD startBits = currentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stopBits = stopFlags & AM_SEEKING_PositioningBitsMask;
  if (startBits != AM_SEEKING_NoPositioning) {
    if (current == nullptr) return E_POINTER;
    // Incremental positioning is defined for the stop only, so it is refused for the start.
    if (startBits != AM_SEEKING_AbsolutePositioning && startBits != AM_SEEKING_RelativePositioning)
      return E_INVALIDARG;
  }
  if (stopBits != AM_SEEKING_NoPositioning && stop == nullptr) return E_POINTER;
  {
    CAutoLock lock(m_pLock);
    if (startBits == AM_SEEKING_AbsolutePositioning) m_rtStart = *current;
    else if (startBits == AM_SEEKING_RelativePositioning) m_rtStart += *current;

    if (stopBits == AM_SEEKING_AbsolutePositioning) m_rtStop = *stop;
    else if (stopBits == AM_SEEKING_IncrementalPositioning) m_rtStop = m_rtStart + *stop;
    else if (stopBits == AM_SEEKING_RelativePositioning) m_rtStop += *stop;

    // The time is returned after the update and whatever the positioning bits are, so
    // AM_SEEKING_ReturnTime with no positioning simply reads the stored value.
    if ((currentFlags & AM_SEEKING_ReturnTime) && current) *current = m_rtStart;
    if ((stopFlags & AM_SEEKING_ReturnTime) && stop) *stop = m_rtStop;
  }
  // The hooks run without the lock: they may stop a streaming thread that
  // needs it.
  HRESULT hr = S_OK;
  // ChangeStop runs before ChangeStart, and its failure keeps ChangeStart from running.
  if (stopBits != AM_SEEKING_NoPositioning) hr = ChangeStop();
  if (SUCCEEDED(hr) && startBits != AM_SEEKING_NoPositioning) hr = ChangeStart();
  return hr;
}

// Either pointer may be null. One lock covers both reads, so the pair cannot mix values from two
// SetPositions calls.
STDMETHODIMP CSourceSeeking::GetPositions(LONGLONG* current, LONGLONG* stop) {
  CAutoLock lock(m_pLock);
  if (current) *current = m_rtStart;
  if (stop) *stop = m_rtStop;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (earliest) *earliest = 0;
  if (latest) {
    CAutoLock lock(m_pLock);
    *latest = m_rtDuration;
  }
  return S_OK;
}

// The lock ends with the inner block, so ChangeRate runs without it and already finds the new rate
// stored.
STDMETHODIMP CSourceSeeking::SetRate(double rate) {
  {
    CAutoLock lock(m_pLock);
    m_dRateSeeking = rate;
  }
  return ChangeRate();
}

STDMETHODIMP CSourceSeeking::GetRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *rate = m_dRateSeeking;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::GetPreroll(LONGLONG* preroll) {
  if (preroll == nullptr) return E_POINTER;
  *preroll = 0;
  return S_OK;
}
