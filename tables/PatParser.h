// Follows the PAT on PID 0, keeps one PMT parser per PMT PID it lists and
// reports one program: the first in PAT order with video, else the first
// with audio, chosen once the PMTs of the programs the PAT lists have all
// arrived (or enough packets have passed without them). A program whose
// streams came scrambled until then gives way to one whose did not. The choice holds
// for the run, across PAT versions, while the PAT still lists its PMT.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "tables/ChannelInfo.h"
#include "tables/PmtParser.h"
#include "transport/SectionDecoder.h"

class CPatParser : public CSectionDecoder {
 public:
  CPatParser();
  ~CPatParser() override;

  // Not owned; null stops the reports. A new callback is told the program
  // with the next packet.
  void SetCallback(IPatParserCallback* callback) {
    m_callback = callback;
    m_reportDue = true;
  }

  // Hands the packet to the decoder of its PID (the PAT's or a PMT's; a
  // packet marked in error to all of them, which abandons their sections in
  // progress), then reports the chosen program to the callback when it is
  // not the one last reported: another PAT version, or another section
  // decoded into its table (even an equal one), or a report asked for by
  // ReportAgain. A packet of any other PID changes nothing once the program
  // is chosen; until then it counts towards the choice's wait.
  void OnTsPacket(const uint8_t* packet);
  // The same with the header decoded by the caller.
  void OnTsPacket(const CTsHeader& header, const uint8_t* packet);
  // The next packet given to OnTsPacket (or ChooseAtEnd) reports the
  // program even if it was reported as it stands: for a receiver that has
  // forgotten it.
  void ReportAgain() { m_reportDue = true; }
  bool IsReportDue() const { return m_reportDue; }
  // Changes whenever the PIDs that ForEachTablePid names may have changed.
  uint32_t TablePidsRevision() const { return m_tablePidsRevision; }

  void OnSectionReady(CSection& section) override;

  // 0 while no PMT has arrived, otherwise the number of PMT parsers.
  int ChannelCount() const;
  // Copies the table of parser `index` into info.PidTable (PatVersion is
  // left alone); false for an index out of range or a parser not ready.
  bool GetChannel(int index, CChannelInfo& info);
  // Deletes every PMT parser; the next PAT starts afresh.
  void CleanUp();
  // The program (service id) to report whatever the others hold, once the
  // PMTs have come as for the choice above (so that every program is known
  // by then); -1, or a program the PAT does not list: the choice above.
  void SetPreferredProgram(int serviceId) { m_preferredProgram = serviceId; }
  // At the end of the data: the program is chosen among the PMTs that came.
  void ChooseAtEnd();
  // The program numbers the PAT lists, in its order, and the PMT PID of
  // the chosen program (0 while none is).
  uint16_t ProgramNumber(int index) const { return m_programNumbers[static_cast<size_t>(index)]; }
  uint16_t ChosenPmtPid() const { return m_chosenPmtPid; }
  // Whether a program is chosen. Until it is, every packet counts towards
  // the choice's wait and tells whether its PID is scrambled; once it is, a packet that is not in error and of a
  // PID that no decoder here takes changes nothing in the parser (unless a
  // report is due, see ReportAgain).
  bool HasChosenProgram() const { return m_chosen >= 0; }
  // Calls `f` with the PAT's PID and with the PID of every PMT parser.
  template <class F>
  void ForEachTablePid(F&& f) const {
    f(GetPid());
    for (const std::unique_ptr<CPmtParser>& parser : m_pmtParsers) f(parser->GetPid());
  }

  // One program of the PAT as far as its PMT has come.
  struct Program {
    uint16_t serviceId = 0;
    uint16_t pmtPid = 0;
    bool pmtSeen = false;  // false: `table` is empty
    bool chosen = false;
    CPidTable table;
  };
  // The programs of the PAT in force, in its order, without the network
  // PID of program 0.
  std::vector<Program> Programs() const;
  // Packets after a PAT within which the PMTs it lists must arrive before
  // the program is chosen among those that have.
  static constexpr int kChoiceWaitPackets = 8000;

 private:
  static constexpr uint16_t kMinPmtPid = 0x0010;
  static constexpr uint16_t kMaxPmtPid = 0x1FFE;

  void DecodePat(const CSection& section);
  // The index of the program to report, or -1 while the choice waits.
  int ChooseProgram();
  // A packet of one of the table's video or audio PIDs came scrambled
  // (transport_scrambling_control set) before the choice.
  bool IsScrambled(const CPidTable& table) const;
  // Reports the chosen program (choosing it first when it can be) unless
  // it was reported as it stands.
  void Report();
  // The PMT parser of `pid`, null for none.
  CPmtParser* PmtParserOf(int pid) const;

  std::vector<std::unique_ptr<CPmtParser>> m_pmtParsers;
  std::vector<uint16_t> m_programNumbers;  // beside m_pmtParsers
  int m_chosen = -1;                       // index into m_pmtParsers
  uint16_t m_chosenPmtPid = 0;             // kept across PAT versions
  int m_packetsSincePat = 0;
  int m_preferredProgram = -1;
  int32_t m_patVersion = -1;
  // See CChannelInfo::PatChange; and the CRC_32 of each section of the PAT
  // in force (by section_number), which tells such a PAT.
  uint32_t m_patChange = 0;
  std::array<uint32_t, 256> m_sectionCrcs{};
  std::bitset<256> m_sectionSeen;
  uint32_t m_tablePidsRevision = 0;
  IPatParserCallback* m_callback = nullptr;
  // The PIDs seen with scrambled packets while the choice waited.
  std::bitset<8192> m_scrambledPids;
  // What the callback was last told: the PAT version and the revision of
  // the table (0: nothing yet); and whether it is to be told again.
  int32_t m_reportedPatVersion = -1;
  uint32_t m_reportedPatChange = 0;
  uint64_t m_reportedRevision = 0;
  bool m_reportDue = true;
  // The callback is running (a report from inside it waits for the next
  // packet).
  bool m_reporting = false;
  CTsHeader m_packetHeader;
  // The record handed to the callback; reused so that a report allocates
  // nothing once its lists have grown.
  CChannelInfo m_report;
};
