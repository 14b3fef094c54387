// One PSI section as received, from its table_id byte on, with the header
// fields decoded from it.
#pragma once

#include <cstdint>

class CSection {
 public:
  // Holds the largest section (section_length 4095, 4098 bytes) several
  // times over.
  static constexpr int kBufferSize = 21500;

  CSection() { Reset(); }
  CSection(const CSection&) = default;
  CSection& operator=(const CSection&) = default;
  virtual ~CSection() = default;

  // Forgets the section; Data keeps its bytes.
  void Reset();
  // Decodes the fixed header once 8 bytes are held; false before that.
  bool DecodeHeader();
  bool IsComplete();

  int TableId;
  int TableIdExtension;
  int SectionLength;
  int SectionNumber;
  int VersionNumber;
  int SectionSyntaxIndicator;
  int BufferPos;
  uint8_t Data[kBufferSize];
};
