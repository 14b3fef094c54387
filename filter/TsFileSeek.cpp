#include "filter/TsFileSeek.h"

#include <algorithm>
#include <vector>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/ClockRebase.h"
#include "sources/FileReader.h"
#include "transport/AdaptionField.h"
#include "transport/PesClock.h"
#include "transport/TsHeader.h"
#include "videoformat/VideoFormatProbe.h"

CTsFileSeek::CTsFileSeek(CTsDuration& duration) : m_duration(duration) {}

CTsFileSeek::~CTsFileSeek() = default;

void CTsFileSeek::OnTsPacket(const uint8_t* packet) {
  if (m_foundPcr.Valid) return;
  CTsHeader header(packet);
  CAdaptionField field;
  // Inside a run of the clock the search counts by PCRs, as the runs do.
  if (m_duration.ClockFromPts() && !m_runStart.Valid) {
    if (header.Pid != m_seekPid || !PesClockOfPacket(header, packet, field.Pcr)) return;
  } else {
    field.Decode(header, packet);
    if (!field.Pcr.Valid) return;
  }
  if (m_seekPid >= 0 && header.Pid != m_seekPid) return;
  const double pcr = field.Pcr.ToSeconds();
  const double start = m_duration.startPcr.ToSeconds();
  double time;
  if (m_runStart.Valid) {
    time = static_cast<double>(CClockRebase::Step(m_runStart.Base, field.Pcr.Base)) / 90000.0;
  } else if (m_duration.maxPcr.Valid) {
    // Above the end PCR the packet lies before the wrap, else after it.
    time = pcr > m_duration.endPcr.ToSeconds() ? pcr - start : (m_duration.maxPcr.ToSeconds() - start) + pcr;
  } else {
    time = pcr - start;
  }
  m_foundPcr.FromSeconds(time);
  m_foundPcr.Valid = true;
}

// The next position of the search between `low` and `high`. Byte positions
// and PCR times of a recording run nearly in proportion, so the position
// is interpolated from the times at the bounds, aimed at the middle of the
// window that ends the search; that finds the target in a few probes where
// halving the range needs about twenty. When a step fails to halve the
// range (a stream whose rate varies a lot there), the next one halves it,
// which bounds the search at about twice the halving one; within the last
// 64 blocks it halves only.
LONGLONG CTsFileSeek::NextProbe(LONGLONG low, LONGLONG high, double lowTime, double highTime, double target,
                                LONGLONG& lastWidth, bool& bisectNext) {
  const LONGLONG width = high - low;
  const bool halved = width <= lastWidth / 2;
  lastWidth = width;
  // Close to the target the halving search takes over, so the last steps
  // are the same as without the interpolation.
  if (width <= kInterpolationMinimumWidth || bisectNext || !(highTime > lowTime)) {
    bisectNext = false;
    return low + width / 2;
  }
  bisectNext = !halved;
  const double aim = target + kCloseEnoughSeconds / 2;
  double fraction = (aim - lowTime) / (highTime - lowTime);
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  return low + static_cast<LONGLONG>(fraction * static_cast<double>(width));
}

void CTsFileSeek::MoveTo(LONGLONG position) {
  m_reader->SetPosition((position / PacketSize()) * PacketSize(), FILE_BEGIN);
  m_moved = true;
}

void CTsFileSeek::FillWindow(LONGLONG position) {
  // A walk from the last probe's block to the next (or, backwards, to the
  // one before) reads twice the last window; a new probe reads a small one.
  const LONGLONG block = static_cast<LONGLONG>(kSeekBlockSize);
  const bool backwards = m_lastProbe >= 0 && position < m_lastProbe && m_lastProbe - position <= block;
  const bool walking = backwards || (m_lastProbe >= 0 && position == m_lastProbe + block);
  m_windowGrowth = walking ? std::min(2 * m_windowGrowth, kWindowBlocks) : FirstWindowBlocks();
  const ULONG windowSize = static_cast<ULONG>(m_windowGrowth) * kSeekBlockSize;
  if (m_window.size() < windowSize) m_window.resize(windowSize);
  LONGLONG from = position;
  // A walk backwards asks for the block just before the last one: the
  // window then ends with the block asked for.
  if (backwards) from = std::max<LONGLONG>(0, position + block - static_cast<LONGLONG>(windowSize));
  m_windowStart = -1;
  m_windowBytes = 0;
  ULONG got = 0;
  if (!ReadSource(from, m_window.data(), windowSize, got)) return;
  m_windowStart = from;
  m_windowBytes = got;
}

LONGLONG CTsFileSeek::BytesIn(double ticks, LONGLONG most) const {
  // Compared as doubles: a .info companion may claim any length.
  const double bytes = ticks * m_bytesPerTick;
  if (!(bytes > 0)) return 0;
  return bytes < static_cast<double>(most) ? static_cast<LONGLONG>(bytes) : most;
}

int CTsFileSeek::FirstWindowBlocks() const {
  // Where PCRs come far apart in bytes (a PCR every other picture of a
  // high rate stream), a probe that started with a few blocks would walk
  // through five windows to its PCR: once the probes have shown how far
  // they walk, a new one reads that much at once.
  // Before any, the first window holds what the source carries in 40 ms
  // at its mean rate, the longest a broadcast leaves between two PCRs.
  const LONGLONG block = static_cast<LONGLONG>(kSeekBlockSize);
  const LONGLONG mean = m_walks > 0 ? (m_walkedBlocks + m_walks - 1) / m_walks
                                    : BytesIn(kPcrGapTicks, kWindowBlocks * block) / block;
  int blocks = kFirstWindowBlocks;
  while (blocks < kWindowBlocks && blocks < mean) blocks *= 2;
  return blocks;
}

bool CTsFileSeek::ReadSource(LONGLONG from, BYTE* out, ULONG count, ULONG& got) {
  got = 0;
  while (got < count) {
    const LONGLONG at = from + got;
    // The kept span that holds `at`, else the next one after it.
    auto next = m_kept.upper_bound(at);
    if (next != m_kept.begin()) {
      const auto& [start, bytes] = *std::prev(next);
      const LONGLONG end = start + static_cast<LONGLONG>(bytes.size());
      if (at < end) {
        const ULONG n = static_cast<ULONG>(std::min<LONGLONG>(end - at, count - got));
        std::copy_n(bytes.begin() + (at - start), n, out + got);
        got += n;
        continue;
      }
    }
    ULONG want = count - got;
    if (next != m_kept.end()) want = static_cast<ULONG>(std::min<LONGLONG>(want, next->first - at));
    m_reader->SetPosition(at, FILE_BEGIN);
    ULONG read = 0;
    if (FAILED(m_reader->Read(out + got, want, &read))) return false;
    if (read > 0 && m_keptBytes + read <= kMaxKeptBytes) {
      m_kept.emplace(at, std::vector<BYTE>(out + got, out + got + read));
      m_keptBytes += read;
    }
    got += read;
    // The end of the source.
    if (read < want) break;
  }
  return true;
}

bool CTsFileSeek::ProbeAt(LONGLONG position) {
  // The same bytes as a read of the block at `position` would give; a block
  // that the window holds only in part (its end was not there when the
  // window was read) is read on its own.
  const auto inWindow = [&] {
    return m_windowStart >= 0 && position >= m_windowStart &&
           position - m_windowStart + static_cast<LONGLONG>(kSeekBlockSize) <= static_cast<LONGLONG>(m_windowBytes);
  };
  if (!inWindow()) FillWindow(position);
  const BYTE* data = nullptr;
  ULONG got = 0;
  BYTE block[kSeekBlockSize];
  if (inWindow()) {
    data = m_window.data() + (position - m_windowStart);
    got = kSeekBlockSize;
  } else {
    if (!ReadSource(position, block, kSeekBlockSize, got)) got = 0;
    data = block;
  }
  m_lastProbe = position;
  m_afterLastProbe = position + static_cast<LONGLONG>(got);
  if (got == 0) return false;
  m_foundPcr.Reset();
  FeedData(data, static_cast<int>(got));
  return true;
}

void CTsFileSeek::Seek(REFERENCE_TIME position) {
  if (!m_reader) return;
  // A seek keeps only what it reads itself: the source may have grown or
  // been rewritten since the last one.
  m_kept.clear();
  m_keptBytes = 0;
  LONGLONG durationMs = brisklet::WholeMs(m_duration.GetDuration());
  LONGLONG wantedMs = brisklet::WholeMs(position);
  if (wantedMs < 0) wantedMs = 0;
  LONGLONG length = m_reader->GetLength();
  // Without a duration there is nothing to aim at: start from the front.
  if (durationMs <= 0 || length <= 0) {
    m_reader->SetPosition(0, FILE_BEGIN);
    return;
  }
  const double fraction = static_cast<double>(wantedMs) / static_cast<double>(durationMs);
  const double guess = static_cast<double>(length) * fraction;
  LONGLONG p = guess >= static_cast<double>(length) ? length : static_cast<LONGLONG>(guess);
  // Positions are whole packets of the source's own size (188, or 192 and
  // 204 for packets in larger frames).
  SetPacketSize(m_duration.PacketSize());

  m_bNoWrap = !(m_duration.firstStartPcr.ToSeconds() > m_duration.endPcr.ToSeconds());
  double target = static_cast<double>(wantedMs) / 1000.0;
  size_t runIndex = 0;
  double inRun = 0;
  bool lastRun = true;
  if (m_duration.LocatePosition(target, &runIndex, &inRun)) {
    // The clock jumps: the target is a time into one of its runs, and the
    // search stays between that run's bytes, counting from its first PCR.
    const CTsDuration::ClockRun& run = m_duration.ClockRuns()[runIndex];
    const double span = run.Span();
    lastRun = runIndex + 1 == m_duration.ClockRuns().size();
    m_searchLow = run.fromByte;
    m_searchHigh = lastRun ? length : std::min(length, run.toByte);
    m_runStart = run.first;
    m_bNoWrap = true;
    target = inRun;
    wantedMs = static_cast<LONGLONG>(inRun * 1000.0);
    durationMs = static_cast<LONGLONG>(span * 1000.0);
    length = m_searchHigh;
    const double share = span > 0 ? inRun / span : 0;
    p = run.fromByte + static_cast<LONGLONG>(share * static_cast<double>(length - run.fromByte));
    WriteLog("seek into clock run %d of %d: %f s into it", static_cast<int>(runIndex) + 1,
             static_cast<int>(m_duration.ClockRuns().size()), inRun);
  }
  p = (p / PacketSize()) * PacketSize();
  m_seekPid = m_duration.GetPcrPid();
  // A run of the clock on another PID (a channel with its PCR elsewhere).
  if (m_runStart.Valid && m_duration.ClockRuns()[runIndex].pid >= 0) m_seekPid = m_duration.ClockRuns()[runIndex].pid;
  WriteLog("seek to %f filepos:%x pid:%x", target, static_cast<unsigned>(p & 0xFFFFFFFF),
           static_cast<unsigned>(m_seekPid));

  if (p <= 0) {
    m_reader->SetPosition(0, FILE_BEGIN);
    return;
  }
  m_bytesPerTick = static_cast<double>(length - m_searchLow) / (static_cast<double>(durationMs) * 90.0);
  if (p <= m_searchLow) {
    // The start of a later run of the clock.
    m_reader->SetPosition(m_searchLow, FILE_BEGIN);
  } else if (p > length - static_cast<LONGLONG>(kSeekBlockSize)) {
    // Compared without a sum: the length comes from the file or its .info
    // companion and may be as large as a LONGLONG holds.
    if (lastRun) m_reader->SetPosition(0, FILE_END);
    else MoveTo(std::max(m_searchLow, length - static_cast<LONGLONG>(kSeekBlockSize)));
  } else {
    // With a key frame target the search aims a little before the target:
    // the key frame lies before the first picture past the target, so the
    // probes then read what the key frame search reads anyway. Where it
    // ends changes only where that search starts, not where it lands.
    double searchTarget = target;
    LONGLONG guess = p;
    if (m_keyPid >= 0 && target > kKeySearchLeadSeconds) {
      const LONGLONG back = BytesIn(kKeySearchLeadSeconds * 90000.0, p);
      if (p - back > m_searchLow) {
        searchTarget = target - kKeySearchLeadSeconds;
        guess = ((p - back) / PacketSize()) * PacketSize();
      }
    }
    Search(guess, searchTarget, length, static_cast<double>(durationMs) / 1000.0);
  }
  // A target at the end plays nothing; one inside the last group of
  // pictures plays that group.
  if (m_keyPid < 0 || wantedMs >= durationMs) return;
  const LONGLONG landed = m_reader->GetPosition();
  const LONGLONG key = FindKeyFrame(landed);
  if (key < 0) {
    m_reader->SetPosition(landed, FILE_BEGIN);
    return;
  }
  WriteLog(" seek to key frame at %x (PCR landing %x)", static_cast<unsigned>(key & 0xFFFFFFFF),
           static_cast<unsigned>(landed & 0xFFFFFFFF));
  m_reader->SetPosition(key, FILE_BEGIN);
}

void CTsFileSeek::Search(LONGLONG p, double target, LONGLONG length, double endTime) {
  Reset();
  m_windowStart = -1;
  m_windowBytes = 0;
  m_lastProbe = -1;
  m_afterLastProbe = -1;
  m_moved = false;
  if (m_bNoWrap) {
    SearchPlain(p, target, length, endTime);
  } else {
    SearchWrapped(p, target);
  }
  // A search that ends without a landing (it ran out of source) leaves the
  // reader behind the last block it probed, as block by block reads would.
  if (!m_moved && m_afterLastProbe >= 0) m_reader->SetPosition(m_afterLastProbe, FILE_BEGIN);
}

CTsFileSeek::KeyFrameKind CTsFileSeek::KindOfStreamType(int32_t streamType) {
  if (CVideoFormatProbe::IsMpegVideoStreamType(streamType)) return KeyFrameKind::Mpeg;
  if (CVideoFormatProbe::IsHevcStreamType(streamType)) return KeyFrameKind::Hevc;
  return KeyFrameKind::H264;
}

bool CTsFileSeek::IsKeyFrameStart(const uint8_t* packet, int pid, KeyFrameKind kind, uint64_t& pts) {
  if (kind == KeyFrameKind::Any)
    return IsKeyFrameStart(packet, pid, KeyFrameKind::Mpeg, pts) || IsKeyFrameStart(packet, pid, KeyFrameKind::H264, pts) ||
           IsKeyFrameStart(packet, pid, KeyFrameKind::Hevc, pts);
  int offset = 0;
  CPcr ptsValue;
  CPcr dts;
  if (!DecodePesStart(packet, pid, offset, ptsValue, dts)) return false;
  // The elementary stream after the PES header: the parameter sets or the
  // sequence header open the key frame's PES.
  const int es = offset + 9 + packet[offset + 8];
  for (int i = es; i + 3 < kTsPacketSize; ++i) {
    if (packet[i] != 0 || packet[i + 1] != 0 || packet[i + 2] != 1) continue;
    const uint8_t code = packet[i + 3];
    bool key = false;
    switch (kind) {
      case KeyFrameKind::Mpeg: key = code == 0xB3; break;               // sequence_header
      case KeyFrameKind::H264: key = (code & 0x1F) == 7; break;         // SPS
      // VPS, SPS: of the base layer, with their two-byte NAL header (an
      // H.264 slice's header byte 0x41 reads as a VPS type otherwise).
      case KeyFrameKind::Hevc:
        key = (code == 0x40 || code == 0x42) && i + 4 < kTsPacketSize && packet[i + 4] == 0x01;
        break;
      case KeyFrameKind::Any: break;
    }
    if (key) {
      pts = ptsValue.Base;
      return true;
    }
    // Only what opens the PES counts: a picture or slice before any header
    // is not a place to start.
    if (kind == KeyFrameKind::Mpeg && (code == 0x00 || (code >= 0x01 && code <= 0xAF))) return false;
    if (kind == KeyFrameKind::H264 && ((code & 0x1F) >= 1 && (code & 0x1F) <= 5)) return false;
  }
  return false;
}

bool CTsFileSeek::DecodePesStart(const uint8_t* packet, int pid, int& offset, CPcr& pts, CPcr& dts) {
  CTsHeader header(packet);
  if (header.Pid != pid || !header.PayloadUnitStartIndicator || !header.HasPayload) return false;
  offset = header.PayloadOffset;
  if (offset + 9 > kTsPacketSize) return false;
  const uint8_t* pes = packet + offset;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
  return CPcr::DecodePtsDts(packet, offset, pts, dts) && pts.Valid;
}

bool CTsFileSeek::DecodeTimeOfPesStart(const uint8_t* packet, int pid, uint64_t& time) {
  int offset = 0;
  CPcr pts;
  CPcr dts;
  if (!DecodePesStart(packet, pid, offset, pts, dts)) return false;
  time = dts.Valid ? dts.Base : pts.Base;
  return true;
}

template <typename OnPes>
bool CTsFileSeek::ForEachPesStart(FileReader& reader, LONGLONG from, LONGLONG to, int packetSize, int pid,
                                  KeyFrameKind kind, OnPes onPes) {
  // In 192-byte frames the packet follows a 4-byte time code.
  const int lead = packetSize == kM2tsPacketSize ? 4 : 0;
  std::vector<BYTE> block(static_cast<size_t>(to - from));
  reader.SetPosition(from, FILE_BEGIN);
  ULONG got = 0;
  if (FAILED(reader.Read(block.data(), static_cast<ULONG>(block.size()), &got))) return false;
  for (LONGLONG at = 0; at + packetSize <= static_cast<LONGLONG>(got); at += packetSize) {
    const uint8_t* packet = block.data() + at + lead;
    if (packet[0] != 0x47) continue;
    uint64_t time = 0;
    if (IsKeyFrameStart(packet, pid, kind, time)) {
      if (!onPes(from + at, true, time)) return true;
    } else if (DecodeTimeOfPesStart(packet, pid, time)) {
      if (!onPes(from + at, false, time)) return true;
    }
  }
  return false;
}

int64_t CTsFileSeek::PastTarget(uint64_t time) const {
  // Signed distance on the 33-bit clock.
  constexpr int64_t kWrap = int64_t{1} << 33;
  int64_t past = (static_cast<int64_t>(time) - static_cast<int64_t>(m_keyTargetPts)) % kWrap;
  if (past < 0) past += kWrap;
  if (past >= kWrap / 2) past -= kWrap;
  return past;
}

bool CTsFileSeek::ScanKeyFrames(LONGLONG from, LONGLONG to, LONGLONG& best) {
  return ForEachPesStart(*m_reader, from, to, PacketSize(), m_keyPid, m_keyKind,
                         [&](LONGLONG at, bool key, uint64_t time) {
                           // Less than a millisecond of slack for a target
                           // given in whole milliseconds. A key frame past
                           // the target ends the scan; so does any picture
                           // decoded after it: every later key frame is
                           // decoded later still and shown no earlier than
                           // it is decoded.
                           if (PastTarget(time) >= 90) return false;
                           if (key) best = at;
                           return true;
                         });
}

bool CTsFileSeek::FirstKeyFrame(FileReader& reader, int packetSize, int pid, KeyFrameKind kind, CPcr& pts) {
  pts.Reset();
  const LONGLONG length = reader.GetLength();
  const LONGLONG block = static_cast<LONGLONG>(kScanBlockPackets) * packetSize;
  for (LONGLONG at = 0; at < length && at < kMaxKeyFrameScanBytes && !pts.Valid; at += block) {
    ForEachPesStart(reader, at, std::min(at + block, length), packetSize, pid, kind,
                    [&](LONGLONG, bool key, uint64_t base) {
                      if (!key) return true;
                      pts.Base = base;
                      pts.Valid = true;
                      return false;
                    });
  }
  return pts.Valid;
}

LONGLONG CTsFileSeek::FindKeyFrame(LONGLONG p) {
  LONGLONG key = -1;
  if (FindKeyFrameNear(p, key)) return key;
  WriteLog(" seek: pictures out of decode order near the target, key frame found by blocks");
  return FindKeyFrameInBlocks(p);
}

bool CTsFileSeek::ReadStarts(LONGLONG from, LONGLONG to) {
  const size_t bytes = static_cast<size_t>(to - from);
  if (m_scanBuffer.size() < bytes) m_scanBuffer.resize(bytes);
  ULONG got = 0;
  if (!ReadSource(from, m_scanBuffer.data(), static_cast<ULONG>(bytes), got) || got == 0) return false;
  const LONGLONG size = PacketSize();
  // In 192-byte frames the packet follows a 4-byte time code.
  const int lead = size == kM2tsPacketSize ? 4 : 0;
  for (LONGLONG at = 0; at + size <= static_cast<LONGLONG>(got); at += size) {
    const uint8_t* packet = m_scanBuffer.data() + at + lead;
    if (packet[0] != 0x47) continue;
    PesStart start;
    uint64_t time = 0;
    if (IsKeyFrameStart(packet, m_keyPid, m_keyKind, time)) start.key = true;
    else if (!DecodeTimeOfPesStart(packet, m_keyPid, time)) continue;
    uint64_t decode = time;
    DecodeTimeOfPesStart(packet, m_keyPid, decode);
    start.time = PastTarget(time);
    start.decode = PastTarget(decode);
    m_starts[from + at] = start;
  }
  // The span read joins the spans it touches.
  LONGLONG spanFrom = from, spanTo = from + static_cast<LONGLONG>(got);
  auto next = m_covered.lower_bound(spanFrom);
  if (next != m_covered.begin()) {
    auto before = std::prev(next);
    if (before->second >= spanFrom) {
      spanFrom = before->first;
      spanTo = std::max(spanTo, before->second);
      m_covered.erase(before);
    }
  }
  for (next = m_covered.lower_bound(spanFrom); next != m_covered.end() && next->first <= spanTo;
       next = m_covered.erase(next))
    spanTo = std::max(spanTo, next->second);
  m_covered[spanFrom] = spanTo;
  return true;
}

LONGLONG CTsFileSeek::CoveredUpTo(LONGLONG position) const {
  auto it = m_covered.upper_bound(position);
  if (it == m_covered.begin()) return -1;
  --it;
  return position < it->second ? it->second : -1;
}

LONGLONG CTsFileSeek::CoveredFrom(LONGLONG position) const {
  auto it = m_covered.upper_bound(position);
  if (it == m_covered.begin()) return -1;
  --it;
  return position < it->second ? it->first : -1;
}

LONGLONG CTsFileSeek::ReadToNextStart(LONGLONG from, LONGLONG limit, LONGLONG& reach, LONGLONG* then) {
  const LONGLONG largest = static_cast<LONGLONG>(kLargestReachPackets) * PacketSize();
  for (LONGLONG at = from; at < limit;) {
    LONGLONG end = CoveredUpTo(at);
    if (end < 0) {
      end = std::min(limit, at + reach);
      const auto next = m_covered.upper_bound(at);
      if (next != m_covered.end()) end = std::min(end, next->first);
      if (!ReadStarts(at, end)) return -1;
      end = CoveredUpTo(at);
      if (end < 0) return -1;
      if (then != nullptr && *then > 0) {
        reach = *then;
        *then = 0;
      } else {
        reach = std::min(2 * reach, largest);
      }
    }
    const auto it = m_starts.lower_bound(at);
    if (it != m_starts.end() && it->first < end) return it->first;
    at = end;
  }
  return -1;
}

// The landing by blocks (FindKeyFrameInBlocks) is the last key frame at or
// before the target that comes before the first picture decoded past it,
// wherever the PCR search landed, as long as pictures come in decode order
// and no key frame is shown before it is decoded or before the key frame
// before it: then every picture before that first one is decoded before the
// target and no key frame after it is shown at or before the target. That
// key frame is found here by reading from it to that picture and little
// else: the first picture after the landing tells how far the pictures
// lead the clock there, a few probes find a place shortly before the first
// picture past the target, and the read goes on from there to that picture
// and back to the key frame. What is read is checked for that order, and a
// landing that is not sure is left to the scan by blocks. The scan by
// blocks looks at most about 16 MB either way from the landing, so this
// one does too, and ends where it would end when it finds nothing.
bool CTsFileSeek::FindKeyFrameNear(LONGLONG p, LONGLONG& key) {
  const LONGLONG size = PacketSize();
  const LONGLONG length = m_searchHigh >= 0 ? std::min(m_searchHigh, m_reader->GetLength()) : m_reader->GetLength();
  // A run of the clock that begins inside a packet is scanned by blocks.
  if (m_searchLow % size != 0) return false;
  p = std::min((p / size) * size, (length / size) * size);
  const LONGLONG firstBlock = static_cast<LONGLONG>(kScanBlockPackets) * size;
  const LONGLONG largestBlock = firstBlock * kMaxScanBlockGrowth;
  // Where the scan by blocks stops, forwards and backwards.
  LONGLONG forwardEnd = p;
  for (LONGLONG block = firstBlock; forwardEnd < length && forwardEnd - p < kMaxKeyFrameScanBytes;
       block = std::min(block * 2, largestBlock))
    forwardEnd += block;
  forwardEnd = std::min(forwardEnd, length);
  LONGLONG backLow = p;
  bool backToRunStart = true;
  for (LONGLONG block = firstBlock; backLow > m_searchLow; block = std::min(block * 2, largestBlock)) {
    if (p - backLow >= kMaxKeyFrameScanBytes) {
      backToRunStart = false;
      break;
    }
    backLow = std::max(m_searchLow, backLow - block);
  }

  m_covered.clear();
  m_starts.clear();
  const LONGLONG firstReach = static_cast<LONGLONG>(kFirstReachPackets) * size;
  // The reads back to the key frame double up to about 240 KB: a group of
  // pictures of a few MB (two seconds of HD) costs about a dozen reads,
  // and the last read passes the key frame by at most that much.
  const LONGLONG largestBack = static_cast<LONGLONG>(kLargestBackReachPackets) * size;
  // A read towards the next picture covers at once what the source
  // carries in 40 ms at its mean rate, a picture or two.
  const LONGLONG largestReach = static_cast<LONGLONG>(kLargestReachPackets) * size;
  const LONGLONG pictureReach =
      std::clamp((BytesIn(kPcrGapTicks, largestReach) / size + 1) * size, firstReach, largestReach);
  LONGLONG reach = pictureReach;
  // Where the read towards the first picture past the target starts.
  LONGLONG from = p;
  LONGLONG first = ReadToNextStart(p, forwardEnd, reach);
  constexpr int64_t kAimTicks = 25200;  // 280 ms before the target
  LONGLONG firstFrom = p;
  constexpr int64_t kFarTicks = 36000;  // 400 ms
  if (first >= 0 && !m_starts[first].Past() && m_starts[first].decode < -kFarTicks) {
    // The pictures after the landing are decoded well before the target
    // (the clock lags the pictures there): a probe ahead, aimed as the
    // probes back are, saves reading the way there when the key frame
    // lies beyond the landing. From a place still before the first
    // picture past the target the reads go on as from the landing; from
    // one past it, the probes back start there.
    const LONGLONG ahead = BytesIn(static_cast<double>(-m_starts[first].decode - kAimTicks), forwardEnd);
    const LONGLONG s = ((first + ahead) / size) * size;
    if (s > first + firstReach && s < forwardEnd) {
      LONGLONG probeReach = pictureReach;
      const LONGLONG at = ReadToNextStart(s, forwardEnd, probeReach);
      if (at >= 0) {
        if (!m_starts[at].Past()) from = s;
        else firstFrom = s;
        first = at;
      }
    }
  }
  if (first >= 0 && m_starts[first].Past()) {
    // The pictures after the landing are decoded past the target: the
    // first one past it lies before them, about as far as their decode
    // time is past the target at the source's byte rate (later, between
    // the nearest pictures on either side of it). Probes aim a little
    // before it; each reads on to its first picture.
    const double bytesPerTick = m_bytesPerTick;
    constexpr int kMaxProbes = 3;
    LONGLONG hiStart = firstFrom, hiAt = first;
    int64_t hiDecode = m_starts[first].decode;
    for (int probe = 0; probe < kMaxProbes && bytesPerTick > 0; ++probe) {
      const double estimate = static_cast<double>(hiAt) - static_cast<double>(hiDecode + kAimTicks) * bytesPerTick;
      const LONGLONG highest = hiStart - firstReach;
      if (estimate >= static_cast<double>(highest) || highest <= backLow) break;
      const LONGLONG s = std::max(backLow, (static_cast<LONGLONG>(std::max(0.0, estimate)) / size) * size);
      LONGLONG probeReach = pictureReach;
      const LONGLONG at = ReadToNextStart(s, hiAt + size, probeReach);
      if (at < 0) break;
      const PesStart& found = m_starts[at];
      from = s;
      // Before the first picture past the target, or inside the picture
      // that ends where the last probe found one: on from here.
      if (!found.Past() || at == hiAt) break;
      hiStart = s;
      hiAt = at;
      hiDecode = found.decode;
    }
  }
  // Back from there to the nearest key frame shown at or before the target,
  // and on from there to the first picture past the target: that key frame
  // is the landing when a picture past the target lies between, else a key
  // frame before that first picture is. Which way goes first decides only
  // what is read: a start shortly before the target is likely among the
  // pictures after the key frame that follows the landing (the first one
  // past the target), one well before it likely before the landing.
  const LONGLONG nextStart = ReadToNextStart(from, forwardEnd, reach);
  constexpr int64_t kNearTicks = 14400;  // 160 ms
  const bool forwardFirst = nextStart >= 0 && !m_starts[nextStart].Past() && m_starts[nextStart].decode < -kNearTicks;
  bool keyFound = false, pastFound = nextStart >= 0 && m_starts[nextStart].Past();
  const auto back = [&] {
    LONGLONG backReach = pictureReach;
    for (LONGLONG at = from; !keyFound && at > backLow;) {
      LONGLONG begin = CoveredFrom(at - 1);
      if (begin < 0) {
        // Down to the span read before, if it is that close.
        begin = std::max(backLow, at - backReach);
        const auto next = m_covered.lower_bound(at);
        if (next != m_covered.begin()) begin = std::max(begin, std::prev(next)->second);
        if (!ReadStarts(begin, at)) return false;
        // Past the largest read, a read back covers an eighth of the way
        // read back so far: a long group of pictures costs a few more
        // reads, and the last one passes the key frame by little of it.
        backReach = std::min(2 * backReach, std::max(largestBack, ((from - begin) / 8 / size) * size));
      }
      for (auto it = m_starts.lower_bound(at); it != m_starts.begin();) {
        --it;
        if (it->first < begin) break;
        if (it->second.key && !it->second.Past()) {
          keyFound = true;
          break;
        }
        pastFound |= it->second.Past();
      }
      at = begin;
    }
    return true;
  };
  const auto on = [&] {
    // The first read on covers most of what the source holds, at its
    // mean byte rate, from the picture at `from` to the target (the rest
    // is read in reads that double): the start is aimed well before the
    // first picture past the target, and reads of one picture at a time
    // would take five or six to get there.
    LONGLONG onReach = pictureReach, then = 0;
    if (nextStart >= 0 && m_bytesPerTick > 0) {
      const LONGLONG estimate =
          BytesIn(-static_cast<double>(m_starts[nextStart].decode) * 0.8, largestBack) + (nextStart - from);
      if (estimate > onReach) {
        onReach = std::min(largestBack, (estimate / size + 1) * size);
        // After it, short reads again: what is left is short.
        then = pictureReach;
      }
    }
    for (LONGLONG at = from; at < forwardEnd;) {
      const LONGLONG next = ReadToNextStart(at, forwardEnd, onReach, &then);
      if (next < 0) break;
      if (m_starts[next].Past()) {
        pastFound = true;
        break;
      }
      keyFound |= m_starts[next].key;
      at = next + size;
    }
  };
  if (forwardFirst) {
    on();
    if (!keyFound && !back()) return false;
  } else {
    if (!back()) return false;
    if (!(keyFound && pastFound)) on();
  }

  // The order the landing relies on, in all that was read.
  LONGLONG firstPast = -1, lastKey = -1;
  int64_t lastDecode = INT64_MIN, lastKeyTime = INT64_MIN;
  for (const auto& [at, start] : m_starts) {
    if (start.decode < lastDecode) return false;
    lastDecode = start.decode;
    if (start.key) {
      if (start.decode > start.time || start.time < lastKeyTime) return false;
      lastKeyTime = start.time;
    }
    if (start.Past()) {
      if (firstPast < 0) firstPast = at;
    } else if (start.key) {
      if (firstPast >= 0) return false;
      lastKey = at;
    }
  }
  // Everything from the key frame (or, without one, from where the scan by
  // blocks would stop) to the first picture past the target (or to where
  // the scan by blocks would stop) has been read.
  const LONGLONG readFrom = lastKey >= 0 ? lastKey : backLow;
  const LONGLONG readTo = firstPast >= 0 ? firstPast + size : forwardEnd;
  const LONGLONG spanFrom = CoveredFrom(readFrom);
  if (readFrom < readTo && (spanFrom < 0 || CoveredUpTo(readFrom) < readTo)) return false;
  if (lastKey >= 0) key = lastKey;
  else key = backToRunStart ? m_searchLow : -1;
  return true;
}

LONGLONG CTsFileSeek::FindKeyFrameInBlocks(LONGLONG p) {
  const LONGLONG size = PacketSize();
  // Inside the run of the clock that the search was in, where it jumps.
  const LONGLONG length = m_searchHigh >= 0 ? std::min(m_searchHigh, m_reader->GetLength()) : m_reader->GetLength();
  p = std::min((p / size) * size, (length / size) * size);
  // Blocks double from 210 packets up to a limit, so that a long group of
  // pictures costs a few reads and a short one reads little.
  const LONGLONG firstBlock = static_cast<LONGLONG>(kScanBlockPackets) * size;
  const LONGLONG largestBlock = static_cast<LONGLONG>(kScanBlockPackets) * size * kMaxScanBlockGrowth;
  // Pictures travel ahead of the clock, so the key frame sought may lie
  // after the landing: forward until one past the target shows up.
  LONGLONG best = -1;
  for (LONGLONG at = p, block = firstBlock; at < length && at - p < kMaxKeyFrameScanBytes;
       at += block, block = std::min(block * 2, largestBlock))
    if (ScanKeyFrames(at, std::min(at + block, length), best)) break;
  // A key frame at or before the target that is followed by one past it,
  // or the last of the source.
  if (best >= 0) return best;
  // Else back from the landing to the nearest one.
  for (LONGLONG to = p, block = firstBlock; to > m_searchLow; block = std::min(block * 2, largestBlock)) {
    // A stream whose key frames do not show at their PES starts here is
    // left where the PCR search put it.
    if (p - to >= kMaxKeyFrameScanBytes) return -1;
    const LONGLONG from = std::max<LONGLONG>(m_searchLow, to - block);
    LONGLONG found = -1;
    ScanKeyFrames(from, to, found);
    if (found >= 0) return found;
    to = from;
  }
  // The target lies before the first key frame: from the start (of the
  // run).
  return m_searchLow;
}

bool CTsFileSeek::ProbeFits(LONGLONG position) {
  // Compared without a sum: the length comes from the file or its .info
  // companion and may be as large as a LONGLONG holds.
  return position <= m_reader->GetLength() - static_cast<LONGLONG>(kSeekBlockSize);
}

void CTsFileSeek::SearchPlain(LONGLONG p, double target, LONGLONG length, double endTime) {
  LONGLONG high = length, low = m_searchLow, lastPosition = 0;
  // The times of the search bounds, for the interpolation: the source's
  // start and its end.
  double lowTime = 0.0, highTime = endTime;
  LONGLONG lastWidth = high - low;
  bool bisectNext = false;
  int iterations = 0;
  // Where the current probe began: blocks without a PCR move p forward, and
  // every position from here to p leads to the same PCR.
  LONGLONG probeStart = p;
  for (;;) {
    if (!ProbeFits(p) || !ProbeAt(p)) return;
    if (!m_foundPcr.Valid) {
      p += kSeekBlockSize;
      continue;
    }
    // The blocks this probe fed to reach its PCR.
    m_walkedBlocks += (p - probeStart) / static_cast<LONGLONG>(kSeekBlockSize) + 1;
    ++m_walks;
    const double found = m_foundPcr.ToSeconds();
    const double diff = found - target;
    if (diff >= 0 && diff <= kCloseEnoughSeconds) {
      WriteLog(" stop seek: %f at %x - target: %f, diff: %f", found, static_cast<unsigned>(p & 0xFFFFFFFF), target,
               diff);
      MoveTo(p);
      return;
    }
    if (++iterations > kMaxIterations) {
      WriteLog(" stop seek max iterations reached (%d): %f at %x - target: %f, diff: %f", kMaxIterations, found,
               static_cast<unsigned>(p & 0xFFFFFFFF), target, diff);
      MoveTo(p);
      return;
    }
    // The bound moves by where the probe began: a probe that walked on
    // through blocks without a PCR may have carried p past the bound.
    if (found > target && probeStart < high) {
      // No position from the probe's start on can give an earlier PCR,
      // so the search goes on below where the probe began.
      high = probeStart - 1;
      highTime = found;
    }
    if (!(found > target) && p > low) {
      low = p + 1;
      lowTime = found;
    }
    if (p == lastPosition) {
      WriteLog(" stop seek closer target found : %f at %x - target: %f, diff: %f", found,
               static_cast<unsigned>(p & 0xFFFFFFFF), target, diff);
      MoveTo(p);
      return;
    }
    lastPosition = p;
    p = NextProbe(low, high, lowTime, highTime, target, lastWidth, bisectNext);
    // An interpolation that comes back to the same place gives way to
    // halving, so only the halving search ends at a repeated position.
    if (p == lastPosition) p = low + (high - low) / 2;
    // A probe from where the last one began would walk the same blocks to
    // the same PCR and end the search there: it ends now, unread.
    if (p == probeStart) {
      WriteLog(" stop seek closer target found : %f at %x - target: %f, diff: %f", found,
               static_cast<unsigned>(lastPosition & 0xFFFFFFFF), target, diff);
      MoveTo(lastPosition);
      return;
    }
    probeStart = p;
    Reset();
  }
}

void CTsFileSeek::SearchWrapped(LONGLONG p, double target) {
  // Byte positions and times are not in order across the wrap, so the
  // search walks from the first guess: blocks without a PCR are passed
  // forward, and the first PCR found says which way the target lies.
  for (;;) {
    if (!ProbeFits(p) || !ProbeAt(p)) return;
    if (m_foundPcr.Valid) break;
    p += kSeekBlockSize;
  }
  const double found = m_foundPcr.ToSeconds();
  if (found < target) {
    WalkForward(p, target);
  } else if (found > target) {
    WalkBackward(p, target);
  } else {
    MoveTo(p);
  }
}

void CTsFileSeek::WalkForward(LONGLONG p, double target) {
  // Ends at the last block with a PCR before the first one past the
  // target.
  LONGLONG previous = p;
  for (;;) {
    p += kSeekBlockSize;
    if (!ProbeFits(p) || !ProbeAt(p)) return;
    if (!m_foundPcr.Valid) continue;
    if (m_foundPcr.ToSeconds() > target) {
      MoveTo(previous);
      return;
    }
    previous = p;
  }
}

void CTsFileSeek::WalkBackward(LONGLONG p, double target) {
  // Ends at the first block whose PCR lies before the target. Each step
  // back starts the packet sync afresh: the bytes are not contiguous with
  // the ones it holds.
  for (;;) {
    Reset();
    p -= kSeekBlockSize;
    if (p < 0) return;
    if (!ProbeFits(p) || !ProbeAt(p)) return;
    if (m_foundPcr.Valid && m_foundPcr.ToSeconds() < target) {
      MoveTo(p);
      return;
    }
  }
}
