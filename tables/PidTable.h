// One program as its PMT describes it: the PCR and PMT PIDs, the video,
// audio and DVB subtitle streams with their types and languages, and the
// teletext subtitle pages.
#pragma once

#include <cstdint>
#include <vector>

struct VideoPidInfo {
  uint16_t Pid = 0;
  int32_t StreamType = 0;
};

struct AudioPidInfo {
  uint16_t Pid = 0;
  // One or two ISO 639 codes of three letters, then NUL; "UNK" by default.
  char Lang[7] = {'U', 'N', 'K', 0, 0, 0, 0};
  // The stream_type, or the type an AC-3/E-AC-3/LPCM descriptor implies.
  uint16_t AudioServiceType = 0;
};

struct SubtitlePidInfo {
  uint16_t Pid = 0;
  uint16_t SubtitleServiceType = 0;
  char Lang[4] = {0, 0, 0, 0};
};

// A stream of the program that the filter does not deliver.
struct OtherPidInfo {
  uint16_t Pid = 0;
  uint16_t StreamType = 0;
  // The codec as far as the PMT tells, by ffprobe's names ("truehd", "data").
  const char* Codec = "unknown";
  char Lang[4] = {0, 0, 0, 0};
};

struct TeletextServiceInfo {
  // teletext_type: 0x02 subtitle page, 0x05 subtitle page for the hearing
  // impaired.
  uint16_t ServiceType = 0;
  // Decimal page number: magazine * 100 + the two page digits.
  uint16_t Page = 0;
  char Lang[3] = {0, 0, 0};
};

class CPidTable {
 public:
  CPidTable() = default;
  CPidTable(const CPidTable&) = default;
  CPidTable& operator=(const CPidTable&) = default;
  virtual ~CPidTable() = default;

  // Back to the empty program; TeletextInfo is kept.
  void Reset();

  // Compares what a change of program is judged by: the PCR and PMT PIDs
  // and the three stream lists in order. ServiceId, TeletextPid,
  // TeletextInfo, the subtitle service type and the streams not delivered
  // take no part.
  bool operator==(const CPidTable& other) const;
  bool operator!=(const CPidTable& other) const { return !(*this == other); }

  bool HasTeletextPage(int page) const;
  static const char* StreamTypeName(uint32_t streamType);
  void LogPids() const;

  int32_t PcrPid = 0;
  int32_t PmtPid = 0;
  uint16_t TeletextPid = 0;
  std::vector<TeletextServiceInfo> TeletextInfo;
  int32_t ServiceId = -1;
  std::vector<VideoPidInfo> videoPids;
  std::vector<AudioPidInfo> audioPids;
  std::vector<SubtitlePidInfo> subtitlePids;
  std::vector<OtherPidInfo> otherPids;
};
