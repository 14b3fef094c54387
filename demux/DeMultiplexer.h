// The demultiplexer: turns the transport stream of one program into three
// queues of timed samples (audio, video, DVB subtitles) that the pins take.
// It reads on demand, on the thread of the pin that asks, one block at a
// time; every packet is routed by its PID, through a table of what each PID
// is for: the PAT's and the PMTs' to the tables' parser, the program's to
// the paths of its streams, the others nowhere.
//
// One class, four concerns, one source file each:
//   DeMultiplexer.cpp         reading, routing, queues, flushes, waits, PAT requests
//   DeMultiplexerAudio.cpp    audio PES samples, subtitle packets, teletext
//   DeMultiplexerVideo.cpp    MPEG pictures and H.264 access units
//   DeMultiplexerChannel.cpp  new programs, stream selection, audio media types
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "demux/Buffer.h"
#include "demux/ClockRebase.h"
#include "demux/IDemuxHost.h"
#include "demux/Packet.h"
#include "demux/TimedWait.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"
#include "platform/win32/types.h"
#include "tables/ChannelInfo.h"
#include "tables/PatParser.h"
#include "tables/PidTable.h"
#include "transport/PacketSync.h"
#include "transport/Pcr.h"
#include "transport/TsHeader.h"
#include "videoformat/VideoFormatProbe.h"

class CMediaType;
class CTsDuration;
class FileReader;

struct AudioStreamInfo {
  int32_t pid = 0;
  int32_t audioType = 0;  // the stream type
  char language[7] = {};  // up to six characters, then NUL
  // Blu-ray LPCM: bytes 2 and 3 of the first frame's header (assignment,
  // frequency, depth), -1 before they are read.
  int32_t lpcmHeader = -1;
};

struct SubtitleStreamInfo {
  int32_t pid = 0;
  int32_t subtitleType = 0;
  char language[4] = {};  // three characters and NUL
};

// Callbacks the host installs (through the filter's ITeletextSource and
// ISubtitleStream); they run on the routing thread.
using TeletextPacketCallback = void (*)(const uint8_t* packet, int32_t length);
using TeletextEventCallback = void (*)(int32_t eventCode, int64_t value);
using TeletextServiceInfoCallback = void (*)(int32_t page, int32_t type, int32_t lang1, int32_t lang2, int32_t lang3);
// The host may set `selectedIndex` (which comes in as -1) to the subtitle
// stream it wants.
using SubtitleResetCallback = void (*)(int32_t count, const SubtitleStreamInfo* streams, int32_t* selectedIndex);

// A first-in first-out list of owned samples on a ring that only grows, so
// that queueing a sample allocates nothing once the ring has its size.
class SampleQueue {
 public:
  bool empty() const { return m_count == 0; }
  size_t size() const { return m_count; }
  // Sample bytes held, as they were when queued.
  size_t bytes() const { return m_bytes; }
  // The samples stay the queue's.
  CBuffer* front() const { return m_ring[m_head].get(); }
  CBuffer* operator[](size_t index) const { return Slot(index).get(); }
  void push_back(std::unique_ptr<CBuffer> sample) {
    m_bytes += static_cast<size_t>(sample->Length());
    if (m_count == m_ring.size()) Grow();
    Slot(m_count) = std::move(sample);
    ++m_count;
  }
  // Hands the first sample over to the caller.
  std::unique_ptr<CBuffer> pop_front() {
    std::unique_ptr<CBuffer> sample = std::move(m_ring[m_head]);
    // A pending audio sample loses its PES header after it was queued, so
    // the count is kept from running below zero and starts afresh when empty.
    m_bytes -= std::min(m_bytes, static_cast<size_t>(sample->Length()));
    m_head = (m_head + 1) & (m_ring.size() - 1);
    --m_count;
    if (m_count == 0) m_bytes = 0;
    return sample;
  }
  // Deletes every sample.
  void clear() {
    while (!empty()) pop_front();
    m_head = 0;
    m_bytes = 0;
  }

 private:
  std::unique_ptr<CBuffer>& Slot(size_t index) { return m_ring[(m_head + index) & (m_ring.size() - 1)]; }
  const std::unique_ptr<CBuffer>& Slot(size_t index) const { return m_ring[(m_head + index) & (m_ring.size() - 1)]; }
  void Grow() {
    std::vector<std::unique_ptr<CBuffer>> bigger(m_ring.empty() ? 64 : m_ring.size() * 2);
    for (size_t i = 0; i < m_count; ++i) bigger[i] = std::move(Slot(i));
    m_ring.swap(bigger);
    m_head = 0;
  }

  std::vector<std::unique_ptr<CBuffer>> m_ring;  // a power of two in size
  size_t m_head = 0;
  size_t m_count = 0;
  size_t m_bytes = 0;
};

class CDeMultiplexer : public CPacketSync, public IPatParserCallback {
 public:
  // 210 packets: one read.
  static constexpr int kReadBlockSize = 39480;
  // How far back from a seek's landing the last PAT is looked for, and in
  // what steps: broadcasts repeat it at least twice a second, a capture may
  // hold one only where its channel begins.
  static constexpr LONGLONG kTablesLookBackBytes = 32 * 1024 * 1024;
  static constexpr int kTablesLookBackBlock = 1024 * 1024;
  static constexpr int kMaxQueuedSamples = 8000;
  // Limits in bytes on what untrusted input can make the demultiplexer hold.
  // A video PES or access unit that grows past kMaxVideoUnitBytes without
  // ending (no start code, no delimiter or PTS) is dropped, an audio PES past
  // kMaxAudioPesBytes likewise; either resyncs at the next PES start.
  static constexpr size_t kMaxVideoUnitBytes = 16 << 20;
  static constexpr size_t kMaxAudioPesBytes = 1 << 20;
  // The sample queues in bytes; past them the oldest sample goes.
  static constexpr size_t kMaxQueuedVideoBytes = 32 << 20;
  static constexpr size_t kMaxQueuedAudioBytes = 16 << 20;
  // A pin that waits for its own stream reads ahead only while the other
  // queue holds less than this: a stream that stops coming (its PID gone
  // halfway through a recording) does not make the reader run to the end of
  // the file with everything else queued; the others play on.
  static constexpr size_t kMaxReadAheadBytes = 16 << 20;
  // Whole blocks GetAudio reads in one call while the start-up rule is not
  // met (4 MiB); then the pin gets back to its seeks and stops.
  static constexpr int kStartReadAheadBlocks = 106;
  static constexpr DWORD kWaitTimeoutMs = 5000;
  static constexpr DWORD kStartTimeoutMs = 5000;
  static constexpr int64_t kStartMaxBytes = 40427520;
  // How much further the start-up reads for the first frames of an audio
  // stream of an MPEG audio type once the rest is known (some seconds of a
  // broadcast; an absent stream shows none).
  static constexpr int64_t kStartAudioFormatBytes = 2 << 20;
  static constexpr DWORD kNewPatTimeoutMs = 10000;
  // A memory source with nothing new for longer than this has ended.
  static constexpr DWORD kMemorySourceIdleMs = 2000;
  static constexpr double kPtsJumpSeconds = 10.0;
  // A stream of the program that has not had a single packet while this much
  // of another stream came is taken to be absent: a selected audio stream
  // gives way to the first audio stream that carries data, and the start-up
  // rule stops waiting for a video stream that does not come.
  static constexpr int64_t kAbsentStreamMs = 1000;
  static constexpr uint32_t kAudioSampleSize = CBuffer::kAudioSampleCapacity;
  static constexpr REFERENCE_TIME kNoFirstSample = 0x7FFFFFFF00000000LL;
  static constexpr float kNoDelta = 10.0f;
  // Teletext event codes.
  static constexpr int32_t kTeletextEventSeek = 0;        // a seek begins, before the flush
  static constexpr int32_t kTeletextEventSeekDone = 1;    // the pins run again after a seek
  static constexpr int32_t kTeletextEventNewChannel = 2;  // a new program has been found
  static constexpr int32_t kTeletextEventPacketTime = 5;  // the next packet's place, 90 kHz from the start
  // Graph callback masks.
  static constexpr int32_t kMediaTypeAudio = 1;
  static constexpr int32_t kMediaTypeAudioVideo = 3;
  static constexpr int32_t kReportedVideoBitRate = 15000000;

  CDeMultiplexer(IDemuxHost& host, CTsDuration& duration);
  ~CDeMultiplexer() override;
  CDeMultiplexer(const CDeMultiplexer&) = delete;
  CDeMultiplexer& operator=(const CDeMultiplexer&) = delete;

  // ---- Called by the filter
  void SetFileReader(FileReader* reader);
  // The PID whose PES timestamps clock the program when it has no usable
  // PCR; -1: its PCRs clock it.
  void SetPtsClockPid(int32_t pid) {
    m_ptsClockPid = pid;
    m_routesStale = true;
  }
  // Reads until the program and its streams are known (then rewinds the
  // reader and flushes), or gives up after 5 s.
  void Start();
  void Flush();
  void FlushAudio();
  void FlushVideo();
  void FlushSubtitle();
  bool EndOfFile() const { return m_bEndOfFile; }
  // The 33-bit base of the last PCR read from the source (how far the
  // reading has come), -1 before the first.
  int64_t LastReadPcrBase() const { return m_lastReadPcrBase.load(std::memory_order_relaxed); }
  void SetEndOfFile(bool endOfFile) { m_bEndOfFile = endOfFile; }
  // The source was moved on purpose (a seek): its own times hold again
  // from the next PCR on, less `shift` (90 kHz ticks: where a recording's
  // clock jumps, what a reading from its start had put on the clock at the
  // landing), and a jump of the clock is measured from there.
  void ResetClockRebase(int64_t shift = 0);
  // The source was moved on purpose: before the next read the tables'
  // parser is given the last PAT before the landing and what follows it up
  // to there, so that the program in force where the reading lands is the
  // one played (a seek past a channel change may land long before, or
  // without, another PAT).
  void TakeTablesAtLanding() { m_tablesAtLandingPending = true; }
  void SetMediaChanging(bool changing) { m_mediaChangeWait.Set(changing, Now()); }
  // Asked for every packet: the wait's lock is taken only while it is on.
  bool IsMediaChanging() { return m_mediaChangeWait.IsOn([this] { return Now(); }); }
  // The host has rebuilt the pin connections after a media type change
  // (IBrisklet::OnGraphRebuild): ends the media-change wait, unless an
  // audio change that came during it (a stream chosen, a format found in
  // the frames) did not reach the audio pin with the rebuild: that one is
  // announced now, and the wait goes on for it.
  void OnGraphRebuilt();
  void SetAudioChanging(bool changing) { m_audioSelectionWait.Set(changing, Now()); }
  bool IsAudioChanging() { return m_audioSelectionWait.IsOn([this] { return Now(); }); }
  void RequestNewPat();
  // Samples are queued for the audio (or video) pin that a media type
  // change or an audio stream choice holds back for now: at the end of the
  // source the pin waits for them rather than ending its stream.
  bool HoldsQueuedSamples(bool audio);
  void ResetPatVersion() { m_ReqPatVersion = m_iPatVersion.load(); }
  bool IsNewPatReady() const { return (m_ReqPatVersion & 0x0F) == (m_iPatVersion & 0x0F); }
  void SetTeletextTSPacketCallback(TeletextPacketCallback callback) { m_teletextPacketCallback = callback; }
  void SetTeletextEventCallback(TeletextEventCallback callback) { m_teletextEventCallback = callback; }
  void SetTeletextServiceInfoCallback(TeletextServiceInfoCallback callback) { m_teletextServiceInfoCallback = callback; }
  void SetSubtitleResetCallback(SubtitleResetCallback callback) { m_subtitleResetCallback = callback; }
  void CallTeletextEventCallback(int32_t eventCode, int32_t value);

  // The lock every read of the source is made under: whoever looks at the
  // reader's positions from another thread takes it too.
  CCritSec* GetReadLock() { return &m_sectionRead; }
  // ---- Called by the pins, which take the sample over (null: none now)
  std::unique_ptr<CBuffer> GetAudio();
  std::unique_ptr<CBuffer> GetVideo();
  std::unique_ptr<CBuffer> GetSubtitle();
  // Subtitle packets are queued (whether or not the pin may take them yet).
  bool HasQueuedSubtitles();
  int32_t GetAudioBufferPts(REFERENCE_TIME& first, REFERENCE_TIME& last);
  // The media time that the audio queued since the last flush plays up to:
  // the end of its latest sample by the frames in it, or that sample's start
  // when its frames do not tell how long they play.
  REFERENCE_TIME GetAudioReach() const;
  int32_t GetVideoBufferPts(REFERENCE_TIME& first, REFERENCE_TIME& last);
  // The media time of the audio sample that GetAudio hands over next; when
  // none is queued yet, reads ahead for it as GetAudio does (bounded). False
  // when none comes or it has no time.
  bool PeekAudioTime(REFERENCE_TIME& time);
  void SetHoldSubtitle(bool hold);
  // Audio is played when the audio pin is connected and the program has an
  // audio stream; otherwise video runs on its own.
  bool IsAudioPlayed() { return m_filter.IsAudioPinConnected() && m_audioStreamCount > 0; }
  // A pin that found no sample waits here for the next read of the source
  // (on any thread), at most `timeoutMs`.
  void WaitForNextRead(DWORD timeoutMs);

  // ---- Stream selection and reports (host threads)
  // true = refused.
  bool SetAudioStream(int32_t index);
  bool GetAudioStream(int32_t& index) const;
  int32_t GetAudioStreamCount();
  void GetAudioStreamInfo(int32_t index, char* name);
  void GetAudioStreamMediaType(int32_t index, CMediaType& mediaType);
  bool SetSubtitleStream(int32_t index);
  bool GetSubtitleStream(int32_t& index) const;
  bool GetSubtitleStreamCount(int32_t& count);
  bool GetSubtitleStreamLanguage(int32_t index, char* language);
  bool GetCurrentSubtitleStreamType(int32_t& type);
  // The video pin's media type: the probe's, when the program has video;
  // otherwise `mediaType` is left as it is.
  void GetVideoStreamMediaType(CMediaType& mediaType);

  // ---- Observers (copies, safe from any thread)
  int32_t PatVersion() const { return m_iPatVersion; }
  int32_t RequestedPatVersion() const { return m_ReqPatVersion; }
  bool IsVideoFormatChangePending() const { return m_bVideoFormatChangePending; }
  // Whether a pin that takes nothing reads on: a change that waits for the
  // new video format reads on towards it; one the host has been told of
  // waits for its rebuild, whose stop flushes all that is read meanwhile
  // (the rest of a short file, say).
  bool ReadsOnDuringMediaChange() { return !IsMediaChanging() || m_bVideoFormatChangePending; }
  VideoFormatSummary GetVideoFormat();
  CPidTable GetPidTable();
  // Every program of the PAT in force, with its streams where its PMT came.
  std::vector<CPatParser::Program> GetPrograms();
  // The program (service id) to play when the PAT lists it; -1: the first
  // with video, else the first with audio. Set before the source is read.
  void SetPreferredProgram(int serviceId);

  // Replaces the tick counter behind the waits and time-outs (null restores
  // GetTickCount).
  void SetTickSourceForTesting(DWORD (*now)()) { m_now = now != nullptr ? now : &GetTickCount; }

  // ---- CPacketSync and IPatParserCallback
  void OnTsPacket(const uint8_t* packet) override;
  // A run of packets of one block, each routed as OnTsPacket routes it.
  void OnTsPackets(const uint8_t* packets, int count, int stride) override;
  void OnDataEnd() override;
  void OnNewChannel(CChannelInfo& info) override;

  // Read and written by the filter and the pins without a lock.
  std::atomic<bool> m_bAudioVideoReady{false};
  std::atomic<bool> m_bRelaxedMode{false};
  std::atomic<DWORD> m_lastDataTick{0};

 private:

  // One block from the reader, routed; the byte count.
  int ReadFromFile();
  void FillAudio(const CTsHeader& header, const uint8_t* packet);
  void FillSubtitle(const CTsHeader& header, const uint8_t* packet);
  void FillTeletext(const CTsHeader& header, const uint8_t* packet);
  // A packet of the video PID (its header is read here).
  void FillVideo(const uint8_t* packet);

  // The selected audio stream's PID changed (from a PID that was in use):
  // drops the partial PES and the continuity counter, waits for the new
  // stream's next PES start and marks its first sample. Takes the audio
  // queue lock.
  void SwitchAudioPid(int32_t from, int32_t to);
  // Announces that the audio pin needs the selected stream's media type:
  // flushes, calls OnMediaTypeChanged(1), starts the media-change wait and
  // asks for the next seek to be carried out.
  void AnnounceAudioChange();
  // The selected stream's frames are of another format than the audio pin
  // has. Live, as AnnounceAudioChange. In a recording nothing is flushed:
  // the samples queued ahead of that stream's (another program's, another
  // stream's) go out under the pin's type, then the host is told; the
  // stream's own samples wait for the new type, video goes on meanwhile.
  void AnnounceAudioFormatOfFrames();
  // Watches, until the selected audio stream's first packet, the PES of the
  // program's other audio streams; gives way when the selected one is absent
  // (see kAbsentStreamMs). Routing thread.
  void WatchSelectedAudio(const CTsHeader& header, const uint8_t* packet, int32_t selectedIndex);
  // Reads the first frames of each audio stream whose program names it MPEG
  // audio (and the first frame header of Blu-ray LPCM, for its layout),
  // which also carries AAC in ADTS, AC-3 and others: once two frames
  // tell the format, the stream's audioType becomes the type of that format,
  // and a connected audio pin of the selected stream changes its media
  // type. Routing thread.
  void SniffAudioFormat(const CTsHeader& header, const uint8_t* packet);
  // Reads the layout of the Blu-ray LPCM stream m_audioSniffs[index] from
  // the first frame header its sniff has gathered.
  void SniffLpcmLayout(size_t index);
  // Whether the first audio stream's format is known: its type names it, or
  // its frames were read (or their look gave up). Routing thread.
  bool IsFirstAudioFormatKnown() const;
  // The first audio stream with data in place of one found absent; `index`
  // as it is otherwise. Stream-list lock held.
  int32_t ReplacementForAbsentAudio(int32_t index) const;
  // True once no packet of the video stream has come while the queued audio
  // spans kAbsentStreamMs (logged once per flush).
  bool IsVideoAbsent();
  // Audio PES assembly (audio queue lock held).
  // `lostTail`: packets were lost after the pending data, of which only the
  // whole frames are queued.
  void CompleteAudioPes(bool lostTail = false);
  // Cuts the pending audio (its PES header gone) to the whole frames at its
  // front; false when there are none.
  // `pts`: the PES's; the place of the loss is kept for the frames after it.
  bool KeepWholeAudioFrames(const CPcr& pts);
  // At the next PES start (its first payload): the whole frames collected
  // after a loss, timed by their place between the two PTS, are queued.
  void TakeAudioAfterLoss(const uint8_t* payload, uint32_t length);
  // Queues m_vecAudioPending, the first sample marked if asked.
  void QueuePendingAudio();
  void AppendAudioPayload(const uint8_t* data, uint32_t length);

  // Video paths. The assembly state is the routing thread's (reads are made
  // under the read lock); the video queue lock is taken once per finished
  // sample, around the probe, the queue and the start and time reports.
  // A flush asks for the reset (m_videoResetPending), which the routing
  // thread makes before its next video packet; a sample finished in
  // between is dropped.
  void ApplyPendingVideoReset();
  void CollectVideoPes(const CTsHeader& header, const uint8_t* packet, bool h264);
  // `atEnd`: the source has ended, the last piece or chunk runs to the end
  // of the data.
  void CutMpegPieces(const CTsHeader& header, bool atEnd);
  // Cuts the pictures or access units that the data collected since the
  // last cut completes, if there is any.
  void CutPendingVideo(const CTsHeader& header, bool h264);
  // The picture is the first `length` bytes of the PES data.
  void DropVideoUnit(bool h264);
  // `picture`: the front of the PES data, taken over (null when the picture
  // is dropped).
  void FinishMpegPicture(const CTsHeader& header, std::unique_ptr<CBuffer> picture, int32_t frameType,
                         int32_t temporalReference);
  void CutH264Chunks(const CTsHeader& header, bool atEnd);
  // At the end of a source that does not grow: the last picture or access
  // unit and the last audio PES are completed and queued.
  void FinishVideoAtEnd();
  void FinishAudioAtEnd();
  void FinishAtEnd();
  // A program change inside a file: completes the old program's last PES
  // and keeps the queued samples.
  void KeepQueuedAcrossProgramChange();
  // A new PAT or PMT version that keeps the streams: see kCounterAtJoin.
  void MarkCountersAtJoin();

 public:
  // The graph stops for the pins' new media types after a program change
  // inside a recording: the old program's samples still queued cannot go
  // out under the new types and are dropped; the new program's stay, as
  // the reader has passed them. False (nothing done) when no such change
  // is under way: the caller flushes as for any stop.
  bool KeepNewProgramAcrossRebuild();
  // Tells the host of new media types; after a program change inside a
  // recording only once the old program's queued samples have gone out.
  void AnnounceMediaTypeChange(int32_t mask);

 private:
  // See TakeTablesAtLanding; under the read lock, the reader where the
  // seek left it, and left there.
  void ReadTablesBeforeLanding();
  // Queues the access unit at the front of m_pVideoPes (its first
  // m_frameListBytes); a `damaged` one only when decoding can start from
  // it, and marked.
  void FinishH264AccessUnit(const CTsHeader& header, bool damaged = false);
  // The end of the chunk that begins at `p` (< from): the first 4-byte start
  // code at [from, last], found through its 3-byte part; a 3-byte start code
  // passed on the way sets m_chunkInner. -1 when there is none.
  int32_t FindChunkEnd(const uint8_t* data, int32_t from, int32_t last);
  // The chunk [p, q), whose units are m_nalUnits, in sample form; its size
  // in that form.
  int32_t ConvertH264Chunk(int32_t p, int32_t q);
  std::unique_ptr<CBuffer> MakeVideoSample(std::unique_ptr<CBuffer> joined, const CPcr& pts,
                                           REFERENCE_TIME& mediaTime);
  void QueueVideoSample(std::unique_ptr<CBuffer> sample, bool timed, REFERENCE_TIME mediaTime);
  void CheckFormatChange(const CTsHeader& header, int32_t oldWidth, int32_t oldHeight, bool headerParsed);
  // Removes `count` bytes of PES data at `from`; the offsets behind them
  // move down, those inside them to `from`.
  void RemoveVideoBytes(int32_t from, int32_t count);
  // The bytes [p, q) of the PES data became `size` bytes: offsets inside
  // them land on their end, those behind them move with it.
  void RemapVideoOffsets(int32_t p, int32_t q, int32_t size);
  // The first `count` bytes of the PES data as a sample, without a copy;
  // the offsets move down as after RemoveVideoBytes(0, count).
  std::unique_ptr<CBuffer> TakeVideoPesFront(int32_t count);
  // The PTS of the PES in which a chunk at `offset` begins, if no earlier
  // chunk of that PES took it; consumes the PES starts up to `offset`.
  // Also takes the validity of that PES into m_bChunkPesValid.
  int64_t TakeChunkPts(int32_t offset);
  void AddPesStart(int32_t offset, int64_t ptsBase, bool valid);
  // True when packets were lost inside the chunk [p, q); consumes the loss
  // offsets up to q.
  bool TakeChunkLoss(int32_t p, int32_t q);
  void RecordVideoLoss();
  void ResetVideoAssembly();

  // The PTS jump test shared by audio and video: true when the new PTS lies
  // more than 10 s from `last` on the 33-bit clock (across its wrap too);
  // `last` becomes the new PTS either way.
  static bool IsPtsJump(const CPcr& pts, CPcr& last, bool video);
  // The late-sample check of both paths: lowers the smallest lead seen and
  // asks for a renderer pause when the lead falls below `threshold`.
  void CheckLateSample(REFERENCE_TIME mediaTime, bool video);
  // A counter marked with this also lets the next packet jump when it
  // starts a PES.
  static constexpr int32_t kCounterAtJoin = 0x100;
  // The continuity test; false on an error (logged with `what`).
  static bool CheckContinuity(const CTsHeader& header, int32_t& counter, const char* what) {
    const int32_t cc = header.ContinuityCounter;
    const bool ok = counter == -1 || (counter & 0x0F) == ((cc - 1) & 0x0F) ||
                    ((counter & kCounterAtJoin) != 0 && header.PayloadUnitStartIndicator);
    if (!ok) LogContinuityError(what, cc, counter & 0x0F);
    counter = cc;
    return ok;
  }
  static void LogContinuityError(const char* what, int32_t cc, int32_t previous);
  // The duration estimator's firstStartPcr and maxPcr, under its lock.
  void GetReferencePcrs(CPcr& firstPcr, CPcr& maxPcr);
  // Queues a sample; past 8000 samples or `maxBytes` the oldest go.
  void QueueCapped(SampleQueue& queue, std::unique_ptr<CBuffer> sample, size_t maxBytes, size_t* oldLeft = nullptr);
  static size_t QueuedBytes(const SampleQueue& queue, CCritSec& lock);
  // `oldLeft` counts the samples at the queue's front that belong to the
  // program before a change inside a recording; taking one counts it down.
  static std::unique_ptr<CBuffer> TakeFront(SampleQueue& queue, CCritSec& lock, size_t* oldLeft = nullptr);
  // The next of the old program's samples still to go out while a media
  // type change waits (`left` of them), or null once they are out.
  std::unique_ptr<CBuffer> TakeOldProgramSample(SampleQueue& queue, CCritSec& lock, size_t& left,
                                                std::atomic<bool>& out);
  // Resets the packet sync on the routing thread; from another thread the
  // reset is left to the next read, so the sync state is only ever touched
  // under the read lock.
  void ResetPacketSync();
  void ReportTeletextServiceInfo();
  // What routing does with the packets of a PID (bits of m_routes).
  enum Route : uint8_t {
    kRouteTables = 1 << 0,    // the PAT's or a PMT's: to the tables' parser
    kRouteProgram = 1 << 1,   // any PID of the program (m_pids)
    kRoutePcr = 1 << 2,       // the program's PCR PID
    kRouteClock = 1 << 3,     // the PTS clock PID, or one of m_ptsClockStreams
    kRouteAudio = 1 << 4,     // an audio stream of the program
    kRouteVideo = 1 << 5,     // the first video stream, the one played
    kRouteSubtitle = 1 << 6,  // a DVB subtitle stream
    kRouteTeletext = 1 << 7,  // the teletext PID
  };
  // Builds m_routes from the tables' PIDs and the program's.
  void BuildRoutes();
  // What the routing of a run of packets knows until RoutePacket next sees
  // one (which may change any of it) or the routes are rebuilt.
  struct RunRoute {
    // The tables' parser has chosen the program and has no report due
    // (the parser changes only in RoutePacket, under the read lock).
    bool settled = false;
    // IsVideoRouteOpen as last asked, -1 when it is to be asked again.
    int8_t videoOpen = -1;
    // The video stream carries the PCR: a packet of it with an adaptation
    // field takes the whole path.
    bool videoPcr = false;
    // Once a video packet took AppendVideoPayload's way: a packet whose
    // first four bytes (little-endian) masked by videoMask are videoExpect
    // is of that stream, not in error, begins no PES, is not scrambled,
    // has a payload and the next continuity counter; it is appended with
    // the few checks that may change meanwhile (VideoFast). A zero mask
    // matches nothing (videoExpect is not zero then).
    uint32_t videoMask = 0;
    uint32_t videoExpect = 1;
  };
  void StartRun(RunRoute& run) {
    run = RunRoute{};
    run.settled = m_patParser.HasChosenProgram() && !m_patParser.IsReportDue();
  }
  // The look-up in m_routes and, for a packet that anything here looks at,
  // RoutePacket.
  [[gnu::always_inline]] void LookUpAndRoute(const uint8_t* packet, RunRoute& run);
  // The packet that matched run.videoMask, appended as AppendVideoPayload
  // appends it; false (nothing changed) when it is to go the usual way.
  bool AppendVideoFast(const uint8_t* packet, RunRoute& run) {
    unsigned payloadOffset = 4;
    if ((packet[3] & 0x20) != 0) {
      if (run.videoPcr) return false;
      // Kept in 8 bits, as CTsHeader keeps it.
      payloadOffset = static_cast<uint8_t>(packet[4] + 5);
      if (payloadOffset >= static_cast<unsigned>(kTsPacketSize)) return false;
    }
    CBuffer& pes = *m_pVideoPes;
    if (static_cast<size_t>(pes.Length()) > kMaxVideoUnitBytes ||
        m_videoResetPending.load(std::memory_order_acquire) || m_bShuttingDown.load(std::memory_order_relaxed))
      return false;
    if (!m_bVideoPacketSeen.load(std::memory_order_relaxed)) m_bVideoPacketSeen = true;
    m_videoCC = (m_videoCC + 1) & 0x0F;
    run.videoExpect = (run.videoExpect & 0x00FFFFFFu) | (0x10u | ((m_videoCC + 1) & 0x0F)) << 24;
    pes.Append(packet + payloadOffset, static_cast<uint32_t>(kTsPacketSize - payloadOffset));
    m_videoCutPending = true;
    return true;
  }
  // After AppendVideoPayload took a packet of the video PID: the pattern of
  // the packets that may follow it the same way.
  void ArmVideoFast(RunRoute& run, uint8_t route) {
    const uint32_t pid = m_pids.videoPids.front().Pid;
    run.videoPcr = (route & kRoutePcr) != 0;
    // Sync byte; error and start flags and the PID (priority free); the
    // high scrambling bit, the payload flag and the counter (adaptation
    // flag and low scrambling bit free).
    run.videoMask = 0x9FFFDFFFu;
    run.videoExpect = kTsSyncByte | ((pid >> 8) & 0x1F) << 8 | (pid & 0xFF) << 16 |
                      (0x10u | ((static_cast<uint32_t>(m_videoCC) + 1) & 0x0F)) << 24;
  }
  // Whether RoutePacket, given a packet of the played video stream (and of
  // no other route) that is not in error, would hand it to FillVideo and
  // to no other path.
  bool IsVideoRouteOpen() {
    const int32_t patVersion = m_iPatVersion;
    return patVersion != -1 && (m_ReqPatVersion & 0x0F) == (patVersion & 0x0F) && m_pids.PcrPid != 0 &&
           !(m_pids.TeletextPid > 0 && m_pids.TeletextPid != m_lastTeletextPid) && m_streamPcr.Valid &&
           m_subtitleStreams.empty() && !IsAudioSelectionUnsettled();
  }
  // What FillVideo does with most packets of the video stream: a packet in
  // sequence, not scrambled, without a PES start, whose payload (after any
  // adaptation field) goes on a PES whose header was taken, the data not
  // too long, nothing flushed meanwhile. Takes such a packet and is true;
  // false (nothing changed) for any other.
  bool AppendVideoPayload(const uint8_t* packet) {
    const unsigned b1 = packet[1];
    const unsigned b3 = packet[3];
    if (m_pids.videoPids.empty()) return false;
    const uint16_t videoPid = m_pids.videoPids.front().Pid;
    // Not scrambled (scrambling control 2 or 3), a payload, no PES start.
    if (videoPid == 0 || videoPid != ((b1 & 0x1F) << 8 | packet[2]) || (b3 & 0x90) != 0x10 || (b1 & 0x40) != 0)
      return false;
    const int32_t cc = static_cast<int32_t>(b3 & 0x0F);
    // Kept in 8 bits, as CTsHeader keeps it.
    const unsigned payloadOffset = (b3 & 0x20) != 0 ? static_cast<uint8_t>(packet[4] + 5) : 4u;
    if ((m_videoCC != -1 && m_videoCC != ((cc - 1) & 0x0F)) || !m_pVideoPes || m_videoPesHeaderOffset >= 0 ||
        payloadOffset >= static_cast<unsigned>(kTsPacketSize) ||
        static_cast<size_t>(m_pVideoPes->Length()) > kMaxVideoUnitBytes ||
        m_videoResetPending.load(std::memory_order_acquire) || m_bShuttingDown.load(std::memory_order_relaxed))
      return false;
    if (!m_bVideoPacketSeen.load(std::memory_order_relaxed)) m_bVideoPacketSeen = true;
    m_videoCC = cc;
    m_pVideoPes->Append(packet + payloadOffset, static_cast<uint32_t>(kTsPacketSize - payloadOffset));
    m_videoCutPending = true;
    return true;
  }
  // The packet through the tables' parser and the paths of the program;
  // apart from OnTsPacket's look-up, which it follows. `route`: the PID's.
  [[gnu::noinline]] void RoutePacket(const uint8_t* packet, uint8_t route);
  // The program's clock from the PCR of a packet of the PCR PID (one whose
  // adaptation field has the PCR flag), or from the PES timestamp of a
  // packet of a clock stream that begins a PES.
  [[gnu::noinline]] void TakePcr(const CTsHeader& header, const uint8_t* packet);
  [[gnu::noinline]] void TakePesClock(const CTsHeader& header, const uint8_t* packet);
  // Whether FillAudio is to see a packet that is not of an audio stream of
  // the program. Given one, FillAudio watches for the selected stream until
  // it is seen, waits while a selection is awaited and takes the selected
  // stream's PID, and does nothing else: so only while one of these is
  // pending.
  bool IsAudioSelectionUnsettled() {
    if (!m_selectedAudioSeen || m_bAudioPresenceReset.load(std::memory_order_relaxed) || IsAudioChanging())
      return true;
    const auto index = static_cast<size_t>(m_iAudioStream.load(std::memory_order_relaxed));
    // (A negative index is out of range too.)
    if (index >= m_audioStreams.size()) return false;
    return m_audioStreams[index].pid != m_audioPid.load(std::memory_order_relaxed);
  }
  // Whether FillSubtitle is to see such a packet (one not of the PID it
  // delivers either): while the selected subtitle PID is not that PID.
  bool IsSubtitleSelectionUnsettled() const;
  int32_t FirstVideoPid() const { return m_firstVideoPid; }
  int32_t FirstVideoStreamType() const { return m_firstVideoStreamType; }

  DWORD Now() const { return m_now(); }

  // ---- Collaborators
  DWORD (*m_now)() = &GetTickCount;
  IDemuxHost& m_filter;
  CTsDuration& m_tsDuration;
  FileReader* m_reader = nullptr;
  CPatParser m_patParser;
  CPidTable m_pids;
  // The CChannelInfo::Revision of the report that m_pids equals; 0 when
  // unknown.
  uint64_t m_pidsRevision = 0;
  // The PAT change (CChannelInfo::PatChange) that m_pids came under.
  uint32_t m_patChange = 0;
  std::unique_ptr<CVideoFormatProbe> m_videoProbe;
  // Copies of the first video stream of m_pids for the pin threads: -1 when
  // the program has no video stream.
  std::atomic<int32_t> m_firstVideoPid{-1};
  std::atomic<int32_t> m_firstVideoStreamType{-1};
  std::atomic<int32_t> m_ptsClockPid{-1};
  // The program's video and audio PIDs: until a clock is known, the first PES
  // timestamp of any of them opens the routing (routing thread).
  std::vector<int> m_ptsClockStreams;
  // What routing does with each PID (Route bits): the PAT's and the PMTs',
  // every PID of m_pids and the clock PIDs have some. A packet of a PID
  // with none (the other programs of a multiplex, null packets, SI) is
  // dropped after one look-up once a program is chosen; the others go to
  // the paths their bits name. Every PID that routing compares a packet's
  // with must be here; m_routesStale asks for a rebuild, which comes before
  // the next packet is looked at.
  uint8_t m_routes[8192] = {};
  std::atomic<bool> m_routesStale{true};
  // The tables' parser's TablePidsRevision when m_routes was built.
  uint32_t m_routedTablePids = 0;

  // ---- Stream lists (written by OnNewChannel, and a stream's audioType by
  // SniffAudioFormat, under the read lock and the stream-list lock; host
  // threads read them under the stream-list lock)
  std::vector<AudioStreamInfo> m_audioStreams;
  std::vector<SubtitleStreamInfo> m_subtitleStreams;
  std::atomic<int32_t> m_iAudioStream{0};
  std::atomic<int32_t> m_audioStreamType{-1};
  std::atomic<int32_t> m_audioPid{0};
  std::atomic<int32_t> m_iSubtitleStream{0};
  std::atomic<int32_t> m_currentSubtitlePid{0};
  std::atomic<int32_t> m_audioStreamCount{0};
  // Audio streams found absent, and those that carried data when that was
  // found (stream-list lock; cleared with a new program).
  std::vector<int32_t> m_absentAudioPids;
  std::vector<int32_t> m_audioPidsWithData;
  // Routing thread: the first and last PES timestamp of each audio stream
  // since the selection or the last flush, while the selected one has had
  // no packet.
  struct AudioPresence {
    CPcr first;
    CPcr last;
  };
  std::vector<AudioPresence> m_audioPresence;
  // Routing thread: the look at the first frames of each audio stream of
  // an MPEG audio type or of Blu-ray LPCM, in the order of m_audioStreams
  // (rebuilt with it).
  struct AudioFormatSniff {
    int32_t pid = 0;
    int32_t programType = 0;    // the stream type the program gives
    int32_t framesType = -1;    // the type the frames showed; -1 before
    int32_t lpcmHeader = -1;    // Blu-ray LPCM: as AudioStreamInfo's
    bool done = false;          // the frames were read, or the look gave up
    bool inPes = false;         // a PES start was seen
    std::vector<uint8_t> bytes;  // the PES data so far, headers left out
  };
  std::vector<AudioFormatSniff> m_audioSniffs;
  bool m_selectedAudioSeen = false;
  int32_t m_watchedAudioPid = 0;
  std::atomic<bool> m_bAudioPresenceReset{true};
  // A packet of the video stream has come since the last video flush.
  std::atomic<bool> m_bVideoPacketSeen{false};
  std::atomic<bool> m_bVideoAbsenceLogged{false};

  // ---- Queues and sample assembly
  SampleQueue m_vecAudioBuffers;
  SampleQueue m_vecAudioPending;
  SampleQueue m_vecVideoBuffers;
  SampleQueue m_vecSubtitleBuffers;
  std::unique_ptr<CBuffer> m_pCurrentAudioBuffer;
  std::unique_ptr<CBuffer> m_pCurrentSubtitleBuffer;

  // ---- Timing
  CPcr m_streamPcr;  // on the continuous time base of m_clockRebase
  CClockRebase m_clockRebase;
  // The clock shift in force when the audio PES being collected began.
  int64_t m_audioPesShift = 0;
  std::atomic<int64_t> m_lastReadPcrBase{-1};
  CPcr m_lastAudioPts;
  CPcr m_lastVideoPts;
  CPcr m_subtitlePcr;
  std::atomic<REFERENCE_TIME> m_firstAudioSample{kNoFirstSample};
  std::atomic<REFERENCE_TIME> m_lastAudioSample{0};
  // Where the latest queued audio sample ends (0: not known).
  std::atomic<REFERENCE_TIME> m_lastAudioEnd{0};
  std::atomic<REFERENCE_TIME> m_firstVideoSample{kNoFirstSample};
  std::atomic<REFERENCE_TIME> m_lastVideoSample{0};
  // Smallest lead over the play clock seen so far (s); both paths and the
  // flushes write them.
  std::atomic<float> m_minAudioDelta{kNoDelta};
  std::atomic<float> m_minVideoDelta{kNoDelta};
  int32_t m_audioCC = -1;
  int32_t m_videoCC = -1;

  // ---- Flags
  std::atomic<bool> m_bEndOfFile{false};
  std::atomic<bool> m_bHoldAudio{false};
  std::atomic<bool> m_bHoldVideo{false};
  std::atomic<bool> m_bHoldSubtitle{false};
  std::atomic<bool> m_bShuttingDown{false};
  bool m_bAudioValid = false;
  // The audio PES being collected: its bytes so far, and all its bytes as
  // its header gives them (0: up to the next PES start).
  size_t m_audioPesCollected = 0;
  size_t m_audioPesExpected = 0;
  // The PES has all the bytes its header gave (routing thread).
  bool m_audioPesEnded = false;
  // Audio after a loss inside a PES (audio queue lock): that PES's PTS, its
  // payload bytes before the loss, how many packets were lost and the
  // payload of the packet after them, the size of its frames and what came
  // after the loss.
  struct AudioCut {
    bool active = false;
    uint64_t ptsBase = 0;
    size_t before = 0;
    size_t lostPackets = 0;
    size_t lostPacketPayload = 0;
    size_t frameSize = 0;
    std::vector<uint8_t> after;
  };
  AudioCut m_audioCut;
  size_t m_audioLostPackets = 0;
  size_t m_audioLostPacketPayload = 0;
  std::atomic<bool> m_bSetAudioDiscontinuity{false};
  std::atomic<bool> m_bSetVideoDiscontinuity{false};
  std::atomic<bool> m_bAudioAtLiveEnd{false};
  std::atomic<bool> m_bVideoAtLiveEnd{false};
  // The two waits, each with its own lock (taken last).
  CTimedWait m_mediaChangeWait{"demux:Wait for media format change:",
                               "demux: Alert: Wait for Media change cancelled on 5 secs timeout", kWaitTimeoutMs};
  CTimedWait m_audioSelectionWait{"demux:Wait for Audio stream selection :",
                                  "demux: Alert: Wait for Audio stream selection cancelled on 5 secs timeout",
                                  kWaitTimeoutMs};
  std::atomic<bool> m_bVideoFormatChangePending{false};
  // An audio media type change came while the media-change wait was on: it
  // follows the change under way once the host has rebuilt the pins
  // (OnGraphRebuilt). A host that never rebuilds (the wait times out) is
  // not asked again.
  std::atomic<bool> m_bAudioChangeOwed{false};
  // That change was the frames' format (see AnnounceAudioFormatOfFrames),
  // not a host's choice.
  std::atomic<bool> m_bAudioChangeOwedByFrames{false};
  // A program change inside a recording kept the queues (see
  // KeepQueuedAcrossProgramChange); cleared by a flush.
  std::atomic<bool> m_bProgramChangeKept{false};
  // Samples of the program before that change at the front of the audio
  // queue (under m_sectionAudio) and of the video queue (m_sectionVideo).
  size_t m_oldProgramAudio = 0;
  size_t m_oldProgramVideo = 0;
  // The media type change waiting for those samples (0: none).
  std::atomic<int32_t> m_pendingMediaTypeChange{0};
  std::atomic<bool> m_bOldProgramAudioOut{false};
  std::atomic<bool> m_bOldProgramVideoOut{false};
  // The pending change is the audio format alone: video is delivered as
  // usual while the audio ahead of the change goes out.
  std::atomic<bool> m_bVideoFlowsThroughChange{false};
  // Announces the pending change once both counts are 0.
  void AnnounceWhenOldProgramDone();

  // ---- PAT versions
  std::atomic<int32_t> m_iPatVersion{-1};
  std::atomic<int32_t> m_ReqPatVersion{-1};
  std::atomic<DWORD> m_waitNewPatTmo{0};

  // ---- Callbacks
  std::atomic<TeletextPacketCallback> m_teletextPacketCallback{nullptr};
  std::atomic<TeletextEventCallback> m_teletextEventCallback{nullptr};
  std::atomic<TeletextServiceInfoCallback> m_teletextServiceInfoCallback{nullptr};
  std::atomic<SubtitleResetCallback> m_subtitleResetCallback{nullptr};
  int32_t m_lastTeletextPid = 0;

  // ---- Video assembly (routing thread; see ApplyPendingVideoReset)
  std::atomic<bool> m_videoResetPending{false};
  // The PES data (PES headers taken out) in the buffer that becomes the
  // sample: MPEG pictures are cut from its front, H.264 chunks are turned
  // into their sample form in place, so each payload byte is copied once.
  std::unique_ptr<CBuffer> m_pVideoPes;
  // What a new assembly buffer reserves: about the largest recent sample.
  uint32_t m_videoReserve = 0;
  int32_t m_videoPesHeaderOffset = -1;
  int32_t m_videoScanPos = 0;
  // PES data has come since the last cut.
  bool m_videoCutPending = false;
  // MPEG: bytes at the front of the PES data that are complete pieces of the
  // picture being assembled; 0 while none is.
  int32_t m_mpegFrameBytes = 0;
  // H.264: where the payload of each PES not yet reached by the cutting
  // begins in m_pVideoPes, with its PTS base (Packet::kNoPts: none) and
  // whether its header was sound. A PTS belongs to the first chunk that
  // begins in its own PES.
  struct PesStart {
    int32_t offset;
    int64_t ptsBase;
    bool valid;
  };
  std::deque<PesStart> m_videoPesStarts;
  // H.264: offsets in m_pVideoPes not yet reached by the cutting where
  // packets were lost (the data before the offset lacks its end). A chunk
  // [p, q) is damaged by a loss at p < offset <= q.
  std::deque<int32_t> m_videoLossOffsets;
  // H.264: the chunks of the access unit being assembled, in sample form at
  // the front of m_pVideoPes: how many, their bytes, and the PTS base of
  // the first (Packet::kNoPts: none).
  size_t m_frameListChunks = 0;
  size_t m_frameListBytes = 0;
  int64_t m_frameListPts = Packet::kNoPts;
  // H.264: the chunk at m_frameListBytes has been scanned from its start on
  // (m_chunkScanned) and holds a 3-byte start code behind its own
  // (m_chunkInner), so needs the NAL walker to take its form.
  bool m_chunkScanned = false;
  bool m_chunkInner = false;
  // H.264: the NAL units of a chunk that takes the walker (header offset in
  // the chunk, size), and the chunk in sample form when it cannot take it
  // in place.
  struct NalUnitSpan {
    int32_t header;
    int32_t size;
  };
  std::vector<NalUnitSpan> m_nalUnits;
  std::vector<uint8_t> m_nalScratch;
  bool m_bVideoValid = true;
  // H.264: the PES in which the chunk being cut begins had a sound header.
  bool m_bChunkPesValid = false;
  // H.264: a chunk of the access unit being assembled is damaged.
  bool m_bFrameListDamaged = false;
  // How far the video has come towards a start (the pins' threads read it).
  enum class VideoStart : uint8_t {
    Searching,        // no I-frame yet: pictures are not queued, nothing could decode them
    IFrameFound,      // pictures are queued; the start-up rule still holds audio back
    FirstFrameFound,  // the first frame in display order (H.264: the sixth timed unit) is queued
  };
  std::atomic<VideoStart> m_videoStart{VideoStart::Searching};
  bool IFrameFound() const { return m_videoStart != VideoStart::Searching; }
  bool m_bAudSeen = false;
  CPcr m_videoPesPts;
  CPcr m_framePts;
  bool m_bFrameStarted = false;
  double m_frameDuration = 0.04;
  CPcr m_ptsRef;
  int32_t m_frameNumber = -1;

  // ---- Locks (order: read, then one queue lock, then one wait lock)
  CCritSec m_sectionAudio;
  CCritSec m_sectionVideo;
  CCritSec m_sectionSubtitle;
  CCritSec m_sectionRead;
  // Guards the stream lists against the host threads; taken inside the read
  // lock, never around a queue lock or a callback.
  CCritSec m_sectionStreams;

  // The thread inside FeedData (under the read lock), and a reset of the
  // packet sync asked for by another thread.
  std::atomic<std::thread::id> m_routingThread{};
  std::atomic<bool> m_bSyncResetPending{false};
  std::atomic<bool> m_tablesAtLandingPending{false};

  // Reads done so far, and the pins waiting for the next one.
  std::mutex m_readSignalLock;
  std::condition_variable m_readDone;
  uint64_t m_readCount = 0;
};
