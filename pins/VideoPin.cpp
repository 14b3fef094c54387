#include "pins/VideoPin.h"

#include <memory>

#include "base/Log.h"
#include "demux/Buffer.h"
#include "demux/DeMultiplexer.h"
#include "pins/IPinHost.h"
#include "pins/PinTiming.h"
#include "pins/SampleLog.h"
#include "platform/win32/thread.h"

using namespace pin_timing;

namespace {
constexpr DWORD kNoSampleSleepMs = 10;
constexpr DWORD kSeekingSleepMs = 5;
constexpr DWORD kFrameSleepMs = 1;
constexpr DWORD kNoBufferSleepMs = 1;
}  // namespace

CVideoPin::CVideoPin(LPUNKNOWN outer, CSource* filter, IPinHost* host, HRESULT* phr, CCritSec* seekingLock)
    : CBriskletOutputPin("pinVideo", outer, filter, host, phr, seekingLock, L"Video") {}

CVideoPin::~CVideoPin() = default;

void CVideoPin::SetStart(REFERENCE_TIME start) {
  CBriskletOutputPin::SetStart(start);
  WriteLog("vid: SetStart, m_rtStart %f", static_cast<double>(start) / kUnitsPerSecond);
}

HRESULT CVideoPin::GetMediaType(CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  m_pHost->GetDemultiplexer().GetVideoStreamMediaType(*pmt);
  return S_OK;
}

HRESULT CVideoPin::CompleteConnect(IPin* receivePin) {
  return CompleteConnectLogged(receivePin, "vid:CompleteConnect() failed:%x", "vid:CompleteConnect() done");
}

HRESULT CVideoPin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  if (alloc == nullptr || request == nullptr) return E_POINTER;
  if (request->cBuffers == 0) request->cBuffers = 1;
  request->cbBuffer = kBufferSize;
  ALLOCATOR_PROPERTIES actual = {};
  const HRESULT hr = alloc->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < kBufferSize) {
    WriteLog("vid:DecideBufferSize - failed to get buffer");
    return E_FAIL;
  }
  return S_OK;
}

void CVideoPin::UpdateFromSeek() {
  m_pHost->SeekStart(&m_rtStart, IPinHost::SeekingPin::Video);
  const SeekingValues seeking = GetSeekingValues();
  WriteLog("vid: UpdateFromSeek, m_rtStart %f, m_dRateSeeking %f", static_cast<double>(seeking.start) / kUnitsPerSecond,
           seeking.rate);
}

HRESULT CVideoPin::ChangeStart() {
  UpdateFromSeek();
  return S_OK;
}

HRESULT CVideoPin::ChangeStop() {
  UpdateFromSeek();
  return S_OK;
}

HRESULT CVideoPin::ChangeRate() {
  double rate = 0;
  {
    CAutoLock lock(CSourceSeeking::m_pLock);
    if (m_dRateSeeking <= 0) {
      m_dRateSeeking = 1.0;
      return E_FAIL;
    }
    rate = m_dRateSeeking;
  }
  WriteLog("vid: ChangeRate, m_dRateSeeking %f, Force seek done %d", rate, m_pHost->IsForceSeekDone() ? 1 : 0);
  m_pHost->SetPinRates(rate);
  if (!m_pHost->IsForceSeekDone()) m_pHost->SetForceSeekOnRateChange();
  UpdateFromSeek();
  return S_OK;
}

HRESULT CVideoPin::OnThreadStartPlay() {
  m_bDiscontinuity = true;
  m_bPresentSample = false;
  m_timeline = Timeline::Unknown;
  const SeekingValues seeking = GetSeekingValues();
  WriteLog("vid:OnThreadStartPlay(%f) %02.2f %d", static_cast<double>(seeking.start) / kUnitsPerSecond, seeking.rate,
           m_pHost->IsSeeking() ? 1 : 0);
  DeliverNewSegment(seeking.start, seeking.segmentStop, seeking.rate);
  return S_OK;
}

HRESULT CVideoPin::DoBufferProcessingLoop() {
  Command command;
  OnThreadStartPlay();
  do {
    while (!CheckRequest(&command)) {
      IMediaSample* sample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr) || sample == nullptr) {
        Sleep(kNoBufferSleepMs);
        continue;
      }
      hr = FillBuffer(sample);
      if (hr == S_OK) {
        // Empty samples (a seek or stop in progress) are not passed on.
        HRESULT delivered = S_OK;
        if (sample->GetActualDataLength() > 0) delivered = Deliver(sample);
        sample->Release();
        // Downstream refused or is flushing: wait for the next command.
        if (delivered != S_OK) return S_OK;
      } else {
        sample->Release();
        DeliverEndOfStream();
        if (hr == S_FALSE) return S_OK;
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
    }
    // CMD_STOP stays pending for the thread's command loop, which answers it.
    if (command == CMD_RUN || command == CMD_PAUSE) Reply(NOERROR);
    else if (command != CMD_STOP) Reply(static_cast<DWORD>(E_UNEXPECTED));
  } while (command != CMD_STOP);
  return S_FALSE;
}

void CVideoPin::CompensateAlone() {
  IPinHost& host = *m_pHost;
  // The audio pin may have taken the last audio sample just before the end
  // and be compensating with it: its values are the run's then.
  if (!host.ClaimCompensation()) {
    WaitForOtherPinsCompensation();
    return;
  }
  REFERENCE_TIME firstVideo = 0, lastVideo = 0;
  host.GetDemultiplexer().GetVideoBufferPts(firstVideo, lastVideo);
  CompensationInput in;
  in.firstVideo = firstVideo;
  in.rtStart = GetSeekingValues().start;
  in.videoConnected = true;
  in.audioPlayed = false;
  in.running = host.GetFilterState() == State_Running;
  if (in.running) in.playClock = host.GetPlayClock();
  in.hasOrigin = host.GetTimelineOrigin(in.origin);
  in.clocked = host.HasReferenceClock();
  const Compensation c = ComputeCompensation(in);
  host.SetCompensation(c.compensation, c.clockOnStart, 0);
  WriteLog("vid:Compensation without audio:%03.3f, Clock on start %03.3f", static_cast<double>(c.compensation) / kUnitsPerSecond,
           static_cast<double>(c.clockOnStart) / kUnitsPerSecond);
  host.SetStreamCompensated(true);
}

HRESULT CVideoPin::FillBuffer(IMediaSample* sample) {
  try {
    return FillBufferLoop(sample);
  } catch (...) {
    WriteLog("vid:fillbuffer exception");
  }
  return S_OK;
}

HRESULT CVideoPin::FillBufferLoop(IMediaSample* sample) {
  IPinHost& host = *m_pHost;
  CDeMultiplexer& demux = host.GetDemultiplexer();
  for (;;) {
    GetDuration(nullptr);
    if (host.IsSeeking() || host.IsStopping()) {
      Sleep(kSeekingSleepMs);
      sample->SetActualDataLength(0);
      return S_OK;
    }

    // Nothing is taken before the audio pin has compensated the run, unless
    // no audio is played.
    std::unique_ptr<CBuffer> buffer;
    bool alone = !demux.IsAudioPlayed();
    if (!alone && !host.IsStreamCompensated() && demux.EndOfFile()) {
      // The source has ended before the audio pin compensated: it does so
      // with its next sample; with none left, video goes on alone.
      REFERENCE_TIME firstAudio = 0, lastAudio = 0;
      if (demux.GetAudioBufferPts(firstAudio, lastAudio) > 0) {
        Sleep(kNoSampleSleepMs);
        continue;
      }
      alone = true;
    }
    if (host.IsStreamCompensated() || alone) buffer = demux.GetVideo();
    // Without audio this pin compensates the run, at its first timed picture.
    REFERENCE_TIME startTime = 0;
    if (buffer && alone && !host.IsStreamCompensated() && buffer->MediaTime(startTime)) CompensateAlone();
    // At the end of the source the pictures still queued are delivered;
    // the stream ends once the demultiplexer has none left.
    if (demux.EndOfFile() && !buffer && !demux.HoldsQueuedSamples(false)) {
      WriteLog("vid:set eof");
      MakeEmptySample(sample, true);
      return S_FALSE;
    }
    if (!buffer) {
      WaitForSample(kNoSampleSleepMs);
      continue;
    }

    const SeekingValues seeking = GetSeekingValues();
    REFERENCE_TIME mediaTime = 0;
    REFERENCE_TIME frameTime = 0;
    const bool timed = buffer->MediaTime(mediaTime);
    if (timed) {
      if (m_timeline == Timeline::Unknown) {
        REFERENCE_TIME origin = 0;
        m_timeline = host.GetTimelineOrigin(origin) ? Timeline::Recording : Timeline::OwnStart;
      }
      // On a recording's timeline the pictures before the position asked
      // (from the key frame on) keep their times, as a run from the start
      // gives them.
      frameTime = m_timeline == Timeline::Recording
                      ? RunningTime(mediaTime, host.GetCompensation(), seeking.start)
                      : VideoFrameTime(mediaTime, host.GetCompensation(), seeking.start, host.GetClockOnStart(),
                                       host.GetAddVideoCompensation());
      if (frameTime >= 0) PacingSleep(kFrameSleepMs);
      m_bPresentSample = true;
    }
    if (!m_bPresentSample) continue;

    if (!CopyToSample(sample, *buffer)) {
      // A picture larger than the granted buffer is dropped whole: a cut
      // picture would reach the decoder as a damaged one. The next picture
      // is marked as a discontinuity so the decoder knows one is missing.
      WriteLog("vid:sample of %d bytes does not fit the %d-byte buffer, dropped", buffer->Length(), static_cast<int>(sample->GetSize()));
      m_bDiscontinuity = true;
      continue;
    }
    if (m_bDiscontinuity || buffer->GetDiscontinuity()) {
      WriteLog("vid:set discontinuity");
      sample->SetDiscontinuity(TRUE);
      m_bDiscontinuity = false;
    }
    if (timed) {
      REFERENCE_TIME time = AtRate(frameTime, seeking.rate);
      sample->SetSyncPoint(TRUE);
      sample->SetTime(&time, &time);
      if (seeking.rate == 1.0) {
        const TimingLead lead = ComputeLead(frameTime, host.GetPlayClock(), seeking.start);
        if (g_sampleLogCountdown != 0 || lead.IsLate()) {
          REFERENCE_TIME first = 0, last = 0;
          const int32_t audioCount = demux.GetAudioBufferPts(first, last);
          const int32_t videoCount = demux.GetVideoBufferPts(first, last) + 1;
          WriteLog("Vid/Ref : %03.3f, Late %c-frame(%02d), Compensated = %03.3f ( %0.3f A/V buffers=%02d/%02d), Clk : %f, "
                   "State %d",
                   LogSeconds(mediaTime), static_cast<char>(buffer->m_frameType), buffer->m_frameCount,
                   lead.compensated, lead.lead, audioCount, videoCount, lead.clock,
                   static_cast<int>(host.GetFilterState()));
        }
        CountDownSampleLog();
      }
    } else {
      sample->SetTime(nullptr, nullptr);
      sample->SetSyncPoint(FALSE);
    }
    return S_OK;
  }
}
