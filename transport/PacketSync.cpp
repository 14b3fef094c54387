#include "transport/PacketSync.h"

#include <cstring>
#include <initializer_list>

void CPacketSync::FeedData(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  if (m_confirmedOnce) Deliver(data, length);
  else Probe(data, length);
  OnDataEnd();
}

bool CPacketSync::Confirmed(const uint8_t* data, int pos, int length) {
  // Successors needed: 1; 2; or 2 where the block holds them, else 1.
  enum class Need { kOne, kTwo, kTwoIfThere };
  const auto framed = [&](int size, Need need) {
    if (pos + size >= length || data[pos + size] != kTsSyncByte) return false;
    if (need == Need::kOne) return true;
    if (pos + 2 * size < length) return data[pos + 2 * size] == kTsSyncByte;
    return need == Need::kTwoIfThere;
  };
  // Before the first packet, a size other than 188 needs both successors.
  const auto needFor = [&](int size) {
    if (!m_confirmedOnce) return size == kTsPacketSize ? Need::kOne : Need::kTwo;
    return size == m_packetSize ? Need::kOne : Need::kTwoIfThere;
  };
  if (framed(m_packetSize, needFor(m_packetSize))) return true;
  for (const int size : {kTsPacketSize, kM2tsPacketSize, kRsPacketSize}) {
    if (size == m_packetSize || !framed(size, needFor(size))) continue;
    m_packetSize = size;
    return true;
  }
  return false;
}

void CPacketSync::Probe(const uint8_t* data, int length) {
  while (length > 0) {
    const int n = length < kProbeSize - m_probeCount ? length : kProbeSize - m_probeCount;
    std::memcpy(m_probe + m_probeCount, data, static_cast<size_t>(n));
    m_probeCount += n;
    data += n;
    length -= n;
    m_carryCount = 0;
    Scan(m_probe, 0, m_probeCount);
    if (m_confirmedOnce) {
      // The tail of the probe is carried; the rest goes the usual way.
      m_probeCount = 0;
      if (length > 0) Deliver(data, length);
      return;
    }
    m_carryCount = kNothingSeen;
    if (m_probeCount == kProbeSize) {
      // Keep what may still begin a run of packets.
      constexpr int kKeep = 2 * kRsPacketSize + 1;
      std::memmove(m_probe, m_probe + kProbeSize - kKeep, kKeep);
      m_probeCount = kKeep;
    }
  }
}

void CPacketSync::Deliver(const uint8_t* data, int length) {
  int pos = 0;
  if (m_carryCount > 0) {
    const int missing = m_packetSize - m_carryCount;
    if (length <= missing) {
      // The block ends before the byte where the successor of the carried
      // packet would begin: keep collecting, never reading past the block.
      std::memcpy(m_carry + m_carryCount, data, static_cast<size_t>(length));
      m_carryCount += length;
      return;
    }
    if (data[missing] == kTsSyncByte) {
      // A carry shorter than a packet is completed from this block.
      if (m_carryCount < kTsPacketSize)
        std::memcpy(m_carry + m_carryCount, data, static_cast<size_t>(kTsPacketSize - m_carryCount));
      m_carryCount = 0;
      OnTsPacket(m_carry);
      pos = missing;
    } else {
      m_carryCount = 0;
    }
  } else {
    m_carryCount = 0;
  }
  Scan(data, pos, length);
}

void CPacketSync::Scan(const uint8_t* data, int pos, int length) {
  // Deliver each packet whose successor also starts with the sync byte;
  // otherwise step one byte and look again.
  while (pos + m_packetSize < length) {
    if (data[pos] == kTsSyncByte) {
      // Once a packet was confirmed, the successor's sync byte at the
      // current size confirms it (what Confirmed asks first); only a packet
      // without one makes Confirmed look at the other sizes.
      if (m_confirmedOnce && data[pos + m_packetSize] == kTsSyncByte) {
        // The run of packets that their successors confirm goes on in one
        // call; the first one it leaves out is looked at as before.
        const int size = m_packetSize;
        int end = pos + size;
        while (end + size < length && data[end + size] == kTsSyncByte) end += size;
        OnTsPackets(data + pos, (end - pos) / size, size);
        pos = end;
        continue;
      }
      if (Confirmed(data, pos, length)) {
        m_confirmedOnce = true;
        OnTsPacket(data + pos);
        pos += m_packetSize;
      } else {
        ++pos;
      }
      continue;
    }
    // Skip quickly to the next candidate sync byte; the result is the same
    // as stepping byte by byte.
    const void* next = std::memchr(data + pos, kTsSyncByte, static_cast<size_t>(length - m_packetSize - pos));
    if (next == nullptr) {
      pos = length - m_packetSize;
      break;
    }
    pos = static_cast<int>(static_cast<const uint8_t*>(next) - data);
  }

  // Carry what is left from its first sync byte on; at most one packet.
  const void* tail = pos < length ? std::memchr(data + pos, kTsSyncByte, static_cast<size_t>(length - pos)) : nullptr;
  if (tail == nullptr) return;
  const int p = static_cast<int>(static_cast<const uint8_t*>(tail) - data);
  m_carryCount = length - p;
  std::memcpy(m_carry, data + p, static_cast<size_t>(m_carryCount));
}
