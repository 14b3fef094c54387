// Decodes the PMT sections of one PMT PID into a CPidTable.
#pragma once

#include "tables/PidTable.h"
#include "transport/SectionDecoder.h"

class CPmtParser : public CSectionDecoder {
 public:
  CPmtParser() = default;
  ~CPmtParser() override = default;

  // True once any section with table_id 0x02 arrived on the PID.
  bool IsReady() const { return m_bReady; }
  CPidTable& GetPidInfo() { return m_pidInfo; }
  const CPidTable& GetPidInfo() const { return m_pidInfo; }

  void OnSectionReady(CSection& section) override;

 private:
  void DecodePmt(const CSection& section);

  bool m_bReady = false;
  CPidTable m_pidInfo;
};
