#include "filter/BriskletFilter.h"

#include <new>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

namespace {
// The play clock counts ticks in 100 ns units.
REFERENCE_TIME TickNow() { return brisklet::MsToUnits(GetTickCount()); }
// The renderer pause that lets the renderer clock meet the provider's: how
// long, and how far past the last seek request a position must be for it.
constexpr DWORD kRendererPauseMs = 200;
constexpr LONGLONG kRendererPauseAfterSeekMs = 30000;
}  // namespace

CUnknown* WINAPI CBriskletFilter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  CBriskletFilter* filter = new (std::nothrow) CBriskletFilter(outer, phr);
  if (filter == nullptr && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CBriskletFilter::CBriskletFilter(LPUNKNOWN outer, HRESULT* phr)
    : CSource("CBriskletFilter", outer, CLSID_BriskletFilter, phr) {
  m_demultiplexer = std::make_unique<CDeMultiplexer>(*this, m_duration);
  m_rtspBuffer = std::make_unique<CMemoryBuffer>();
  m_rtspClient = std::make_unique<CRTSPClient>(m_rtspBuffer.get());

  // The log starts afresh with every filter instance, unless the host's
  // setting keeps it.
  brisklet::DeleteTodaysLog();
  brisklet::WriteLogBanner();
  WriteLog("CBriskletFilter::ctor");

  // The audio, video and subtitle pins, in this order, each with `outer`,
  // this filter (as their source and as their IPinHost), `phr` and the
  // seeking lock; without an audio pin construction ends with E_OUTOFMEMORY.
  m_pAudioPin = new (std::nothrow) CAudioPin(outer, this, this, phr, &m_seekingLock);
  m_pVideoPin = new (std::nothrow) CVideoPin(outer, this, this, phr, &m_seekingLock);
  m_pSubtitlePin = new (std::nothrow) CSubtitlePin(outer, this, this, phr, &m_seekingLock);
  if (m_pAudioPin == nullptr) {
    if (phr) *phr = E_OUTOFMEMORY;
    return;
  }

  m_rtspClient->Initialize();
  brisklet::CreateSettingsKey();
  // Whether the demultiplexer may start a zap with slow-motion video; the
  // audio pin carries the answer.
  const bool allowSlowMotion = !brisklet::SlowMotionMarkerPresent();
  WriteLog(allowSlowMotion ? "Slow motion video allowed during zapping" : "No slow motion video allowed during zapping");
  m_pAudioPin->m_bAllowSlowMotionDuringZapping = allowSlowMotion;
  WriteLog("Wait for seeking to eof - false - constructor");
  m_demultiplexer->m_bRelaxedMode = false;

  m_seeking = 0;
  m_bLiveTv = false;
  m_compensationRnd = 0;
  m_bZapAborted = false;
  m_bStopping = false;
  m_bOnZap = false;
  m_bRendererPauseActive = false;
  SetMediaPosition(0);
  m_bStoppedSinceSeek = false;
  m_bForceSeek = false;
  m_rateChangeSeek = RateChangeSeek::None;
  m_hostThreadId = GetCurrentThreadId();
}

CBriskletFilter::~CBriskletFilter() {
  WriteLog("CBriskletFilter::dtor");
  // The duration thread ends before anything it uses goes away.
  StopThread(1000);
  // The thread may be inside an RTSP range request (up to 5 s) or a slow
  // scan; it uses the members freed below, so it must have ended first.
  while (IsThreadRunning()) StopThread(1000);

  auto deletePin = [](auto*& pin) {
    if (pin == nullptr) return;
    pin->Disconnect();
    delete pin;
    pin = nullptr;
  };
  deletePin(m_pAudioPin);
  deletePin(m_pVideoPin);
  deletePin(m_pSubtitlePin);

  if (IGlyphcast* renderer = m_pSubtitleRenderer.exchange(nullptr)) renderer->Release();
  m_mainReader.reset();
  m_durationReader.reset();
  // The client's receiving thread writes into the buffer, so the client
  // goes first.
  m_rtspClient.reset();
  m_rtspBuffer.reset();
  m_demultiplexer.reset();
}

STDMETHODIMP CBriskletFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;

  if (riid == IID_IMediaSeeking) {
    WriteLog("filt:IID_IMediaSeeking()");
    if (m_pAudioPin && m_pAudioPin->IsConnected()) return m_pAudioPin->QueryInterface(riid, ppv);
    if (m_pVideoPin && m_pVideoPin->IsConnected()) return m_pVideoPin->QueryInterface(riid, ppv);
  } else if (riid == IID_IAMFilterMiscFlags) {
    return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  } else if (riid == IID_IFileSourceFilter) {
    return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  } else if (riid == IID_IAMStreamSelect) {
    return GetInterface(static_cast<IAMStreamSelect*>(this), ppv);
  } else if (riid == IID_ITeletextSource) {
    return GetInterface(static_cast<ITeletextSource*>(this), ppv);
  } else if (riid == IID_ISubtitleStream) {
    const HRESULT hr = GetInterface(static_cast<ISubtitleStream*>(this), ppv);
    WriteLog(SUCCEEDED(hr) ? "SUCCESS" : "FAILED");
    return hr;
  } else if (riid == IID_IBrisklet) {
    return GetInterface(static_cast<IBrisklet*>(this), ppv);
  } else if (riid == IID_IAudioStream) {
    return GetInterface(static_cast<IAudioStream*>(this), ppv);
  } else if (riid == IID_IBriskletInfo) {
    return GetInterface(static_cast<IBriskletInfo*>(this), ppv);
  } else if (riid == IID_IBriskletPrograms) {
    return GetInterface(static_cast<IBriskletPrograms*>(this), ppv);
  }
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

int CBriskletFilter::GetPinCount() { return 3; }

CBasePin* CBriskletFilter::GetPin(int n) {
  switch (n) {
    case 0: return m_pAudioPin;
    case 1: return m_pVideoPin;
    case 2: return m_pSubtitlePin;
    default: return nullptr;
  }
}

STDMETHODIMP_(ULONG) CBriskletFilter::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

REFERENCE_TIME CBriskletFilter::GetPlayClock() {
  REFERENCE_TIME clock = 0;
  GetPlayClock(&clock);
  return clock;
}

void CBriskletFilter::GetPlayClock(REFERENCE_TIME* clock) {
  CAutoLock lock(&m_mediaClockLock);
  switch (m_State) {
    case State_Stopped:
      m_mediaPosition = 0;
      m_clockStartTicks = m_clockNowTicks = TickNow();
      break;
    case State_Running:
      m_clockNowTicks = TickNow();
      break;
    case State_Paused:
      break;
  }
  *clock = m_clockNowTicks - m_clockStartTicks + m_mediaPosition;
}

STDMETHODIMP CBriskletFilter::SetMediaPosition(REFERENCE_TIME position) {
  {
    CAutoLock lock(&m_mediaClockLock);
    m_mediaPosition = position;
    m_clockStartTicks = m_clockNowTicks = TickNow();
  }
  // The renderer pause runs only on the thread that owns the graph, never
  // on a streaming thread.
  if (!m_bPauseRenderer || m_bRendererPauseActive || GetCurrentThreadId() != m_hostThreadId) return S_OK;
  const LONGLONG diff = brisklet::WholeMs(position) - brisklet::WholeMs(m_lastSeekRequest);
  if (diff < kRendererPauseAfterSeekMs) return S_OK;

  m_bRendererPauseActive = true;
  IMediaControl* control = nullptr;
  IFilterGraph* graph = GetFilterGraph();
  if (graph && SUCCEEDED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control))) && control) {
    if (m_State == State_Running) {
      WriteLog("Pause 200mS renderer clock to match provider/RTSP clock...");
      control->Pause();
      Sleep(kRendererPauseMs);
      const HRESULT hr = control->Run();
      m_bPauseRenderer = false;
      m_bRendererPauseActive = false;
      control->Release();
      return hr;
    }
    control->Release();
  } else {
    WriteLog("Pause failed...");
  }
  m_bRendererPauseActive = false;
  return S_OK;
}

STDMETHODIMP CBriskletFilter::SetGraphCallback(IBriskletGraphCallback* callback) {
  WriteLog("CALLBACK SET");
  m_pGraphCallback = callback;
  return S_OK;
}

STDMETHODIMP CBriskletFilter::SetRequestAudioChangeCallback(IAudioChangeCallback* callback) {
  WriteLog("SetRequestAudioChangeCallback SET");
  m_pAudioChangeCallback = callback;
  return S_OK;
}

void CBriskletFilter::OnMediaTypeChanged(int32_t mask) {
  if (m_pGraphCallback) m_pGraphCallback->OnMediaTypeChanged(mask);
}

void CBriskletFilter::OnVideoFormatChanged(int32_t streamType, int32_t width, int32_t height, int32_t aspectRatioX,
                                           int32_t aspectRatioY, int32_t bitRate, int32_t interlaced) {
  if (m_pGraphCallback)
    m_pGraphCallback->OnVideoFormatChanged(streamType, width, height, aspectRatioX, aspectRatioY, bitRate, interlaced);
}

void CBriskletFilter::OnRequestAudioChange() {
  if (m_pAudioChangeCallback) m_pAudioChangeCallback->OnRequestAudioChange();
}
