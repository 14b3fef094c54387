/*
 * Holds the record of one program that the PMT parser fills: it empties the record, compares two
 * of them and writes one to the log. The parser calls Reset before it appends a section's streams,
 * so the stream lists describe a single section, while the teletext pages gather over sections and
 * are kept unique through HasTeletextPage.
 */
#include "tables/PidTable.h"

#include <cstring>

#include "base/Log.h"

void CPidTable::Reset() {
  PcrPid = 0;
  PmtPid = 0;
  TeletextPid = 0;
  // -1 lies outside the 16-bit service ids, so an empty table matches no real program.
  ServiceId = -1;
  videoPids.clear();
  audioPids.clear();
  subtitlePids.clear();
  otherPids.clear();
}

bool CPidTable::operator==(const CPidTable& other) const {
  if (PcrPid != other.PcrPid || PmtPid != other.PmtPid) return false;
  // Equal sizes come first because the loops below index both tables with the same i.
  if (videoPids.size() != other.videoPids.size() || audioPids.size() != other.audioPids.size() ||
      subtitlePids.size() != other.subtitlePids.size())
    return false;
  for (size_t i = 0; i < videoPids.size(); ++i) {
    if (videoPids[i].Pid != other.videoPids[i].Pid || videoPids[i].StreamType != other.videoPids[i].StreamType)
      return false;
  }
  for (size_t i = 0; i < audioPids.size(); ++i) {
    const AudioPidInfo& a = audioPids[i];
    const AudioPidInfo& b = other.audioPids[i];
    // All seven bytes count, including those after the code, so whoever writes Lang must zero the
    // rest.
    if (a.Pid != b.Pid || std::memcmp(a.Lang, b.Lang, sizeof(a.Lang)) != 0 || a.AudioServiceType != b.AudioServiceType)
      return false;
  }
  for (size_t i = 0; i < subtitlePids.size(); ++i) {
    const SubtitlePidInfo& a = subtitlePids[i];
    const SubtitlePidInfo& b = other.subtitlePids[i];
    if (a.Pid != b.Pid || std::memcmp(a.Lang, b.Lang, sizeof(a.Lang)) != 0) return false;
  }
  return true;
}

// The page is decimal: magazine 1 with digits 0x50 is 150. The parser skips a page already found
// here, so its first language and type stay.
bool CPidTable::HasTeletextPage(int page) const {
  for (const TeletextServiceInfo& info : TeletextInfo) {
    if (info.Page == page) return true;
  }
  return false;
}

// Audio records hold one type per codec, so a stream of type 0x87 is stored as 0x84 and named DD+.
const char* CPidTable::StreamTypeName(uint32_t streamType) {
  switch (streamType) {
    case 0x01: return "MPEG1";
    case 0x02: return "MPEG2";
    case 0x03: return "MPEG1 - audio";
    case 0x04: return "MPEG2 - audio";
    case 0x05: return "DVB subtitle 1";
    case 0x06: return "DVB subtitle 2";
    case 0x0F: return "AAC";
    case 0x10: return "MPEG4";
    case 0x11: return "LATM AAC";
    case 0x1B: return "H264";
    case 0x24: return "HEVC";
    case 0x80: return "LPCM";
    case 0x81: return "AC3";
    case 0x82: return "DTS";
    case 0x83: return "MLP";
    case 0x84: return "DD+";
    case 0x85: return "DTS-HD";
    case 0x86: return "DTS-HD Master Audio";
    case 0x90: return "PGS";
    case 0x91: return "IG";
    case 0x92: return "Text";
    case 0xA1: return "DD+";
    case 0xA2: return "DTS-HD";
    case 0xEA: return "VC1";
    default: return "Unknown";
  }
}

void CPidTable::LogPids() const {
  WriteLog(" pcr      pid: %4x ", PcrPid);
  WriteLog(" pmt      pid: %4x ", PmtPid);
  for (const VideoPidInfo& v : videoPids)
    WriteLog(" video    pid: %4x type: %s", v.Pid, StreamTypeName(static_cast<uint32_t>(v.StreamType)));
  // The width in %3s is a minimum: a pair such as engdeu prints whole, up to the NUL.
  for (const AudioPidInfo& a : audioPids)
    WriteLog(" audio    pid: %4x language: %3s type: %s", a.Pid, a.Lang, StreamTypeName(a.AudioServiceType));
  for (const SubtitlePidInfo& s : subtitlePids)
    WriteLog(" Subtitle pid: %4x language: %3s type: %s", s.Pid, s.Lang, StreamTypeName(s.SubtitleServiceType));
  for (const OtherPidInfo& o : otherPids)
    WriteLog(" other    pid: %4x type: %x (%s), not delivered", o.Pid, o.StreamType, o.Codec);
}
