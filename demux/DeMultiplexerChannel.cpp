// New programs reported by the PAT parser, the audio and subtitle stream
// lists, stream selection and the notifications to the host.
#include <cstring>

#include "base/Log.h"
#include "demux/AudioFrame.h"
#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "platform/dshow/mediatype.h"

namespace {

constexpr int32_t kDefaultAudioType = 0x04;  // MPEG-2 audio, when a program has none

// Stream types of the audio streams.
constexpr int32_t kStreamTypeMpeg1Audio = 0x03;
constexpr int32_t kStreamTypeMpeg2Audio = 0x04;
constexpr int32_t kStreamTypeAac = 0x0F;
constexpr int32_t kStreamTypeLatmAac = 0x11;
constexpr int32_t kStreamTypeAc3 = 0x81;
constexpr int32_t kStreamTypeEac3 = 0x84;
constexpr int32_t kStreamTypeDts = 0x82;
constexpr int32_t kStreamTypeLpcm = 0x80;

constexpr WORD kWaveFormatAac = 0x00FF;
constexpr WORD kWaveFormatLatmAac = 0x01FF;
constexpr WORD kWaveFormatDolbyAc3 = 0x2000;

// The media subtype of a wave format tag: the tag in the first field of the
// base GUID of the FOURCC/wave-format subtypes.
GUID WaveFormatSubtype(WORD tag) { return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}}; }

// The audio format blocks are constants: the decoders read the real format
// from the stream.
MPEG1WAVEFORMAT MpegLayer2Format(WORD blockAlign, WORD headFlags) {
  MPEG1WAVEFORMAT format = {};
  format.wfx.wFormatTag = WAVE_FORMAT_MPEG;
  format.wfx.nChannels = 2;
  format.wfx.nSamplesPerSec = 48000;
  format.wfx.nAvgBytesPerSec = 32000;
  format.wfx.nBlockAlign = blockAlign;
  format.wfx.wBitsPerSample = 0;
  format.wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
  format.fwHeadLayer = 2;  // ACM_MPEG_LAYER2
  format.dwHeadBitrate = 256000;
  format.fwHeadMode = 1;  // ACM_MPEG_STEREO
  format.fwHeadModeExt = 1;
  format.wHeadEmphasis = 1;
  format.fwHeadFlags = headFlags;
  format.dwPTSLow = 0;
  format.dwPTSHigh = 0;
  return format;
}

// AAC LC, 48 kHz, two channels: the AudioSpecificConfig behind a
// WAVEFORMATEX.
struct AacFormat {
  WAVEFORMATEX wfx;
  BYTE config[2];
};

AacFormat AacLcFormat() {
  AacFormat format = {};
  format.wfx.wFormatTag = kWaveFormatAac;
  format.wfx.nChannels = 2;
  format.wfx.nSamplesPerSec = 48000;
  format.wfx.nAvgBytesPerSec = 16078;
  format.wfx.nBlockAlign = 686;
  format.wfx.wBitsPerSample = 0;
  format.wfx.cbSize = sizeof(format.config);
  format.config[0] = 0x11;
  format.config[1] = 0x90;
  return format;
}

// A plain format block at 48 kHz, no extra bytes: AC-3 and E-AC-3 (six
// channels) and DTS (six).
WAVEFORMATEX PlainFormat(WORD tag, WORD channels, DWORD bytesPerSecond, WORD blockAlign, WORD bitsPerSample) {
  WAVEFORMATEX format = {};
  format.wFormatTag = tag;
  format.nChannels = channels;
  format.nSamplesPerSec = 48000;
  format.nAvgBytesPerSec = bytesPerSecond;
  format.nBlockAlign = blockAlign;
  format.wBitsPerSample = bitsPerSample;
  format.cbSize = 0;
  return format;
}

// Blu-ray LPCM: the layout the stream's first frame header names (two
// channels of 16 bits at 48 kHz, the common case, while none has been
// read). The depth is the header's (16, 20 or 24 bits), a block the bytes
// a sample of every channel takes (20 and 24 bits take three).
WAVEFORMATEX LpcmFormat(int32_t header) {
  LpcmLayout layout;
  const uint8_t bytes[4] = {0, 0, static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
  if (header < 0 || !ReadLpcmHeader(bytes, sizeof(bytes), &layout)) layout = {2, 48000, 16};
  const auto blockAlign = static_cast<WORD>(layout.channels * (layout.bitsPerSample > 16 ? 3 : 2));
  WAVEFORMATEX format = PlainFormat(WAVE_FORMAT_PCM, static_cast<WORD>(layout.channels),
                                    static_cast<DWORD>(layout.sampleRate) * blockAlign, blockAlign,
                                    static_cast<WORD>(layout.bitsPerSample));
  format.nSamplesPerSec = static_cast<DWORD>(layout.sampleRate);
  return format;
}

static_assert(sizeof(MPEG1WAVEFORMAT) == 40);
static_assert(sizeof(AacFormat) == 20);
static_assert(sizeof(WAVEFORMATEX) == 18);

}  // namespace

void CDeMultiplexer::OnNewChannel(CChannelInfo& info) {
  const CPidTable& table = info.PidTable;
  const int32_t version = info.PatVersion;
  const int32_t oldVersion = m_iPatVersion;
  // Another PAT under the same version counts as a new version.
  const bool patChanged = info.PatChange != m_patChange;
  m_patChange = info.PatChange;
  if (version == oldVersion && !patChanged) {
    // The parser reports again with every PMT section of the program, most
    // of them repeats; within one PAT version only a changed PMT that still
    // has audio counts. A report of the revision already taken in holds
    // m_pids again.
    if (table.audioPids.empty()) return;
    if (info.Revision != 0 && info.Revision == m_pidsRevision) return;
    if (table == m_pids) {
      m_pidsRevision = info.Revision;
      return;
    }
  } else if (oldVersion != -1 && table == m_pids && (m_ReqPatVersion & 0x0F) == (oldVersion & 0x0F)) {
    // A new PAT or PMT version that keeps the program's streams, and no
    // zap waits for it: playback goes on without a flush.
    WriteLog("OnNewChannel pat version:%d->%d keeps the program", oldVersion, version);
    m_iPatVersion = version;
    m_ReqPatVersion = version;
    m_pidsRevision = info.Revision;
    MarkCountersAtJoin();
    return;
  } else {
    WriteLog("OnNewChannel pat version:%d->%d", oldVersion, version);
    if (m_filter.IsLiveTv() && oldVersion != -1 && (m_ReqPatVersion & 0x0F) != (version & 0x0F)) {
      // A change that no zap asked for must not hold routing back.
      WriteLog("Unexpected LiveTV PAT change due to provider, update m_ReqPatVersion to new PAT version : %d", version);
      m_ReqPatVersion = version;
    }
    m_iPatVersion = version;
    m_bSetAudioDiscontinuity = true;
    m_bSetVideoDiscontinuity = true;
    if (!m_filter.IsLiveTv() && oldVersion != -1 && (m_ReqPatVersion & 0x0F) == (oldVersion & 0x0F)) {
      // A recording that changes program mid-way (a channel change inside
      // the file, parts joined): what was read of the old program is no
      // stale channel but the file's content. Its last PES is completed
      // and the queued samples play out before the new program's; only
      // the assembly starts again for the new streams.
      WriteLog("OnNewChannel: program change inside the file, queued samples kept");
      m_ReqPatVersion = version;
      KeepQueuedAcrossProgramChange();
    } else {
      Flush();
    }
  }

  const int32_t oldVideoType = m_pids.videoPids.empty() ? -1 : m_pids.videoPids.front().StreamType;
  m_pids = table;
  m_pidsRevision = info.Revision;
  m_routesStale = true;
  const bool hasVideo = !m_pids.videoPids.empty();
  m_firstVideoPid = hasVideo ? m_pids.videoPids.front().Pid : -1;
  m_firstVideoStreamType = hasVideo ? m_pids.videoPids.front().StreamType : -1;
  WriteLog("New channel found (PAT/PMT/SDT changed)");
  m_pids.LogPids();

  if (const TeletextEventCallback callback = m_teletextEventCallback) callback(kTeletextEventNewChannel, 0);
  if (m_filter.HasSubtitleRenderer()) m_filter.NotifySubtitleChannelChange();

  {
    CCritSec* lock = m_filter.GetDurationLock();
    if (lock != nullptr) lock->Lock();
    // Without a PCR PID (0x1FFF) the program is timed by the PES timestamps
    // of its video, else of its first audio stream; with one, that stream
    // is the fallback for a PCR PID that carries no PCR.
    int32_t ptsClockPid = -1;
    if (hasVideo && m_pids.videoPids.front().Pid > 1) ptsClockPid = m_pids.videoPids.front().Pid;
    else if (!m_pids.audioPids.empty() && m_pids.audioPids.front().Pid > 1) ptsClockPid = m_pids.audioPids.front().Pid;
    const bool hasPcrPid = m_pids.PcrPid > 1 && m_pids.PcrPid < kNullPid;
    m_tsDuration.SetClockFromPts(!hasPcrPid && ptsClockPid > 0);
    // The scan looks further, in this order, when that stream carries no PES.
    std::vector<int> clockStreams;
    for (const VideoPidInfo& video : m_pids.videoPids)
      if (video.Pid > 1) clockStreams.push_back(video.Pid);
    for (const AudioPidInfo& audio : m_pids.audioPids)
      if (audio.Pid > 1) clockStreams.push_back(audio.Pid);
    m_tsDuration.SetPtsClockFallbacks(clockStreams);
    m_ptsClockStreams = clockStreams;
    if (hasPcrPid) m_tsDuration.SetPcrPidFilter(m_pids.PcrPid);
    else if (ptsClockPid > 0) m_tsDuration.SetPcrPidFilter(ptsClockPid);
    m_ptsClockPid = hasPcrPid ? -1 : ptsClockPid;
    if (lock != nullptr) lock->Unlock();
  }

  {
    CAutoLock lock(&m_sectionStreams);
    m_audioStreams.clear();
    std::vector<AudioFormatSniff> sniffs;
    for (const AudioPidInfo& audio : m_pids.audioPids) {
      AudioStreamInfo stream;
      stream.pid = audio.Pid;
      stream.audioType = audio.AudioServiceType;
      std::memcpy(stream.language, audio.Lang, 6);
      stream.language[6] = 0;
      AudioFormatSniff sniff;
      sniff.pid = audio.Pid;
      sniff.programType = audio.AudioServiceType;
      // The format a stream of the program before showed holds for the
      // same stream until its frames are read again (a restart or a new
      // table version would otherwise offer the program's type meanwhile).
      for (const AudioFormatSniff& before : m_audioSniffs)
        if (before.pid == sniff.pid && before.programType == sniff.programType) {
          if (before.framesType != -1) sniff.framesType = before.framesType;
          sniff.lpcmHeader = before.lpcmHeader;
        }
      if (sniff.framesType != -1) stream.audioType = sniff.framesType;
      stream.lpcmHeader = sniff.lpcmHeader;
      // Blu-ray LPCM is looked at for the layout its frame headers name.
      sniff.done = audio.AudioServiceType != kStreamTypeMpeg1Audio && audio.AudioServiceType != kStreamTypeMpeg2Audio &&
                   audio.AudioServiceType != kStreamTypeLpcm;
      m_audioStreams.push_back(stream);
      sniffs.push_back(std::move(sniff));
    }
    m_audioSniffs = std::move(sniffs);
    m_subtitleStreams.clear();
    for (const SubtitlePidInfo& subtitle : m_pids.subtitlePids) {
      SubtitleStreamInfo stream;
      stream.pid = subtitle.Pid;
      stream.subtitleType = subtitle.SubtitleServiceType;
      std::memcpy(stream.language, subtitle.Lang, 3);
      stream.language[3] = 0;
      m_subtitleStreams.push_back(stream);
    }
    m_audioStreamCount = static_cast<int32_t>(m_audioStreams.size());
    m_absentAudioPids.clear();
    m_audioPidsWithData.clear();
  }
  m_bAudioPresenceReset = true;

  const bool videoChanged =
      hasVideo && m_pids.videoPids.front().StreamType != oldVideoType && m_filter.IsVideoPinConnected();
  m_iAudioStream = 0;
  WriteLog("Setting initial audio index to : %i", 0);
  const int32_t newAudioType = m_audioStreams.empty() ? kDefaultAudioType : m_audioStreams.front().audioType;

  if ((newAudioType != m_audioStreamType && m_filter.IsAudioPinConnected()) || videoChanged) {
    if (videoChanged && m_pids.videoPids.front().Pid > 1) {
      // Announced by the video path once the new format is known.
      WriteLog("DeMultiplexer: We detected a new media type change which has a video stream, so we let the mpegParser "
               "trigger the event");
      m_bVideoFormatChangePending = true;
      SetMediaChanging(true);
    } else if (m_audioStreams.size() == 1 && (m_audioStreamType == -1 || m_audioStreamType != newAudioType)) {
      m_audioStreamType = newAudioType;
      WriteLog("DeMultiplexer: Audio media types changed. Trigger OnMediaTypeChanged()...");
      AnnounceMediaTypeChange(kMediaTypeAudio);
      SetMediaChanging(true);
    }
  }

  if (!m_audioStreams.empty()) {
    // The host chooses, even among one.
    WriteLog("OnRequestAudioChange()");
    SetAudioChanging(true);
    m_filter.OnRequestAudioChange();
  } else {
    m_audioStreamType = newAudioType;
  }
  WriteLog("New Audio %d", m_audioStreamType.load());

  if (const SubtitleResetCallback callback = m_subtitleResetCallback) {
    const auto count = static_cast<int32_t>(m_subtitleStreams.size());
    int32_t selected = -1;
    callback(count, count > 0 ? m_subtitleStreams.data() : nullptr, &selected);
    if (selected >= 0) {
      WriteLog("Calling SetSubtitleStream from OnNewChannel:  %i", selected);
      if (selected < count) m_iSubtitleStream = selected;
    }
  }
}

void CDeMultiplexer::MarkCountersAtJoin() {
  // New tables are where two recordings of the same streams are joined:
  // the counters of the part after the join start anew, and its first PES
  // start is no loss (else the last picture before the join, complete only
  // at the next start code, would be dropped as cut short). A stream that
  // goes on in sequence is checked as before.
  if (m_videoCC != -1) m_videoCC |= kCounterAtJoin;
  CAutoLock lock(&m_sectionAudio);
  if (m_audioCC != -1) m_audioCC |= kCounterAtJoin;
}

CPidTable CDeMultiplexer::GetPidTable() {
  CAutoLock lock(&m_sectionRead);
  return m_pids;
}

std::vector<CPatParser::Program> CDeMultiplexer::GetPrograms() {
  CAutoLock lock(&m_sectionRead);
  return m_patParser.Programs();
}

void CDeMultiplexer::SetPreferredProgram(int serviceId) {
  CAutoLock lock(&m_sectionRead);
  m_patParser.SetPreferredProgram(serviceId);
}

// ---- Audio streams -----------------------------------------------------------

bool CDeMultiplexer::SetAudioStream(int32_t index) {
  WriteLog("SetAudioStream : %d", index);
  int32_t newType = 0;
  {
    CAutoLock lock(&m_sectionStreams);
    if (index < 0 || index >= static_cast<int32_t>(m_audioStreams.size())) return true;
    index = ReplacementForAbsentAudio(index);
    m_iAudioStream = index;
    newType = m_audioStreams[static_cast<size_t>(index)].audioType;
  }
  const int32_t oldType = m_audioStreamType;
  WriteLog("Old Audio %d, New Audio %d", oldType, newType);
  if (oldType != -1 && oldType == newType) {
    // Same media type: no flush. The samples of the old stream that are
    // queued play out; FillAudio takes the new PID from its next packet on
    // and marks the new stream's first sample (marking the pin's next
    // sample would mark a queued sample of the old stream).
    SetAudioChanging(false);
    return false;
  }
  m_audioStreamType = newType;
  if (!m_filter.IsAudioPinConnected()) {
    SetAudioChanging(false);
    return false;
  }
  if (IsMediaChanging()) {
    // Another change is under way (a new program's video): this one
    // follows it, unless the rebuild of the pins takes it in.
    WriteLog("SetAudioStream : Media already changing");
    m_bAudioChangeOwedByFrames = false;
    m_bAudioChangeOwed = true;
    SetAudioChanging(false);
    return false;
  }
  WriteLog("SetAudioStream : OnMediaTypeChanged(1)");
  AnnounceAudioChange();
  SetAudioChanging(false);
  return false;
}

void CDeMultiplexer::AnnounceAudioChange() {
  Flush();
  m_filter.OnMediaTypeChanged(kMediaTypeAudio);
  SetMediaChanging(true);
  m_filter.SetForceSeek();
}

void CDeMultiplexer::AnnounceAudioFormatOfFrames() {
  if (m_filter.IsLiveTv()) {
    AnnounceAudioChange();
    return;
  }
  // What the reader has passed is the file's content: it is not dropped.
  if (m_pendingMediaTypeChange.load() == 0) {
    {
      CAutoLock lock(&m_sectionAudio);
      m_bOldProgramAudioOut = m_oldProgramAudio == 0;
      WriteLog("demux: audio format change inside the file: %d queued samples go out first, the rest is kept",
               static_cast<int>(m_oldProgramAudio));
    }
    {
      // Video needs no new type: none of it is held back or dropped.
      CAutoLock lock(&m_sectionVideo);
      m_oldProgramVideo = 0;
      m_bOldProgramVideoOut = true;
      m_bVideoFlowsThroughChange = true;
    }
  }
  m_bProgramChangeKept = true;
  AnnounceMediaTypeChange(kMediaTypeAudio);
}

void CDeMultiplexer::OnGraphRebuilt() {
  const bool byFrames = m_bAudioChangeOwedByFrames.exchange(false);
  if (m_bAudioChangeOwed.exchange(false) && m_filter.IsAudioPinConnected()) {
    CMediaType wanted;
    GetAudioStreamMediaType(m_iAudioStream, wanted);
    if (!m_filter.AudioPinHasMediaType(wanted)) {
      WriteLog("demux: the audio pin was rebuilt without the audio type chosen meanwhile: OnMediaTypeChanged(1)");
      if (byFrames && !m_filter.IsLiveTv()) {
        // The wait for this rebuild ends; the next one starts when the
        // change is announced.
        SetMediaChanging(false);
        AnnounceAudioFormatOfFrames();
      } else {
        AnnounceAudioChange();
      }
      return;
    }
  }
  SetMediaChanging(false);
}

bool CDeMultiplexer::GetAudioStream(int32_t& index) const {
  index = m_iAudioStream;
  return false;
}

int32_t CDeMultiplexer::GetAudioStreamCount() {
  CAutoLock lock(&m_sectionStreams);
  return static_cast<int32_t>(m_audioStreams.size());
}

void CDeMultiplexer::GetAudioStreamInfo(int32_t index, char* name) {
  CAutoLock lock(&m_sectionStreams);
  if (index >= 0 && index < static_cast<int32_t>(m_audioStreams.size())) {
    std::memcpy(name, m_audioStreams[static_cast<size_t>(index)].language, sizeof(AudioStreamInfo::language));
    return;
  }
  name[0] = name[1] = name[2] = 0;
}

void CDeMultiplexer::GetAudioStreamMediaType(int32_t index, CMediaType& mediaType) {
  int32_t audioType = kStreamTypeMpeg2Audio;  // also for an index out of range
  int32_t lpcmHeader = -1;
  {
    CAutoLock lock(&m_sectionStreams);
    if (index >= 0 && index < static_cast<int32_t>(m_audioStreams.size())) {
      audioType = m_audioStreams[static_cast<size_t>(index)].audioType;
      lpcmHeader = m_audioStreams[static_cast<size_t>(index)].lpcmHeader;
    }
  }
  GUID subtype;
  BOOL formatSet = FALSE;
  CMediaType type;
  switch (audioType) {
    case kStreamTypeMpeg1Audio: {
      subtype = MEDIASUBTYPE_MPEG1Payload;
      const MPEG1WAVEFORMAT format = MpegLayer2Format(768, 0x001C);
      formatSet = type.SetFormat(reinterpret_cast<const BYTE*>(&format), sizeof(format));
      break;
    }
    case kStreamTypeMpeg2Audio: {
      subtype = MEDIASUBTYPE_MPEG2_AUDIO;
      const MPEG1WAVEFORMAT format = MpegLayer2Format(1, 0x0016);
      formatSet = type.SetFormat(reinterpret_cast<const BYTE*>(&format), sizeof(format));
      break;
    }
    case kStreamTypeAac:
    case kStreamTypeLatmAac: {
      // LATM keeps the AAC block, format tag included; only the subtype tells.
      subtype = WaveFormatSubtype(audioType == kStreamTypeAac ? kWaveFormatAac : kWaveFormatLatmAac);
      const AacFormat format = AacLcFormat();
      formatSet = type.SetFormat(reinterpret_cast<const BYTE*>(&format), sizeof(format));
      break;
    }
    case kStreamTypeAc3:
    case kStreamTypeEac3:
    case kStreamTypeDts:
    case kStreamTypeLpcm: {
      WAVEFORMATEX format;
      if (audioType == kStreamTypeDts) {
        subtype = BRISKLET_MEDIASUBTYPE_DTS;
        format = PlainFormat(BRISKLET_WAVE_FORMAT_DTS, 6, 192000, 2048, 0);
      } else if (audioType == kStreamTypeLpcm) {
        subtype = BRISKLET_MEDIASUBTYPE_HDMV_LPCM_AUDIO;
        format = LpcmFormat(lpcmHeader);
      } else {
        subtype = audioType == kStreamTypeAc3 ? MEDIASUBTYPE_DOLBY_AC3 : MEDIASUBTYPE_DOLBY_DDPLUS;
        format = PlainFormat(kWaveFormatDolbyAc3, 6, 24000, 768, 0);
      }
      formatSet = type.SetFormat(reinterpret_cast<const BYTE*>(&format), sizeof(format));
      break;
    }
    default:
      return;
  }
  if (!formatSet) return;
  type.SetType(&MEDIATYPE_Audio);
  type.SetSubtype(&subtype);
  type.SetFormatType(&FORMAT_WaveFormatEx);
  type.lSampleSize = 1;
  type.bFixedSizeSamples = FALSE;
  type.bTemporalCompression = FALSE;
  mediaType = type;
}

// ---- Subtitle streams ----------------------------------------------------------

bool CDeMultiplexer::SetSubtitleStream(int32_t index) {
  CAutoLock lock(&m_sectionStreams);
  if (index < 0 || index >= static_cast<int32_t>(m_subtitleStreams.size())) return true;
  // Routing follows at the next subtitle packet.
  m_iSubtitleStream = index;
  return false;
}

bool CDeMultiplexer::GetSubtitleStream(int32_t& index) const {
  index = m_iSubtitleStream;
  return false;
}

bool CDeMultiplexer::GetSubtitleStreamCount(int32_t& count) {
  CAutoLock lock(&m_sectionStreams);
  count = static_cast<int32_t>(m_subtitleStreams.size());
  return false;
}

bool CDeMultiplexer::GetSubtitleStreamLanguage(int32_t index, char* language) {
  CAutoLock lock(&m_sectionStreams);
  if (index >= 0 && index < static_cast<int32_t>(m_subtitleStreams.size())) {
    std::memcpy(language, m_subtitleStreams[static_cast<size_t>(index)].language, sizeof(SubtitleStreamInfo::language));
    return false;
  }
  language[0] = language[1] = language[2] = 0;
  return true;
}

bool CDeMultiplexer::GetCurrentSubtitleStreamType(int32_t& type) {
  CAutoLock lock(&m_sectionStreams);
  const int32_t index = m_iSubtitleStream;
  if (index < 0 || index >= static_cast<int32_t>(m_subtitleStreams.size())) return true;
  type = m_subtitleStreams[static_cast<size_t>(index)].subtitleType;
  return false;
}
