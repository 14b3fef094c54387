#include "sources/RtpPacket.h"

#include <algorithm>
#include <limits>

#include "base/ByteReader.h"

namespace rtsp {
namespace {

constexpr size_t kRtpFixedHeader = 12;
constexpr uint8_t kRtcpBye = 203;
// Extended numbers start high so that numbers before the first packet
// stay positive.
constexpr int64_t kFirstExtended = int64_t{1} << 32;

// A reader over a datagram (a span past 2 GB, which no datagram is, is
// read as far as an int counts).
CByteReader ReaderOf(std::span<const uint8_t> d) {
  return CByteReader(d.data(), static_cast<int>(std::min<size_t>(d.size(), std::numeric_limits<int>::max())));
}

}  // namespace

std::optional<RtpHeader> ParseRtpHeader(std::span<const uint8_t> d) {
  if (d.size() < kRtpFixedHeader) return std::nullopt;
  // V(2) P(1) X(1) CC(4) | M(1) PT(7) | sequence(16) | timestamp(32) | SSRC(32)
  CByteReader r = ReaderOf(d);
  const uint8_t first = r.U8();
  const uint8_t second = r.U8();
  if ((first >> 6) != 2) return std::nullopt;
  const bool padding = (first & 0x20) != 0;
  const bool extension = (first & 0x10) != 0;
  const int csrcCount = first & 0x0F;
  RtpHeader h;
  h.marker = (second & 0x80) != 0;
  h.payloadType = second & 0x7F;
  h.sequence = r.U16();
  h.timestamp = r.U32();
  h.ssrc = r.U32();
  r.Skip(4 * csrcCount);
  if (extension) {
    // profile-defined(16) | length in 32-bit words(16), then the words
    r.Skip(2);
    r.Skip(4 * r.U16());
  }
  if (!r.Ok()) return std::nullopt;
  const size_t offset = static_cast<size_t>(r.Position());
  size_t end = d.size();
  if (padding) {
    // The last byte counts the padding bytes, itself included.
    const size_t pad = d[d.size() - 1];
    if (pad == 0 || pad > end - offset) return std::nullopt;
    end -= pad;
  }
  h.payloadOffset = offset;
  h.payloadLength = end - offset;
  return h;
}

std::vector<uint32_t> ParseRtcpByeSources(std::span<const uint8_t> d) {
  std::vector<uint32_t> sources;
  CByteReader r = ReaderOf(d);
  while (r.Has(4)) {
    // V(2) P(1) count(5) | PT(8) | length in 32-bit words minus one(16)
    const uint8_t first = r.U8();
    const uint8_t type = r.U8();
    if ((first >> 6) != 2) break;
    const int count = first & 0x1F;
    const int length = 4 * (int{r.U16()} + 1);
    // The rest of this packet after its 4-byte head.
    CByteReader body = r.Sub(length - 4);
    if (!r.Ok()) break;
    if (type == kRtcpBye) {
      for (int i = 0; i < count && body.Has(4); ++i) sources.push_back(body.U32());
    }
  }
  return sources;
}

void CRtpReorderBuffer::Reset() {
  m_haveBase = false;
  m_expected = 0;
  m_held.clear();
  m_heldBytes = 0;
  m_rebase.reset();
  m_giveUpBefore.reset();
}

int64_t CRtpReorderBuffer::Extend(uint16_t sequence) const {
  const auto diff = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(m_expected)));
  return m_expected + diff;
}

void CRtpReorderBuffer::Rebase(uint16_t sequence, bool seek) {
  if (!m_haveBase) {
    m_haveBase = true;
    m_expected = kFirstExtended + sequence;
    seek = true;
  }
  const int64_t start = Extend(sequence);
  if (seek) {
    m_held.clear();
    m_heldBytes = 0;
    m_expected = start;
    m_giveUpBefore.reset();
  }
  m_rebase = start;
  m_rebaseIsSeek = seek;
}

bool CRtpReorderBuffer::Add(Packet packet) {
  ++m_stats.received;
  if (!m_haveBase) {
    m_haveBase = true;
    m_expected = kFirstExtended + packet.sequence;
  }
  const int64_t number = Extend(packet.sequence);
  if (m_rebase) {
    if (number < *m_rebase) {
      if (m_rebaseIsSeek) {
        ++m_stats.stale;
        return false;
      }
    } else {
      // The first packet of the new PLAY: numbers that the server skipped
      // before it will never come.
      if (number - *m_rebase <= kSeekSkipTolerance) m_giveUpBefore = number;
      m_rebase.reset();
    }
  }
  if (number < m_expected) {
    ++m_stats.stale;
    return false;
  }
  const size_t bytes = packet.datagram.size();
  if (!m_held.emplace(number, std::move(packet)).second) {
    ++m_stats.duplicates;
    return false;
  }
  m_heldBytes += bytes;
  while (m_heldBytes > kMaxHeldBytes && m_held.size() > 1) {
    ++m_stats.overflowed;
    Release(m_held.begin());
    --m_stats.delivered;
    ++m_stats.packetsLost;
  }
  return true;
}

CRtpReorderBuffer::Packet CRtpReorderBuffer::Release(std::map<int64_t, Packet>::iterator it) {
  if (it->first > m_expected) {
    ++m_stats.gapsSkipped;
    m_stats.packetsLost += static_cast<uint64_t>(it->first - m_expected);
  }
  m_expected = it->first + 1;
  if (m_giveUpBefore && m_expected > *m_giveUpBefore) m_giveUpBefore.reset();
  Packet packet = std::move(it->second);
  m_heldBytes -= packet.datagram.size();
  m_held.erase(it);
  ++m_stats.delivered;
  return packet;
}

std::optional<CRtpReorderBuffer::Packet> CRtpReorderBuffer::Next(uint64_t now) {
  if (m_held.empty()) return std::nullopt;
  auto head = m_held.begin();
  if (head->first == m_expected || (m_giveUpBefore && head->first <= *m_giveUpBefore) ||
      head->second.arrivalMicroseconds + m_threshold <= now || m_held.size() > kMaxHeldPackets) {
    return Release(head);
  }
  return std::nullopt;
}

std::optional<uint64_t> CRtpReorderBuffer::NextReleaseTime() const {
  if (m_held.empty()) return std::nullopt;
  const auto& head = *m_held.begin();
  if (head.first == m_expected || (m_giveUpBefore && head.first <= *m_giveUpBefore) ||
      m_held.size() > kMaxHeldPackets) {
    return 0;
  }
  return head.second.arrivalMicroseconds + m_threshold;
}

}  // namespace rtsp
