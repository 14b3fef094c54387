#include "transport/PacketSync.h"

#include <cstring>

void CPacketSync::FeedData(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  Deliver(data, length);
  OnDataEnd();
}

void CPacketSync::Deliver(const uint8_t* data, int length) {
  int pos = 0;
  if (m_carryCount > 0) {
    const int missing = kTsPacketSize - m_carryCount;
    if (length <= missing) {
      // The block ends before the byte where the successor of the carried
      // packet would begin: keep collecting, never reading past the block.
      std::memcpy(m_carry + m_carryCount, data, static_cast<size_t>(length));
      m_carryCount += length;
      return;
    }
    if (data[missing] == kTsSyncByte) {
      std::memcpy(m_carry + m_carryCount, data, static_cast<size_t>(missing));
      m_carryCount = 0;
      OnTsPacket(m_carry);
      pos = missing;
    } else {
      m_carryCount = 0;
    }
  } else {
    m_carryCount = 0;
  }

  // Deliver each packet whose successor also starts with the sync byte;
  // otherwise step one byte and look again.
  while (pos + kTsPacketSize < length) {
    if (data[pos] == kTsSyncByte) {
      if (data[pos + kTsPacketSize] == kTsSyncByte) {
        OnTsPacket(data + pos);
        pos += kTsPacketSize;
      } else {
        ++pos;
      }
      continue;
    }
    // Skip quickly to the next candidate sync byte; the result is the same
    // as stepping byte by byte.
    const void* next = std::memchr(data + pos, kTsSyncByte, static_cast<size_t>(length - kTsPacketSize - pos));
    if (next == nullptr) {
      pos = length - kTsPacketSize;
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
