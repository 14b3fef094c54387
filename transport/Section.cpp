/*
 * Decodes a section's header from the bytes gathered so far and tells from BufferPos when it is
 * whole.
 */
#include "transport/Section.h"

namespace {
constexpr int kFixedHeaderSize = 8;
}

void CSection::Reset() {
  TableId = -1;
  TableIdExtension = -1;
  SectionLength = -1;
  SectionNumber = -1;
  VersionNumber = -1;
  SectionSyntaxIndicator = -1;
  BufferPos = 0;
}

bool CSection::DecodeHeader() {
  if (BufferPos < kFixedHeaderSize) return false;
  TableId = Data[0];
  SectionSyntaxIndicator = Data[1] >> 7;
  // A length already set is kept until Reset.
  if (SectionLength == -1) SectionLength = (Data[1] & 0x0F) * 256 + Data[2];
  TableIdExtension = Data[3] * 256 + Data[4];
  VersionNumber = (Data[5] >> 1) & 0x1F;
  SectionNumber = Data[6];
  return true;
}

bool CSection::IsComplete() {
  // The length excludes the first 3 bytes: 13 needs 16 held.
  if (DecodeHeader()) return BufferPos - 3 >= SectionLength;
  return SectionLength > 0 && SectionLength < BufferPos - 3;
}
