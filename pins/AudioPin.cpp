#include "pins/AudioPin.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/Log.h"
#include "demux/AudioFrame.h"
#include "demux/Buffer.h"
#include "demux/DeMultiplexer.h"
#include "pins/IPinHost.h"
#include "pins/PinTiming.h"
#include "pins/SampleLog.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

using namespace pin_timing;

namespace {
constexpr DWORD kNoSampleSleepMs = 10;
constexpr DWORD kPresentSleepMs = 5;
constexpr DWORD kLeaveSleepMs = 20;
// How far into a sample its first frame may begin (past the tail of one
// frame: the largest frames of these formats are under 8 KiB).
constexpr size_t kLongestLeadingTail = 8192;
}  // namespace

CAudioPin::CAudioPin(LPUNKNOWN outer, CSource* filter, IPinHost* host, HRESULT* phr, CCritSec* seekingLock)
    : CBriskletOutputPin("pinAudio", outer, filter, host, phr, seekingLock, L"Audio") {}

CAudioPin::~CAudioPin() { WriteLog("pin:dtor()"); }

HRESULT CAudioPin::GetMediaType(CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CDeMultiplexer& demux = m_pHost->GetDemultiplexer();
  int32_t index = 0;
  demux.GetAudioStream(index);
  demux.GetAudioStreamMediaType(index, *pmt);
  return S_OK;
}

HRESULT CAudioPin::CompleteConnect(IPin* receivePin) {
  WriteLog("aud:CompleteConnect()");
  return CompleteConnectLogged(receivePin, "aud:CompleteConnect() failed:%x", "aud:CompleteConnect() done");
}

HRESULT CAudioPin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  return DecideSmallBufferSize(alloc, request);
}

STDMETHODIMP CAudioPin::GetDuration(LONGLONG* duration) {
  RefreshDuration();
  if (duration == nullptr) return S_OK;
  return CSourceSeeking::GetDuration(duration);
}

HRESULT CAudioPin::ChangeStart() {
  m_pHost->SeekStart(&m_rtStart, IPinHost::SeekingPin::Audio);
  return S_OK;
}

HRESULT CAudioPin::ChangeStop() {
  m_pHost->SeekStart(&m_rtStart, IPinHost::SeekingPin::Audio);
  return S_OK;
}

HRESULT CAudioPin::ChangeRate() {
  const double rate = GetSeekingValues().rate;
  WriteLog("aud: ChangeRate, m_dRateSeeking %f, Force seek done %d", rate, m_pHost->IsForceSeekDone() ? 1 : 0);
  if (rate > 0) m_pHost->SetPinRates(rate);
  if (!m_pHost->IsForceSeekDone()) m_pHost->SetForceSeekOnRateChange();
  m_pHost->SeekStart(&m_rtStart, IPinHost::SeekingPin::Audio);
  return S_OK;
}

HRESULT CAudioPin::OnThreadStartPlay() {
  m_pHost->SetStreamCompensated(false);
  m_pHost->GetDemultiplexer().m_bAudioVideoReady = false;
  m_bDiscontinuity = true;
  m_bPresentSample = false;
  m_previousAudioTime = -1;
  m_timeline = Timeline::Unknown;
  const SeekingValues seeking = GetSeekingValues();
  WriteLog("aud:OnThreadStartPlay(%f) %02.2f", static_cast<double>(seeking.start) / kUnitsPerSecond, seeking.rate);
  DeliverNewSegment(seeking.start, seeking.segmentStop, seeking.rate);
  return S_OK;
}

void CAudioPin::Compensate(REFERENCE_TIME firstAudio, REFERENCE_TIME lastAudio, int32_t audioCount,
                           REFERENCE_TIME firstVideo, REFERENCE_TIME lastVideo, int32_t videoCount,
                           REFERENCE_TIME rtStart) {
  IPinHost& host = *m_pHost;
  WriteLog("Audio Samples : %d, First : %03.3f, Last : %03.3f", audioCount, LogSeconds(firstAudio),
           LogSeconds(lastAudio));
  WriteLog("Video Samples : %d, First : %03.3f, Last : %03.3f", videoCount, LogSeconds(firstVideo),
           LogSeconds(lastVideo));

  CompensationInput in;
  in.firstAudio = firstAudio;
  in.lastAudio = lastAudio;
  in.audioReach = host.GetDemultiplexer().GetAudioReach();
  in.firstVideo = firstVideo;
  in.rtStart = rtStart;
  in.compensationRnd = host.GetCompensationRnd();
  // A video pin that has had no picture queued (its stream does not come,
  // or the source ended before a picture could start) times nothing: the
  // audio starts as it does without video.
  in.videoConnected = host.IsVideoPinConnected() && (videoCount > 0 || firstVideo != CDeMultiplexer::kNoFirstSample);
  in.running = host.GetFilterState() == State_Running;
  if (in.running) in.playClock = host.GetPlayClock();
  in.hasOrigin = host.GetTimelineOrigin(in.origin);
  in.clocked = host.HasReferenceClock();
  const Compensation c = ComputeCompensation(in);

  const int rndMs = static_cast<int>(Ms(in.compensationRnd));
  switch (c.kind) {
    case CompensationCase::AudioBehindVideo:
      WriteLog("Compensation : Audio pts behind Video Pts ( Recover skipping Video ) ....");
      break;
    case CompensationCase::AudioAheadOfVideo:
      WriteLog("Compensation : ( Rnd : %d mS ) Audio pts ahead Video Pts ( Recover skipping Audio ) ....", rndMs);
      break;
    case CompensationCase::AudioGreatlyAhead:
      WriteLog("Compensation : ( Rnd : %d mS ) Audio pts greatly ahead Video pts . Add %03.3f sec of extra video comp "
               "to start now !...( real time TV )",
               rndMs, static_cast<double>(c.addVideoCompensation) / kUnitsPerSecond);
      break;
    case CompensationCase::RecordingTimeline:
      WriteLog("Compensation : recording timeline from %03.3f", LogSeconds(in.origin));
      break;
    case CompensationCase::NoVideo:
    case CompensationCase::NoAudio:
      break;
  }
  host.SetCompensationRnd(c.nextCompensationRnd);
  if (in.running && host.IsLiveTv())
    WriteLog("Elapsed time from pause to Audio/Video ( total zapping time ) : %d mS",
             static_cast<int>(GetTickCount() - host.GetPauseStartTick()));

  host.SetCompensation(c.compensation, c.clockOnStart, c.addVideoCompensation);
  WriteLog("aud:Compensation:%03.3f, Clock on start %03.3f m_rtStart:%d ",
           static_cast<double>(c.compensation) / kUnitsPerSecond,
           static_cast<double>(c.clockOnStart) / kUnitsPerSecond, static_cast<int>(Ms(rtStart)));
  // The flag is stored after the values: the other pins read them once
  // they see it.
  host.SetStreamCompensated(true);
  m_bSubtitleCompensationSet = false;
}

HRESULT CAudioPin::FillBuffer(IMediaSample* sample) {
  try {
    return FillBufferLoop(sample);
  } catch (int e) {
    WriteLog("aud:fillbuffer exception %d", e);
  } catch (...) {
    WriteLog("aud:fillbuffer exception ...");
  }
  return S_OK;
}

void CAudioPin::StartAtFrame(CBuffer& buffer, REFERENCE_TIME& runningTime, REFERENCE_TIME& mediaTime,
                             REFERENCE_TIME nextRunningTime, REFERENCE_TIME clockOnStart) {
  // Where each frame begins. MPEG audio frames differ in size by their
  // padding byte but all last the same, as do the frames of one AC-3 or DTS
  // stream.
  const size_t length = static_cast<size_t>(buffer.Length());
  const uint8_t* data = buffer.Data();
  const std::vector<size_t> offsets = AudioFrameChain(data, length, kLongestLeadingTail);
  if (offsets.empty()) return;
  const int frames = static_cast<int>(offsets.size());
  const int skip = FramesBeforeStart(runningTime, nextRunningTime, clockOnStart, frames);
  if (skip <= 0) return;
  const size_t cut = offsets[static_cast<size_t>(skip)];
  std::memmove(buffer.Data(), data + cut, length - cut);
  buffer.SetLength(static_cast<uint32_t>(length - cut));
  const REFERENCE_TIME step = (nextRunningTime - runningTime) * skip / frames;
  runningTime += step;
  mediaTime += step;
  WriteLog("aud:start at frame %d of %d of the sample playing at the start", skip, frames);
}

HRESULT CAudioPin::FillBufferLoop(IMediaSample* sample) {
  IPinHost& host = *m_pHost;
  CDeMultiplexer& demux = host.GetDemultiplexer();
  for (;;) {
    GetDuration(nullptr);
    if (host.IsSeeking() || host.IsStopping()) break;

    std::unique_ptr<CBuffer> buffer(demux.GetAudio());
    // At the end of the source the samples still queued are delivered, as
    // the video pin does; the stream ends once none is left (a media type
    // change under way holds them back for a while).
    if (demux.EndOfFile() && !buffer && !demux.HoldsQueuedSamples(true)) {
      WriteLog("aud:set eof");
      MakeEmptySample(sample, true);
      return S_FALSE;
    }
    if (!buffer) {
      WaitForSample(kNoSampleSleepMs);
      continue;
    }

    REFERENCE_TIME firstAudio = 0, lastAudio = 0, firstVideo = 0, lastVideo = 0;
    const int32_t audioCount = demux.GetAudioBufferPts(firstAudio, lastAudio) + 1;  // with the sample in hand
    const int32_t videoCount = demux.GetVideoBufferPts(firstVideo, lastVideo);
    const SeekingValues seeking = GetSeekingValues();

    if (!host.IsStreamCompensated()) {
      if (host.ClaimCompensation())
        Compensate(firstAudio, lastAudio, audioCount, firstVideo, lastVideo, videoCount, seeking.start);
      else if (!WaitForOtherPinsCompensation())
        break;
    }

    if (!m_bSubtitleCompensationSet && host.GiveSubtitleRendererCompensation()) m_bSubtitleCompensationSet = true;

    REFERENCE_TIME mediaTime = 0;
    REFERENCE_TIME runningTime = 0;
    const bool timed = buffer->MediaTime(mediaTime);
    if (timed) {
      runningTime = RunningTime(mediaTime, host.GetCompensation(), seeking.start);
      m_bPresentSample = PresentAudio(runningTime, host.GetClockOnStart());
      REFERENCE_TIME next = 0;
      if (!m_bPresentSample) {
        REFERENCE_TIME nextRunning = 0;
        bool nextKnown = false;
        if (demux.PeekAudioTime(next)) {
          nextRunning = RunningTime(next, host.GetCompensation(), seeking.start);
          nextKnown = true;
        } else if (demux.EndOfFile() && m_previousAudioTime >= 0 && mediaTime > m_previousAudioTime) {
          // The source's last PES: no next one tells where it ends, so it is
          // taken to be as long as the one before it (a start in the last
          // group of pictures still gets the sound that plays there).
          nextRunning = runningTime + (mediaTime - m_previousAudioTime);
          nextKnown = true;
        } else if (const int64_t span = AudioSampleDuration(buffer->Data(), static_cast<size_t>(buffer->Length()),
                                                            kLongestLeadingTail);
                   span > 0) {
          // Live, the next PES may still be on its way (a muxer's long PES
          // comes a PES's duration later): the sample ends where its frames
          // end.
          nextRunning = runningTime + span;
          nextKnown = true;
        }
        if (nextKnown && PlayingAtStart(runningTime, nextRunning, host.GetClockOnStart())) {
          m_bPresentSample = true;
          StartAtFrame(*buffer, runningTime, mediaTime, nextRunning, host.GetClockOnStart());
        }
      }
      m_previousAudioTime = mediaTime;
      if (m_bPresentSample) PacingSleep(kPresentSleepMs);
    }
    // Audio is delivered at normal rate only; the queue is drained anyway.
    if (!m_bPresentSample || seeking.rate != 1.0) continue;

    if (!CopyToSample(sample, *buffer)) {
      // Not reached with the buffers this pin asks for; never written past.
      WriteLog("aud:sample of %d bytes does not fit the %d-byte buffer, dropped", buffer->Length(), static_cast<int>(sample->GetSize()));
      m_bDiscontinuity = true;
      continue;
    }
    if (m_bDiscontinuity || buffer->GetDiscontinuity()) {
      WriteLog("aud:set discontinuity");
      sample->SetDiscontinuity(TRUE);
      m_bDiscontinuity = false;
    }
    if (timed) {
      REFERENCE_TIME time = AtRate(runningTime, seeking.rate);
      sample->SetSyncPoint(TRUE);
      sample->SetTime(&time, &time);

      const TimingLead lead = ComputeLead(runningTime, host.GetPlayClock(), seeking.start);
      if (g_sampleLogCountdown != 0 || lead.IsLate())
        WriteLog("Aud/Ref : %03.3f, Late              Compensated = %03.3f ( %0.3f A/V buffers=%02d/%02d), Clk : %f, "
                 "State %d",
                 LogSeconds(mediaTime), lead.compensated, lead.lead, audioCount, videoCount, lead.clock,
                 static_cast<int>(host.GetFilterState()));
      CountDownSampleLog();
    } else {
      sample->SetTime(nullptr, nullptr);
      sample->SetSyncPoint(FALSE);
    }
    return S_OK;
  }

  // A seek or stop is under way: an empty sample lets the streaming thread
  // get back to its commands.
  Sleep(kLeaveSleepMs);
  MakeEmptySample(sample, true);
  return S_OK;
}
