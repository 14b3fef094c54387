// Walks the H.264 NAL units of a byte range: Annex B start codes
// (00 00 01, with or without a leading zero byte) or big-endian length
// prefixes of a given size.
#pragma once

#include <cstdint>

class CNalUnitWalker {
 public:
  // `nalLengthSize` 0 = start codes, otherwise the length prefix size (1..4).
  void SetBuffer(const uint8_t* data, int32_t size, int nalLengthSize = 0);

  // Advances to the next NAL unit; false when none is left. The unit's data
  // runs from NalHeaderStart() up to Position().
  bool NextUnit();

  int32_t NalStart() const { return m_nalStart; }  // its start code or length prefix
  int32_t NalHeaderStart() const { return m_nalHeaderStart; }
  int32_t Position() const { return m_position; }  // end of the unit's data
  int32_t NalSize() const { return m_position - m_nalHeaderStart; }
  const uint8_t* NalData() const { return m_data + m_nalHeaderStart; }
  int NalUnitType() const { return m_nalUnitType; }
  int NalRefIdc() const { return m_nalRefIdc; }
  int ForbiddenZeroBit() const { return m_forbiddenZeroBit; }

 private:
  // Moves the position to the next start code, or to the next
  // length-prefixed unit, or to the end of the buffer.
  bool FindNextStartCode();

  const uint8_t* m_data = nullptr;
  int32_t m_size = 0;
  int m_nalLengthSize = 0;
  int32_t m_position = 0;
  int32_t m_nextNalPos = 0;
  int32_t m_nalStart = 0;
  int32_t m_nalHeaderStart = 0;
  int m_forbiddenZeroBit = 0;
  int m_nalRefIdc = 0;
  int m_nalUnitType = 0;
};
