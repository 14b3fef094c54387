// Decodes the PMT sections of one PMT PID into a CPidTable.
#pragma once

#include <cstdint>

#include "tables/PidTable.h"
#include "transport/SectionDecoder.h"

class CPmtParser : public CSectionDecoder {
 public:
  // A PMT whose every copy carries the same wrong CRC_32 is taken after a
  // few identical copies: the program would not play at all otherwise.
  CPmtParser() { TakeRepeatedBadCrc(true); }
  ~CPmtParser() override = default;

  // True once any section with table_id 0x02 arrived on the PID.
  bool IsReady() const { return m_bReady; }
  const CPidTable& GetPidInfo() const { return m_pidInfo; }
  // Changes whenever a section has been decoded into the table, and is
  // never the same for two parsers: equal revisions mean equal tables.
  // 0 before the first section.
  uint64_t Revision() const { return m_revision; }

  void OnSectionReady(CSection& section) override;

 private:
  void DecodePmt(const CSection& section);

  bool m_bReady = false;
  CPidTable m_pidInfo;
  uint64_t m_revision = 0;
};
