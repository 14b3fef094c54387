// Audio PES samples, subtitle packets and teletext packets.
#include <cstring>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/DeMultiplexer.h"
#include "transport/PesHeader.h"

namespace {

// A sample whose lead over the play clock falls below this (s) comes too
// late: the renderer is paused for a while.
constexpr float kTooLateVideoSeconds = 0.2f;
constexpr float kTooLateAudioSeconds = 0.1f;

// Bytes of a packet's payload; 0 when an adaptation field length that is
// out of range pushes the payload offset past the packet.
uint32_t PayloadLength(const CTsHeader& header) {
  return header.PayloadOffset < kTsPacketSize ? static_cast<uint32_t>(kTsPacketSize - header.PayloadOffset) : 0;
}

}  // namespace

bool CDeMultiplexer::IsPtsJump(const CPcr& pts, CPcr& last, bool video) {
  const double now = pts.ToSeconds();
  const double before = last.ToSeconds();
  const double difference = now > before ? now - before : before - now;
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
  if (IsAudioChanging()) return;
  // The stream lists change only under the read lock, which routing holds.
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
  if (!CheckContinuity(header, m_audioCC, "Audio") && !m_bRelaxedMode) m_bAudioValid = false;

  if (header.PayloadUnitStartIndicator) {
    if (m_pCurrentAudioBuffer->Length() > 0) {
      m_vecAudioPending.push_back(std::move(m_pCurrentAudioBuffer));
      m_pCurrentAudioBuffer = std::make_unique<CBuffer>(kAudioSampleSize);
    }
    // A PES is complete when the next one starts.
    if (!m_vecAudioPending.empty()) CompleteAudioPes();
    m_bAudioValid = true;
    m_bAudioAtLiveEnd = false;
  }
  if (m_bAudioValid) AppendAudioPayload(packet + header.PayloadOffset, PayloadLength(header));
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
  m_bSetAudioDiscontinuity = true;
}

void CDeMultiplexer::CompleteAudioPes() {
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
      const CPcr& pts = header.pts;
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

  if (!m_bAudioValid) {
    m_vecAudioPending.clear();
    m_bSetAudioDiscontinuity = true;
    return;
  }
  if (m_bSetAudioDiscontinuity.exchange(false)) first->SetDiscontinuity();
  CPcr firstPcr;
  CPcr maxPcr;
  GetReferencePcrs(firstPcr, maxPcr);
  first->SetPcr(firstPcr, maxPcr);
  while (!m_vecAudioPending.empty()) {
    std::unique_ptr<CBuffer> sample = m_vecAudioPending.pop_front();
    REFERENCE_TIME time = 0;
    if (sample->MediaTime(time)) {
      if (time < m_firstAudioSample) m_firstAudioSample = time;
      if (time > m_lastAudioSample) m_lastAudioSample = time;
    }
    QueueCapped(m_vecAudioBuffers, std::move(sample), kMaxQueuedAudioBytes);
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
