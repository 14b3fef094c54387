// Reads fields from a byte range that came from outside: big-endian ones
// (the transport stream, RTP) and little-endian ones (the timeshift index
// and info files). A read that would run past the end yields 0 and sets a
// failure flag that stays set, so a walk driven by untrusted lengths can
// check once where it needs to and never touches a byte outside the range.
#pragma once

#include <cstdint>

class CByteReader {
 public:
  CByteReader(const uint8_t* data, int size) : m_data(data), m_size(size > 0 ? size : 0) {}

  bool Ok() const { return !m_failed; }
  int Position() const { return m_pos; }
  int Remaining() const { return m_failed ? 0 : m_size - m_pos; }
  bool Has(int n) const { return !m_failed && n >= 0 && n <= m_size - m_pos; }

  // Moves to an absolute offset; beyond the end fails.
  void Seek(int pos) {
    if (m_failed || pos < 0 || pos > m_size) Fail();
    else m_pos = pos;
  }

  uint8_t U8() {
    if (!Has(1)) return Fail(), 0;
    return m_data[m_pos++];
  }
  uint16_t U16() { return static_cast<uint16_t>(Big(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Big(4)); }
  uint16_t U16Le() { return static_cast<uint16_t>(Little(2)); }
  uint32_t U32Le() { return static_cast<uint32_t>(Little(4)); }
  uint64_t U64Le() { return Little(8); }
  void Skip(int n) {
    if (!Has(n)) Fail();
    else m_pos += n;
  }
  // Pointer to the next n bytes, which are then skipped; null on failure.
  const uint8_t* Bytes(int n) {
    if (!Has(n)) return Fail(), nullptr;
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
  }
  // A reader over the next n bytes, which are then skipped; a failed one
  // when fewer are left.
  CByteReader Sub(int n) {
    const uint8_t* p = Bytes(n);
    CByteReader sub(p, p ? n : 0);
    if (!p) sub.Fail();
    return sub;
  }

 private:
  // The next n (1..8) bytes as one number, most or least significant first.
  uint64_t Big(int n) {
    if (!Has(n)) return Fail(), 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | m_data[m_pos + i];
    m_pos += n;
    return v;
  }
  uint64_t Little(int n) {
    if (!Has(n)) return Fail(), 0;
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | m_data[m_pos + i];
    m_pos += n;
    return v;
  }

  void Fail() {
    m_failed = true;
    m_pos = m_size;
  }

  const uint8_t* m_data;
  int m_size;
  int m_pos = 0;
  bool m_failed = false;
};
