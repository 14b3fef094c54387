// Reads big-endian fields from a byte range that came from outside. A read
// that would run past the end yields 0 and sets a failure flag that stays
// set, so a walk driven by untrusted lengths can check once where it needs
// to and never touches a byte outside the range.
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
  uint16_t U16() {
    if (!Has(2)) return Fail(), 0;
    const uint16_t v = static_cast<uint16_t>(m_data[m_pos] << 8 | m_data[m_pos + 1]);
    m_pos += 2;
    return v;
  }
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
  void Fail() {
    m_failed = true;
    m_pos = m_size;
  }

  const uint8_t* m_data;
  int m_size;
  int m_pos = 0;
  bool m_failed = false;
};
