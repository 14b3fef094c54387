#include "pins/SubtitlePin.h"

#include <cwchar>
#include <memory>

#include "base/Log.h"
#include "demux/Buffer.h"
#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "pins/IPinHost.h"
#include "pins/PinTiming.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

using namespace pin_timing;

namespace {
constexpr DWORD kIdleSleepMs = 20;
// How long a pin at the end of the source waits for the run to be
// compensated before it ends with subtitles still queued.
constexpr DWORD kEndCompensationWaitMs = 2000;
constexpr DWORD kSeekWaitSleepMs = 1;
}  // namespace

CSubtitlePin::CSubtitlePin(LPUNKNOWN outer, CSource* filter, IPinHost* host, HRESULT* phr, CCritSec* seekingLock)
    : CBriskletOutputPin("pinSubtitle", outer, filter, host, phr, seekingLock, L"Subtitle"), m_now(&GetTickCount) {
  InitializeCriticalSection(&m_section);
}

CSubtitlePin::~CSubtitlePin() {
  WriteLog("sub pin:dtor()");
  DeleteCriticalSection(&m_section);
}

void CSubtitlePin::SetTickSourceForTesting(DWORD (*now)()) { m_now = now != nullptr ? now : &GetTickCount; }

HRESULT CSubtitlePin::GetMediaType(CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  pmt->lSampleSize = 1;
  pmt->SetVariableSize();
  pmt->SetTemporalCompression(FALSE);
  return S_OK;
}

HRESULT CSubtitlePin::CheckConnect(IPin* pin) {
  if (pin == nullptr) return E_POINTER;
  PIN_INFO pinInfo = {};
  if (FAILED(pin->QueryPinInfo(&pinInfo)) || pinInfo.pFilter == nullptr) return E_FAIL;
  IBaseFilter* filter = pinInfo.pFilter;
  if (std::wcscmp(pinInfo.achName, kRendererPinName) != 0) {
    filter->Release();
    return E_FAIL;
  }
  FILTER_INFO filterInfo = {};
  const HRESULT hr = filter->QueryFilterInfo(&filterInfo);
  filter->Release();
  if (FAILED(hr)) return E_FAIL;
  if (filterInfo.pGraph) filterInfo.pGraph->Release();
  if (std::wcscmp(filterInfo.achName, kRendererFilterName) != 0) return E_FAIL;
  return CSourceStream::CheckConnect(pin);
}

HRESULT CSubtitlePin::CompleteConnect(IPin* receivePin) {
  m_bInFillBuffer = false;
  WriteLog("pin:CompleteConnect()");
  const HRESULT hr = CompleteConnectLogged(receivePin, "pin:CompleteConnect() failed:%x", "pin:CompleteConnect() done");
  WriteLog("sub:CompleteConnect() ok");
  return hr;
}

HRESULT CSubtitlePin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  return DecideSmallBufferSize(alloc, request);
}

HRESULT CSubtitlePin::ChangeStart() {
  UpdateFromSeek();
  return S_OK;
}

HRESULT CSubtitlePin::ChangeStop() {
  UpdateFromSeek();
  return S_OK;
}

HRESULT CSubtitlePin::ChangeRate() {
  {
    CAutoLock lock(CSourceSeeking::m_pLock);
    if (m_dRateSeeking <= 0) {
      m_dRateSeeking = 1.0;
      return E_FAIL;
    }
  }
  UpdateFromSeek();
  return S_OK;
}

HRESULT CSubtitlePin::OnThreadStartPlay() {
  m_bDiscontinuity = true;
  m_bInFillBuffer = false;
  m_bPresentSample = false;
  m_endWaitStart = 0;
  m_pHost->GetDemultiplexer().SetHoldSubtitle(false);
  const SeekingValues seeking = GetSeekingValues();
  WriteLog("sub:OnThreadStartPlay(%f)", static_cast<double>(seeking.start) / kUnitsPerSecond);
  DeliverNewSegment(seeking.start, seeking.segmentStop, seeking.rate);
  return S_OK;
}

void CSubtitlePin::UpdateFromSeek() {
  IPinHost& host = *m_pHost;
  CDeMultiplexer& demux = host.GetDemultiplexer();
  const CTsDuration duration = host.GetDurationSnapshot();
  const REFERENCE_TIME start = GetSeekingValues().start;
  const DWORD now = m_now();
  if (m_bSeekDone && now - m_lastSeekTick < kSkipSeekMs && start == m_lastSeekStart) {
    WriteLog("sub:skip seek");
    return;
  }
  m_bSeekDone = true;
  m_lastSeekTick = now;
  m_lastSeekStart = start;

  // The start counts from the first PCR this filter saw; the source may now
  // begin later (a timeshift buffer that dropped its oldest part).
  float seconds = static_cast<float>(Ms(start)) / 1000.0f;
  float shift = static_cast<float>(duration.StartShiftSeconds());
  if (shift < 0) shift = 0;
  seconds -= shift;
  if (seconds < 0) seconds = 0;
  WriteLog("sub seek to %f", static_cast<double>(seconds));
  REFERENCE_TIME target = static_cast<REFERENCE_TIME>(static_cast<int32_t>(seconds * 1000.0f)) * kUnitsPerMs;

  while (host.IsSeeking()) Sleep(kSeekWaitSleepMs);
  demux.SetHoldSubtitle(true);
  while (m_bInFillBuffer) Sleep(kSeekWaitSleepMs);

  EnterCriticalSection(&m_section);
  if (ThreadExists()) {
    DeliverBeginFlush();
    CSourceStream::Stop();
    DeliverEndFlush();
    CSourceStream::Run();
  } else {
    const CPcr targetStart = duration.GetStartPcr();
    host.Seek(&target, true, shift > 0 ? &targetStart : nullptr);
  }
  demux.SetHoldSubtitle(false);
  WriteLog("sub seek done---");
  LeaveCriticalSection(&m_section);
}

HRESULT CSubtitlePin::FillBuffer(IMediaSample* sample) {
  try {
    return FillBufferLoop(sample);
  } catch (...) {
    WriteLog("sub:fillbuffer exception");
  }
  m_bInFillBuffer = false;
  return S_OK;
}

HRESULT CSubtitlePin::FillBufferLoop(IMediaSample* sample) {
  IPinHost& host = *m_pHost;
  CDeMultiplexer& demux = host.GetDemultiplexer();
  for (;;) {
    GetDuration(nullptr);
    m_bInFillBuffer = true;
    // A command for the streaming thread (the pin's own seek stops and
    // restarts it) also ends the pass: otherwise a running pin without
    // subtitle data would never return to its command loop.
    if (host.IsSeeking() || host.IsStopping() || !m_bRunning || CheckRequest(nullptr)) break;

    std::unique_ptr<CBuffer> buffer;
    if (host.IsStreamCompensated()) {
      // The pin's seek holds the section while it waits for this thread to
      // take its stop command: a pass that finds it held takes nothing and
      // comes round to the command.
      if (TryEnterCriticalSection(&m_section)) {
        buffer = demux.GetSubtitle();
        LeaveCriticalSection(&m_section);
      }
    }
    // At the end of the source the packets still queued are delivered first.
    // They are taken only once the run is compensated: a short source is
    // read to its end before the audio or video pin compensates, and ending
    // then would drop them. The wait is bounded, for a run whose
    // compensation never comes (no audio or video sample).
    if (demux.EndOfFile() && !buffer && !host.IsStreamCompensated() && demux.HasQueuedSubtitles()) {
      const DWORD now = GetTickCount();
      if (m_endWaitStart == 0) m_endWaitStart = now == 0 ? 1 : now;
      if (now - m_endWaitStart < kEndCompensationWaitMs) {
        m_bInFillBuffer = false;
        WaitForSample(kIdleSleepMs);
        continue;
      }
    }
    if (demux.EndOfFile() && !buffer) {
      WriteLog("sub:set eof");
      MakeEmptySample(sample, true);
      m_bInFillBuffer = false;
      return S_FALSE;
    }
    if (!buffer) {
      m_bInFillBuffer = false;
      WaitForSample(kIdleSleepMs);
      continue;
    }

    const REFERENCE_TIME start = GetSeekingValues().start;
    REFERENCE_TIME mediaTime = 0;
    REFERENCE_TIME time = 0;
    const bool timed = buffer->MediaTime(mediaTime);
    if (timed) {
      time = mediaTime - start;
      m_bPresentSample = time >= 0;
    }
    if (!m_bPresentSample) {
      m_bInFillBuffer = false;
      continue;
    }

    if (!CopyToSample(sample, *buffer)) {
      // Not reached with whole packets in 8192-byte buffers; never written past.
      WriteLog("sub:sample of %d bytes does not fit the %d-byte buffer, dropped", buffer->Length(), static_cast<int>(sample->GetSize()));
      m_bDiscontinuity = true;
      m_bInFillBuffer = false;
      continue;
    }
    if (m_bDiscontinuity || buffer->GetDiscontinuity()) {
      sample->SetDiscontinuity(TRUE);
      m_bDiscontinuity = false;
    }
    if (timed) {
      // The renderer applies the compensation and the rate itself.
      sample->SetSyncPoint(TRUE);
      sample->SetTime(&time, &time);
    } else {
      sample->SetTime(nullptr, nullptr);
      sample->SetSyncPoint(FALSE);
    }
    m_bInFillBuffer = false;
    return S_OK;
  }

  Sleep(kIdleSleepMs);
  MakeEmptySample(sample, false);
  m_bInFillBuffer = false;
  return S_OK;
}
