#include "videoformat/NalUnitWalker.h"

#include <algorithm>

#include "videoformat/StartCodeScan.h"

namespace {

// The first offset in [from, end) at which 00 00 01 stands, or -1; the
// buffer holds at least end + 3 bytes.
int32_t FindThreeByteStartCode(const uint8_t* data, int32_t from, int32_t end) {
  if (end <= from) return -1;
  return brisklet::FindNalStartCode(data, from, end - 1);
}

}  // namespace

void CNalUnitWalker::SetBuffer(const uint8_t* data, int32_t size, int nalLengthSize) {
  m_data = data;
  m_size = (data != nullptr && size > 0) ? size : 0;
  m_nalLengthSize = std::clamp(nalLengthSize, 0, 4);
  m_position = 0;
  m_nextNalPos = 0;
  m_nalStart = 0;
  m_nalHeaderStart = 0;
  m_forbiddenZeroBit = 0;
  m_nalRefIdc = 0;
  m_nalUnitType = 0;
}

bool CNalUnitWalker::FindNextStartCode() {
  // A start code only counts when a header byte can follow it.
  int32_t scanEnd = m_size - 3;
  if (m_nalLengthSize > 0 && m_nextNalPos > 0 && m_nextNalPos < scanEnd) scanEnd = m_nextNalPos;
  const int32_t code = FindThreeByteStartCode(m_data, m_position, scanEnd);
  if (code >= 0) {
    m_position = code;
    return true;
  }
  if (m_nalLengthSize > 0 && m_nextNalPos < m_size) {
    m_position = m_nextNalPos;
    return true;
  }
  m_position = m_size;
  return false;
}

bool CNalUnitWalker::NextUnit() {
  for (;;) {
    if (m_position >= m_size) return false;
    if (m_nalLengthSize > 0 && m_position == m_nextNalPos) {
      if (m_position + m_nalLengthSize >= m_size) {
        m_position = m_size;
        return false;
      }
      uint32_t length = 0;
      for (int i = 0; i < m_nalLengthSize; ++i) length = (length << 8) | m_data[m_position + i];
      m_nalStart = m_position;
      m_nalHeaderStart = m_position + m_nalLengthSize;
      // A length that runs past the buffer ends the unit at the buffer's end.
      m_nextNalPos = static_cast<int32_t>(std::min<int64_t>(int64_t{m_nalHeaderStart} + length, m_size));
      if (length == 0) {
        m_position = m_nextNalPos;
        continue;
      }
    } else {
      // Anything before the next start code (zero bytes of a 4-byte start
      // code, or stray bytes) belongs to no unit.
      const int32_t start = FindThreeByteStartCode(m_data, m_position, m_size - 3);
      if (start < 0) {
        m_position = m_size;
        return false;
      }
      m_nalStart = start;
      m_nalHeaderStart = start + 3;
    }
    m_position = m_nalHeaderStart;
    FindNextStartCode();
    const uint8_t header = m_data[m_nalHeaderStart];
    m_forbiddenZeroBit = header >> 7;
    m_nalRefIdc = (header >> 5) & 0x03;
    m_nalUnitType = header & 0x1F;
    return true;
  }
}
