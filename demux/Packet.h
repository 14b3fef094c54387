// The growable byte array in which the video paths collect PES data and cut
// it into pictures and access units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// Final, so that calls of Size() through a Packet need no virtual dispatch.
class Packet final {
 public:
  // m_ptsBase when the bytes carry no PTS.
  static constexpr int64_t kNoPts = INT64_MIN;

  Packet() = default;
  virtual ~Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  virtual int Size() const { return static_cast<int>(m_bytes.size()); }
  uint8_t* Data() { return m_bytes.data(); }
  const uint8_t* Data() const { return m_bytes.data(); }

  void Append(const uint8_t* data, size_t length) { m_bytes.insert(m_bytes.end(), data, data + length); }
  void Append(const Packet& other) { m_bytes.insert(m_bytes.end(), other.m_bytes.begin(), other.m_bytes.end()); }
  // Removes `count` bytes at `index`; later bytes move down.
  void Erase(size_t index, size_t count) {
    m_bytes.erase(m_bytes.begin() + static_cast<std::ptrdiff_t>(index),
                  m_bytes.begin() + static_cast<std::ptrdiff_t>(index + count));
  }
  void Reserve(size_t capacity) { m_bytes.reserve(capacity); }
  void Clear() { m_bytes.clear(); }

  // The 33-bit base of a PTS in 90 kHz units, or kNoPts.
  int64_t m_ptsBase = kNoPts;

 private:
  std::vector<uint8_t> m_bytes;
};

using PacketList = std::deque<std::unique_ptr<Packet>>;
