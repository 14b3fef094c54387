/*
 * Joins a threaded source pin and its seeking interface in one COM object and keeps the start,
 * stop, rate and duration both sides use. Methods here touch those values under the seeking lock,
 * because the graph thread changes them while the streaming thread runs. Duration and stop queries
 * first fetch a fresh duration from the host, then let the base class answer. The remaining
 * helpers negotiate buffers, fill samples and make the streaming thread wait.
 */
#include "pins/OutputPin.h"

#include <cstring>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/Buffer.h"
#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "pins/IPinHost.h"
#include "platform/win32/thread.h"

namespace {
constexpr LONG kSmallBufferSize = static_cast<LONG>(CBuffer::kAudioSampleCapacity);
constexpr LONG kSmallBufferCount = 30;

// Seconds of a PCR as whole milliseconds in 100 ns units.
LONGLONG PcrPosition(const CPcr& pcr) {
  // The fraction of a millisecond is cut off before scaling: 1.2345 s becomes 1234 ms, then
  // 12340000 units.
  return brisklet::MsToUnits(static_cast<int32_t>(pcr.ToSeconds() * 1000.0));
}
}  // namespace

CBriskletOutputPin::CBriskletOutputPin(LPCSTR objectName, LPUNKNOWN outer, CSource* filter, IPinHost* host,
                                       HRESULT* phr, CCritSec* seekingLock, LPCWSTR pinName)
    : CSourceStream(objectName, phr, filter, pinName),
      CSourceSeeking(objectName, outer, phr, seekingLock),
      m_pHost(host) {
  // These members belong to CSourceSeeking, so they are assigned here, after its constructor has
  // run, and not in the initializer list.
  m_rtStart = 0;
  m_dwSeekingCaps = kSeekingCaps;
}

CBriskletOutputPin::~CBriskletOutputPin() = default;

STDMETHODIMP CBriskletOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)
    return CSourceSeeking::NonDelegatingQueryInterface(riid, ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

void CBriskletOutputPin::SetStart(REFERENCE_TIME start) {
  // Both base classes have an m_pLock; the qualified name picks the seeking lock.
  CAutoLock lock(CSourceSeeking::m_pLock);
  m_rtStart = start;
}

void CBriskletOutputPin::SetRateValue(double rate) {
  CAutoLock lock(CSourceSeeking::m_pLock);
  // Written directly and not through SetRate, so ChangeRate does not run and this pin is not
  // restarted.
  m_dRateSeeking = rate;
}

HRESULT CBriskletOutputPin::BreakConnect() {
  m_bConnected = false;
  return CSourceStream::BreakConnect();
}

CBriskletOutputPin::SeekingValues CBriskletOutputPin::GetSeekingValues() {
  CAutoLock lock(CSourceSeeking::m_pLock);
  return {m_rtStart, m_rtStop, m_bStopSetByHost ? m_rtStop : CSourceSeeking::kMaxTime, m_dRateSeeking};
}

void CBriskletOutputPin::RefreshDuration() {
  // Stays 0 if the host writes nothing, and SetDurationValue then leaves the stop where it was.
  REFERENCE_TIME duration = 0;
  if (m_pHost->IsTimeShifting()) duration = m_pHost->GetDurationSnapshot().GetTotalDuration();
  else m_pHost->GetDuration(&duration);
  SetDurationValue(duration);
}

void CBriskletOutputPin::SetDurationValue(REFERENCE_TIME duration) {
  CAutoLock lock(CSourceSeeking::m_pLock);
  m_rtDuration = duration;
  if (!m_bStopSetByHost && duration > 0) m_rtStop = duration;
}

STDMETHODIMP CBriskletOutputPin::GetDuration(LONGLONG* duration) {
  RefreshDuration();
  return CSourceSeeking::GetDuration(duration);
}

STDMETHODIMP CBriskletOutputPin::GetStopPosition(LONGLONG* stop) {
  if (stop == nullptr) return E_POINTER;
  RefreshDuration();
  return CSourceSeeking::GetStopPosition(stop);
}

STDMETHODIMP CBriskletOutputPin::GetPositions(LONGLONG* current, LONGLONG* stop) {
  // The current position does not depend on the duration, so a query for it alone skips the
  // refresh.
  if (stop) RefreshDuration();
  return CSourceSeeking::GetPositions(current, stop);
}

STDMETHODIMP CBriskletOutputPin::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                              DWORD stopFlags) {
  // Set before the base stores the stop: its ChangeStop restarts the pins,
  // whose first refresh would otherwise put the duration back.
  bool before = false;
  {
    CAutoLock lock(CSourceSeeking::m_pLock);
    before = m_bStopSetByHost;
    // A call that moves only the current position leaves the flag as it was.
    if ((stopFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning && stop != nullptr)
      m_bStopSetByHost = true;
  }
  // The lock must be free here: the base takes it itself, and its change callbacks can wait for
  // the streaming thread, which needs the same lock to refresh the duration.
  const HRESULT hr = CSourceSeeking::SetPositions(current, currentFlags, stop, stopFlags);
  if (FAILED(hr)) {
    // Refused arguments changed nothing.
    CAutoLock lock(CSourceSeeking::m_pLock);
    m_bStopSetByHost = before;
  }
  return hr;
}

STDMETHODIMP CBriskletOutputPin::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (!m_pHost->IsTimeShifting()) return CSourceSeeking::GetAvailable(earliest, latest);
  // One snapshot serves both ends, so they belong together. They are PCR positions, not offsets
  // from 0: a buffer from 100 s to 400 s answers 1000000000 and 4000000000.
  const CTsDuration duration = m_pHost->GetDurationSnapshot();
  if (earliest) *earliest = PcrPosition(duration.GetStartPcr());
  if (latest) *latest = PcrPosition(duration.GetEndPcr());
  return S_OK;
}

HRESULT CBriskletOutputPin::CompleteConnectLogged(IPin* receivePin, const char* failedFormat, const char* doneLine) {
  const HRESULT hr = CSourceStream::CompleteConnect(receivePin);
  if (FAILED(hr)) {
    WriteLog(failedFormat, static_cast<unsigned>(hr));
  } else {
    WriteLog("%s", doneLine);
    m_bConnected = true;
  }
  REFERENCE_TIME duration = 0;
  m_pHost->GetDuration(&duration);
  SetDurationValue(duration);
  return hr;
}

HRESULT CBriskletOutputPin::DecideSmallBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  if (alloc == nullptr || request == nullptr) return E_POINTER;
  // A count asked for downstream is kept, but the size is overwritten whatever was requested.
  if (request->cBuffers == 0) request->cBuffers = kSmallBufferCount;
  request->cbBuffer = kSmallBufferSize;
  ALLOCATOR_PROPERTIES actual;
  std::memset(&actual, 0, sizeof(actual));
  const HRESULT hr = alloc->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties can succeed with other values than requested, so the granted size decides; a
  // larger buffer is accepted.
  return actual.cbBuffer < kSmallBufferSize ? E_FAIL : S_OK;
}

void CBriskletOutputPin::MakeEmptySample(IMediaSample* sample, bool discontinuity) {
  // Null pointers clear the time stamps, so the result does not depend on what the sample held
  // before.
  sample->SetTime(nullptr, nullptr);
  sample->SetActualDataLength(0);
  sample->SetSyncPoint(FALSE);
  sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
}

bool CBriskletOutputPin::CopyToSample(IMediaSample* sample, const CBuffer& buffer) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || data == nullptr) return false;
  const LONG length = buffer.Length();
  // Checked against the full capacity before anything is written; a negative length would turn
  // into a huge size_t in the copy. An empty buffer passes and gives a sample of length 0.
  if (length < 0 || length > sample->GetSize()) return false;
  if (FAILED(sample->SetActualDataLength(length))) return false;
  if (length > 0) std::memcpy(data, buffer.Data(), static_cast<size_t>(length));
  return true;
}

bool CBriskletOutputPin::Paced() const { return m_pHost->HasReferenceClock(); }

void CBriskletOutputPin::PacingSleep(DWORD pacingMs) const {
  if (Paced()) Sleep(pacingMs);
}

bool CBriskletOutputPin::WaitForOtherPinsCompensation() const {
  // The claimer only computes and stores a few values: a short wait.
  while (!m_pHost->IsStreamCompensated()) {
    // Tested after the compensation, so a run already compensated answers true even while a seek
    // is pending.
    if (m_pHost->IsSeeking() || m_pHost->IsStopping()) return false;
    Sleep(1);
  }
  return true;
}

void CBriskletOutputPin::WaitForSample(DWORD pollMs) const {
  // Neither wait reports why it ended, so the caller has to look for a sample again.
  if (Paced()) Sleep(pollMs);
  else m_pHost->GetDemultiplexer().WaitForNextRead(pollMs);
}
