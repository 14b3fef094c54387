// Run, Pause and Stop around the base filter's state changes, and the
// duration thread that keeps a growing source's duration current.
#include <cwctype>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "filter/BriskletFilter.h"
#include "pins/AudioPin.h"
#include "pins/SampleLog.h"
#include "pins/SubtitlePin.h"
#include "pins/VideoPin.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

using brisklet::LogSeconds;

namespace {

constexpr DWORD kDurationTickMilliseconds = 1000;
constexpr DWORD kStopThreadMilliseconds = 1000;
// Paused duration-thread ticks after which live TV is no longer live.
constexpr int kLivePausedTicks = 10;
// An RTSP range is asked for again every fifth tick.
constexpr int kRangeRefreshTicks = 5;

bool EqualsIgnoreCase(const WCHAR* a, const WCHAR* b) {
  for (; *a && *b; ++a, ++b)
    if (std::towlower(*a) != std::towlower(*b)) return false;
  return *a == *b;
}

}  // namespace

HRESULT CBriskletFilter::GetDuration(REFERENCE_TIME* duration) {
  if (duration == nullptr) return E_INVALIDARG;
  CAutoLock lock(&m_durationLock);
  *duration = m_duration.GetDuration();
  return S_OK;
}

CTsDuration CBriskletFilter::GetDurationSnapshot() {
  CAutoLock lock(&m_durationLock);
  return m_duration;
}

// Finds "Nestavo Glyphcast" in the graph and takes its IGlyphcast.
void CBriskletFilter::FindSubtitleRenderer() {
  IFilterGraph* graph = GetFilterGraph();
  if (m_pSubtitleRenderer != nullptr || graph == nullptr) return;
  IEnumFilters* filters = nullptr;
  if (FAILED(graph->EnumFilters(&filters)) || filters == nullptr) return;
  IBaseFilter* filter = nullptr;
  ULONG fetched = 0;
  while (filters->Next(1, &filter, &fetched) == S_OK && fetched == 1) {
    FILTER_INFO info{};
    if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
      IGlyphcast* renderer = nullptr;
      if (EqualsIgnoreCase(info.achName, L"Nestavo Glyphcast") && m_pSubtitleRenderer == nullptr &&
          SUCCEEDED(filter->QueryInterface(IID_IGlyphcast, reinterpret_cast<void**>(&renderer))) &&
          renderer != nullptr) {
        // Published whole, once it is set up.
        renderer->SetSourceActive(1);
        m_pSubtitleRenderer = renderer;
      }
      if (info.pGraph) info.pGraph->Release();
    }
    filter->Release();
  }
  filters->Release();
}

STDMETHODIMP CBriskletFilter::SetSyncSource(IReferenceClock* clock) {
  const HRESULT hr = CSource::SetSyncSource(clock);
  if (SUCCEEDED(hr)) m_bHasClock = clock != nullptr;
  return hr;
}

STDMETHODIMP CBriskletFilter::Run(REFERENCE_TIME start) {
  WriteLog("CBriskletFilter::Run(%05.2f) state %d seeking %d", LogSeconds(start), static_cast<int>(m_State),
           m_seeking > 0 ? 1 : 0);
  m_compensationRnd = 0;
  if (m_bStreamCompensated && m_bLiveTv)
    WriteLog("Elapsed time from pause to Audio/Video ( total zapping time ) : %d mS",
             static_cast<int>(GetTickCount() - m_pauseStartTick));
  g_sampleLogCountdown = 40;

  CAutoLock lock(&m_cStateLock);
  ClearRateChangeSeekDone();
  // The copies of a seek come before the graph runs on.
  m_seekCopiesDue = 0;
  if (m_pSubtitlePin) m_pSubtitlePin->SetRunning(true);
  if (!IsFileSource() && m_rtspClient->IsPaused()) {
    WriteLog(" CBriskletFilter::Run()  -->is paused,continue rtsp");
    m_rtspClient->Resume();
    WriteLog(" CBriskletFilter::Run()  --> rtsp running");
  }
  m_demultiplexer->m_lastDataTick = GetTickCount();
  const HRESULT hr = CSource::Run(start);
  REFERENCE_TIME position;
  {
    CAutoLock clockLock(&m_mediaClockLock);
    position = m_mediaPosition;
  }
  SetMediaPosition(position);
  FindSubtitleRenderer();
  WriteLog("CBriskletFilter::Run(%05.2f) state %d -->done", LogSeconds(start), static_cast<int>(m_State));
  m_bRendererPauseActive = false;
  return hr;
}

STDMETHODIMP CBriskletFilter::Pause() {
  g_sampleLogCountdown = 100;
  WriteLog("CBriskletFilter::Pause() - IsTimeShifting = %d - state = %d", m_bTimeShifting ? 1 : 0,
           static_cast<int>(m_State));
  CAutoLock lock(&m_cStateLock);
  if (m_State == State_Running) {
    m_pauseStartTick = GetTickCount();
    m_compensationRnd = 0;
  }
  // Found before the pins' threads start: they read ahead while paused, and
  // the subtitle packets read then are queued only once the renderer that
  // learns their PID is known.
  FindSubtitleRenderer();
  // A Pause that starts the RTSP session starts it before the pins'
  // threads do: their segment begins where the server says the stream does.
  const bool startsRtsp = !m_bRendererPauseActive && !IsFileSource() && m_mainReader && m_seeking == 0 &&
                          !m_rtspClient->IsBufferThreadActive();
  if (startsRtsp) StartRtspAtLastSeek();
  const HRESULT hr = CSource::Pause();

  if (!m_bRendererPauseActive) {
    if (!IsFileSource() && m_mainReader && !startsRtsp) PauseRtsp();
    m_demultiplexer->m_lastDataTick = GetTickCount();
  }
  if (!IsThreadRunning()) StartThread();
  WriteLog("CBriskletFilter::Pause() - END - state = %d", static_cast<int>(m_State));
  return hr;
}

namespace {
// The graph's current position, or false when the graph gives no
// IMediaSeeking.
bool GraphPosition(IFilterGraph* graph, REFERENCE_TIME* position) {
  if (graph == nullptr) return false;
  IMediaSeeking* seeking = nullptr;
  if (FAILED(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) || seeking == nullptr)
    return false;
  LONGLONG current = 0;
  const HRESULT hr = seeking->GetCurrentPosition(&current);
  seeking->Release();
  if (FAILED(hr)) return false;
  *position = current;
  return true;
}
}  // namespace

// The RTSP part of Pause: at the end of a seek, a check for the end of the
// stream; while streaming, a pause of the session; otherwise the start of
// streaming from the last seek position.
void CBriskletFilter::PauseRtsp() {
  if (m_seeking > 0) {
    REFERENCE_TIME position = 0;
    if (GraphPosition(GetFilterGraph(), &position)) {
      const double end = GetDurationSnapshot().GetEndPcr().ToSeconds();
      if (end > 0 && !(end > LogSeconds(position))) {
        WriteLog("End of rtsp stream...");
        m_demultiplexer->SetEndOfFile(true);
      }
    }
    return;
  }
  if (m_rtspClient->IsBufferThreadActive()) {
    REFERENCE_TIME position = 0;
    if (GraphPosition(GetFilterGraph(), &position)) {
      m_lastSeekTime = position;
      WriteLog("  -- Pause()  ->pause rtsp at position: %f", LogSeconds(position));
    }
    m_rtspClient->Pause();
    return;
  }
  StartRtspAtLastSeek();
}

void CBriskletFilter::StartRtspAtLastSeek() {
  WriteLog("  -- Pause()  ->start rtsp from %f", LogSeconds(m_lastSeekTime));
  m_rtspBuffer->Clear();
  m_demultiplexer->Flush();
  m_rtspBuffer->Run(true);
  REFERENCE_TIME total = 0;
  GetDuration(&total);
  if (m_rtspClient->Play(LogSeconds(m_lastSeekTime), 0.0)) {
    const REFERENCE_TIME playsFrom = RtspStartAfterPlay(m_lastSeekTime, LogSeconds(total));
    if (playsFrom != m_lastSeekTime) {
      // The pins have not started yet: their segment and the play clock
      // start where the server plays.
      const REFERENCE_TIME moved = playsFrom - m_lastSeekTime;
      m_lastSeekTime = playsFrom;
      m_rtspStartMove += moved;
      if (m_pAudioPin != nullptr) m_pAudioPin->SetStart(m_pAudioPin->GetStart() + moved);
      if (m_pVideoPin != nullptr) m_pVideoPin->SetStart(m_pVideoPin->GetStart() + moved);
      REFERENCE_TIME position;
      {
        CAutoLock clockLock(&m_mediaClockLock);
        position = m_mediaPosition;
      }
      SetMediaPosition(position + moved);
    }
    m_rtspSessionStart = m_lastSeekTime;
  }
  WriteLog("  -- Pause()  ->rtsp started");
  UpdateRtspPcrs();
}

// After an RTSP session started: a timeshifting source spans the announced
// duration back from its end; a recording may still grow.
void CBriskletFilter::UpdateRtspPcrs() {
  const double announced = static_cast<double>(m_rtspClient->GetStreamDuration()) / 1000.0;
  CAutoLock lock(&m_durationLock);
  if (m_bTimeShifting) {
    const CPcr end = m_duration.GetEndPcr();
    CPcr start;
    start.FromSeconds(std::max(end.ToSeconds() - announced, 0.0));
    start.Valid = true;
    m_duration.SetPcrs(start, end, CPcr());
  } else {
    m_bRecording = true;
  }
  WriteLog("Timeshift %d, Recording %d, StartPCR %f, EndPcr %f, Duration %f", m_bTimeShifting ? 1 : 0,
           m_bRecording ? 1 : 0, m_duration.GetStartPcr().ToSeconds(), m_duration.GetEndPcr().ToSeconds(),
           LogSeconds(m_duration.GetDuration()));
}

STDMETHODIMP CBriskletFilter::Stop() {
  WriteLog("CBriskletFilter::Stop()");
  CAutoLock lock(&m_cStateLock);
  m_bStopping = true;
  if (m_pSubtitlePin) m_pSubtitlePin->SetRunning(false);
  StopThread(kStopThreadMilliseconds);
  WriteLog("CBriskletFilter::Stop()  -stop source");
  const HRESULT hr = CSource::Stop();
  WriteLog("CBriskletFilter::Stop()  -stop source done");
  if (!IsFileSource() && m_mainReader) {
    WriteLog("CBriskletFilter::Stop()   -- stop rtsp");
    m_rtspBuffer->Run(false);
    m_rtspClient->Stop();
  }
  ClearRateChangeSeekDone();
  m_bStopping = false;
  if (m_bStreamCompensated) {
    // A recording's pins reconnecting for its new program: what is queued
    // of that program is the file's content, which the reader has passed.
    if (!IsFileSource() || m_bLiveTv || !m_demultiplexer->KeepNewProgramAcrossRebuild()) m_demultiplexer->Flush();
    SetStreamCompensated(false);
    m_demultiplexer->m_bAudioVideoReady = false;
  }
  WriteLog("CBriskletFilter::Stop() done");
  m_bStoppedSinceSeek = true;
  m_seekCopiesDue = 0;
  return hr;
}

void CBriskletFilter::ThreadProc() {
  WriteLog("CBriskletFilter::ThreadProc start()");
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  int tick = 1;
  int lastAnnounced = -1;
  int pausedTicks = 0;
  while (!m_demultiplexer->EndOfFile()) {
    if (IsFileSource()) {
      CTsDuration fresh;
      fresh.SetReader(m_durationReader.get());
      const CTsDuration snapshot = GetDurationSnapshot();
      fresh.SetPcrPidFilter(snapshot.GetPcrPid());
      fresh.SetClockFromPts(snapshot.ClockFromPts());
      fresh.SetFollowClockJumps(snapshot.FollowsClockJumps());
      fresh.SetFrontStays(snapshot.FrontStays());
      fresh.SetKnownClockRuns(snapshot);
      fresh.ScanDuration();
      const REFERENCE_TIME freshMs = brisklet::WholeMs(fresh.GetDuration());
      bool changed = false;
      {
        CAutoLock lock(&m_durationLock);
        if (freshMs > 0 && (fresh.GetStartPcr().Base != m_duration.GetStartPcr().Base ||
                            fresh.GetEndPcr().Base != m_duration.GetEndPcr().Base ||
                            fresh.ClockRuns() != m_duration.ClockRuns())) {
          const size_t runs = m_duration.ClockRuns().size();
          m_previousHostDuration = HostDuration();
          m_duration.SetPcrs(fresh.GetStartPcr(), fresh.GetEndPcr(), fresh.GetMaxPcr());
          if (fresh.FollowsClockJumps()) m_duration.AdoptClockRuns(fresh.ClockRuns());
          if (m_duration.ClockRuns().size() != runs) m_duration.LogClockRuns();
          changed = true;
        }
      }
      if (changed && (m_State == State_Running || m_State == State_Paused)) NotifyEvent(EC_LENGTH_CHANGED, 0, 0);

      if (m_bLiveTv && m_State == State_Paused) {
        if (++pausedTicks > kLivePausedTicks) {
          m_bLiveTv = false;
          WriteLog("CBriskletFilter, Live Tv is paused for more than 10 secs => m_bLiveTv=false.");
        }
      } else {
        pausedTicks = 0;
      }
    } else if (m_bTimeShifting || m_bRecording) {
      if (tick == 0) {
        lastAnnounced = m_rtspClient->GetStreamDuration();
        m_rtspClient->UpdateStreamDuration();
      }
      const double d = static_cast<double>(m_rtspClient->GetStreamDuration()) / 1000.0;
      const double s = GetDurationSnapshot().GetStartPcr().ToSeconds();
      double start, end;
      if (m_bTimeShifting) {
        end = static_cast<double>(static_cast<DWORD>(GetTickCount() - m_rtspStartTick)) / 1000.0;
        start = tick == 0 ? std::max(end - d, 0.0) : s;
      } else {
        start = s;
        end = s + d;
        // The same answer as five ticks before: the recording has ended.
        // Until the first range request has shown it growing, the end is
        // the announced one: a finished recording would otherwise read up
        // to four seconds longer than it is.
        if (m_rtspClient->GetStreamDuration() == lastAnnounced) m_bRecording = false;
        else if (lastAnnounced >= 0) end += tick;
      }
      {
        CAutoLock lock(&m_durationLock);
        CPcr startPcr, endPcr;
        startPcr.FromSeconds(start);
        startPcr.Valid = true;
        endPcr.FromSeconds(end);
        endPcr.Valid = true;
        m_previousHostDuration = HostDuration();
        m_duration.SetPcrs(startPcr, endPcr, CPcr());
      }
      tick = (tick + 1) % kRangeRefreshTicks;
      if (m_State == State_Running) NotifyEvent(EC_LENGTH_CHANGED, 0, 0);
    }
    if (WaitForStop(kDurationTickMilliseconds)) break;
  }
  WriteLog("CBriskletFilter::ThreadProc stopped()");
}
