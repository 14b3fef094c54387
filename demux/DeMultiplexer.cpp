// Reading, routing, the sample queues and their flushes, the two waits and
// the PAT requests.
#include "demux/DeMultiplexer.h"

#include <cinttypes>
#include <iterator>
#include <optional>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/TsDuration.h"
#include "platform/win32/thread.h"
#include "sources/FileReader.h"
#include "transport/AdaptionField.h"
#include "transport/PesClock.h"

namespace {

// Milliseconds since `since` on the 32-bit tick counter.
DWORD Elapsed(DWORD now, DWORD since) { return now - since; }

// Start-up rule, in ms of media time: the first audio sample is held until
// the queued audio spans this much (and, with video, reaches as far past
// the first video frame)...
constexpr int64_t kStartAudioSpanMs = 200;
// ...and, with video, until the queued video reaches this far past the
// first audio sample and spans as much itself.
constexpr int64_t kStartVideoSpanMs = 400;

}  // namespace

CDeMultiplexer::CDeMultiplexer(IDemuxHost& host, CTsDuration& duration)
    : m_filter(host), m_tsDuration(duration), m_videoProbe(std::make_unique<CVideoFormatProbe>()) {
  m_patParser.SetCallback(this);
  m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
  m_pCurrentSubtitleBuffer = std::make_unique<CBuffer>(CBuffer::kSubtitleSampleCapacity);
  SetMediaChanging(false);
  SetAudioChanging(false);
  m_lastDataTick = Now();
}

CDeMultiplexer::~CDeMultiplexer() {
  m_bShuttingDown = true;
  Flush();
  m_patParser.SetCallback(nullptr);
  m_pCurrentAudioBuffer.reset();
  m_pCurrentSubtitleBuffer.reset();
  m_videoProbe.reset();
  CAutoLock lock(&m_sectionStreams);
  m_audioStreams.clear();
  m_subtitleStreams.clear();
}

void CDeMultiplexer::SetFileReader(FileReader* reader) {
  CAutoLock lock(&m_sectionRead);
  m_reader = reader;
}

// ---- Reading -----------------------------------------------------------------

int CDeMultiplexer::ReadFromFile() {
  if (m_filter.IsSeeking()) return 0;
  // Whatever the read finds (samples, the end), a waiting pin looks again.
  struct SignalRead {
    CDeMultiplexer& demux;
    ~SignalRead() {
      {
        std::lock_guard<std::mutex> lock(demux.m_readSignalLock);
        ++demux.m_readCount;
      }
      demux.m_readDone.notify_all();
    }
  } signal{*this};
  CAutoLock lock(&m_sectionRead);
  if (m_reader == nullptr) return 0;
  if (m_bSyncResetPending.exchange(false)) Reset();
  if (m_tablesAtLandingPending.exchange(false) && !m_reader->IsMemoryReader()) ReadTablesBeforeLanding();

  uint8_t block[kReadBlockSize];
  ULONG read = 0;
  if (m_reader->IsMemoryReader()) {
    int wanted = m_reader->GetBufferedSize();
    if (wanted > kReadBlockSize) {
      wanted = kReadBlockSize;
    } else {
      m_bAudioAtLiveEnd = true;
      m_bVideoAtLiveEnd = true;
      if (wanted <= 0) {
        // A stream may only be slow; it has ended when it stays silent while
        // the graph runs: a recording after the idle time, a live stream
        // when the filter finds it stalled or its server gone.
        // The other pin's thread found the end while this one waited to read.
        if (m_filter.IsFilterPaused() || m_bEndOfFile) return 0;
        const DWORD silent = Elapsed(Now(), m_lastDataTick);
        if (!m_filter.IsTimeShifting() && silent <= kMemorySourceIdleMs) return 0;
        if (!m_filter.HasSourceEnded(silent)) return 0;
        WriteLog("demux:endoffile");
        FinishAtEnd();
        m_bEndOfFile = true;
        return 0;
      }
    }
    m_reader->Read(block, static_cast<ULONG>(wanted), &read);
    if (read > 0) {
      m_routingThread = std::this_thread::get_id();
      FeedData(block, static_cast<int>(read));
      m_routingThread = std::thread::id();
      m_lastDataTick = Now();
    }
    return static_cast<int>(read);
  }

  const HRESULT hr = m_reader->Read(block, kReadBlockSize, &read);
  if (FAILED(hr)) {
    WriteLog("Read failed...");
    return 0;
  }
  const bool timeShifting = m_filter.IsTimeShifting();
  if (timeShifting && read < static_cast<ULONG>(kReadBlockSize)) {
    m_bAudioAtLiveEnd = true;
    m_bVideoAtLiveEnd = true;
  }
  if (read > 0) {
    m_routingThread = std::this_thread::get_id();
    FeedData(block, static_cast<int>(read));
    m_routingThread = std::thread::id();
    m_lastDataTick = Now();
    return static_cast<int>(read);
  }
  // A timeshift buffer may still grow, unless the filter finds its writer
  // stalled.
  if (timeShifting &&
      (m_filter.IsFilterPaused() || m_bEndOfFile || !m_filter.HasSourceEnded(Elapsed(Now(), m_lastDataTick))))
    return 0;
  WriteLog("demux:endoffile");
  FinishAtEnd();
  m_bEndOfFile = true;
  return 0;
}

void CDeMultiplexer::ReadTablesBeforeLanding() {
  // Positions here are the reader's own (GetPosition); a move is asked for
  // from the start it counts from now, which a ring moves on, and the
  // position reached is the one it then reports.
  FileReader& reader = *m_reader;
  const auto moveTo = [&reader](LONGLONG position) {
    reader.SetPosition(position - (reader.GetPosition() - reader.GetRelativePosition()), FILE_BEGIN);
    return reader.GetPosition();
  };
  const LONGLONG landing = reader.GetPosition();
  if (landing <= 0) return;
  // The start of the last packet of the PAT's PID that begins a section, at
  // most kTablesLookBackBytes before the landing.
  std::vector<uint8_t> block(kTablesLookBackBlock + kTsPacketSize);
  LONGLONG patAt = -1;
  for (LONGLONG end = landing; landing - end < kTablesLookBackBytes && patAt < 0;) {
    const LONGLONG from = moveTo(std::max<LONGLONG>(0, end - kTablesLookBackBlock));
    if (from >= end) break;  // nothing older is held
    // A packet that straddles the block's end is read whole.
    const ULONG wanted = static_cast<ULONG>(std::min<LONGLONG>(end + kTsPacketSize - 1, landing) - from);
    ULONG got = 0;
    if (FAILED(reader.Read(block.data(), wanted, &got)) || got == 0) break;
    for (ULONG at = 0; at + kTsPacketSize <= got && from + at < end;) {
      const uint8_t* packet = block.data() + at;
      const bool synced =
          packet[0] == kTsSyncByte && (at + 2 * kTsPacketSize > got || packet[kTsPacketSize] == kTsSyncByte);
      if (!synced) {
        ++at;
        continue;
      }
      // PID 0, a section starts here, not marked in error.
      if ((packet[1] & 0xDF) == 0x40 && packet[2] == 0) patAt = from + at;
      at += kTsPacketSize;
    }
    end = from;
  }
  if (patAt >= 0 && moveTo(patAt) == patAt) {
    for (LONGLONG at = patAt; at < landing;) {
      ULONG got = 0;
      const ULONG wanted = static_cast<ULONG>(std::min<LONGLONG>(static_cast<LONGLONG>(block.size()), landing - at));
      if (FAILED(reader.Read(block.data(), wanted, &got)) || got == 0) break;
      ULONG i = 0;
      while (i + kTsPacketSize <= got) {
        if (block[i] != kTsSyncByte) {
          ++i;
          continue;
        }
        m_patParser.OnTsPacket(block.data() + i);
        i += kTsPacketSize;
      }
      // A partial packet at the block's end is read again with the next.
      if (i == 0) break;
      at += i;
      if (i < got && moveTo(at) != at) break;
    }
    WriteLog("DeMultiplexer: the tables in force at %" PRId64 " read from the PAT at %" PRId64,
             static_cast<int64_t>(landing), static_cast<int64_t>(patAt));
  }
  moveTo(landing);
  m_routesStale = true;
}

void CDeMultiplexer::FinishAtEnd() {
  FlushCarry();
  m_patParser.ChooseAtEnd();
  FinishAudioAtEnd();
  FinishVideoAtEnd();
  // Pictures are queued only from one a decoder can start from: say why a
  // video stream that came gave none.
  if (m_bVideoPacketSeen && !IFrameFound() && m_filter.IsVideoPinConnected())
    WriteLog("demux:vid end of the source: no picture of PID %x to start decoding from (no sequence header, or no "
             "parameter sets that decode, with a key picture)",
             static_cast<unsigned>(FirstVideoPid()));
}

void CDeMultiplexer::Start() {
  m_bEndOfFile = false;
  m_bHoldAudio = false;
  m_bHoldVideo = false;
  m_bSetAudioDiscontinuity = false;
  m_bSetVideoDiscontinuity = false;
  m_bVideoFormatChangePending = false;
  m_bAudioChangeOwed = false;
  m_bAudioChangeOwedByFrames = false;
  m_iPatVersion = -1;
  m_ReqPatVersion = -1;
  {
    // The program the parser holds is new to the run again.
    CAutoLock lock(&m_sectionRead);
    m_patParser.ReportAgain();
  }

  const DWORD startTick = Now();
  int64_t processed = 0;
  // Where the rest was known while the audio format was not.
  int64_t audioWaitFrom = -1;
  bool known = false;
  while (Elapsed(Now(), startTick) < kStartTimeoutMs) {
    const int got = ReadFromFile();
    // A source shorter than what the rule below waits for has been read
    // whole: what it holds is known.
    if (m_bEndOfFile && m_iPatVersion != -1) {
      known = true;
      break;
    }
    if (got == 0) Sleep(10);
    if (processed > kStartMaxBytes || m_audioStreamCount > 0) {
      const int32_t videoPid = FirstVideoPid();
      // The audio pin's media type waits for the first frames of a stream
      // whose type may not name its format, while they may still come.
      const bool videoKnown = GetVideoFormat().isValid || videoPid < 0 || videoPid == 0 || videoPid == 1;
      if (videoKnown && audioWaitFrom < 0) audioWaitFrom = processed;
      const bool audioKnown =
          IsFirstAudioFormatKnown() || (audioWaitFrom >= 0 && processed - audioWaitFrom >= kStartAudioFormatBytes);
      if ((videoKnown && audioKnown) || processed >= kStartMaxBytes) {
        known = true;
        break;
      }
    }
    processed += got;
  }
  if (known) {
    {
      CAutoLock lock(&m_sectionRead);
      if (m_reader != nullptr) m_reader->SetPosition(0, FILE_BEGIN);
    }
    m_bEndOfFile = false;
    Flush();
  }
  CAutoLock lock(&m_sectionRead);
  m_streamPcr.Reset();
  m_lastReadPcrBase = -1;
  m_clockRebase.Reset();
}

void CDeMultiplexer::ResetClockRebase(int64_t shift) {
  CAutoLock lock(&m_sectionRead);
  m_clockRebase.Reset(shift);
}

// ---- Routing -------------------------------------------------------------------

void CDeMultiplexer::BuildRoutes() {
  std::fill(std::begin(m_routes), std::end(m_routes), uint8_t{0});
  const auto route = [this](int32_t pid, uint8_t bits) {
    if (pid >= 0 && pid < static_cast<int32_t>(std::size(m_routes))) m_routes[pid] |= bits;
  };
  m_patParser.ForEachTablePid([&](int32_t pid) { route(pid, kRouteTables); });
  m_routedTablePids = m_patParser.TablePidsRevision();
  route(m_pids.PcrPid, kRouteProgram | kRoutePcr);
  route(m_pids.PmtPid, kRouteProgram);
  if (m_pids.TeletextPid != 0) route(m_pids.TeletextPid, kRouteProgram | kRouteTeletext);
  for (const VideoPidInfo& video : m_pids.videoPids) route(video.Pid, kRouteProgram);
  if (!m_pids.videoPids.empty() && m_pids.videoPids.front().Pid != 0)
    route(m_pids.videoPids.front().Pid, kRouteVideo);
  for (const AudioPidInfo& audio : m_pids.audioPids) route(audio.Pid, kRouteProgram | kRouteAudio);
  for (const SubtitlePidInfo& subtitle : m_pids.subtitlePids) route(subtitle.Pid, kRouteProgram | kRouteSubtitle);
  for (const OtherPidInfo& other : m_pids.otherPids) route(other.Pid, kRouteProgram);
  route(m_ptsClockPid.load(std::memory_order_relaxed), kRouteClock);
  for (const int pid : m_ptsClockStreams) route(pid, kRouteClock);
}

inline void CDeMultiplexer::LookUpAndRoute(const uint8_t* packet, RunRoute& run) {
  // A packet of a PID that nothing here looks at changes nothing, neither
  // in the tables' parser (once it has chosen the program and has no report
  // due) nor below: the checks that any packet makes (the zap's wait, the
  // reports of a new teletext or audio or subtitle PID) are made by the
  // next packet that is routed, before anything of those PIDs is handled.
  if (m_routesStale.load(std::memory_order_relaxed) && m_routesStale.exchange(false, std::memory_order_acquire)) {
    BuildRoutes();
    run.videoMask = 0;
    run.videoExpect = 1;
  }
  // The video packets that follow one that only added its payload: one
  // compare of their header bytes.
  const uint32_t head = static_cast<uint32_t>(packet[0]) | static_cast<uint32_t>(packet[1]) << 8 |
                        static_cast<uint32_t>(packet[2]) << 16 | static_cast<uint32_t>(packet[3]) << 24;
  if ((head & run.videoMask) == run.videoExpect && AppendVideoFast(packet, run)) return;
  const uint8_t route = m_routes[(packet[1] & 0x1F) << 8 | packet[2]];
  if (packet[0] == kTsSyncByte && (packet[1] & 0x80) == 0 && run.settled) {
    if (route == 0) return;
    // Most packets of a recording are of its video stream and only add
    // their payload: what RoutePacket and FillVideo would do with them is
    // done here, without their calls. Such a packet begins no PES, so the
    // PES clock does not look at it; one of the PCR PID goes this way only
    // without an adaptation field, so without a PCR.
    constexpr uint8_t kVideo = kRouteProgram | kRouteVideo;
    if ((route & ~(kRoutePcr | kRouteClock)) == kVideo && ((route & kRoutePcr) == 0 || (packet[3] & 0x20) == 0)) {
      if (run.videoOpen < 0) run.videoOpen = IsVideoRouteOpen() ? 1 : 0;
      if (run.videoOpen != 0 && AppendVideoPayload(packet)) {
        ArmVideoFast(run, route);
        return;
      }
    }
  }
  RoutePacket(packet, route);
  // What the route depends on may change with any packet routed here.
  StartRun(run);
}

void CDeMultiplexer::OnTsPacket(const uint8_t* packet) {
  RunRoute run;
  StartRun(run);
  LookUpAndRoute(packet, run);
}

void CDeMultiplexer::OnTsPackets(const uint8_t* packets, int count, int stride) {
  // Whether the video route is open is asked at the first packet that could
  // take it and again after every packet that RoutePacket sees (which may
  // change the program, the clock or the audio selection). A change made
  // by another thread meanwhile takes effect from the next of these on, as
  // if it had been made then.
  RunRoute run;
  StartRun(run);
  for (const uint8_t* const end = packets + count * stride; packets != end; packets += stride)
    LookUpAndRoute(packets, run);
}

void CDeMultiplexer::RoutePacket(const uint8_t* packet, uint8_t route) {
  // What every packet is asked is read from its header bytes here; the
  // whole header is decoded only for the paths that take it (the video
  // path reads what it needs itself), and then once.
  std::optional<CTsHeader> decoded;
  const auto header = [&]() -> const CTsHeader& {
    if (!decoded) decoded.emplace(packet);
    return *decoded;
  };
  const unsigned b1 = packet[1];
  const unsigned b3 = packet[3];
  // (A wrong sync byte counts as a transport error, as CTsHeader has it.)
  const bool transportError = packet[0] != kTsSyncByte || (b1 & 0x80) != 0;
  // The tables' parser sees its own PIDs, the packets in error, and every
  // packet while the program is not chosen (they count towards the
  // choice's wait) or a report is due.
  if ((route & kRouteTables) != 0 || transportError || !m_patParser.HasChosenProgram() ||
      m_patParser.IsReportDue()) {
    m_patParser.OnTsPacket(header(), packet);
    // A PAT may list other PMTs, and a report may bring another program,
    // whose routes hold from this packet on.
    if (m_patParser.TablePidsRevision() != m_routedTablePids) m_routesStale = true;
    if (m_routesStale.load(std::memory_order_relaxed) && m_routesStale.exchange(false, std::memory_order_acquire)) {
      BuildRoutes();
      route = m_routes[header().Pid & 0x1FFF];
    }
  }

  const int32_t patVersion = m_iPatVersion;
  if (patVersion == -1) return;
  // After a zap request nothing of the old program is routed until the new
  // PAT arrives or the wait times out.
  if ((m_ReqPatVersion & 0x0F) != (patVersion & 0x0F)) {
    if (m_ReqPatVersion == -1) {
      m_ReqPatVersion = patVersion;
      m_waitNewPatTmo = Now();
    } else if (static_cast<int32_t>(Now() - m_waitNewPatTmo) < 0) {
      return;
    }
  }

  const auto pid = static_cast<int32_t>((b1 & 0x1F) << 8 | packet[2]);
  // (Scrambling control 2 or 3.)
  if (m_pids.PcrPid == 0 || pid == 0 || transportError || (b3 & 0x80) != 0) return;

  if (m_pids.TeletextPid > 0 && m_pids.TeletextPid != m_lastTeletextPid) ReportTeletextServiceInfo();

  // Only an adaptation field of 7 bytes or more with its PCR flag set holds
  // a PCR (what CAdaptionField reads first); a packet with a payload only
  // has none.
  if ((route & kRoutePcr) != 0 && (b3 & 0x30) != 0x10 && packet[4] >= CAdaptionField::kMinimumLength &&
      (packet[5] & 0x10) != 0)
    TakePcr(header(), packet);
  // A program without usable PCRs is clocked by the PES of its clock
  // stream; until a clock is known, the PES of any of its video and audio
  // streams open the routing (the stream that is to time it may never come).
  // (A PES begins in a packet with the start flag and a payload.)
  if ((b1 & 0x40) != 0 && (b3 & 0x10) != 0 && (route & kRouteClock) != 0) TakePesClock(header(), packet);

  if (!m_streamPcr.Valid) return;
  // Each path gets the packets of its streams; the audio and subtitle paths
  // also every other packet while their selection settles. The subtitle and
  // teletext paths do nothing without a stream of theirs.
  if (!m_subtitleStreams.empty() &&
      ((route & kRouteSubtitle) != 0 || pid == m_currentSubtitlePid || IsSubtitleSelectionUnsettled()))
    FillSubtitle(header(), packet);
  if ((route & kRouteAudio) != 0 || IsAudioSelectionUnsettled()) FillAudio(header(), packet);
  if ((route & kRouteVideo) != 0) FillVideo(packet);
  if ((route & kRouteTeletext) != 0) FillTeletext(header(), packet);
}

void CDeMultiplexer::TakePcr(const CTsHeader& header, const uint8_t* packet) {
  CAdaptionField field;
  field.Decode(header, packet);
  if (!field.PcrFlag) return;
  if (m_clockRebase.OnPcr(field.Pcr, field.DiscontinuityIndicator))
    WriteLog("DeMultiplexer: the clock jumped by %f s without a seek: times go on from where they stood",
             m_clockRebase.LastJumpSeconds());
  m_streamPcr = m_clockRebase.Apply(field.Pcr);
  m_lastReadPcrBase.store(static_cast<int64_t>(field.Pcr.Base), std::memory_order_relaxed);
}

void CDeMultiplexer::TakePesClock(const CTsHeader& header, const uint8_t* packet) {
  const int32_t clockPid = m_ptsClockPid.load(std::memory_order_relaxed);
  const bool clockStream = clockPid > 0 && header.Pid == clockPid;
  CPcr clock;
  if ((clockStream || (!m_streamPcr.Valid && std::find(m_ptsClockStreams.begin(), m_ptsClockStreams.end(),
                                                       header.Pid) != m_ptsClockStreams.end())) &&
      PesClockOfPacket(header, packet, clock))
    m_streamPcr = m_clockRebase.Apply(clock);
}

bool CDeMultiplexer::IsSubtitleSelectionUnsettled() const {
  // FillSubtitle, given a packet that is neither of a subtitle stream nor of
  // the PID it delivers, only hands a newly selected PID to the renderer.
  const int32_t index = m_iSubtitleStream;
  if (index < 0 || index >= static_cast<int32_t>(m_subtitleStreams.size())) return false;
  return m_subtitleStreams[static_cast<size_t>(index)].pid != m_currentSubtitlePid;
}

void CDeMultiplexer::ReportTeletextServiceInfo() {
  const int32_t teletextPid = m_pids.TeletextPid;
  if (teletextPid <= 0 || teletextPid == m_lastTeletextPid) return;
  const TeletextServiceInfoCallback callback = m_teletextServiceInfoCallback;
  if (callback == nullptr) return;
  for (const TeletextServiceInfo& info : m_pids.TeletextInfo) {
    WriteLog("Calling Teletext Service info callback");
    callback(static_cast<int16_t>(info.Page), info.ServiceType & 0xFF, static_cast<uint8_t>(info.Lang[0]),
             static_cast<uint8_t>(info.Lang[1]), static_cast<uint8_t>(info.Lang[2]));
  }
  m_lastTeletextPid = teletextPid;
}

void CDeMultiplexer::LogContinuityError(const char* what, int32_t cc, int32_t previous) {
  WriteLog("%s Continuity error... %x ( prev %x )", what, cc, previous);
}

// ---- Taking samples ------------------------------------------------------------------

std::unique_ptr<CBuffer> CDeMultiplexer::TakeFront(SampleQueue& queue, CCritSec& lock, size_t* oldLeft) {
  CAutoLock guard(&lock);
  if (queue.empty()) return nullptr;
  if (oldLeft != nullptr && *oldLeft > 0) --*oldLeft;
  return queue.pop_front();
}

// While a media type change waits, the old program's last samples still go
// out under its media type, nothing after them until the pins have their
// new types. A pin back for more has delivered the last of them.
std::unique_ptr<CBuffer> CDeMultiplexer::TakeOldProgramSample(SampleQueue& queue, CCritSec& lock, size_t& left,
                                                              std::atomic<bool>& out) {
  {
    CAutoLock hold(&lock);
    if (left > 0 && !queue.empty()) {
      --left;
      return queue.pop_front();
    }
  }
  out = true;
  AnnounceWhenOldProgramDone();
  return nullptr;
}

std::unique_ptr<CBuffer> CDeMultiplexer::GetAudio() {
  if (m_pendingMediaTypeChange.load(std::memory_order_relaxed) != 0)
    return TakeOldProgramSample(m_vecAudioBuffers, m_sectionAudio, m_oldProgramAudio, m_bOldProgramAudioOut);
  if (m_iAudioStream == -1 || IsAudioChanging()) return nullptr;
  if (m_audioPid == 0 || IsMediaChanging()) {
    // Keeps the packets flowing, for example towards a new PAT.
    if (ReadsOnDuringMediaChange()) ReadFromFile();
    return nullptr;
  }
  // Until the start-up rule is met, whole blocks are read ahead in one call
  // (up to kStartReadAheadBlocks), rather than one block per call of the pin.
  int readAhead = 0;
  for (;;) {
    // At the end of the source what is queued is all there will be: it is
    // released whatever the start-up rule below would ask for.
    if (m_bEndOfFile) m_bAudioVideoReady = true;
    if (m_bAudioVideoReady) {
      if (std::unique_ptr<CBuffer> sample = TakeFront(m_vecAudioBuffers, m_sectionAudio, &m_oldProgramAudio))
        return sample;
    }
    if (!m_filter.IsSourceActive() || m_filter.IsStopping()) return nullptr;
    if (m_bEndOfFile) {
      // The video pin's thread may have read to the end since the take
      // above: the last PES it queued there is taken now, not left behind.
      m_bAudioVideoReady = true;
      return TakeFront(m_vecAudioBuffers, m_sectionAudio, &m_oldProgramAudio);
    }
    if (QueuedBytes(m_vecVideoBuffers, m_sectionVideo) >= kMaxReadAheadBytes) return nullptr;
    const int got = ReadFromFile();
    if (m_bEndOfFile) continue;
    bool empty;
    {
      CAutoLock lock(&m_sectionAudio);
      empty = m_vecAudioBuffers.empty();
    }
    if ((empty && got < kReadBlockSize) || IsMediaChanging()) return nullptr;
    const bool readMore = got == kReadBlockSize && ++readAhead < kStartReadAheadBlocks;

    // Start-up rule: enough audio, and with video enough video that reaches
    // past the first audio, before the first audio sample is released.
    // Audio counts up to where it ends: one long PES (a muxer's 300 ms of
    // AAC) is enough audio on its own, and live the next one comes only a
    // PES's duration later.
    const int64_t firstAudio = brisklet::WholeMs(m_firstAudioSample);
    const int64_t lastAudio = brisklet::WholeMs(GetAudioReach());
    if (lastAudio - firstAudio < kStartAudioSpanMs) {
      if (readMore) continue;
      return nullptr;
    }
    if (!m_bAudioVideoReady && m_filter.IsVideoPinConnected() && !IsVideoAbsent()) {
      const int64_t firstVideo = brisklet::WholeMs(m_firstVideoSample);
      const int64_t lastVideo = brisklet::WholeMs(m_lastVideoSample);
      bool met = m_videoStart == VideoStart::FirstFrameFound && lastVideo - firstAudio >= kStartVideoSpanMs;
      if (met && !(m_filter.AllowSlowMotionDuringZapping() && m_filter.IsLiveTv()))
        met = lastVideo - firstVideo >= kStartVideoSpanMs && lastAudio - firstVideo >= kStartAudioSpanMs;
      if (!met) {
        if (readMore) continue;
        return nullptr;
      }
    }
    m_bAudioVideoReady = true;
  }
}

std::unique_ptr<CBuffer> CDeMultiplexer::GetVideo() {
  if (m_pendingMediaTypeChange.load(std::memory_order_relaxed) != 0 && !m_bVideoFlowsThroughChange)
    return TakeOldProgramSample(m_vecVideoBuffers, m_sectionVideo, m_oldProgramVideo, m_bOldProgramVideoOut);
  const bool audioPlayed = IsAudioPlayed();
  if (audioPlayed && m_filter.IsVideoPinConnected() && (m_iAudioStream == -1 || IsAudioChanging())) return nullptr;
  if (FirstVideoPid() == 0 || IsMediaChanging()) {
    if (ReadsOnDuringMediaChange()) ReadFromFile();
    return nullptr;
  }
  // Video is read ahead until the queued audio reaches past the start of the
  // queued video, so audio never starves behind video.
  for (;;) {
    bool empty;
    {
      CAutoLock lock(&m_sectionVideo);
      empty = m_vecVideoBuffers.empty();
    }
    if (!empty && (!audioPlayed || m_firstVideoSample < m_lastAudioSample)) break;
    if (!empty && QueuedBytes(m_vecVideoBuffers, m_sectionVideo) >= kMaxReadAheadBytes) break;
    if (QueuedBytes(m_vecAudioBuffers, m_sectionAudio) >= kMaxReadAheadBytes) break;
    // A video stream that does not come is not read ahead for.
    if (empty && audioPlayed && IsVideoAbsent()) break;
    if (!m_filter.IsSourceActive() || m_filter.IsStopping()) return nullptr;
    // At the end of the source the queued pictures are all there will be.
    if (m_bEndOfFile || !ReadsOnDuringMediaChange()) break;
    if (ReadFromFile() != kReadBlockSize) break;
  }
  if (IsMediaChanging()) return nullptr;
  return TakeFront(m_vecVideoBuffers, m_sectionVideo, &m_oldProgramVideo);
}

bool CDeMultiplexer::IsVideoAbsent() {
  if (m_bVideoPacketSeen.load(std::memory_order_relaxed) || FirstVideoPid() <= 1) return false;
  const int64_t audioSpan = brisklet::WholeMs(m_lastAudioSample) - brisklet::WholeMs(m_firstAudioSample);
  if (audioSpan < kAbsentStreamMs) return false;
  if (!m_bVideoAbsenceLogged.exchange(true))
    WriteLog("No packet of video PID %x while %d ms of audio came: audio plays without waiting for video",
             static_cast<unsigned>(FirstVideoPid()), static_cast<int>(audioSpan));
  return true;
}

std::unique_ptr<CBuffer> CDeMultiplexer::GetSubtitle() {
  // At the end of the source the packets still queued are taken, as audio
  // and video are.
  if (m_currentSubtitlePid == 0 || m_bHoldSubtitle) return nullptr;
  return TakeFront(m_vecSubtitleBuffers, m_sectionSubtitle);
}

bool CDeMultiplexer::HasQueuedSubtitles() {
  CAutoLock lock(&m_sectionSubtitle);
  return !m_vecSubtitleBuffers.empty();
}

REFERENCE_TIME CDeMultiplexer::GetAudioReach() const { return std::max<REFERENCE_TIME>(m_lastAudioSample, m_lastAudioEnd); }

int32_t CDeMultiplexer::GetAudioBufferPts(REFERENCE_TIME& first, REFERENCE_TIME& last) {
  CAutoLock lock(&m_sectionAudio);
  first = m_firstAudioSample;
  last = m_lastAudioSample;
  return static_cast<int32_t>(m_vecAudioBuffers.size());
}

bool CDeMultiplexer::PeekAudioTime(REFERENCE_TIME& time) {
  for (int reads = 0;; ++reads) {
    {
      CAutoLock lock(&m_sectionAudio);
      if (!m_vecAudioBuffers.empty()) return m_vecAudioBuffers.front()->MediaTime(time);
    }
    if (m_bEndOfFile || reads >= kStartReadAheadBlocks || !m_filter.IsSourceActive() || m_filter.IsStopping() ||
        IsMediaChanging() || QueuedBytes(m_vecVideoBuffers, m_sectionVideo) >= kMaxReadAheadBytes)
      return false;
    if (ReadFromFile() != kReadBlockSize && !m_bEndOfFile) {
      CAutoLock lock(&m_sectionAudio);
      return !m_vecAudioBuffers.empty() && m_vecAudioBuffers.front()->MediaTime(time);
    }
  }
}

int32_t CDeMultiplexer::GetVideoBufferPts(REFERENCE_TIME& first, REFERENCE_TIME& last) {
  CAutoLock lock(&m_sectionVideo);
  first = m_firstVideoSample;
  last = m_lastVideoSample;
  return static_cast<int32_t>(m_vecVideoBuffers.size());
}

void CDeMultiplexer::WaitForNextRead(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_readSignalLock);
  const uint64_t reads = m_readCount;
  m_readDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_readCount != reads; });
}

void CDeMultiplexer::SetHoldSubtitle(bool hold) {
  WriteLog("demux:set hold subtitle:%d", hold ? 1 : 0);
  m_bHoldSubtitle = hold;
}

void CDeMultiplexer::QueueCapped(SampleQueue& queue, std::unique_ptr<CBuffer> sample, size_t maxBytes,
                                 size_t* oldLeft) {
  // Past either cap the oldest samples are dropped.
  const auto dropFront = [&] {
    queue.pop_front();
    if (oldLeft != nullptr && *oldLeft > 0) --*oldLeft;
  };
  if (queue.size() > static_cast<size_t>(kMaxQueuedSamples)) dropFront();
  queue.push_back(std::move(sample));
  while (queue.bytes() > maxBytes && queue.size() > 1) dropFront();
}

size_t CDeMultiplexer::QueuedBytes(const SampleQueue& queue, CCritSec& lock) {
  CAutoLock guard(&lock);
  return queue.bytes();
}

void CDeMultiplexer::GetReferencePcrs(CPcr& firstPcr, CPcr& maxPcr) {
  CCritSec* lock = m_filter.GetDurationLock();
  if (lock != nullptr) lock->Lock();
  firstPcr = m_tsDuration.firstStartPcr;
  maxPcr = m_tsDuration.maxPcr;
  if (lock != nullptr) lock->Unlock();
}

// ---- Flushing ------------------------------------------------------------------

void CDeMultiplexer::ResetPacketSync() {
  if (m_routingThread.load() == std::this_thread::get_id()) Reset();
  else m_bSyncResetPending = true;
}

void CDeMultiplexer::FlushAudio() {
  CAutoLock lock(&m_sectionAudio);
  WriteLog("demux:flush audio");
  m_pCurrentAudioBuffer.reset();
  m_vecAudioBuffers.clear();
  m_oldProgramAudio = 0;
  m_vecAudioPending.clear();
  m_audioCC = -1;
  m_firstAudioSample = kNoFirstSample;
  m_lastAudioSample = 0;
  m_lastAudioEnd = 0;
  m_lastAudioPts.Reset();
  // Audio is dropped until the next PES start.
  m_bAudioValid = false;
  m_audioCut.active = false;
  m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
  m_minAudioDelta = kNoDelta;
  m_bAudioAtLiveEnd = false;
  m_bAudioPresenceReset = true;
  m_filter.SetPauseRenderer(false);
  ResetPacketSync();
}

void CDeMultiplexer::FlushVideo() {
  CAutoLock lock(&m_sectionVideo);
  WriteLog("demux:flush video");
  m_vecVideoBuffers.clear();
  m_oldProgramVideo = 0;
  // The routing thread resets the assembly, the continuity counter and the
  // last PTS before its next video packet; what the pins read is reset now.
  m_videoResetPending = true;
  m_videoStart = VideoStart::Searching;
  m_firstVideoSample = kNoFirstSample;
  m_lastVideoSample = 0;
  m_minVideoDelta = kNoDelta;
  m_bVideoAtLiveEnd = false;
  m_bVideoPacketSeen = false;
  m_bVideoAbsenceLogged = false;
  m_filter.SetPauseRenderer(false);
  ResetPacketSync();
}

void CDeMultiplexer::FlushSubtitle() {
  CAutoLock lock(&m_sectionSubtitle);
  WriteLog("demux:flush subtitle");
  m_pCurrentSubtitleBuffer.reset();
  m_vecSubtitleBuffers.clear();
  m_pCurrentSubtitleBuffer = std::make_unique<CBuffer>(CBuffer::kSubtitleSampleCapacity);
}

void CDeMultiplexer::Flush() {
  WriteLog("demux:flushing");
  m_lastDataTick = Now();
  m_bProgramChangeKept = false;
  m_pendingMediaTypeChange = 0;
  m_bVideoFlowsThroughChange = false;
  const bool holdAudio = m_bHoldAudio;
  const bool holdVideo = m_bHoldVideo;
  const bool holdSubtitle = m_bHoldSubtitle;
  m_bHoldAudio = true;
  WriteLog("demux:set hold audio:%d", 1);
  m_bHoldVideo = true;
  WriteLog("demux:set hold video:%d", 1);
  m_bHoldSubtitle = true;
  WriteLog("demux:set hold subtitle:%d", 1);
  FlushAudio();
  FlushVideo();
  FlushSubtitle();
  m_bHoldAudio = holdAudio;
  WriteLog("demux:set hold audio:%d", holdAudio ? 1 : 0);
  m_bHoldVideo = holdVideo;
  WriteLog("demux:set hold video:%d", holdVideo ? 1 : 0);
  m_bHoldSubtitle = holdSubtitle;
  WriteLog("demux:set hold subtitle:%d", holdSubtitle ? 1 : 0);
}

void CDeMultiplexer::KeepQueuedAcrossProgramChange() {
  m_lastDataTick = Now();
  // The old program's last PES has no successor in its own streams: it is
  // completed as at the end of a file, under the old program's streams.
  FinishAudioAtEnd();
  FinishVideoAtEnd();
  m_bProgramChangeKept = true;
  m_bVideoFlowsThroughChange = false;
  {
    CAutoLock lock(&m_sectionAudio);
    m_oldProgramAudio = m_vecAudioBuffers.size();
    // A pin with none of them queued has nothing to deliver first.
    m_bOldProgramAudioOut = m_oldProgramAudio == 0;
    m_audioCC = -1;
    m_lastAudioPts.Reset();
    m_audioCut.active = false;
    m_bAudioPresenceReset = true;
  }
  {
    // The routing thread resets the video assembly, its continuity counter
    // and last PTS before its next video packet; the queue stays.
    CAutoLock lock(&m_sectionVideo);
    m_oldProgramVideo = m_vecVideoBuffers.size();
    m_bOldProgramVideoOut = m_oldProgramVideo == 0;
    m_videoResetPending = true;
    m_bVideoPacketSeen = false;
    m_bVideoAbsenceLogged = false;
  }
  FlushSubtitle();
}

void CDeMultiplexer::AnnounceMediaTypeChange(int32_t mask) {
  if (m_bProgramChangeKept) {
    m_pendingMediaTypeChange |= mask;
    AnnounceWhenOldProgramDone();
    return;
  }
  m_filter.OnMediaTypeChanged(mask);
}

void CDeMultiplexer::AnnounceWhenOldProgramDone() {
  if (m_pendingMediaTypeChange.load() == 0) return;
  // Each connected pin has come back after the old program's last sample.
  if (!m_bOldProgramAudioOut && m_filter.IsAudioPinConnected()) return;
  if (!m_bOldProgramVideoOut && m_filter.IsVideoPinConnected()) return;
  {
    CAutoLock audio(&m_sectionAudio);
    if (m_oldProgramAudio > 0 && !m_vecAudioBuffers.empty()) return;
  }
  {
    CAutoLock video(&m_sectionVideo);
    if (m_oldProgramVideo > 0 && !m_vecVideoBuffers.empty()) return;
  }
  const int32_t mask = m_pendingMediaTypeChange.exchange(0);
  if (mask == 0) return;
  m_bVideoFlowsThroughChange = false;
  WriteLog("demux: the old program's samples have gone out: media types change (%d)", mask);
  // The wait for the new types counts from here.
  SetMediaChanging(true);
  m_filter.OnMediaTypeChanged(mask);
}

bool CDeMultiplexer::KeepNewProgramAcrossRebuild() {
  if (!m_bProgramChangeKept || !IsMediaChanging()) return false;
  size_t audio = 0, video = 0;
  {
    CAutoLock lock(&m_sectionAudio);
    for (; m_oldProgramAudio > 0 && !m_vecAudioBuffers.empty(); --m_oldProgramAudio, ++audio) m_vecAudioBuffers.pop_front();
    m_oldProgramAudio = 0;
  }
  {
    CAutoLock lock(&m_sectionVideo);
    for (; m_oldProgramVideo > 0 && !m_vecVideoBuffers.empty(); --m_oldProgramVideo, ++video) m_vecVideoBuffers.pop_front();
    m_oldProgramVideo = 0;
  }
  WriteLog("demux: rebuild after a program change: %d audio and %d video samples of the old program dropped, the new "
           "program's kept", static_cast<int>(audio), static_cast<int>(video));
  FlushSubtitle();
  return true;
}

bool CDeMultiplexer::HoldsQueuedSamples(bool audio) {
  if (!IsMediaChanging() && !IsAudioChanging() && m_pendingMediaTypeChange.load() == 0) return false;
  if (audio) {
    CAutoLock lock(&m_sectionAudio);
    return !m_vecAudioBuffers.empty();
  }
  CAutoLock lock(&m_sectionVideo);
  return !m_vecVideoBuffers.empty();
}

// ---- Waits and PAT requests ------------------------------------------------------

void CDeMultiplexer::RequestNewPat() {
  const int32_t requested = (m_ReqPatVersion + 1) & 0x0F;
  m_ReqPatVersion = requested;
  WriteLog("Request new PAT = %d", requested);
  m_waitNewPatTmo = Now() + kNewPatTimeoutMs;
}

void CDeMultiplexer::CallTeletextEventCallback(int32_t eventCode, int32_t value) {
  const TeletextEventCallback callback = m_teletextEventCallback;
  if (callback != nullptr) callback(eventCode, static_cast<int64_t>(static_cast<uint32_t>(value)));
}
