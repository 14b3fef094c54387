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
};

class IPatParserCallback {
 public:
  virtual ~IPatParserCallback() = default;
  virtual void OnNewChannel(CChannelInfo& info) = 0;
};
