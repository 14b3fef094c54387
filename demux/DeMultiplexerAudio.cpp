// Audio PES samples, subtitle packets and teletext packets.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/AudioFrame.h"
#include "demux/DeMultiplexer.h"
#include "transport/PesClock.h"
#include "transport/PesHeader.h"

namespace {

// A sample whose lead over the play clock falls below this (s) comes too
// late: the renderer is paused for a while.
constexpr float kTooLateVideoSeconds = 0.2f;
constexpr float kTooLateAudioSeconds = 0.1f;

// The bytes of a PES, from its start code to its end, as its header gives
// them; 0 when the header leaves the length open (0) or is not there.
size_t DeclaredPesBytes(const uint8_t* payload, uint32_t length) {
  if (length < 6 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return 0;
  const size_t declared = (static_cast<size_t>(payload[4]) << 8) | payload[5];
  return declared == 0 ? 0 : declared + 6;
}

// Bytes of a packet's payload; 0 when an adaptation field length that is
// out of range pushes the payload offset past the packet.
uint32_t PayloadLength(const CTsHeader& header) {
  return header.PayloadOffset < kTsPacketSize ? static_cast<uint32_t>(kTsPacketSize - header.PayloadOffset) : 0;
}

// The PES data of a stream of an MPEG audio type that is read for its
// format: the look begins once this much has come (a frame of any of
// these formats at the start is then found before a false pair of headers
// further on could be), and gives up at the most, the program's type
// standing.
constexpr size_t kSniffFirstLook = 4096;
constexpr size_t kSniffMaxBytes = 16384;

// Blu-ray LPCM: the stream type, the header in front of each frame, and
// its layout bytes (as AudioStreamInfo keeps them) for two channels of 16
// bits at 48 kHz, the layout a stream is offered with before one is read.
constexpr int32_t kStreamTypeLpcm = 0x80;
constexpr size_t kLpcmHeaderBytes = 4;
constexpr int32_t kCommonLpcmHeader = 0x3140;

// The stream type of the format the frames are in; `programType` for MPEG
// audio of any layer, whose media types the decoders read every layer of.
int32_t StreamTypeOfFrames(AudioFrameFormat format, int32_t programType) {
  switch (format) {
    case AudioFrameFormat::kAdts: return 0x0F;
    case AudioFrameFormat::kLoas: return 0x11;
    case AudioFrameFormat::kAc3: return 0x81;
    case AudioFrameFormat::kEac3: return 0x84;
    case AudioFrameFormat::kDts: return 0x82;
    default: return programType;
  }
}

}  // namespace

bool CDeMultiplexer::IsPtsJump(const CPcr& pts, CPcr& last, bool video) {
  const double now = pts.ToSeconds();
  const double before = last.ToSeconds();
  // The distance on the 33-bit clock, either way round: a PTS just past the
  // wrap follows one just before it.
  constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;
  const uint64_t forward = (pts.Base - last.Base) & kPtsMask;
  const uint64_t backward = (last.Base - pts.Base) & kPtsMask;
  const double difference = static_cast<double>(std::min(forward, backward)) / 90000.0;
  last = pts;
  if (difference <= kPtsJumpSeconds) return false;
  if (video) WriteLog("DeMultiplexer::FillVideo pts jump found : %f %f, %f", difference, now, before);
  else WriteLog("DeMultiplexer::FillAudio pts jump found : %f %f, %f", difference, now, before);
  return true;
}

void CDeMultiplexer::CheckLateSample(REFERENCE_TIME mediaTime, bool video) {
  if (!m_filter.IsStreamCompensated() || m_filter.IsPauseRendererRequested()) return;
  if (!(video ? m_bVideoAtLiveEnd : m_bAudioAtLiveEnd)) return;
  const double clock = brisklet::UnitsToSeconds(m_filter.GetCompensation() + m_filter.GetPlayClock());
  const auto lead = static_cast<float>(brisklet::LogSeconds(mediaTime) - clock);
  std::atomic<float>& minDelta = video ? m_minVideoDelta : m_minAudioDelta;
  if (lead >= minDelta) return;
  minDelta = lead;
  if (video) WriteLog("Demux : Video to render %03.3f Sec", lead);
  else WriteLog("Demux : Audio to render %03.3f Sec", lead);
  if (lead >= (video ? kTooLateVideoSeconds : kTooLateAudioSeconds)) return;
  if (video)
    WriteLog("Demux : Video to render too late = %03.3f Sec, rendering will be paused for a while", lead);
  else
    WriteLog("Demux : Audio to render too late= %03.3f Sec, rendering will be paused for a while", lead);
  m_filter.SetPauseRenderer(true);
  m_minAudioDelta = m_minAudioDelta + 1.0f;
  m_minVideoDelta = m_minVideoDelta + 1.0f;
}

// ---- Audio -----------------------------------------------------------------

void CDeMultiplexer::FillAudio(const CTsHeader& header, const uint8_t* packet) {
  // The stream lists change only under the read lock, which routing holds.
  SniffAudioFormat(header, packet);
  if (!m_selectedAudioSeen || m_bAudioPresenceReset.load(std::memory_order_relaxed))
    WatchSelectedAudio(header, packet, m_iAudioStream);
  // While the host chooses among a new program's streams, live TV drops the
  // audio; a recording keeps that of the stream chosen meanwhile (the
  // first), as the reader does not come back to it. Another choice of the
  // same type plays out what was kept, one of another type flushes it.
  if (IsAudioChanging() && m_filter.IsLiveTv()) return;
  const int32_t index = m_iAudioStream;
  if (index < 0 || index >= static_cast<int32_t>(m_audioStreams.size())) return;
  const int32_t pid = m_audioStreams[static_cast<size_t>(index)].pid;
  // Only this thread writes m_audioPid; the pins read it. Plain loads and
  // stores: a sequentially consistent store would cost a locked exchange
  // with every packet.
  const int32_t previousPid = m_audioPid.load(std::memory_order_relaxed);
  if (pid != previousPid) {
    m_audioPid.store(pid, std::memory_order_relaxed);
    if (previousPid != 0) SwitchAudioPid(previousPid, pid);
  }
  if (pid == 0 || pid != header.Pid || !m_filter.IsAudioPinConnected() || header.IsAdaptationFieldOnly()) return;

  CAutoLock lock(&m_sectionAudio);
  const int32_t expectedCC = (m_audioCC + 1) & 0x0F;
  if (!CheckContinuity(header, m_audioCC, "Audio") && !m_bRelaxedMode) {
    // The whole frames that came before the loss are kept, and those after
    // it in the same PES once their place is known; the rest is dropped. A
    // second loss leaves the place unknown.
    m_audioCut.active = false;
    m_audioLostPackets = static_cast<size_t>((header.ContinuityCounter - expectedCC) & 0x0F);
    m_audioLostPacketPayload = PayloadLength(header);
    if (m_bAudioValid) {
      if (m_pCurrentAudioBuffer->Length() > 0) {
        m_vecAudioPending.push_back(std::move(m_pCurrentAudioBuffer));
        m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
      }
      if (!m_vecAudioPending.empty()) CompleteAudioPes(true);
    }
    m_bAudioValid = false;
  }

  if (header.PayloadUnitStartIndicator) {
    if (m_audioCut.active) TakeAudioAfterLoss(packet + header.PayloadOffset, PayloadLength(header));
    if (m_pCurrentAudioBuffer->Length() > 0) {
      m_vecAudioPending.push_back(std::move(m_pCurrentAudioBuffer));
      m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
    }
    // A PES whose length its header did not give is complete when the next
    // one starts.
    if (!m_vecAudioPending.empty()) CompleteAudioPes();
    m_audioPesShift = m_clockRebase.Shift();
    m_bAudioValid = true;
    m_bAudioAtLiveEnd = false;
    m_audioPesCollected = 0;
    m_audioPesExpected = DeclaredPesBytes(packet + header.PayloadOffset, PayloadLength(header));
    m_audioPesEnded = false;
  }
  if (m_bAudioValid && m_audioPesEnded) {
    // From a file, a PES that gave its length is complete at the next PES
    // start; payload before that start (a recording's zero fill at its
    // end) belongs to no PES.
  } else if (m_bAudioValid) {
    const uint32_t length = PayloadLength(header);
    AppendAudioPayload(packet + header.PayloadOffset, length);
    m_audioPesCollected += length;
    // Live, a PES that gives its length is complete with its last byte:
    // the next PES start comes a PES's duration later, which with a
    // muxer's long audio PES (ffmpeg's default: some 300 ms of AAC) holds
    // every start after a zap back by as much. (From a file the next start
    // is a read away.) A PES ends at a packet's end, the rest of the
    // packet being stuffing in the adaptation field; a length that ends
    // inside a packet does not fit the payload, and such a PES is complete
    // at the next PES start as before.
    if (m_bAudioValid && m_audioPesExpected > 0 && m_audioPesCollected == m_audioPesExpected &&
        !m_filter.IsTimeShifting()) {
      m_audioPesEnded = true;
    } else if (m_bAudioValid && m_audioPesExpected > 0 && m_audioPesCollected == m_audioPesExpected) {
      if (m_pCurrentAudioBuffer->Length() > 0) {
        m_vecAudioPending.push_back(std::move(m_pCurrentAudioBuffer));
        m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
      }
      if (!m_vecAudioPending.empty()) CompleteAudioPes();
      // Payload after the end of a PES and before the next PES start
      // belongs to no PES.
      m_bAudioValid = false;
    }
  } else if (m_audioCut.active) {
    const uint8_t* payload = packet + header.PayloadOffset;
    m_audioCut.after.insert(m_audioCut.after.end(), payload, payload + PayloadLength(header));
    if (m_audioCut.after.size() > kMaxAudioPesBytes) m_audioCut.active = false;
  }
}

void CDeMultiplexer::TakeAudioAfterLoss(const uint8_t* payload, uint32_t length) {
  AudioCut& cut = m_audioCut;
  cut.active = false;
  // The frames after the loss are timed between the PTS of their PES and
  // that of the next, by their place: the PES must be frames of one size,
  // and the lost packets must have carried as much as the packet after them
  // or full payloads, or the PES would not come out at whole frames.
  const PesHeader next = ParsePesHeader({payload, length});
  if (cut.after.empty() || next.status != PesHeaderStatus::Ok || !next.pts.Valid || cut.frameSize == 0) return;
  const size_t frameSize = cut.frameSize;
  size_t missing = 0;
  for (const size_t perPacket : {cut.lostPacketPayload, size_t{kTsPacketSize - 4}}) {
    missing = cut.before + cut.lostPackets * perPacket;
    if ((missing + cut.after.size()) % frameSize == 0) break;
    missing = 0;
  }
  if (missing == 0) {
    WriteLog("demux:aud %u bytes after a loss dropped: the PES is not whole frames", static_cast<unsigned>(cut.after.size()));
    return;
  }
  const size_t total = missing + cut.after.size();
  const size_t frames = total / frameSize;
  const size_t firstWhole = (missing + frameSize - 1) / frameSize;
  const size_t from = firstWhole * frameSize - missing;
  if (from >= cut.after.size()) return;
  if (AudioFrameSize(cut.after.data() + from, cut.after.size() - from) != frameSize) {
    WriteLog("demux:aud %u bytes after a loss dropped: no frame where one belongs", static_cast<unsigned>(cut.after.size()));
    return;
  }
  constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;
  const uint64_t span = (next.pts.Base - cut.ptsBase) & kPtsMask;
  CPcr pts;
  pts.Base = (cut.ptsBase + span * firstWhole / frames) & kPtsMask;
  pts.Valid = true;
  WriteLog("demux:aud %u bytes after a loss kept, from frame %u of %u", static_cast<unsigned>(cut.after.size() - from),
           static_cast<unsigned>(firstWhole), static_cast<unsigned>(frames));
  m_vecAudioPending.clear();
  for (size_t at = from; at < cut.after.size(); at += kAudioSampleSize) {
    const size_t n = std::min<size_t>(kAudioSampleSize, cut.after.size() - at);
    auto sample = std::make_unique<CBuffer>(kAudioSampleSize);
    sample->Add(cut.after.data() + at, static_cast<uint32_t>(n));
    m_vecAudioPending.push_back(std::move(sample));
  }
  CBuffer* first = m_vecAudioPending.front();
  first->SetPts(pts);
  // Frames before these were lost.
  m_bSetAudioDiscontinuity = true;
  QueuePendingAudio();
}

void CDeMultiplexer::SniffAudioFormat(const CTsHeader& header, const uint8_t* packet) {
  size_t index = 0;
  while (index < m_audioSniffs.size() && m_audioSniffs[index].pid != header.Pid) ++index;
  if (index == m_audioSniffs.size()) return;
  AudioFormatSniff& sniff = m_audioSniffs[index];
  if (sniff.done) return;
  if (header.Scrambled != 0) {
    // No frames to read: the program's type stands.
    sniff.done = true;
    std::vector<uint8_t>().swap(sniff.bytes);
    return;
  }
  if (header.TransportErrorIndicator || !header.HasPayload || header.PayloadOffset >= kTsPacketSize) return;
  const uint8_t* payload = packet + header.PayloadOffset;
  const uint8_t* end = packet + kTsPacketSize;
  if (header.PayloadUnitStartIndicator) {
    const PesHeader pes = ParsePesHeader(std::span<const uint8_t>(payload, end));
    sniff.inPes = pes.status == PesHeaderStatus::Ok;
    if (!sniff.inPes) return;
    payload += pes.headerLength;
  }
  if (!sniff.inPes) return;
  sniff.bytes.insert(sniff.bytes.end(), payload, end);
  if (sniff.programType == kStreamTypeLpcm) {
    SniffLpcmLayout(index);
    return;
  }
  if (sniff.bytes.size() < kSniffFirstLook) return;
  const AudioFrameFormat format = AudioFramesFormat(sniff.bytes.data(), sniff.bytes.size());
  if (format == AudioFrameFormat::kNone && sniff.bytes.size() < kSniffMaxBytes) return;
  sniff.done = true;
  std::vector<uint8_t>().swap(sniff.bytes);
  if (format == AudioFrameFormat::kNone) {
    WriteLog("Audio stream PID %x: no frames found, its program's type %x stands", static_cast<unsigned>(sniff.pid),
             static_cast<unsigned>(sniff.programType));
    return;
  }
  const int32_t type = StreamTypeOfFrames(format, sniff.programType);
  sniff.framesType = type;
  {
    CAutoLock lock(&m_sectionStreams);
    if (index >= m_audioStreams.size() || m_audioStreams[index].audioType == type) return;
    m_audioStreams[index].audioType = type;
  }
  WriteLog("Audio stream PID %x of type %x carries frames of type %x", static_cast<unsigned>(sniff.pid),
           static_cast<unsigned>(sniff.programType), static_cast<unsigned>(type));
  // While the host chooses a stream, its choice takes the new type in.
  if (static_cast<int32_t>(index) != m_iAudioStream || IsAudioChanging() || m_audioStreamType == type) return;
  m_audioStreamType = type;
  if (!m_filter.IsAudioPinConnected()) return;
  if (IsMediaChanging()) {
    // It follows the change under way, unless the rebuild takes it in.
    WriteLog("SniffAudioFormat : Media already changing");
    if (!m_bAudioChangeOwed) m_bAudioChangeOwedByFrames = true;
    m_bAudioChangeOwed = true;
    return;
  }
  // The pin connected with the program's type: the change of format that a
  // newly chosen stream of another type takes.
  WriteLog("SniffAudioFormat : OnMediaTypeChanged(1)");
  AnnounceAudioFormatOfFrames();
}

void CDeMultiplexer::SniffLpcmLayout(size_t index) {
  AudioFormatSniff& sniff = m_audioSniffs[index];
  if (sniff.bytes.size() < kLpcmHeaderBytes) return;
  sniff.done = true;
  LpcmLayout layout;
  const bool read = ReadLpcmHeader(sniff.bytes.data(), sniff.bytes.size(), &layout);
  // The bytes that name the layout; the frame size is left out.
  const int32_t header = sniff.bytes[2] << 8 | (sniff.bytes[3] & 0xC0);
  std::vector<uint8_t>().swap(sniff.bytes);
  if (!read) {
    // The layout known before (or the common one) stands.
    WriteLog("Audio stream PID %x: the LPCM frame header names a reserved layout (%04x)",
             static_cast<unsigned>(sniff.pid), static_cast<unsigned>(header));
    return;
  }
  sniff.lpcmHeader = header;
  int32_t before = -1;
  {
    CAutoLock lock(&m_sectionStreams);
    if (index >= m_audioStreams.size()) return;
    before = m_audioStreams[index].lpcmHeader;
    m_audioStreams[index].lpcmHeader = header;
  }
  WriteLog("Audio stream PID %x: LPCM of %d channels, %d Hz, %d bits", static_cast<unsigned>(sniff.pid),
           layout.channels, layout.sampleRate, layout.bitsPerSample);
  // A pin that connected before the header was read took the common
  // layout: another one is a change of format.
  if ((before == -1 ? kCommonLpcmHeader : before) == header) return;
  if (static_cast<int32_t>(index) != m_iAudioStream || IsAudioChanging() || !m_filter.IsAudioPinConnected()) return;
  if (IsMediaChanging()) {
    WriteLog("SniffAudioFormat : Media already changing");
    return;
  }
  WriteLog("SniffAudioFormat : OnMediaTypeChanged(1)");
  AnnounceAudioFormatOfFrames();
}

bool CDeMultiplexer::IsFirstAudioFormatKnown() const {
  return m_audioSniffs.empty() || m_audioSniffs.front().done || m_audioSniffs.front().framesType != -1 ||
         m_audioSniffs.front().lpcmHeader != -1;
}

void CDeMultiplexer::WatchSelectedAudio(const CTsHeader& header, const uint8_t* packet, int32_t selectedIndex) {
  const size_t count = m_audioStreams.size();
  if (selectedIndex < 0 || static_cast<size_t>(selectedIndex) >= count) return;
  const int32_t selectedPid = m_audioStreams[static_cast<size_t>(selectedIndex)].pid;
  if (m_bAudioPresenceReset.exchange(false) || selectedPid != m_watchedAudioPid || m_audioPresence.size() != count) {
    m_audioPresence.assign(count, AudioPresence());
    m_watchedAudioPid = selectedPid;
    m_selectedAudioSeen = false;
  }
  if (m_selectedAudioSeen) return;
  if (header.Pid == selectedPid) {
    m_selectedAudioSeen = true;
    return;
  }
  if (!header.PayloadUnitStartIndicator) return;
  size_t other = count;
  for (size_t i = 0; i < count; ++i)
    if (m_audioStreams[i].pid == header.Pid) other = i;
  CPcr clock;
  if (other == count || !PesClockOfPacket(header, packet, clock)) return;
  AudioPresence& presence = m_audioPresence[other];
  if (!presence.first.Valid) presence.first = clock;
  presence.last = clock;
  // 90 kHz ticks across a wrap of the 33-bit clock.
  const int64_t spanMs = static_cast<int64_t>((presence.last.Base - presence.first.Base) & 0x1FFFFFFFFULL) / 90;
  if (spanMs < kAbsentStreamMs || spanMs > 2 * static_cast<int64_t>(kPtsJumpSeconds) * 1000) return;

  // The selected stream gives way to the first stream, in the program's
  // order, that carries data.
  size_t replacement = count;
  for (size_t i = 0; i < count && replacement == count; ++i)
    if (m_audioPresence[i].first.Valid) replacement = i;
  m_selectedAudioSeen = true;  // watched again after the next selection
  WriteLog("Audio stream %d (PID %x) has no packet while %d ms of PID %x came: audio stream %d (PID %x) is played",
           selectedIndex, static_cast<unsigned>(selectedPid), static_cast<int>(spanMs), static_cast<unsigned>(header.Pid),
           static_cast<int>(replacement), static_cast<unsigned>(m_audioStreams[replacement].pid));
  {
    CAutoLock lock(&m_sectionStreams);
    m_absentAudioPids.push_back(selectedPid);
    m_audioPidsWithData.clear();
    for (size_t i = 0; i < count; ++i)
      if (m_audioPresence[i].first.Valid) m_audioPidsWithData.push_back(m_audioStreams[i].pid);
  }
  SetAudioStream(static_cast<int32_t>(replacement));
}

int32_t CDeMultiplexer::ReplacementForAbsentAudio(int32_t index) const {
  const int32_t pid = m_audioStreams[static_cast<size_t>(index)].pid;
  if (std::find(m_absentAudioPids.begin(), m_absentAudioPids.end(), pid) == m_absentAudioPids.end()) return index;
  for (size_t i = 0; i < m_audioStreams.size(); ++i)
    if (std::find(m_audioPidsWithData.begin(), m_audioPidsWithData.end(), m_audioStreams[i].pid) !=
        m_audioPidsWithData.end()) {
      WriteLog("SetAudioStream : stream %d (PID %x) carries no data, stream %d (PID %x) is played", index,
               static_cast<unsigned>(pid), static_cast<int>(i), static_cast<unsigned>(m_audioStreams[i].pid));
      return static_cast<int32_t>(i);
    }
  return index;
}

void CDeMultiplexer::SwitchAudioPid(int32_t from, int32_t to) {
  CAutoLock lock(&m_sectionAudio);
  WriteLog("demux:audio pid %x -> %x", static_cast<unsigned>(from), static_cast<unsigned>(to));
  // The partial PES is the old stream's: completed by the new stream's next
  // PES start it would be queued with the new stream's bytes appended. The
  // new stream's counter has nothing to do with the old one's, and its
  // packets before its next PES start are the tail of a PES whose start
  // was not collected. The samples already queued are whole PES of the old
  // stream and stay; the first sample of the new stream is the one marked.
  m_vecAudioPending.clear();
  m_pCurrentAudioBuffer->SetLength(0);
  m_audioCC = -1;
  m_bAudioValid = false;
  m_audioCut.active = false;
  m_bSetAudioDiscontinuity = true;
  // The old stream's samples are what the pin's media type is for: should
  // the new stream's frames need another, they go out first.
  if (m_pendingMediaTypeChange.load() == 0) m_oldProgramAudio = m_vecAudioBuffers.size();
}

bool CDeMultiplexer::KeepWholeAudioFrames(const CPcr& pts) {
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < m_vecAudioPending.size(); ++i) {
    const CBuffer* piece = m_vecAudioPending[i];
    joined.insert(joined.end(), piece->Data(), piece->Data() + piece->Length());
  }
  size_t frameSize = 0;
  size_t keep = WholeAudioFrames(joined.data(), joined.size(), &frameSize);
  // What comes after the loss up to the next PES start is collected; its
  // frames are placed once the next PTS is known.
  m_audioCut.active = pts.Valid && frameSize > 0 && m_audioLostPackets > 0;
  m_audioCut.ptsBase = pts.Base;
  m_audioCut.before = joined.size();
  m_audioCut.lostPackets = m_audioLostPackets;
  m_audioCut.lostPacketPayload = m_audioLostPacketPayload;
  m_audioCut.frameSize = frameSize;
  m_audioCut.after.clear();
  WriteLog("demux:aud PES cut at a loss: %u of %u bytes kept", static_cast<unsigned>(keep),
           static_cast<unsigned>(joined.size()));
  if (keep == 0) return false;
  std::vector<std::unique_ptr<CBuffer>> kept;
  while (!m_vecAudioPending.empty()) {
    std::unique_ptr<CBuffer> piece = m_vecAudioPending.pop_front();
    if (keep == 0) continue;
    if (static_cast<size_t>(piece->Length()) > keep) piece->SetLength(static_cast<uint32_t>(keep));
    keep -= static_cast<size_t>(piece->Length());
    kept.push_back(std::move(piece));
  }
  for (std::unique_ptr<CBuffer>& piece : kept) m_vecAudioPending.push_back(std::move(piece));
  return true;
}

void CDeMultiplexer::CompleteAudioPes(bool lostTail) {
  CBuffer* first = m_vecAudioPending.front();
  uint8_t* pes = first->Data();
  const int length = first->Length();
  const PesHeader header = ParsePesHeader({pes, static_cast<size_t>(length)});
  // A sample too short to hold the start code counts as a bad header.
  if (length < 3 || header.status == PesHeaderStatus::Bad) {
    WriteLog("Pes header 0-0-1 fail");
    m_bAudioValid = false;
  } else {
    if (header.pts.Valid) {
      const CPcr pts = CClockRebase::Shifted(header.pts, m_audioPesShift);
      if (!m_lastAudioPts.Valid) m_lastAudioPts = pts;
      if (IsPtsJump(pts, m_lastAudioPts, false)) m_bAudioValid = false;
      first->SetPts(pts);
      // Compared as media time, like the video check: the compensation and
      // the play clock count from the start of the source, not from the
      // zero of the 33-bit clock.
      CPcr firstPcr;
      CPcr maxPcr;
      GetReferencePcrs(firstPcr, maxPcr);
      REFERENCE_TIME mediaTime = 0;
      PtsToMediaTime(pts, firstPcr, maxPcr, mediaTime);
      CheckLateSample(mediaTime, false);
    }
    const int headerLength = header.headerLength;
    if (header.status != PesHeaderStatus::Ok || length == headerLength) {
      WriteLog(" No data");
      m_bAudioValid = false;
    } else {
      // The first sample of a PES carries no PES header.
      std::memmove(pes, pes + headerLength, static_cast<size_t>(length - headerLength));
      first->SetLength(static_cast<uint32_t>(length - headerLength));
    }
  }

  if (lostTail && m_bAudioValid && !KeepWholeAudioFrames(header.pts)) m_bAudioValid = false;
  if (!m_bAudioValid) {
    m_vecAudioPending.clear();
    m_bSetAudioDiscontinuity = true;
    return;
  }
  // What follows a cut PES comes after lost frames.
  const bool markNext = lostTail;
  QueuePendingAudio();
  if (markNext) m_bSetAudioDiscontinuity = true;
}

void CDeMultiplexer::QueuePendingAudio() {
  CBuffer* first = m_vecAudioPending.front();
  if (m_bSetAudioDiscontinuity.exchange(false)) first->SetDiscontinuity();
  CPcr firstPcr;
  CPcr maxPcr;
  GetReferencePcrs(firstPcr, maxPcr);
  first->SetPcr(firstPcr, maxPcr);
  REFERENCE_TIME start = 0;
  if (!m_filter.IsStreamCompensated() && first->MediaTime(start)) {
    // Where this PES's frames end: the start-up rule and the compensation
    // count audio up to there (until the run is compensated; a reach that
    // lags behind the last start counts as that start).
    int64_t span = 0;
    if (m_vecAudioPending.size() == 1) {
      span = AudioSampleDuration(first->Data(), static_cast<size_t>(first->Length()), kAudioSampleSize);
    } else {
      std::vector<uint8_t> joined;
      for (size_t i = 0; i < m_vecAudioPending.size(); ++i) {
        const CBuffer* piece = m_vecAudioPending[i];
        joined.insert(joined.end(), piece->Data(), piece->Data() + piece->Length());
      }
      span = AudioSampleDuration(joined.data(), joined.size(), kAudioSampleSize);
    }
    if (start + span > m_lastAudioEnd) m_lastAudioEnd = start + span;
  }
  while (!m_vecAudioPending.empty()) {
    std::unique_ptr<CBuffer> sample = m_vecAudioPending.pop_front();
    REFERENCE_TIME time = 0;
    if (sample->MediaTime(time)) {
      if (time < m_firstAudioSample) m_firstAudioSample = time;
      if (time > m_lastAudioSample) m_lastAudioSample = time;
    }
    QueueCapped(m_vecAudioBuffers, std::move(sample), kMaxQueuedAudioBytes, &m_oldProgramAudio);
  }
}

void CDeMultiplexer::FinishAudioAtEnd() {
  CAutoLock lock(&m_sectionAudio);
  // The last PES has no successor to complete it.
  if (m_bAudioValid && m_pCurrentAudioBuffer->Length() > 0) {
    m_vecAudioPending.push_back(std::move(m_pCurrentAudioBuffer));
    m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
  }
  if (!m_vecAudioPending.empty()) CompleteAudioPes();
  m_bAudioValid = false;
}

void CDeMultiplexer::AppendAudioPayload(const uint8_t* data, uint32_t length) {
  const uint32_t held = static_cast<uint32_t>(m_pCurrentAudioBuffer->Length());
  if ((m_vecAudioPending.size() + 1) * kAudioSampleSize > kMaxAudioPesBytes) {
    // A PES this long has lost its end: it is dropped, and the stream
    // resyncs at the next PES start.
    WriteLog("demux:aud PES longer than %u bytes dropped", static_cast<unsigned>(kMaxAudioPesBytes));
    m_vecAudioPending.clear();
    m_pCurrentAudioBuffer->SetLength(0);
    m_bAudioValid = false;
    m_bSetAudioDiscontinuity = true;
    return;
  }
  if (held + length < kAudioSampleSize) {
    m_pCurrentAudioBuffer->Add(data, length);
    return;
  }
  // Samples are cut at 8192 bytes.
  const uint32_t fill = kAudioSampleSize - held;
  m_pCurrentAudioBuffer->Add(data, fill);
  m_vecAudioPending.push_back(std::move(m_pCurrentAudioBuffer));
  m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
  if (length > fill) m_pCurrentAudioBuffer->Add(data + fill, length - fill);
}

// ---- Subtitles -------------------------------------------------------------

void CDeMultiplexer::FillSubtitle(const CTsHeader& header, const uint8_t* packet) {
  const int32_t index = m_iSubtitleStream;
  if (index < 0 || index >= static_cast<int32_t>(m_subtitleStreams.size())) return;
  if (!m_filter.IsSubtitlePinConnected()) return;
  const int32_t pid = m_subtitleStreams[static_cast<size_t>(index)].pid;
  // Without the renderer nobody would know which PID the packets are of.
  if (pid > 0 && pid != m_currentSubtitlePid && m_filter.HasSubtitleRenderer()) {
    WriteLog("Calling SetSubtitlePid");
    m_filter.SetSubtitlePid(pid);
    WriteLog(" done - SetSubtitlePid");
    WriteLog("Calling SetFirstPcr");
    CPcr firstPcr;
    CPcr maxPcr;
    GetReferencePcrs(firstPcr, maxPcr);
    m_filter.SetSubtitleFirstPcr(static_cast<int64_t>(firstPcr.Base));
    WriteLog(" done - SetFirstPcr");
    m_currentSubtitlePid = pid;
  }
  if (m_currentSubtitlePid == 0 || m_currentSubtitlePid != header.Pid || header.IsAdaptationFieldOnly()) return;

  CPcr firstPcr;
  CPcr maxPcr;
  GetReferencePcrs(firstPcr, maxPcr);
  CAutoLock lock(&m_sectionSubtitle);
  if (header.PayloadUnitStartIndicator) m_subtitlePcr = m_streamPcr;
  m_pCurrentSubtitleBuffer->SetPcr(firstPcr, maxPcr);
  m_pCurrentSubtitleBuffer->SetPts(m_subtitlePcr);
  m_pCurrentSubtitleBuffer->Add(packet, kTsPacketSize);
  QueueCapped(m_vecSubtitleBuffers, std::move(m_pCurrentSubtitleBuffer), kMaxQueuedAudioBytes);
  m_pCurrentSubtitleBuffer = std::make_unique<CBuffer>(CBuffer::kSubtitleSampleCapacity);
}

// ---- Teletext ----------------------------------------------------------------

void CDeMultiplexer::FillTeletext(const CTsHeader& header, const uint8_t* packet) {
  const int32_t teletextPid = m_pids.TeletextPid;
  if (teletextPid == 0 || teletextPid != header.Pid || header.IsAdaptationFieldOnly()) return;
  if (const TeletextEventCallback eventCallback = m_teletextEventCallback) {
    CPcr firstPcr;
    CPcr maxPcr;
    GetReferencePcrs(firstPcr, maxPcr);
    // The packet's place in 90 kHz units from the start of the source,
    // corrected by the compensation of the run.
    const auto compensationMs = static_cast<int32_t>(brisklet::WholeMs(m_filter.GetCompensation()));
    const int64_t value = static_cast<int64_t>(m_streamPcr.Base) - static_cast<int64_t>(compensationMs) * 90 -
                          static_cast<int64_t>(firstPcr.Base);
    eventCallback(kTeletextEventPacketTime, value);
  }
  if (const TeletextPacketCallback packetCallback = m_teletextPacketCallback) packetCallback(packet, kTsPacketSize);
}
