#include "tables/PmtParser.h"

#include <atomic>
#include <cstring>
#include <string>

#include "base/ByteReader.h"
#include "base/Log.h"

namespace {

constexpr int kTableIdPmt = 0x02;
// Bytes of the PMT after section_length up to program_info_length, plus the
// CRC_32: what section_length counts besides the two loops.
constexpr int kPmtFixedBytes = 13;
constexpr int kProgramInfoOffset = 12;
constexpr int kStreamEntryHeaderSize = 5;
constexpr int kCrcSize = 4;
constexpr int kIsoCodeSize = 3;

constexpr uint8_t kTagRegistration = 0x05;
constexpr uint8_t kTagIso639Language = 0x0A;
constexpr uint8_t kTagTeletext = 0x56;
constexpr uint8_t kTagSubtitling = 0x59;
constexpr uint8_t kTagAc3 = 0x6A;
constexpr uint8_t kTagEnhancedAc3 = 0x7A;
constexpr uint8_t kTagDts = 0x7B;
// The AC-3 and E-AC-3 audio descriptors of ATSC.
constexpr uint8_t kTagAtscAc3 = 0x81;
constexpr uint8_t kTagAtscEnhancedAc3 = 0xCC;

constexpr uint16_t kTypeMpeg2Video = 0x02;
constexpr uint16_t kTypePrivateData = 0x06;
constexpr uint16_t kTypeLpcmOrVideo = 0x80;
constexpr uint16_t kTypeAc3 = 0x81;
constexpr uint16_t kTypeEnhancedAc3 = 0x84;
constexpr uint16_t kTypeDts = 0x82;
// E-AC-3 as ATSC systems declare it; kept as the E-AC-3 type above.
constexpr uint16_t kTypeAtscEnhancedAc3 = 0x87;

constexpr uint8_t kTeletextSubtitlePage = 0x02;
constexpr uint8_t kTeletextHearingImpairedPage = 0x05;

bool IsVideoType(int t) { return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24; }

// What the program-level registration descriptor says of the whole
// program's stream types.
enum class ProgramRegistration { kNone, kHdmv, kScte };

// The audio record type a stream type gives on its own, 0 for none. One
// type stands for each codec: E-AC-3 is 0x84 and DTS 0x82 whatever type
// carried them. In a Blu-ray (HDMV) program the types 0x85 and 0xA2 are
// DTS-HD and 0xA1 secondary E-AC-3; with SCTE's registration, 0x86 is a
// splice information stream, elsewhere DTS-HD.
uint16_t AudioTypeOf(int t, ProgramRegistration registration) {
  switch (t) {
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x81: case 0x84: return static_cast<uint16_t>(t);
    case kTypeAtscEnhancedAc3: return kTypeEnhancedAc3;
    case 0x82: return kTypeDts;
    case 0x86: return registration == ProgramRegistration::kScte ? 0 : kTypeDts;
    case 0x85: case 0xA2: return registration == ProgramRegistration::kHdmv ? kTypeDts : 0;
    case 0xA1: return registration == ProgramRegistration::kHdmv ? kTypeEnhancedAc3 : 0;
    default: return 0;
  }
}

// The audio type a registration descriptor's format identifier names, 0 for
// none.
uint16_t AudioTypeOfRegistration(const uint8_t* id) {
  if (std::memcmp(id, "AC-3", 4) == 0) return kTypeAc3;
  if (std::memcmp(id, "EAC3", 4) == 0) return kTypeEnhancedAc3;
  if (std::memcmp(id, "DTS1", 4) == 0 || std::memcmp(id, "DTS2", 4) == 0 || std::memcmp(id, "DTS3", 4) == 0)
    return kTypeDts;
  return 0;
}

// The codec of a stream the filter does not deliver, by the names ffprobe
// uses.
const char* OtherCodecName(int t, ProgramRegistration registration) {
  switch (t) {
    case 0x05: case 0x06: return "data";
    case 0x15: return "timed_id3";
    case 0x24: return "hevc";
    case 0x42: return "cavs";
    case 0x83: return registration == ProgramRegistration::kHdmv ? "truehd" : "unknown";
    case 0x85: return "dts";
    case 0x86: return registration == ProgramRegistration::kScte ? "scte_35" : "unknown";
    case 0x90: return "hdmv_pgs_subtitle";
    case 0xD1: return "dirac";
    case 0xEA: return "vc1";
    default: return "unknown";
  }
}

// A language met in an ISO 639 descriptor before any record of its PID,
// waiting for an AC-3 or E-AC-3 descriptor of the same section.
struct PendingLanguage {
  uint16_t pid;
  char lang[6];
};

// A pending language needs an ISO 639 descriptor of at least 5 bytes, so no
// section can hold more than this many.
constexpr int kMaxPending = 4098 / 5;

// Gives `audio` the language waiting for its PID, if one is.
void TakePendingLanguage(uint16_t pid, AudioPidInfo& audio, PendingLanguage* pending, int& pendingCount) {
  for (int i = 0; i < pendingCount; ++i) {
    if (pending[i].pid != pid) continue;
    std::memcpy(audio.Lang, pending[i].lang, sizeof(pending[i].lang));
    audio.Lang[6] = 0;
    // The language is taken up: this entry is done with.
    std::memmove(&pending[i], &pending[i + 1], sizeof(PendingLanguage) * static_cast<size_t>(pendingCount - i - 1));
    --pendingCount;
    return;
  }
}

}  // namespace

void CPmtParser::OnSectionReady(CSection& section) {
  try {
    DecodePmt(section);
  } catch (...) {
    WriteLog("Exception in PmtParser");
  }
  // Whatever the section did to the table, it is another table now. One
  // counter for all parsers keeps revisions unique among them.
  static std::atomic<uint64_t> revisions{0};
  m_revision = ++revisions;
}

void CPmtParser::DecodePmt(const CSection& section) {
  if (section.TableId != kTableIdPmt) return;
  const int sectionLength = section.SectionLength;
  // Everything read below comes from the section without its CRC_32; the
  // lengths inside the section are not trusted to stay within it.
  CByteReader body(section.Data, sectionLength + 3 - kCrcSize);

  body.Seek(8);
  const int pcrPid = body.U16() & 0x1FFF;
  int programInfoLength = body.U16() & 0x0FFF;
  int bytesLeft = sectionLength - programInfoLength - kPmtFixedBytes;

  m_bReady = true;

  // Of the program-level descriptors only a registration is read: it tells
  // how some stream types are meant.
  ProgramRegistration registration = ProgramRegistration::kNone;
  int p = kProgramInfoOffset;
  while (programInfoLength > 0) {
    body.Seek(p);
    const uint8_t tag = body.U8();
    const int length = body.U8();
    const uint8_t* d = body.Bytes(length);
    if (!body.Ok()) break;
    if (tag == kTagRegistration && length >= 4) {
      if (std::memcmp(d, "HDMV", 4) == 0) registration = ProgramRegistration::kHdmv;
      else if (std::memcmp(d, "CUEI", 4) == 0) registration = ProgramRegistration::kScte;
    }
    const int size = 2 + length;
    p += size;
    programInfoLength -= size;
  }

  PendingLanguage pending[kMaxPending];
  int pendingCount = 0;

  m_pidInfo.Reset();
  m_pidInfo.PmtPid = GetPid();
  m_pidInfo.ServiceId = section.TableIdExtension;

  bool hdmvLpcmSeen = false;
  while (bytesLeft > 0) {
    CByteReader entry(section.Data, sectionLength + 3 - kCrcSize);
    entry.Seek(p);
    const int streamType = entry.U8();
    const uint16_t pid = entry.U16() & 0x1FFF;
    int esInfoLength = entry.U16() & 0x0FFF;
    if (!entry.Ok()) return;  // the entry runs into the CRC: nothing more to trust

    const size_t videoBefore = m_pidInfo.videoPids.size();
    const size_t audioBefore = m_pidInfo.audioPids.size();
    const size_t subtitlesBefore = m_pidInfo.subtitlePids.size();
    bool teletext = false;
    std::string otherLanguage;
    if (IsVideoType(streamType)) m_pidInfo.videoPids.push_back(VideoPidInfo{pid, streamType});
    if (const uint16_t audioType = AudioTypeOf(streamType, registration)) {
      AudioPidInfo audio;
      audio.Pid = pid;
      audio.AudioServiceType = audioType;
      m_pidInfo.audioPids.push_back(audio);
    }
    // A registration, an ATSC or a DTS descriptor names the codec of this
    // entry's record, or makes one for a private data stream.
    const bool mayNameAudio =
        streamType == kTypePrivateData || streamType == kTypeAc3 || streamType == kTypeAtscEnhancedAc3;
    const auto nameAudio = [&](uint16_t type) {
      if (m_pidInfo.audioPids.size() > audioBefore) {
        m_pidInfo.audioPids.back().AudioServiceType = type;
        return;
      }
      AudioPidInfo audio;
      audio.Pid = pid;
      audio.AudioServiceType = type;
      m_pidInfo.audioPids.push_back(audio);
    };
    m_pidInfo.PcrPid = pcrPid;
    p += kStreamEntryHeaderSize;
    bytesLeft -= kStreamEntryHeaderSize;

    while (esInfoLength > 0) {
      if (p + 1 >= sectionLength) {
        WriteLog("pmt parser check1");
        return;
      }
      const uint8_t tag = section.Data[p];
      if (tag == kTagIso639Language && p + 4 >= sectionLength) {
        WriteLog("pmt parser check2");
        return;
      }
      // The descriptor as a whole must lie before the CRC_32; one that does
      // not ends the section, as the checks above do.
      CByteReader head(section.Data, sectionLength + 3 - kCrcSize);
      head.Seek(p + 1);
      const int length = head.U8();
      const uint8_t* d = head.Bytes(length);
      if (!head.Ok()) return;

      if (tag == kTagAc3 || tag == kTagEnhancedAc3) {
        AudioPidInfo audio;
        audio.Pid = pid;
        audio.AudioServiceType = tag == kTagAc3 ? kTypeAc3 : kTypeEnhancedAc3;
        TakePendingLanguage(pid, audio, pending, pendingCount);
        m_pidInfo.audioPids.push_back(audio);
      } else if (((tag == kTagAtscAc3 || tag == kTagAtscEnhancedAc3) && mayNameAudio) ||
                 (tag == kTagDts && streamType == kTypePrivateData)) {
        nameAudio(tag == kTagAtscAc3 ? kTypeAc3 : tag == kTagDts ? kTypeDts : kTypeEnhancedAc3);
        TakePendingLanguage(pid, m_pidInfo.audioPids.back(), pending, pendingCount);
      } else if (tag == kTagIso639Language) {
        if (length >= kIsoCodeSize) {
          if (otherLanguage.empty()) otherLanguage.assign(reinterpret_cast<const char*>(d), kIsoCodeSize);
          char lang[6] = {0, 0, 0, 0, 0, 0};
          std::memcpy(lang, d, kIsoCodeSize);
          // Two languages (as for a dual-mono stream): code, audio_type, code, audio_type.
          if (length == 8) std::memcpy(lang + 3, d + 4, kIsoCodeSize);
          bool found = false;
          for (AudioPidInfo& audio : m_pidInfo.audioPids) {
            if (audio.Pid != pid) continue;
            std::memset(audio.Lang, 0, sizeof(audio.Lang));
            std::memcpy(audio.Lang, lang, sizeof(lang));
            found = true;
          }
          for (SubtitlePidInfo& subtitle : m_pidInfo.subtitlePids) {
            if (subtitle.Pid != pid) continue;
            std::memcpy(subtitle.Lang, lang, kIsoCodeSize);
            subtitle.Lang[3] = 0;
            found = true;
          }
          if (!found && pendingCount < kMaxPending) {
            pending[pendingCount].pid = pid;
            std::memcpy(pending[pendingCount].lang, lang, sizeof(lang));
            ++pendingCount;
          }
        }
      } else if (tag == kTagTeletext) {
        m_pidInfo.TeletextPid = pid;
        teletext = true;
        for (int i = 0; i + 5 <= length; i += 5) {
          const uint8_t* e = d + i;
          const uint8_t type = e[3] >> 3;                 // teletext_type
          const int magazine = e[3] & 0x07;               // teletext_magazine_number
          const int page = magazine * 100 + (e[4] >> 4) * 10 + (e[4] & 0x0F);  // teletext_page_number, BCD
          if (type != kTeletextSubtitlePage && type != kTeletextHearingImpairedPage) continue;
          if (m_pidInfo.HasTeletextPage(page)) continue;
          TeletextServiceInfo info;
          info.ServiceType = type;
          info.Page = static_cast<uint16_t>(page);
          std::memcpy(info.Lang, e, kIsoCodeSize);
          m_pidInfo.TeletextInfo.push_back(info);
        }
      } else if (tag == kTagSubtitling) {
        if (streamType == kTypePrivateData && length >= kIsoCodeSize) {
          SubtitlePidInfo subtitle;
          subtitle.Pid = pid;
          subtitle.SubtitleServiceType = kTypePrivateData;
          std::memcpy(subtitle.Lang, d, kIsoCodeSize);
          subtitle.Lang[3] = 0;
          m_pidInfo.subtitlePids.push_back(subtitle);
        }
      } else if (tag == kTagRegistration) {
        if (streamType == kTypeLpcmOrVideo && length >= 4 && std::memcmp(d, "HDMV", 4) == 0) {
          AudioPidInfo audio;
          audio.Pid = pid;
          audio.AudioServiceType = kTypeLpcmOrVideo;
          m_pidInfo.audioPids.push_back(audio);
          hdmvLpcmSeen = true;
        } else if (length >= 4 && mayNameAudio) {
          if (const uint16_t type = AudioTypeOfRegistration(d)) {
            nameAudio(type);
            TakePendingLanguage(pid, m_pidInfo.audioPids.back(), pending, pendingCount);
          }
        }
      }
      const int size = 2 + length;
      p += size;
      esInfoLength -= size;
      bytesLeft -= size;
    }

    // Without an HDMV registration, of the stream or of the program, stream
    // type 0x80 is MPEG-2 video.
    if (streamType == kTypeLpcmOrVideo && !hdmvLpcmSeen) {
      if (registration == ProgramRegistration::kHdmv) {
        AudioPidInfo audio;
        audio.Pid = pid;
        audio.AudioServiceType = kTypeLpcmOrVideo;
        m_pidInfo.audioPids.push_back(audio);
        TakePendingLanguage(pid, m_pidInfo.audioPids.back(), pending, pendingCount);
      } else {
        m_pidInfo.videoPids.push_back(VideoPidInfo{pid, kTypeMpeg2Video});
      }
    }

    // A stream that became no record is listed as one the filter does not
    // deliver.
    if (!teletext && m_pidInfo.videoPids.size() == videoBefore && m_pidInfo.audioPids.size() == audioBefore &&
        m_pidInfo.subtitlePids.size() == subtitlesBefore) {
      OtherPidInfo other;
      other.Pid = pid;
      other.StreamType = static_cast<uint16_t>(streamType);
      other.Codec = OtherCodecName(streamType, registration);
      std::memcpy(other.Lang, otherLanguage.c_str(), otherLanguage.size());
      m_pidInfo.otherPids.push_back(other);
    }
  }
}
