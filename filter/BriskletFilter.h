// CBriskletFilter: the source filter "Nestavo File Reader". It owns every
// other part of the system and is the hub through which the pins and the
// demultiplexer reach each other: the demultiplexer sees it as its
// IDemuxHost and the pins as their IPinHost, through which they read its
// flags, clock and duration and set what their own work decides (the
// compensation of a run, seek requests).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/TSThread.h"
#include "demux/DeMultiplexer.h"
#include "demux/IDemuxHost.h"
#include "demux/TsDuration.h"
#include "filter/ControlInterfaces.h"
#include "filter/HostInterfaces.h"
#include "filter/ProgramInfo.h"
#include "pins/AudioPin.h"
#include "pins/IPinHost.h"
#include "pins/SubtitlePin.h"
#include "pins/VideoPin.h"
#include "platform/dshow/baseclasses.h"
#include "sources/FileReader.h"
#include "sources/MemoryBuffer.h"
#include "sources/RTSPClient.h"

class CBriskletFilter : public CSource,
                        public TSThread,
                        public IFileSourceFilter,
                        public IAMFilterMiscFlags,
                        public IAMStreamSelect,
                        public ISubtitleStream,
                        public ITeletextSource,
                        public IAudioStream,
                        public IBrisklet,
                        public IBriskletInfo,
                        public IBriskletPrograms,
                        public IDemuxHost,
                        public IPinHost {
 public:
  // The class factory's creation function: E_OUTOFMEMORY and null when the
  // object cannot be allocated.
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

  CBriskletFilter(LPUNKNOWN outer, HRESULT* phr);
  ~CBriskletFilter() override;

  DECLARE_IUNKNOWN
  // IMediaSeeking comes from the audio pin when it is connected, else from
  // the video pin when it is; without a connected pin it is not offered.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Always three pins: 0 audio, 1 video, 2 subtitle (null before a pin
  // exists); any other index gives null.
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  // IAMFilterMiscFlags: a source filter.
  STDMETHODIMP_(ULONG) GetMiscFlags() override;

  // IFileSourceFilter.
  STDMETHODIMP Load(LPCOLESTR fileName, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* pmt) override;

  // IAMStreamSelect (audio streams).
  STDMETHODIMP Count(DWORD* streams) override;
  STDMETHODIMP Info(LONG index, AM_MEDIA_TYPE** pmt, DWORD* flags, LCID* lcid, DWORD* group, LPWSTR* name,
                    IUnknown** object, IUnknown** unk) override;
  STDMETHODIMP Enable(LONG index, DWORD flags) override;

  // ISubtitleStream.
  STDMETHODIMP SetSubtitleStream(LONG index) override;
  STDMETHODIMP GetSubtitleStreamType(LONG index, int* type) override;
  STDMETHODIMP GetSubtitleStreamCount(LONG* count) override;
  STDMETHODIMP GetCurrentSubtitleStream(LONG* index) override;
  STDMETHODIMP GetSubtitleStreamLanguage(LONG index, char* language) override;
  STDMETHODIMP SetSubtitleResetCallback(SubtitleResetCallback callback) override;

  // ITeletextSource.
  STDMETHODIMP SetTeletextTSPacketCallback(TeletextPacketCallback callback) override;
  STDMETHODIMP SetTeletextEventCallback(TeletextEventCallback callback) override;
  STDMETHODIMP SetTeletextServiceInfoCallback(TeletextServiceInfoCallback callback) override;

  // IAudioStream.
  STDMETHODIMP GetAudioStream(int* index) override;

  // IBrisklet.
  STDMETHODIMP SetGraphCallback(IBriskletGraphCallback* callback) override;
  STDMETHODIMP SetRequestAudioChangeCallback(IAudioChangeCallback* callback) override;
  STDMETHODIMP SetRelaxedMode(BOOL relaxed) override;
  STDMETHODIMP OnZapping(int code) override;
  STDMETHODIMP OnGraphRebuild(int value) override;
  // Restarts the play clock at `position`. On the host's thread, with a
  // renderer pause requested and at least 30 s of stream since the last seek
  // request, it also pauses the running graph for 200 ms and returns the
  // result of its Run.
  STDMETHODIMP SetMediaPosition(REFERENCE_TIME position) override;

  // IBriskletInfo: the program, video format and duration PCRs known now.
  STDMETHODIMP GetProgramInfo(BriskletProgramInfo* info) override;
  // Why the source failed to open or failed while playing; S_FALSE and an
  // empty text while it has not.
  STDMETHODIMP GetSourceError(char* text, int size) override;
  STDMETHODIMP GetSourceNote(char* text, int size) override;

  // IBriskletPrograms: every program of the source; the one to play.
  STDMETHODIMP SetProgram(LONG serviceId) override;
  STDMETHODIMP GetProgramCount(LONG* count) override;
  STDMETHODIMP GetProgram(LONG index, BriskletProgramInfo* info, BOOL* pmtSeen, BOOL* chosen) override;

  // IMediaFilter: the base filter's state changes, wrapped with starting
  // and pausing the RTSP session, the duration thread and the flushes.
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  // Also notes whether there is a clock, for the pins' threads to read
  // without the filter lock.
  STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;

  // The duration thread.
  void ThreadProc() override;

  // ---- Seeking, called by the pins' IMediaSeeking
  // A changed start position or rate: decides whether to seek, stops and
  // flushes the pins, moves the source and restarts them.
  void SeekStart(REFERENCE_TIME* position, SeekingPin from) override;
  // The bits (1 << SeekingPin) of the connected audio and video pins.
  unsigned ConnectedSeekingPins() const;
  // Moves the source: a PCR search in a file, a restart of an RTSP session.
  // A restarted RTSP session whose server plays from elsewhere than asked
  // sets `position` to where it plays. `from`, when given, is the start PCR of the source that the position
  // was counted from; a file search makes up for a start that has moved
  // since (a timeshift buffer that dropped its oldest part meanwhile).
  void Seek(REFERENCE_TIME* position, bool unused, const CPcr* from = nullptr) override;
  // Seek's work; with `toLiveEdge` a file is sought to the live edge as it
  // is when the search runs (the duration thread may have moved it on
  // since the seek was decided).
  void SeekSource(REFERENCE_TIME* position, const CPcr* from, bool toLiveEdge);
  // m_duration's duration, under the duration lock.
  HRESULT GetDuration(REFERENCE_TIME* duration) override;
  // A copy of m_duration taken under the duration lock.
  CTsDuration GetDurationSnapshot() override;
  FILTER_STATE GetFilterState() const override { return m_State; }
  // A file or timeshift source, which has a second reader for duration
  // scans; RTSP sources have none.
  bool IsFileSource() const { return m_durationReader != nullptr; }
  CDeMultiplexer& GetDemultiplexer() override { return *m_demultiplexer; }
  CTsDuration& GetDurationEstimator() { return m_duration; }

  // ---- Accessors for the pins and the demultiplexer ----
  bool IsTimeShifting() override { return m_bTimeShifting; }
  bool IsSeeking() override { return m_seeking > 0; }
  bool IsStopping() override { return m_bStopping; }
  // A file source always; an RTSP source while its buffer runs.
  bool IsSourceActive() override;
  CAudioPin* GetAudioPin() const { return m_pAudioPin; }
  CVideoPin* GetVideoPin() const { return m_pVideoPin; }
  CSubtitlePin* GetSubtitlePin() const { return m_pSubtitlePin; }
  IGlyphcast* GetSubtitleRenderer() const { return m_pSubtitleRenderer; }
  // Stopped: 0 (and the clock is reset). Running: time since the clock was
  // last set, plus the position it was set to. Paused: stands still.
  void GetPlayClock(REFERENCE_TIME* clock);
  CCritSec* GetSeekingLock() { return &m_seekingLock; }

  // Forwarders to the host callbacks; they do nothing while none is set.
  void OnMediaTypeChanged(int32_t mask) override;
  void OnVideoFormatChanged(int32_t streamType, int32_t width, int32_t height, int32_t aspectRatioX,
                            int32_t aspectRatioY, int32_t bitRate, int32_t interlaced) override;
  void OnRequestAudioChange() override;

  // ---- The rest of what the demultiplexer asks of the filter
  bool IsAudioPinConnected() override;
  bool IsVideoPinConnected() override;
  bool IsSubtitlePinConnected() override;
  bool AllowSlowMotionDuringZapping() override;
  bool AudioPinHasMediaType(const CMediaType& type) override;
  bool IsLiveTv() override { return m_bLiveTv; }
  bool IsFilterPaused() override { return m_State == State_Paused; }
  // A silent source: a recording ends (an RTSP one fails when its stream
  // stopped well before the end of the server's range, or never began);
  // a live one fails once it has been silent for kLiveSilenceMilliseconds
  // or its server no longer answers.
  bool HasSourceEnded(DWORD silentMs) override;
  bool IsStreamCompensated() override { return m_bStreamCompensated; }
  REFERENCE_TIME GetCompensation() override { return m_compensation; }
  REFERENCE_TIME GetPlayClock() override;
  bool HasReferenceClock() override { return m_bHasClock; }
  bool IsPauseRendererRequested() override { return m_bPauseRenderer; }
  void SetPauseRenderer(bool pause) override { m_bPauseRenderer = pause; }
  void SetForceSeek() override { m_bForceSeek = true; }
  CCritSec* GetDurationLock() override { return &m_durationLock; }
  bool HasSubtitleRenderer() override { return m_pSubtitleRenderer != nullptr; }
  void NotifySubtitleChannelChange() override;
  void SetSubtitlePid(int32_t pid) override;
  void SetSubtitleFirstPcr(int64_t pcrBase) override;

  // ---- The rest of what the pins ask of the filter
  void SetStreamCompensated(bool compensated) override {
    if (!compensated) m_bCompensationClaimed = false;
    m_bStreamCompensated = compensated;
  }
  bool ClaimCompensation() override {
    bool expected = false;
    return m_bCompensationClaimed.compare_exchange_strong(expected, true);
  }
  REFERENCE_TIME GetClockOnStart() override { return m_clockOnStart; }
  REFERENCE_TIME GetAddVideoCompensation() override { return m_addVideoCompensation; }
  // Stores the values only: the audio pin sets the flag after them.
  void SetCompensation(REFERENCE_TIME compensation, REFERENCE_TIME clockOnStart,
                       REFERENCE_TIME addVideoCompensation) override;
  REFERENCE_TIME GetCompensationRnd() override { return m_compensationRnd; }
  void SetCompensationRnd(REFERENCE_TIME rnd) override { m_compensationRnd = rnd; }
  bool GetTimelineOrigin(REFERENCE_TIME& origin) override;
  DWORD GetPauseStartTick() override { return m_pauseStartTick; }
  bool GiveSubtitleRendererCompensation() override;
  bool IsForceSeekDone() override { return m_rateChangeSeek == RateChangeSeek::Done; }
  void SetForceSeekOnRateChange() override { m_rateChangeSeek = RateChangeSeek::Pending; }
  void SetPinRates(double rate) override;
  // Run and Stop: the next rate change forces a seek again.
  void ClearRateChangeSeekDone() {
    RateChangeSeek done = RateChangeSeek::Done;
    m_rateChangeSeek.compare_exchange_strong(done, RateChangeSeek::None);
  }

  // ---- Members, in declared order ----
  REFERENCE_TIME m_mediaPosition = 0;  // the play clock, under m_mediaClockLock
  REFERENCE_TIME m_clockStartTicks = 0;
  REFERENCE_TIME m_clockNowTicks = 0;
  std::atomic<bool> m_bLiveTv{false};
  std::atomic<bool> m_bHasClock{false};
  std::atomic<bool> m_bOnZap{false};
  std::atomic<bool> m_bForceSeek{false};
  std::atomic<bool> m_bPauseRenderer{false};
  // The output pins, owned.
  CAudioPin* m_pAudioPin = nullptr;
  CVideoPin* m_pVideoPin = nullptr;
  CSubtitlePin* m_pSubtitlePin = nullptr;
  std::wstring m_sourceName;
  CCritSec m_seekingLock;     // given to the pins as their seeking lock
  CCritSec m_durationLock;    // guards m_duration
  CCritSec m_mediaClockLock;  // guards the play clock
  // The readers of the source between one Load and the next: the main one
  // for the demultiplexer, the second for duration scans (none for RTSP).
  std::unique_ptr<FileReader> m_mainReader;
  std::unique_ptr<FileReader> m_durationReader;
  CTsDuration m_duration;  // under m_durationLock once the duration thread runs
  // The duration the host was given before the duration thread's last
  // update (under m_durationLock): a host that read it just before a tick
  // and seeks there means the live edge.
  REFERENCE_TIME m_previousHostDuration = 0;
  // What the pins give the host as the duration (under m_durationLock).
  REFERENCE_TIME HostDuration() const {
    return m_bTimeShifting ? m_duration.GetTotalDuration() : m_duration.GetDuration();
  }
  std::unique_ptr<CDeMultiplexer> m_demultiplexer;
  // The buffer is made first and goes last: the client's receiving thread
  // writes into it until the client is gone.
  std::unique_ptr<CMemoryBuffer> m_rtspBuffer;
  std::unique_ptr<CRTSPClient> m_rtspClient;
  DWORD m_rtspStartTick = 0;
  REFERENCE_TIME m_lastSeekTime = 0;
  REFERENCE_TIME m_lastSeekRequest = 0;
  // The connected pins the graph has yet to tell of the last request (one
  // bit per SeekingPin). Their copy of it is no new seek, also when the
  // restarted pins have compensated the run before it came.
  std::atomic<unsigned> m_seekCopiesDue{0};
  // How far the RTSP server's stream started from where the last request
  // asked (0: where asked): a pin that repeats that request is moved too.
  REFERENCE_TIME m_rtspStartMove = 0;
  // Where the present RTSP session's stream starts on the timeline (the
  // server's word after its PLAY), read by the demultiplexer's thread.
  std::atomic<REFERENCE_TIME> m_rtspSessionStart{0};
  // The first key frame of the source (found by Load), where a recording's
  // timeline begins: its PTS, and the video stream it is of.
  CPcr m_timelineKeyPts;
  int32_t m_timelineVideoPid = -1;
  int32_t m_timelineVideoType = -1;
  // The PCR PID of the channel that video PID belongs to.
  int32_t m_timelinePcrPid = -1;
  std::atomic<bool> m_bTimeShifting{false};
  std::atomic<bool> m_bRecording{false};
  // Holds a reference. Found by Run on the graph thread while the pin
  // threads, already streaming since Pause, read it.
  std::atomic<IGlyphcast*> m_pSubtitleRenderer{nullptr};
  IBriskletGraphCallback* m_pGraphCallback = nullptr;    // no reference
  IAudioChangeCallback* m_pAudioChangeCallback = nullptr;  // no reference
  std::atomic<bool> m_bZapAborted{false};
  std::atomic<bool> m_bStoppedSinceSeek{false};
  std::atomic<bool> m_bRendererPauseActive{false};
  DWORD m_hostThreadId = 0;

 private:
  // ---- What the pins read and set through IPinHost
  // The values that cross threads without a lock are single words. The
  // compensation values are written by the audio streaming thread before it
  // sets m_bStreamCompensated and read by the others after they see it set,
  // so the flag's store and load order them.
  REFERENCE_TIME m_compensation = 0;
  REFERENCE_TIME m_addVideoCompensation = 0;
  std::atomic<DWORD> m_pauseStartTick{0};
  std::atomic<bool> m_bStreamCompensated{false};
  std::atomic<bool> m_bCompensationClaimed{false};
  REFERENCE_TIME m_clockOnStart = 0;
  // Reset by Run and Pause on the graph's thread while the audio pin's
  // thread may be compensating: an atomic of its own.
  std::atomic<REFERENCE_TIME> m_compensationRnd{0};
  std::atomic<bool> m_bStopping{false};
  std::atomic<int> m_seeking{0};
  // The seek that a rate change forces, once between a Run or Stop and the
  // next; the pins' threads ask and set it.
  enum class RateChangeSeek : uint8_t {
    None,     // a rate change now asks for the seek
    Pending,  // asked for: the next SeekStart seeks, even to the same place
    Done,     // carried out: further rate changes force none
  };
  std::atomic<RateChangeSeek> m_rateChangeSeek{RateChangeSeek::None};

  // Records why the source failed, logs it and, the first time in a run,
  // tells the graph with EC_ERRORABORT.
  void FailSource(const std::string& why);
  // HasSourceEnded for a recording over RTSP.
  bool HasRtspRecordingEnded(DWORD silentMs, bool running);
  // Asks a server silent for kLiveProbeMilliseconds, at most that often,
  // whether it is still there; true (the source failed) when it is not.
  bool HasRtspServerGone(DWORD silentMs);
  void ClearSourceError();
  void SetSourceNote(const std::string& note);
  // Records why Load could not open the source.
  void SetOpenError(const std::string& why);

  std::mutex m_sourceErrorLock;
  std::string m_sourceError;
  std::string m_sourceNote;  // under m_sourceErrorLock
  bool m_bSourceFailedReported = false;
  // When a silent live RTSP server was last asked whether it is there.
  std::atomic<DWORD> m_lastProbeTick{0};
  std::atomic<bool> m_bProbed{false};

  // The demultiplexer's reading has come within a second of the end of
  // the buffer as the duration sees it.
  bool IsReadingAtLiveEdge(const CTsDuration& duration) const;

  void FindSubtitleRenderer();
  void PauseRtsp();
  // Starts the RTSP session at m_lastSeekTime (a Pause while not streaming).
  void StartRtspAtLastSeek();
  void UpdateRtspPcrs();
  // After an RTSP session started from `asked` (source time): where its
  // server says the stream starts, or `asked` when it says nothing
  // otherwise; the timeline of the pins starts there. Logs a move.
  REFERENCE_TIME RtspStartAfterPlay(REFERENCE_TIME asked, double liveEdgeSeconds);
};

// The module's registration data.
extern const AMOVIESETUP_FILTER g_BriskletFilterSetup;
