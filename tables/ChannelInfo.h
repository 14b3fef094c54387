// The program that the PAT parser reports, and the interface it reports to.
#pragma once

#include <cstdint>

#include "tables/PidTable.h"

class CChannelInfo {
 public:
  CChannelInfo() = default;
  CChannelInfo(const CChannelInfo&) = default;
  CChannelInfo& operator=(const CChannelInfo&) = default;
  virtual ~CChannelInfo() = default;

  CPidTable PidTable;
  // The PAT version_number under which the program was found; -1 until set.
  int32_t PatVersion = -1;
  // Counts the PATs that listed other programs under the version_number
  // in force (byte-joined recordings all start at version 0): a change
  // as a new version is.
  uint32_t PatChange = 0;
  // The revision of the PMT parser whose table PidTable is a copy of
  // (CPmtParser::Revision); 0 when unknown. Records with the same non-zero
  // revision hold equal tables.
  uint64_t Revision = 0;
};

// The record handed to OnNewChannel belongs to the parser and is reused
// from report to report: the receiver copies what it keeps and leaves the
// record as it is.
class IPatParserCallback {
 public:
  virtual ~IPatParserCallback() = default;
  virtual void OnNewChannel(CChannelInfo& info) = 0;
};
