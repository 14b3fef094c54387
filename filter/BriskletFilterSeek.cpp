// Seeking: whether a changed position needs a real seek, stopping and
// flushing the pins around it, and moving the source.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "filter/BriskletFilter.h"
#include "filter/SeekDecision.h"
#include "filter/TsFileSeek.h"
#include "pins/AudioPin.h"
#include "pins/SubtitlePin.h"
#include "pins/VideoPin.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

using brisklet::LogSeconds;

namespace {

// The reading is at the live edge when its last PCR is less than this
// (one second of 90 kHz ticks) behind the buffer's end.
constexpr int64_t kLiveEdgeReadTicks = 90000;
// A restarted live RTSP session starts this far past the asked position.
constexpr double kLiveRtspLeadSeconds = 10.0;
constexpr int kRtspBufferWaits = 50;
constexpr DWORD kRtspBufferWaitMilliseconds = 100;

}  // namespace

using seek_decision::ComputeSeekTarget;
using seek_decision::DecideSeek;
using seek_decision::SeekAction;
using seek_decision::SeekDecision;
using seek_decision::SeekInput;
using seek_decision::SeekTarget;

bool CBriskletFilter::GetTimelineOrigin(REFERENCE_TIME& origin) {
  // A recording only: a timeshift buffer and an RTSP stream start each run
  // where they are.
  if (!IsFileSource() || m_bTimeShifting || !IsVideoPinConnected() || !m_timelineKeyPts.Valid) return false;
  const CTsDuration duration = GetDurationSnapshot();
  return PtsToMediaTime(m_timelineKeyPts, duration.firstStartPcr, duration.maxPcr, origin);
}

bool CBriskletFilter::IsReadingAtLiveEdge(const CTsDuration& duration) const {
  const int64_t last = m_demultiplexer->LastReadPcrBase();
  const CPcr end = duration.GetEndPcr();
  if (last < 0 || !end.Valid) return false;
  constexpr int64_t kWrap = int64_t{1} << 33;
  const int64_t behind = ((static_cast<int64_t>(end.Base) - last) % kWrap + kWrap) % kWrap;
  // A reading past the end the duration last saw is at the edge too.
  return behind < kLiveEdgeReadTicks || behind > kWrap / 2;
}

unsigned CBriskletFilter::ConnectedSeekingPins() const {
  unsigned pins = 0;
  if (m_pAudioPin != nullptr && m_pAudioPin->IsConnected()) pins |= 1u << static_cast<unsigned>(SeekingPin::Audio);
  if (m_pVideoPin != nullptr && m_pVideoPin->IsConnected()) pins |= 1u << static_cast<unsigned>(SeekingPin::Video);
  return pins;
}

void CBriskletFilter::SetPinRates(double rate) {
  if (m_pAudioPin != nullptr) m_pAudioPin->SetRateValue(rate);
  if (m_pVideoPin != nullptr) m_pVideoPin->SetRateValue(rate);
  if (m_pSubtitlePin != nullptr) m_pSubtitlePin->SetRateValue(rate);
}

void CBriskletFilter::SeekStart(REFERENCE_TIME* position, SeekingPin from) {
  if (position == nullptr) return;
  REFERENCE_TIME requested = *position;
  // The graph tells every pin of a seek in turn. The pins restarted for the
  // first may have compensated the run before the next one's copy comes
  // (a loaded machine, a fast renderer): that copy is no new seek, where
  // the same request of a pin that has had it since is one.
  const unsigned caller = 1u << static_cast<unsigned>(from);
  const bool copyOfRequest = requested == m_lastSeekRequest && (m_seekCopiesDue & caller) != 0;
  m_seekCopiesDue &= ~caller;
  CTsDuration duration;
  REFERENCE_TIME previousHostDuration = 0;
  {
    CAutoLock lock(&m_durationLock);
    duration = m_duration;
    previousHostDuration = m_previousHostDuration;
  }
  SetMediaPosition(requested);

  // A time from the first PCR this filter ever saw becomes a time from the
  // source's present start, which moves as a timeshift buffer is reused.
  const SeekTarget counted = ComputeSeekTarget(requested, duration.StartShiftSeconds(), 0.0);
  REFERENCE_TIME target = counted.target;

  CDeMultiplexer& demux = *m_demultiplexer;
  SeekInput in;
  in.requested = requested;
  in.lastRequest = m_lastSeekRequest;
  in.target = target;
  in.stopped = m_State == State_Stopped;
  in.stoppedSinceSeek = m_bStoppedSinceSeek;
  in.fileSource = IsFileSource();
  in.endOfFile = demux.EndOfFile();
  in.forceSeek = m_bForceSeek;
  in.forceSeekOnRateChange = m_rateChangeSeek == RateChangeSeek::Pending;
  in.streamCompensated = m_bStreamCompensated && !copyOfRequest;
  in.mediaChanging = demux.IsMediaChanging();
  in.onZap = m_bOnZap;
  in.zapAborted = m_bZapAborted;
  in.timeShifting = m_bTimeShifting;
  in.liveTv = m_bLiveTv;
  // During a zap whose new PAT has arrived the reader is where the writer
  // began the new channel, and the samples queued since stay: moving it
  // back to the end the last duration tick saw would read old-channel data
  // (or those samples again) after them.
  const bool zapKeepsSamples = in.onZap && !in.zapAborted && demux.IsNewPatReady();
  in.readingAtLiveEdge = in.fileSource && (zapKeepsSamples || IsReadingAtLiveEdge(duration));
  if (in.timeShifting) {
    GetDuration(&in.duration);
    // The host read the duration before the last tick and asks for its end:
    // it means the live edge, which has moved on since.
    const LONGLONG fromPrevious = brisklet::WholeMs(requested) - brisklet::WholeMs(previousHostDuration);
    if (previousHostDuration > 0 && fromPrevious > -seek_decision::kLiveEdgeMilliseconds &&
        fromPrevious < seek_decision::kLiveEdgeMilliseconds) {
      target = std::max(target, in.duration);
      in.target = target;
    }
  }
  const SeekDecision decision = DecideSeek(in);

  // The other pin's copy of a request whose RTSP stream started elsewhere
  // than asked: it too starts where the stream does.
  const bool copyOfMovedRequest = m_rtspStartMove != 0 && requested == m_lastSeekRequest && !m_bStoppedSinceSeek &&
                                  (decision.action == SeekAction::Remember || decision.action == SeekAction::NoNewSeek);
  if (copyOfMovedRequest) {
    if (m_pAudioPin) m_pAudioPin->SetStart(requested + m_rtspStartMove);
    if (m_pVideoPin) m_pVideoPin->SetStart(requested + m_rtspStartMove);
    SetMediaPosition(requested + m_rtspStartMove);
    if (decision.action == SeekAction::Remember) return;
  } else {
    m_rtspStartMove = 0;
  }
  if (decision.action == SeekAction::Remember) {
    m_bStoppedSinceSeek = false;
    m_lastSeekTime = target;
    m_lastSeekRequest = requested;
    if (!copyOfRequest) m_seekCopiesDue = ConnectedSeekingPins() & ~caller;
    return;
  }
  if (decision.action == SeekAction::NoNewSeek) {
    WriteLog("CBriskletFilter::--SeekStart()-- No new seek %f ( Abs %f / %f ) - Stream compensated: %d, OnZap: %d, "
             "Force %d, Media changing: %d",
             LogSeconds(target), LogSeconds(requested), duration.GetEndPcr().ToSeconds(), in.streamCompensated ? 1 : 0,
             in.onZap ? 1 : 0, in.forceSeek ? 1 : 0, in.mediaChanging ? 1 : 0);
    m_bForceSeek = false;
    return;
  }
  WriteLog("CBriskletFilter::--SeekStart()-- LiveTv : %d, TimeShifting: %d %3.3f ( Abs %f / %f ), OnZap: %d, "
           "Force %d, ForceRC %d, Media changing %d",
           in.liveTv ? 1 : 0, in.timeShifting ? 1 : 0, LogSeconds(target), LogSeconds(requested),
           duration.GetEndPcr().ToSeconds(), in.onZap ? 1 : 0, in.forceSeek ? 1 : 0,
           in.forceSeekOnRateChange ? 1 : 0, in.mediaChanging ? 1 : 0);
  m_bForceSeek = false;
  if (in.forceSeekOnRateChange) m_rateChangeSeek = RateChangeSeek::Done;
  const bool doSeek = decision.moveSource;
  if (in.timeShifting) {
    m_bLiveTv = decision.liveTv;
    WriteLog("Zap to File Seek : %d mS ( %f / %f ) LiveTv : %d, Seek : %d",
             static_cast<int>(GetTickCount() - m_pauseStartTick), LogSeconds(target), LogSeconds(in.duration),
             decision.liveTv ? 1 : 0, doSeek ? 1 : 0);
  }
  m_lastSeekTime = target;
  m_lastSeekRequest = requested;
  m_seekCopiesDue = ConnectedSeekingPins() & ~caller;
  if (decision.action == SeekAction::StayLive) return;

  m_seeking = 1;
  demux.CallTeletextEventCallback(CDeMultiplexer::kTeletextEventSeek, 0);
  CAudioPin* audio = m_pAudioPin;
  CVideoPin* video = m_pVideoPin;
  if (audio && audio->IsConnected()) {
    audio->DeliverBeginFlush();
    audio->Stop();
  }
  if (video && video->IsConnected()) {
    video->DeliverBeginFlush();
    video->Stop();
  }
  SetStreamCompensated(false);
  demux.m_bAudioVideoReady = false;
  // During a zap whose new PAT has arrived the new channel's samples stay:
  // also when it arrived while the pins were stopping, after the decision,
  // if the reader is not moved (the samples read since are the new
  // channel's first group of pictures; dropping them would cost a GOP).
  const bool keepSamples = zapKeepsSamples || (!doSeek && in.onZap && !in.zapAborted && demux.IsNewPatReady());
  if (!keepSamples) {
    demux.FlushAudio();
    demux.FlushVideo();
  }
  m_bOnZap = false;
  if (doSeek && !demux.IsMediaChanging() && !demux.IsAudioChanging()) {
    const CPcr targetStart = duration.FrontPcr();
    const REFERENCE_TIME asked = target;
    SeekSource(&target, counted.shift > 0 ? &targetStart : nullptr, in.timeShifting && decision.liveTv);
    if (!IsFileSource() && target != asked) {
      // The RTSP server plays from elsewhere: the pins' timeline and the
      // play clock start where it does.
      m_rtspStartMove = target - asked;
      requested += m_rtspStartMove;
      SetMediaPosition(requested);
    }
    // A file that has been moved is no longer at its end: without this a
    // seek after the end of a recording would deliver nothing. (An RTSP
    // source's end is the duration thread's to judge.)
    if (IsFileSource()) demux.SetEndOfFile(false);
    // The landing may lie past a channel change: the program there is the
    // one its tables name.
    if (IsFileSource()) demux.TakeTablesAtLanding();
  }
  m_seeking = 0;

  if (IsFileSource()) {
    REFERENCE_TIME total = 0;
    GetDuration(&total);
    if (target >= total) target = total;
  }
  if (audio && audio->IsConnected()) {
    audio->DeliverEndFlush();
    audio->SetStart(requested);
    audio->Run();
  }
  if (video && video->IsConnected()) {
    video->DeliverEndFlush();
    video->SetStart(requested);
    video->Run();
  }
  demux.CallTeletextEventCallback(CDeMultiplexer::kTeletextEventSeekDone, 0);
  if (IGlyphcast* renderer = m_pSubtitleRenderer) {
    renderer->SetFirstPcr(static_cast<LONGLONG>(duration.GetFirstStartPcr().Base));
    renderer->NotifySeek(&target);
  }
}

void CBriskletFilter::Seek(REFERENCE_TIME* position, bool, const CPcr* from) { SeekSource(position, from, false); }

void CBriskletFilter::SeekSource(REFERENCE_TIME* position, const CPcr* from, bool toLiveEdge) {
  if (position == nullptr) return;
  m_demultiplexer->ResetClockRebase();
  if (IsFileSource()) {
    CTsDuration duration = GetDurationSnapshot();
    const REFERENCE_TIME total = duration.GetDuration();
    WriteLog("CBriskletFilter::  Seek-> %f/%f", LogSeconds(m_lastSeekTime), LogSeconds(total));
    REFERENCE_TIME wanted = *position;
    if (from != nullptr && from->Valid) {
      // The search counts PCRs from the start it sees now. A start that
      // moved on since the position was counted (the duration thread
      // runs on while the pins stop) would put the target that much later.
      double moved = 0;
      if (duration.ShiftSince(*from, &moved) && moved > 0 && moved * static_cast<double>(brisklet::kUnitsPerSecond) < static_cast<double>(total)) {
        WriteLog("CBriskletFilter::  Seek-> the start moved %f s since the target was set", moved);
        wanted -= static_cast<REFERENCE_TIME>(moved * static_cast<double>(brisklet::kUnitsPerSecond));
        if (wanted < 0) wanted = 0;
      }
    }
    // A seek to the live edge of a growing buffer goes to the edge as it is
    // now: a duration tick since the seek was decided may have moved it on.
    if (toLiveEdge && total > *position) {
      WriteLog("CBriskletFilter::  Seek-> the live edge moved on to %f", LogSeconds(total));
      wanted = total;
    }
    // Past a jump of a recording's clock the samples keep the times a run
    // from the start gives them: the clock there is counted on from where
    // the runs before it ended, as the demultiplexer does reading through
    // the jump. (A timeshift run starts its own timeline at its first
    // sample.)
    if (!m_bTimeShifting && duration.HasClockJumps())
      m_demultiplexer->ResetClockRebase(
          duration.ClockShiftAtPosition(brisklet::UnitsToSeconds(std::max<REFERENCE_TIME>(wanted, 0))));
    CTsFileSeek seek(duration);
    seek.SetReader(m_mainReader.get());
    // With video the source is moved to the last key frame at or before
    // the target on the timeline that begins at the first key frame: the
    // target's PTS lies as far after the present start's PCR as the first
    // key frame's lay after the first PCR (for a recording, the same PCR).
    const CPcr first = duration.GetFirstStartPcr();
    const CPcr start = duration.GetStartPcr();
    // A position in a run of the clock on another PID lies in another
    // channel, whose video is on a PID unknown here: the search ends where
    // the clock reaches the target, and video begins at the next key frame.
    size_t run = 0;
    double inRun = 0;
    const bool otherChannel =
        duration.LocatePosition(brisklet::UnitsToSeconds(std::max<REFERENCE_TIME>(wanted, 0)), &run, &inRun) &&
        duration.ClockRuns()[run].pid != m_timelinePcrPid;
    if (m_timelineKeyPts.Valid && first.Valid && start.Valid && IsVideoPinConnected() && !otherChannel) {
      constexpr uint64_t kClockMask = (uint64_t{1} << 33) - 1;
      // 100 ns units to 90 kHz ticks.
      const uint64_t ticks = static_cast<uint64_t>(std::max<REFERENCE_TIME>(wanted, 0)) * 9 / 1000;
      const uint64_t lead = (m_timelineKeyPts.Base - first.Base) & kClockMask;
      // Where the clock jumps, the target's PCR is on the clock of the run
      // the position falls in.
      const uint64_t at = duration.HasClockJumps()
                              ? duration.PcrAtPosition(brisklet::UnitsToSeconds(std::max<REFERENCE_TIME>(wanted, 0))).Base
                              : start.Base + ticks;
      // Past a jump the pictures may be of another codec; a recording's first
      // run is the one whose stream type is known.
      const bool knownKind = !duration.HasClockJumps() || (!m_bTimeShifting && run == 0);
      seek.SetKeyFrameTarget(m_timelineVideoPid,
                             knownKind ? CTsFileSeek::KindOfStreamType(m_timelineVideoType)
                                       : CTsFileSeek::KeyFrameKind::Any,
                             (at + lead) & kClockMask);
    }
    seek.Seek(wanted);
    return;
  }
  if (!m_mainReader) return;

  WriteLog("CBriskletFilter::  Seek->stop rtsp");
  m_rtspClient->Stop();
  double start = LogSeconds(m_lastSeekTime);
  if (m_bLiveTv) start += kLiveRtspLeadSeconds;
  REFERENCE_TIME total = 0;
  GetDuration(&total);
  const double d = LogSeconds(total);
  WriteLog("CBriskletFilter::  Seek->start client from %f/ %f", start, d);
  m_rtspBuffer->Clear();
  m_rtspBuffer->Run(true);
  // Only a timeshift buffer is positioned back from its end: its start
  // moves. A recording's time runs from its start, so its position is
  // asked for as it is; measured back from the server's end in whole
  // seconds it would start up to a second early, and more while the
  // duration of a growing recording is still an estimate.
  if (!m_rtspClient->Play(start, m_bTimeShifting ? d : 0.0)) {
    WriteLog("CBriskletFilter::  Seek->start aborted");
    return;
  }
  // A server that plays from elsewhere than asked (an unseekable stream
  // answers npt=0- or now-, one that cannot seek refuses the range) sets
  // where the stream starts.
  const REFERENCE_TIME playsFrom = RtspStartAfterPlay(m_lastSeekTime, d);
  m_lastSeekTime = playsFrom;
  m_rtspSessionStart = playsFrom;
  *position = playsFrom;
  int sleeps = 0;
  while (m_rtspBuffer->Size() == 0) {
    if (sleeps > kRtspBufferWaits) break;
    WriteLog("CBriskletFilter:: Seek-->buffer empty, sleep(100ms)");
    Sleep(kRtspBufferWaitMilliseconds);
    ++sleeps;
  }
  if (sleeps >= kRtspBufferWaits) {
    WriteLog("CBriskletFilter::  Seek->start aborted");
    return;
  }
  // The new session delivers: a stream that had ended (it fell silent
  // after its last packet) plays again from the asked position.
  m_demultiplexer->SetEndOfFile(false);
  const double announced = static_cast<double>(m_rtspClient->GetStreamDuration()) / 1000.0;
  CAutoLock lock(&m_durationLock);
  if (m_bTimeShifting) {
    const CPcr end = m_duration.GetEndPcr();
    CPcr startPcr;
    startPcr.FromSeconds(std::max(end.ToSeconds() - announced, 0.0));
    startPcr.Valid = true;
    m_duration.SetPcrs(startPcr, end, CPcr());
  } else {
    m_bRecording = true;
  }
  WriteLog("CBriskletFilter:: Rtsp seek :Timeshift %d, Recording %d, StartPCR %f, EndPcr %f, Duration %f",
           m_bTimeShifting ? 1 : 0, m_bRecording ? 1 : 0, m_duration.GetStartPcr().ToSeconds(),
           m_duration.GetEndPcr().ToSeconds(), LogSeconds(m_duration.GetDuration()));
}

REFERENCE_TIME CBriskletFilter::RtspStartAfterPlay(REFERENCE_TIME asked, double liveEdgeSeconds) {
  if (m_rtspClient->RangeRefused()) {
    char note[160];
    std::snprintf(note, sizeof(note), "the RTSP server cannot start at %.3f s (%s); it plays from where it can",
                  LogSeconds(asked), m_rtspClient->RangeRefusal().c_str());
    WriteLog("CBriskletFilter::  Seek->%s", note);
    SetSourceNote(note);
  }
  const std::optional<double> placed = m_rtspClient->PlayStartOnTimeline(liveEdgeSeconds);
  if (!placed || std::abs(*placed - LogSeconds(asked)) <= CRTSPClient::kRangeToleranceSeconds) return asked;
  WriteLog("CBriskletFilter::  Seek->the server plays from %f, not %f: the timeline starts there", *placed,
           LogSeconds(asked));
  return static_cast<REFERENCE_TIME>(std::llround(*placed * static_cast<double>(brisklet::kUnitsPerSecond)));
}
