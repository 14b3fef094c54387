// The growable byte array in which the video paths collect PES data and cut
// it into pictures and access units.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

class Packet {
 public:
  // m_ptsBase when the bytes carry no PTS.
  static constexpr int64_t kNoPts = INT64_MIN;

  Packet() = default;
  virtual ~Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  virtual int Size() const { return static_cast<int>(m_size); }
  uint8_t* Data() { return m_bytes.get(); }
  const uint8_t* Data() const { return m_bytes.get(); }

  // Appended with every video packet: one copy, no initialisation of the
  // room it grows by.
  void Append(const uint8_t* data, size_t length) {
    if (length == 0) return;
    if (m_size + length > m_capacity) Grow(m_size + length);
    std::memcpy(m_bytes.get() + m_size, data, length);
    m_size += length;
  }
  void Append(const Packet& other) { Append(other.Data(), other.m_size); }
  // Removes `count` bytes at `index` (as far as there are); later bytes move
  // down.
  void Erase(size_t index, size_t count) {
    if (index >= m_size) return;
    count = std::min(count, m_size - index);
    std::memmove(m_bytes.get() + index, m_bytes.get() + index + count, m_size - index - count);
    m_size -= count;
  }
  void Reserve(size_t capacity) {
    if (capacity > m_capacity) Grow(capacity);
  }
  void Clear() { m_size = 0; }

  // The 33-bit base of a PTS in 90 kHz units, or kNoPts.
  int64_t m_ptsBase = kNoPts;

 private:
  void Grow(size_t needed) {
    const size_t capacity = std::max(needed, m_capacity * 2);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
    if (m_size > 0) std::memcpy(bytes.get(), m_bytes.get(), m_size);
    m_bytes = std::move(bytes);
    m_capacity = capacity;
  }

  std::unique_ptr<uint8_t[]> m_bytes;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

using PacketList = std::deque<std::unique_ptr<Packet>>;
