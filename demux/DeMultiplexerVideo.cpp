// Video PES data cut into MPEG pictures or H.264 access units, with their
// times, the first decodable picture, late video and format changes.
#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/DeMultiplexer.h"
#include "platform/dshow/mediatype.h"
#include "transport/PesHeader.h"
#include "videoformat/HevcHeader.h"
#include "videoformat/NalUnitWalker.h"
#include "videoformat/StartCodeScan.h"

using brisklet::FindH264StartCode;
using brisklet::FindMpegStartCode;
using brisklet::FindNalStartCode;
using brisklet::LogSeconds;

namespace {

constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kPictureStartCode = 0x00;
constexpr int kNalAccessUnitDelimiter = 9;
constexpr int kNalLengthPrefixSize = 4;
constexpr size_t kMaxPendingPesStarts = 64;
// What a new assembly buffer reserves: about the largest recent sample,
// within these bounds; it grows past that as the picture needs. Above the
// upper one the allocator maps fresh pages for every buffer, and the page
// faults cost more than the few copies of growing a large picture.
constexpr uint32_t kMinVideoReserve = 64 * 1024;
constexpr uint32_t kMaxVideoReserve = 120 * 1024;

// Frame period (s) by frame_rate_code; the forbidden and reserved codes
// keep the PAL period.
constexpr double kFramePeriods[16] = {0.04,      1001.0 / 24000, 1.0 / 24, 1.0 / 25, 1001.0 / 30000, 1.0 / 30,
                                      1.0 / 50, 1001.0 / 60000, 1.0 / 60, 0.04,     0.04,           0.04,
                                      0.04,     0.04,           0.04,     0.04};
// Picture type character by picture_coding_type.
constexpr char kPictureTypes[] = "XIPBXXXX";

}  // namespace

void CDeMultiplexer::ResetVideoAssembly() {
  m_pVideoPes.reset();
  m_videoCutPending = false;
  m_videoPesHeaderOffset = -1;
  m_videoScanPos = 0;
  m_mpegFrameBytes = 0;
  m_videoPesStarts.clear();
  m_videoLossOffsets.clear();
  m_frameListChunks = 0;
  m_frameListBytes = 0;
  m_frameListPts = Packet::kNoPts;
  m_chunkScanned = false;
  m_chunkInner = false;
  m_bVideoValid = true;
  m_bChunkPesValid = false;
  m_bFrameListDamaged = false;
  m_videoStart = VideoStart::Searching;
  m_bAudSeen = false;
}

void CDeMultiplexer::GetVideoStreamMediaType(CMediaType& mediaType) {
  if (FirstVideoPid() < 0) return;
  CAutoLock lock(&m_sectionVideo);
  m_videoProbe->GetMediaType(mediaType);
}

VideoFormatSummary CDeMultiplexer::GetVideoFormat() {
  CAutoLock lock(&m_sectionVideo);
  return m_videoProbe->Summary();
}

void CDeMultiplexer::FillVideo(const uint8_t* packet) {
  // Most packets only add their payload; every other one takes the whole
  // path below.
  if (AppendVideoPayload(packet)) return;
  if (m_pids.videoPids.empty()) return;
  const VideoPidInfo& video = m_pids.videoPids.front();
  const CTsHeader header(packet);
  if (video.Pid == 0 || video.Pid != header.Pid) return;
  if (!m_bVideoPacketSeen.load(std::memory_order_relaxed)) m_bVideoPacketSeen = true;
  if (!header.HasPayload) return;

  ApplyPendingVideoReset();
  const bool h264 = !CVideoFormatProbe::IsMpegVideoStreamType(video.StreamType);
  if (!CheckContinuity(header, m_videoCC, "Video") && !m_bRelaxedMode) {
    // What came before the loss is cut while it still counts as valid.
    CutPendingVideo(header, h264);
    m_bVideoValid = false;
    if (h264) RecordVideoLoss();
  }
  if (m_bShuttingDown) return;
  CollectVideoPes(header, packet, h264);
}

void CDeMultiplexer::ApplyPendingVideoReset() {
  if (!m_videoResetPending.load(std::memory_order_acquire)) return;
  CAutoLock lock(&m_sectionVideo);
  if (!m_videoResetPending.exchange(false)) return;
  ResetVideoAssembly();
  m_videoCC = -1;
  m_lastVideoPts.Reset();
}

void CDeMultiplexer::OnDataEnd() {
  const int32_t pid = FirstVideoPid();
  const int32_t type = FirstVideoStreamType();
  ApplyPendingVideoReset();
  if (type < 0) {
    m_videoCutPending = false;
    return;
  }
  CTsHeader header;
  header.Pid = static_cast<uint16_t>(pid < 0 ? 0 : pid);
  CutPendingVideo(header, !CVideoFormatProbe::IsMpegVideoStreamType(type));
}

void CDeMultiplexer::CutPendingVideo(const CTsHeader& header, bool h264) {
  if (!m_videoCutPending) return;
  m_videoCutPending = false;
  if (!m_pVideoPes) return;
  if (h264) CutH264Chunks(header, false);
  else CutMpegPieces(header, false);
}

void CDeMultiplexer::FinishVideoAtEnd() {
  const int32_t pid = FirstVideoPid();
  const int32_t type = FirstVideoStreamType();
  ApplyPendingVideoReset();
  if (type < 0 || !m_pVideoPes) return;
  CTsHeader header;
  header.Pid = static_cast<uint16_t>(pid < 0 ? 0 : pid);
  const bool h264 = !CVideoFormatProbe::IsMpegVideoStreamType(type);
  m_videoCutPending = false;
  if (h264) {
    CutH264Chunks(header, true);
    // The last access unit has no successor to complete it.
    if (m_frameListChunks > 0) {
      FinishH264AccessUnit(header, m_bFrameListDamaged);
      m_frameListChunks = 0;
      m_frameListBytes = 0;
    }
    m_chunkScanned = false;
    m_chunkInner = false;
    m_bFrameListDamaged = false;
  } else {
    CutMpegPieces(header, true);
  }
  m_pVideoPes.reset();
  m_videoPesStarts.clear();
  m_videoLossOffsets.clear();
  m_videoPesHeaderOffset = -1;
  m_videoScanPos = 0;
  m_mpegFrameBytes = 0;
}

void CDeMultiplexer::RemapVideoOffsets(int32_t p, int32_t q, int32_t size) {
  const auto remap = [p, q, size](int32_t& offset) {
    if (offset <= p) return;
    offset = offset <= q ? p + size : offset + size - (q - p);
  };
  remap(m_videoScanPos);
  remap(m_mpegFrameBytes);
  if (m_videoPesHeaderOffset >= 0) remap(m_videoPesHeaderOffset);
  for (PesStart& start : m_videoPesStarts) remap(start.offset);
  // A loss up to the end of the bytes lies before every chunk still to cut.
  while (!m_videoLossOffsets.empty() && m_videoLossOffsets.front() <= q) m_videoLossOffsets.pop_front();
  for (int32_t& loss : m_videoLossOffsets) remap(loss);
}

void CDeMultiplexer::RemoveVideoBytes(int32_t from, int32_t count) {
  if (count <= 0) return;
  m_pVideoPes->Erase(static_cast<uint32_t>(from), static_cast<uint32_t>(count));
  RemapVideoOffsets(from, from + count, 0);
}

std::unique_ptr<CBuffer> CDeMultiplexer::TakeVideoPesFront(int32_t count) {
  // The next buffer reserves about the largest recent sample, so that it
  // seldom grows; the taken one is cut down to its bytes in place.
  const auto length = static_cast<uint32_t>(std::max(0, count));
  m_videoReserve = std::min(kMaxVideoReserve, std::max({kMinVideoReserve, length + length / 4,
                                                        m_videoReserve - m_videoReserve / 256}));
  std::unique_ptr<CBuffer> front = m_pVideoPes->SplitFront(length, m_videoReserve);
  RemapVideoOffsets(0, count, 0);
  return front;
}

void CDeMultiplexer::AddPesStart(int32_t offset, int64_t ptsBase, bool valid) {
  // Without start codes nothing is consumed; a run of such PES keeps only
  // the latest starts.
  if (m_videoPesStarts.size() >= kMaxPendingPesStarts) m_videoPesStarts.pop_front();
  m_videoPesStarts.push_back({offset, ptsBase, valid});
}

void CDeMultiplexer::RecordVideoLoss() {
  // The chunk open at the end of the data so far lacks its end; the chunks
  // cut before the loss keep their validity, those begun after it are whole.
  if (!m_pVideoPes) return;
  if (m_videoLossOffsets.size() >= kMaxPendingPesStarts) m_videoLossOffsets.pop_front();
  m_videoLossOffsets.push_back(m_pVideoPes->Length());
}

bool CDeMultiplexer::TakeChunkLoss(int32_t p, int32_t q) {
  bool lost = false;
  while (!m_videoLossOffsets.empty() && m_videoLossOffsets.front() <= q) {
    lost |= m_videoLossOffsets.front() > p;
    m_videoLossOffsets.pop_front();
  }
  return lost;
}

int64_t CDeMultiplexer::TakeChunkPts(int32_t offset) {
  bool found = false;
  int64_t ptsBase = Packet::kNoPts;
  while (!m_videoPesStarts.empty() && m_videoPesStarts.front().offset <= offset) {
    found = true;
    ptsBase = m_videoPesStarts.front().ptsBase;
    m_bChunkPesValid = m_videoPesStarts.front().valid;
    m_videoPesStarts.pop_front();
  }
  return found ? ptsBase : Packet::kNoPts;
}

void CDeMultiplexer::CollectVideoPes(const CTsHeader& header, const uint8_t* packet, bool h264) {
  if (!m_pVideoPes) {
    m_pVideoPes = CBuffer::Growable(std::max(kMinVideoReserve, m_videoReserve));
    m_videoScanPos = 0;
    m_mpegFrameBytes = 0;
    m_videoPesStarts.clear();
    m_videoLossOffsets.clear();
    if (!h264) m_bFrameStarted = false;
  }
  CBuffer& pes = *m_pVideoPes;
  // The buffer holds the access unit's chunks already in sample form too.
  if (static_cast<size_t>(pes.Length()) > kMaxVideoUnitBytes) {
    // What is complete is cut first; what still holds that much never ends.
    CutPendingVideo(header, h264);
    if (static_cast<size_t>(pes.Length()) > kMaxVideoUnitBytes) DropVideoUnit(h264);
  }
  if (header.PayloadUnitStartIndicator) {
    // What the last PES completes is cut with its timestamp and validity,
    // before this PES brings its own.
    CutPendingVideo(header, h264);
    m_videoPesHeaderOffset = pes.Length();
  }
  if (header.PayloadOffset >= kTsPacketSize) return;
  pes.Append(packet + header.PayloadOffset, static_cast<uint32_t>(kTsPacketSize - header.PayloadOffset));

  if (m_videoPesHeaderOffset >= 0) {
    const int offset = m_videoPesHeaderOffset;
    const int available = pes.Length() - offset;
    // Until the fixed part is there the header is waited for, whatever its
    // first bytes say.
    if (available < kPesFixedHeaderSize) {
      WriteLog("demux:vid Incomplete PES ( Avail %d )", available);
      return;
    }
    const PesHeader h = ParsePesHeader({pes.Data() + offset, static_cast<size_t>(available)});
    if (h.status == PesHeaderStatus::Bad) {
      // The bytes stay and are cut like stream data.
      WriteLog("Pes 0-0-1 fail");
      m_bVideoValid = false;
      if (h264) {
        // The chunk that holds the bad bytes is damaged; what follows, up
        // to the next sound header, belongs to a PES of unknown extent.
        m_videoLossOffsets.push_back(offset + 1);
        AddPesStart(offset, Packet::kNoPts, false);
      }
      m_videoPesHeaderOffset = -1;
    } else {
      const int headerLength = h.headerLength;
      if (h.status == PesHeaderStatus::NeedMore) {
        WriteLog("demux:vid Incomplete PES ( Avail %d/%d )", available, available + headerLength);
        return;
      }
      // A sound PES header re-validates H.264 data; MPEG data is re-validated
      // picture by picture.
      if (h264) m_bVideoValid = true;
      const CPcr pts = m_clockRebase.Apply(h.pts);
      const bool hasPts = pts.Valid;
      if (hasPts) {
        if (!m_lastVideoPts.Valid) m_lastVideoPts = pts;
        if (IsPtsJump(pts, m_lastVideoPts, true)) m_bVideoValid = false;
        if (!h264) m_videoPesPts = pts;
      }
      pes.Erase(static_cast<uint32_t>(offset), static_cast<uint32_t>(headerLength));
      m_videoScanPos = std::max(0, m_videoScanPos - headerLength);
      m_videoPesHeaderOffset = -1;
      if (h264) {
        // A loss while the header was incomplete damaged the header: the
        // PES is not trusted, and the loss stays with the chunk before it.
        bool headerDamaged = false;
        for (int32_t& loss : m_videoLossOffsets)
          if (loss > offset) {
            headerDamaged = true;
            loss = offset;
          }
        AddPesStart(offset, hasPts ? static_cast<int64_t>(pts.Base) : Packet::kNoPts,
                    m_bVideoValid && !headerDamaged);
      }
    }
  }
  // Pictures and access units are cut when a PES begins (its start code
  // usually opens the payload), before a loss and at the end of every block
  // from the reader, not after every packet: scanning data just copied in
  // stalls on the copy's stores. What is cut, with which timestamp, is the
  // same.
  m_videoCutPending = true;
  if (header.PayloadUnitStartIndicator) CutPendingVideo(header, h264);
}

void CDeMultiplexer::DropVideoUnit(bool h264) {
  // A picture or access unit this long has lost its end (no start code, no
  // delimiter or PTS comes): what is held is dropped, and the next sample is
  // marked. MPEG resyncs at the next start code, whose picture is whole;
  // H.264 at the next sound PES header, so that the NAL units left of the
  // endless unit are not delivered as one.
  WriteLog("demux:vid picture or access unit longer than %u bytes dropped", static_cast<unsigned>(kMaxVideoUnitBytes));
  m_pVideoPes->Erase(0, static_cast<uint32_t>(m_pVideoPes->Length()));
  m_videoPesHeaderOffset = -1;
  m_videoScanPos = 0;
  m_mpegFrameBytes = 0;
  m_videoPesStarts.clear();
  m_videoLossOffsets.clear();
  m_frameListChunks = 0;
  m_frameListBytes = 0;
  m_frameListPts = Packet::kNoPts;
  m_chunkScanned = false;
  m_chunkInner = false;
  m_framePts.Reset();
  if (h264) {
    m_bVideoValid = false;
    m_bChunkPesValid = false;
    m_bFrameListDamaged = false;
  } else {
    m_bFrameStarted = false;
  }
  m_bSetVideoDiscontinuity = true;
}

// ---- MPEG-1/2 ------------------------------------------------------------------

void CDeMultiplexer::CutMpegPieces(const CTsHeader& header, bool atEnd) {
  CBuffer& pes = *m_pVideoPes;
  // Every complete piece is cut at once: with pictures shorter than a packet
  // a cutter that falls behind would hand a picture the PTS of the PES after
  // it.
  // The pieces of the picture being assembled stay where they are, at the
  // front of the PES data: m_mpegFrameBytes of them are complete, the
  // current one begins behind them. A finished picture leaves the buffer
  // as its sample, the bytes behind it going on in a new one.
  for (;;) {
    if (pes.Length() < 4) return;
    if (m_mpegFrameBytes == 0) {
      const int first = FindMpegStartCode(pes.Data(), 0, pes.Length() - 4);
      if (first < 0) {
        // Bytes before any start code can never join a piece; keep the three
        // that may begin one.
        RemoveVideoBytes(0, pes.Length() - 3);
        return;
      }
      RemoveVideoBytes(0, first);
    }
    const int last = pes.Length() - 4;
    const int p = m_mpegFrameBytes;
    if (p > last) return;
    // The PTS of a PES goes to the first picture or sequence header that
    // begins after its header.
    if (!m_bFrameStarted) {
      if (m_videoPesPts.Valid) {
        m_framePts = m_videoPesPts;
        m_videoPesPts.Reset();
      }
      m_bFrameStarted = true;
    }
    const int from = std::max(p + 1, m_videoScanPos);
    int q = FindMpegStartCode(pes.Data(), from, last);
    if (q < 0) {
      m_videoScanPos = std::max(from, last + 1);
      if (!atEnd) return;
      // At the end of the source nothing follows: the last piece runs to
      // the end of the data.
      q = pes.Length();
    }
    const bool ranToEnd = q == pes.Length();

    m_bFrameStarted = false;
    const uint8_t* bytes = pes.Data() + p;
    const int length = q - p;
    m_videoScanPos = q + 1;
    // A piece cut by a start code that overlaps its own (00 00 01 00 00 01
    // ...) is only three bytes long; its code byte is the next piece's first.
    if (bytes[3] == kPictureStartCode) {
      // picture_header: temporal_reference (10 bits), picture_coding_type (3).
      const int32_t frameType = length > 5 ? kPictureTypes[(bytes[5] >> 3) & 7] : 'X';
      const int32_t temporalReference = length > 5 ? (bytes[4] << 2) | (bytes[5] >> 6) : 0;
      if (m_bVideoValid) {
        FinishMpegPicture(header, TakeVideoPesFront(q), frameType, temporalReference);
      } else {
        // The picture is dropped, and its PTS with it.
        m_framePts.Reset();
        RemoveVideoBytes(0, q);
      }
      m_bVideoValid = true;
    } else {
      // sequence_header: frame_rate_code in the low bits of byte 7.
      if (length > 7) m_frameDuration = kFramePeriods[bytes[7] & 0x0F];
      m_mpegFrameBytes = q;
    }
    if (ranToEnd) return;
  }
}

void CDeMultiplexer::FinishMpegPicture(const CTsHeader& header, std::unique_ptr<CBuffer> joined, int32_t frameType,
                                       int32_t temporalReference) {
  const int32_t length = joined->Length();
  CAutoLock lock(&m_sectionVideo);
  // Flushed since the picture began: it goes, with its PTS, and the
  // assembly is reset before the next packet.
  if (m_videoResetPending) {
    m_framePts.Reset();
    return;
  }
  const VideoFormatSummary before = m_videoProbe->Summary();
  // Both MPEG-1 and MPEG-2 sequence headers are read by the sequence header
  // reader. Pieces are cut at sequence headers, so only a picture whose
  // first piece is one can hold a header; the others are not searched. A
  // picture of three bytes (its start code overlapped by the next) has no
  // code byte of its own.
  const bool hasSequenceHeader = length > 3 && joined->Data()[3] == kSequenceHeaderCode;
  const bool parsed =
      hasSequenceHeader && m_videoProbe->ParseVideo(joined->Data(), joined->Length(), true);
  if (parsed) m_frameNumber = -1;

  if ((parsed || IFrameFound()) && m_filter.IsVideoPinConnected()) {
    if (m_framePts.Valid) {
      m_ptsRef = m_framePts;
      m_frameNumber = temporalReference;
    } else if (m_frameNumber >= 0) {
      m_framePts.FromSeconds(m_ptsRef.ToSeconds() + (temporalReference - m_frameNumber) * m_frameDuration);
      m_framePts.Valid = true;
    }
    REFERENCE_TIME mediaTime = 0;
    std::unique_ptr<CBuffer> sample = MakeVideoSample(std::move(joined), m_framePts, mediaTime);
    if (m_framePts.Valid) {
      if (parsed && !IFrameFound()) {
        m_videoStart = VideoStart::IFrameFound;
        WriteLog("  MPEG I-FRAME found %f ", LogSeconds(mediaTime));
      }
      if (m_videoStart == VideoStart::IFrameFound && temporalReference == 0) {
        m_videoStart = VideoStart::FirstFrameFound;
        WriteLog("  MPEG First '0' frame found. %f ", LogSeconds(mediaTime));
      }
      if (mediaTime < m_firstVideoSample) m_firstVideoSample = mediaTime;
      if (mediaTime > m_lastVideoSample) m_lastVideoSample = mediaTime;
    }
    sample->m_frameType = frameType;
    sample->m_frameCount = temporalReference;
    QueueVideoSample(std::move(sample), m_framePts.Valid, mediaTime);
  }
  m_framePts.Reset();
  CheckFormatChange(header, before.width, before.height, parsed);
}

// ---- H.264 -----------------------------------------------------------------------

namespace {

void PutNalLength(uint8_t* at, uint32_t size) {
  at[0] = static_cast<uint8_t>(size >> 24);
  at[1] = static_cast<uint8_t>(size >> 16);
  at[2] = static_cast<uint8_t>(size >> 8);
  at[3] = static_cast<uint8_t>(size);
}

}  // namespace

int32_t CDeMultiplexer::ConvertH264Chunk(int32_t p, int32_t q) {
  CBuffer& pes = *m_pVideoPes;
  // Where each unit's header goes in sample form; every 3-byte start code
  // takes a byte more as a length. When no unit moves left, the units are
  // moved right in place, the last first, behind the bytes that make room.
  int32_t size = 0;
  bool inPlace = true;
  for (const NalUnitSpan& unit : m_nalUnits) {
    size += kNalLengthPrefixSize;
    inPlace &= size >= unit.header;
    size += unit.size;
  }
  if (inPlace && size >= q - p) {
    pes.InsertGap(static_cast<uint32_t>(q), static_cast<uint32_t>(size - (q - p)));
    uint8_t* chunk = pes.Data() + p;
    int32_t end = size;
    for (auto unit = m_nalUnits.rbegin(); unit != m_nalUnits.rend(); ++unit) {
      const int32_t header = end - unit->size;
      std::memmove(chunk + header, chunk + unit->header, static_cast<size_t>(unit->size));
      PutNalLength(chunk + header - kNalLengthPrefixSize, static_cast<uint32_t>(unit->size));
      end = header - kNalLengthPrefixSize;
    }
  } else {
    m_nalScratch.clear();
    for (const NalUnitSpan& unit : m_nalUnits) {
      uint8_t prefix[kNalLengthPrefixSize];
      PutNalLength(prefix, static_cast<uint32_t>(unit.size));
      m_nalScratch.insert(m_nalScratch.end(), prefix, prefix + kNalLengthPrefixSize);
      const uint8_t* data = pes.Data() + p + unit.header;
      m_nalScratch.insert(m_nalScratch.end(), data, data + unit.size);
    }
    pes.Replace(static_cast<uint32_t>(p), static_cast<uint32_t>(q - p), m_nalScratch.data(),
                static_cast<uint32_t>(size));
  }
  RemapVideoOffsets(p, q, size);
  return size;
}

int32_t CDeMultiplexer::FindChunkEnd(const uint8_t* data, int32_t from, int32_t last) {
  // 00 00 00 01 at o is 00 00 01 at o + 1 behind a zero byte; one search
  // finds both kinds.
  for (int32_t k = from + 1;; ++k) {
    k = FindNalStartCode(data, k, last + 1);
    if (k < 0) return -1;
    if (data[k - 1] == 0) return k - 1;
    m_chunkInner = true;
  }
}

void CDeMultiplexer::CutH264Chunks(const CTsHeader& header, bool atEnd) {
  CBuffer& pes = *m_pVideoPes;
  const bool hevc = CVideoFormatProbe::IsHevcStreamType(FirstVideoStreamType());
  // The chunks of the access unit being assembled stand, in sample form, in
  // front of the data still to cut.
  const auto done = static_cast<int32_t>(m_frameListBytes);
  if (pes.Length() - done < 4) return;
  int p = FindH264StartCode(pes.Data(), done, pes.Length() - 4);
  if (p < 0) {
    RemoveVideoBytes(done, pes.Length() - 3 - done);
    m_chunkScanned = false;
    m_chunkInner = false;
    return;
  }
  if (p > done) {
    // Bytes before the first start code belong to no chunk.
    RemoveVideoBytes(done, p - done);
    p = done;
    m_chunkScanned = false;
    m_chunkInner = false;
  }
  for (;;) {
    const int size = pes.Length();
    const int last = size - 4;
    const int from = std::max(p + 1, m_videoScanPos);
    // A chunk not scanned from its start may hide a 3-byte start code.
    if (!m_chunkScanned) {
      m_chunkScanned = true;
      if (from > p + 1) m_chunkInner = true;
    }
    int q = p < size ? FindChunkEnd(pes.Data(), from, last) : -1;
    if (q < 0) {
      m_videoScanPos = std::max(from, last + 1);
      if (!atEnd || p >= size) return;
      // At the end of the source the last chunk runs to the end of the data.
      q = size;
    }

    int firstNalType = -1;
    bool delimiter = false;
    // One NAL unit behind the chunk's 4-byte start code takes the sample
    // form in place: its length over the start code.
    const bool simple = !hevc && !m_chunkInner && q - p > kNalLengthPrefixSize;
    if (hevc) {
      // HEVC samples stay in Annex B form: the chunk as it stands.
      delimiter = p + kNalLengthPrefixSize < size &&
                  HevcNalType(pes.Data()[p + kNalLengthPrefixSize]) == kHevcNalAccessUnitDelimiter;
    } else if (simple) {
      firstNalType = pes.Data()[p + kNalLengthPrefixSize] & 0x1F;
      delimiter = firstNalType == kNalAccessUnitDelimiter;
    } else {
      // The chunk's NAL units (3-byte start codes inside it), put in the
      // length-prefixed form of the samples below.
      m_nalUnits.clear();
      CNalUnitWalker walker;
      walker.SetBuffer(pes.Data() + p, q - p, 0);
      while (walker.NextUnit()) {
        if (firstNalType < 0) firstNalType = walker.NalUnitType();
        m_nalUnits.push_back({walker.NalHeaderStart(), walker.NalSize()});
      }
      delimiter = firstNalType == kNalAccessUnitDelimiter;
    }
    if (delimiter) m_bAudSeen = true;

    // A PES's PTS goes to the first chunk that begins in that PES. The chunk
    // that ends at the first start code of a PES began in an earlier one, and
    // an access unit may open in one PES and end several PES later.
    const int64_t chunkPts = TakeChunkPts(p);
    // Each chunk is judged by its own bytes: a loss inside it, or a PES
    // header it begins behind that was not sound.
    const bool chunkDamaged = TakeChunkLoss(p, q) || !m_bChunkPesValid;
    const bool startsAccessUnit = delimiter || (!m_bAudSeen && chunkPts != Packet::kNoPts);
    if (startsAccessUnit) {
      // The access unit before the chunk leaves the buffer as its sample.
      if (m_frameListChunks > 0) {
        const auto taken = static_cast<int32_t>(m_frameListBytes);
        FinishH264AccessUnit(header, m_bFrameListDamaged);
        p -= taken;
        q -= taken;
      } else if (m_bFrameListDamaged) {
        m_bSetVideoDiscontinuity = true;
      }
      m_frameListChunks = 0;
      m_frameListBytes = 0;
      m_bFrameListDamaged = false;
    }
    if (m_frameListChunks == 0) m_frameListPts = startsAccessUnit ? chunkPts : Packet::kNoPts;
    int32_t chunkSize = q - p;
    if (simple) {
      PutNalLength(pes.Data() + p, static_cast<uint32_t>(q - p - kNalLengthPrefixSize));
    } else if (!hevc) {
      chunkSize = ConvertH264Chunk(p, q);
    }
    m_bFrameListDamaged |= chunkDamaged;
    ++m_frameListChunks;
    m_frameListBytes += static_cast<size_t>(chunkSize);
    p += chunkSize;
    m_videoScanPos = p + 1;
    m_chunkScanned = false;
    m_chunkInner = false;
  }
}

void CDeMultiplexer::FinishH264AccessUnit(const CTsHeader& header, bool damaged) {
  std::unique_ptr<CBuffer> joined = TakeVideoPesFront(static_cast<int32_t>(m_frameListBytes));
  const int64_t ptsBase = m_frameListPts;
  CAutoLock lock(&m_sectionVideo);
  if (m_videoResetPending) return;
  const VideoFormatSummary before = m_videoProbe->Summary();
  // An access unit with the parameter sets (and for HEVC a random access
  // picture) is where decoding can start.
  const bool hevc = CVideoFormatProbe::IsHevcStreamType(FirstVideoStreamType());
  const bool parsed = hevc ? m_videoProbe->ParseHevc(joined->Data(), joined->Length())
                           : m_videoProbe->ParseVideo(joined->Data(), joined->Length(), false);
  if (damaged) {
    // A damaged access unit is dropped, unless decoding can start from it:
    // without that picture nothing up to the next one decodes (a decoder
    // conceals what is missing of it), so it is delivered, marked.
    m_bSetVideoDiscontinuity = true;
    if (!parsed) return;
    WriteLog("demux:vid damaged access unit kept: decoding starts from it");
  }

  if ((parsed || IFrameFound()) && m_filter.IsVideoPinConnected()) {
    CPcr pts;
    if (ptsBase != Packet::kNoPts) {
      pts.Base = static_cast<uint64_t>(ptsBase);
      pts.Valid = true;
    }
    REFERENCE_TIME mediaTime = 0;
    std::unique_ptr<CBuffer> sample = MakeVideoSample(std::move(joined), pts, mediaTime);
    if (pts.Valid) {
      if (parsed && !IFrameFound()) {
        m_videoStart = VideoStart::IFrameFound;
        WriteLog(hevc ? "  HEVC random access picture found %f " : "  H.264 I-FRAME found %f ", LogSeconds(mediaTime));
        m_frameNumber = 0;
      }
      if (mediaTime < m_firstVideoSample) m_firstVideoSample = mediaTime;
      if (mediaTime > m_lastVideoSample) m_lastVideoSample = mediaTime;
      // Without picture types the sixth timed access unit from the first
      // I-frame on stands in for the first frame.
      if (m_videoStart == VideoStart::IFrameFound && m_frameNumber >= 5) {
        m_videoStart = VideoStart::FirstFrameFound;
        WriteLog("  H.264 First supposed '0' frame found. %f ", LogSeconds(m_firstVideoSample));
      }
      ++m_frameNumber;
    }
    sample->m_frameType = parsed ? 'I' : '?';
    sample->m_frameCount = 0;
    QueueVideoSample(std::move(sample), pts.Valid, mediaTime);
  }
  CheckFormatChange(header, before.width, before.height, parsed);
}

// ---- Both paths --------------------------------------------------------------------

std::unique_ptr<CBuffer> CDeMultiplexer::MakeVideoSample(std::unique_ptr<CBuffer> sample, const CPcr& pts,
                                                         REFERENCE_TIME& mediaTime) {
  sample->SetPts(pts);
  CPcr firstPcr;
  CPcr maxPcr;
  GetReferencePcrs(firstPcr, maxPcr);
  sample->SetPcr(firstPcr, maxPcr);
  mediaTime = 0;
  sample->MediaTime(mediaTime);
  return sample;
}

void CDeMultiplexer::QueueVideoSample(std::unique_ptr<CBuffer> sample, bool timed, REFERENCE_TIME mediaTime) {
  sample->SetVideoServiceType(FirstVideoStreamType());
  if (m_bSetVideoDiscontinuity.exchange(false)) sample->SetDiscontinuity();
  // A picture without a time cannot be late.
  if (timed) CheckLateSample(mediaTime, true);
  m_bVideoAtLiveEnd = false;
  QueueCapped(m_vecVideoBuffers, std::move(sample), kMaxQueuedVideoBytes, &m_oldProgramVideo);
}

void CDeMultiplexer::CheckFormatChange(const CTsHeader& header, int32_t oldWidth, int32_t oldHeight,
                                       bool headerParsed) {
  const VideoFormatSummary format = m_videoProbe->Summary();
  if (format.width != oldWidth || format.height != oldHeight) {
    WriteLog("DeMultiplexer: %x video format changed: res=%dx%d aspectRatio=%d:%d fps=%d isInterlaced=%d",
             static_cast<unsigned>(header.Pid), format.width, format.height, format.aspectX, format.aspectY, format.fps,
             format.isInterlaced);
    if (m_bVideoFormatChangePending) {
      WriteLog("DeMultiplexer: OnMediaFormatChange triggered by mpeg2Parser");
      SetMediaChanging(true);
      AnnounceMediaTypeChange(kMediaTypeAudioVideo);
      m_bVideoFormatChangePending = false;
    }
    WriteLog("DeMultiplexer: triggering OnVideoFormatChanged");
    m_filter.OnVideoFormatChanged(format.streamType, format.width, format.height, format.aspectX, format.aspectY,
                                  kReportedVideoBitRate, format.isInterlaced);
  } else if (m_bVideoFormatChangePending && headerParsed) {
    WriteLog(
        "DeMultiplexer: Got GOP after the channel change was detected without correct mpeg header parsing, so we "
        "trigger the format change now.");
    AnnounceMediaTypeChange(kMediaTypeAudioVideo);
    m_bVideoFormatChangePending = false;
  }
}
