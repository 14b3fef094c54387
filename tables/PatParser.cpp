#include "tables/PatParser.h"

#include "base/ByteReader.h"
#include "base/Log.h"

namespace {
constexpr int kTableIdPat = 0x00;
constexpr int kProgramLoopOffset = 8;
constexpr int kProgramEntrySize = 4;
// Bytes after section_length that are not program entries: five of header,
// four of CRC_32.
constexpr int kPatFixedBytes = 9;
}  // namespace

CPatParser::CPatParser() { SetPid(0); }

CPatParser::~CPatParser() { CleanUp(); }

void CPatParser::CleanUp() {
  m_pmtParsers.clear();
  m_programNumbers.clear();
  m_chosen = -1;
  m_packetsSincePat = 0;
  m_patVersion = -1;
  m_scrambledPids.reset();
  m_sectionSeen.reset();
  ++m_tablePidsRevision;
}

int CPatParser::ChooseProgram() {
  const int count = static_cast<int>(m_pmtParsers.size());
  // The program chosen under an earlier PAT version, while it is listed.
  for (int i = 0; i < count; ++i)
    if (m_chosenPmtPid != 0 && m_pmtParsers[static_cast<size_t>(i)]->GetPid() == m_chosenPmtPid) return i;
  // Program 0 names the network PID: no PMT ever comes there.
  bool allReady = count > 0;
  for (int i = 0; i < count; ++i)
    if (m_programNumbers[static_cast<size_t>(i)] != 0 && !m_pmtParsers[static_cast<size_t>(i)]->IsReady()) allReady = false;
  if (!allReady && ++m_packetsSincePat < kChoiceWaitPackets) return -1;
  if (m_preferredProgram > 0) {
    for (int i = 0; i < count; ++i)
      if (m_programNumbers[static_cast<size_t>(i)] == m_preferredProgram) return i;
  }
  // A program that came scrambled cannot be played: the first clear one
  // with video is preferred, then the first clear one with audio; when all
  // are scrambled, the first with video as before.
  int withVideo = -1;
  int withAudio = -1;
  int clearWithAudio = -1;
  int any = -1;
  for (int i = 0; i < count; ++i) {
    const CPmtParser& parser = *m_pmtParsers[static_cast<size_t>(i)];
    if (!parser.IsReady()) continue;
    const CPidTable table = parser.GetPidInfo();
    const bool scrambled = IsScrambled(table);
    if (!table.videoPids.empty()) {
      if (!scrambled) return i;
      if (withVideo < 0) withVideo = i;
    }
    if (!table.audioPids.empty()) {
      if (withAudio < 0) withAudio = i;
      if (clearWithAudio < 0 && !scrambled && table.videoPids.empty()) clearWithAudio = i;
    }
    if (any < 0) any = i;
  }
  if (clearWithAudio >= 0) return clearWithAudio;
  if (withVideo >= 0) return withVideo;
  return withAudio >= 0 ? withAudio : any;
}

bool CPatParser::IsScrambled(const CPidTable& table) const {
  for (const VideoPidInfo& video : table.videoPids)
    if (m_scrambledPids.test(static_cast<size_t>(video.Pid))) return true;
  for (const AudioPidInfo& audio : table.audioPids)
    if (m_scrambledPids.test(static_cast<size_t>(audio.Pid))) return true;
  return false;
}

void CPatParser::OnTsPacket(const uint8_t* packet) {
  if (packet == nullptr) return;
  m_packetHeader.Decode(packet);
  OnTsPacket(m_packetHeader, packet);
}

void CPatParser::OnTsPacket(const CTsHeader& header, const uint8_t* packet) {
  // Until the choice, every packet tells whether its PID comes scrambled.
  if (m_chosen < 0 && !header.TransportErrorIndicator && header.Scrambled != 0)
    m_scrambledPids.set(static_cast<size_t>(header.Pid));
  // A decoder does nothing with a packet of another PID unless the packet is
  // marked in error, which abandons its section in progress; the others are
  // not handed over at all.
  if (header.TransportErrorIndicator) {
    for (const std::unique_ptr<CPmtParser>& parser : m_pmtParsers) parser->OnTsPacket(header, packet);
    CSectionDecoder::OnTsPacket(header, packet);
  } else if (header.Pid == GetPid()) {
    CSectionDecoder::OnTsPacket(header, packet);
  } else if (CPmtParser* parser = PmtParserOf(header.Pid)) {
    parser->OnTsPacket(header, packet);
  }
  Report();
}

CPmtParser* CPatParser::PmtParserOf(int pid) const {
  for (const std::unique_ptr<CPmtParser>& parser : m_pmtParsers)
    if (parser->GetPid() == pid) return parser.get();
  return nullptr;
}

void CPatParser::ChooseAtEnd() {
  // Nothing more will come: the programs whose PMTs have arrived are all.
  if (m_chosen < 0) m_packetsSincePat = kChoiceWaitPackets;
  Report();
}

void CPatParser::Report() {
  // Nothing is chosen or reported before the first PAT.
  if (m_patVersion == -1 || m_callback == nullptr || m_reporting) return;
  if (m_chosen < 0) {
    m_chosen = ChooseProgram();
    if (m_chosen < 0) return;
    m_chosenPmtPid = static_cast<uint16_t>(m_pmtParsers[static_cast<size_t>(m_chosen)]->GetPid());
    WriteLog("PatParser: program %d (PMT PID %x) chosen", m_programNumbers[static_cast<size_t>(m_chosen)],
             static_cast<unsigned>(m_chosenPmtPid));
  }
  const CPmtParser& parser = *m_pmtParsers[static_cast<size_t>(m_chosen)];
  if (!parser.IsReady()) return;
  if (!m_reportDue && parser.Revision() == m_reportedRevision && m_patVersion == m_reportedPatVersion &&
      m_patChange == m_reportedPatChange)
    return;
  // The table is copied only when the parser has decoded another section
  // since it was last copied.
  if (m_report.Revision != parser.Revision()) {
    m_report.PidTable = parser.GetPidInfo();
    m_report.Revision = parser.Revision();
  }
  m_report.PatVersion = m_patVersion;
  m_report.PatChange = m_patChange;
  m_reportedRevision = parser.Revision();
  m_reportedPatVersion = m_patVersion;
  m_reportedPatChange = m_patChange;
  m_reportDue = false;
  struct Reporting {
    bool& on;
    explicit Reporting(bool& flag) : on(flag) { on = true; }
    ~Reporting() { on = false; }
  } reporting(m_reporting);
  m_callback->OnNewChannel(m_report);
}

void CPatParser::OnSectionReady(CSection& section) {
  try {
    DecodePat(section);
  } catch (...) {
    WriteLog("Exception in PatParser");
  }
}

void CPatParser::DecodePat(const CSection& section) {
  if (section.TableId != kTableIdPat) return;
  const size_t number = static_cast<size_t>(section.SectionNumber & 0xFF);
  const int size = section.SectionLength + 3;
  const uint32_t crc = size >= 4 ? CByteReader(section.Data + size - 4, 4).U32() : 0;
  if (section.VersionNumber != m_patVersion) {
    // A new PAT version: every program is found again from scratch.
    CleanUp();
    m_patVersion = section.VersionNumber;
  } else if (m_sectionSeen.test(number) && m_sectionCrcs[number] != crc) {
    // Another PAT under the same version: streams joined byte for byte
    // (each starts at version 0) change channel so.
    WriteLog("PatParser: the PAT (version %d) lists other programs", m_patVersion);
    CleanUp();
    m_patVersion = section.VersionNumber;
    ++m_patChange;
  }
  m_sectionCrcs[number] = crc;
  m_sectionSeen.set(number);
  const int entries = (section.SectionLength - kPatFixedBytes) / kProgramEntrySize;
  CByteReader reader(section.Data, section.SectionLength + 3);
  reader.Seek(kProgramLoopOffset);
  for (int i = 0; i < entries; ++i) {
    const uint16_t number = reader.U16();  // program 0 (the network PID) is kept like any other
    const uint16_t pid = reader.U16() & 0x1FFF;
    if (!reader.Ok()) return;
    if (pid < kMinPmtPid || pid > kMaxPmtPid) return;
    bool known = false;
    for (const std::unique_ptr<CPmtParser>& parser : m_pmtParsers) {
      if (parser->GetPid() == pid) {
        known = true;
        break;
      }
    }
    if (known) continue;
    auto parser = std::make_unique<CPmtParser>();
    parser->SetPid(pid);
    m_pmtParsers.push_back(std::move(parser));
    m_programNumbers.push_back(number);
    ++m_tablePidsRevision;
  }
}

int CPatParser::ChannelCount() const {
  for (const std::unique_ptr<CPmtParser>& parser : m_pmtParsers) {
    if (parser->IsReady()) return static_cast<int>(m_pmtParsers.size());
  }
  return 0;
}

bool CPatParser::GetChannel(int index, CChannelInfo& info) {
  if (index < 0 || index >= ChannelCount()) return false;
  CPmtParser& parser = *m_pmtParsers[static_cast<size_t>(index)];
  if (!parser.IsReady()) return false;
  info.PidTable = parser.GetPidInfo();
  info.Revision = parser.Revision();
  return true;
}

std::vector<CPatParser::Program> CPatParser::Programs() const {
  std::vector<Program> programs;
  for (size_t i = 0; i < m_pmtParsers.size(); ++i) {
    if (m_programNumbers[i] == 0) continue;
    const CPmtParser& parser = *m_pmtParsers[i];
    Program p;
    p.serviceId = m_programNumbers[i];
    p.pmtPid = static_cast<uint16_t>(parser.GetPid());
    p.pmtSeen = parser.IsReady();
    p.chosen = static_cast<int>(i) == m_chosen;
    if (p.pmtSeen) p.table = parser.GetPidInfo();
    programs.push_back(std::move(p));
  }
  return programs;
}
