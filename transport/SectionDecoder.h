// Reassembles the PSI sections of one PID from its transport packets and
// hands each complete, verified section to OnSectionReady.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/Section.h"
#include "transport/TsHeader.h"

// Common base of the PSI decoders.
class CDvbUtil {
 public:
  virtual ~CDvbUtil() = default;
};

class CSectionDecoder : public CDvbUtil {
 public:
  CSectionDecoder() = default;
  CSectionDecoder(const CSectionDecoder&) = delete;
  CSectionDecoder& operator=(const CSectionDecoder&) = delete;
  ~CSectionDecoder() override = default;

  // -1 (the initial value) means no PID: every packet is ignored.
  void SetPid(int pid) { m_pid = pid; }
  int GetPid() const { return m_pid; }

  // Abandons the section in progress.
  void Reset() {
    m_section.Reset();
    m_errorInSection = false;
  }

  // Decodes the packet's header and assembles from it.
  void OnTsPacket(const uint8_t* packet);
  // Assembles from a packet whose header the caller decoded already; calls
  // OnSectionReady for every section the packet completes, in order.
  void OnTsPacket(const CTsHeader& header, const uint8_t* packet);

  // Receives a complete section whose CRC (for syntax indicator 1) is
  // intact. The section is reset as soon as the handler returns.
  virtual void OnSectionReady(CSection& /*section*/) {}

  // Some multiplexers write a table whose CRC_32 is wrong in every copy,
  // and a damaged capture may hold no copy without a bit error. With this
  // on, a section that fails its CRC in kIdenticalCopiesTaken copies of the
  // very same bytes in a row is taken (and logged); and once that many
  // copies of one size have failed it, the section that their bytes vote
  // for, byte by byte, is taken when it passes the CRC itself (logged). Any
  // other section that fails its CRC is refused.
  void TakeRepeatedBadCrc(bool take) { m_takeRepeatedBadCrc = take; }
  static constexpr int kIdenticalCopiesTaken = 3;
  // The failed copies of one size a vote is taken over, the latest.
  static constexpr size_t kVotedCopies = 5;

 private:
  static constexpr int kMaxPassesPerPacket = 100;

  void Assemble(const CTsHeader& header, const uint8_t* packet);
  int StartSection(const uint8_t* packet, int start, int length);
  int AppendSection(const uint8_t* packet, int start, int missing);
  int CompleteSectionLength(const uint8_t* packet, int start, int end);
  bool InProgress() const { return m_section.BufferPos > 0; }
  // The section just completed failed its CRC: true when it is to be taken
  // anyway (see TakeRepeatedBadCrc).
  bool TakeDespiteCrc(int size);

  int m_pid = -1;
  CSection m_section;
  // The continuity counter of the last packet of the PID with payload (-1
  // none), and whether a packet in error came since, while a section was
  // in progress.
  int m_lastContinuity = -1;
  bool m_errorInSection = false;
  CTsHeader m_header;
  bool m_takeRepeatedBadCrc = false;
  // The section just completed failed its CRC: true when the copies that
  // failed before it vote for one that passes, which replaces it.
  bool TakeVoted(int size);

  std::vector<uint8_t> m_badCrcCopy;  // the last section that failed its CRC
  int m_badCrcCopies = 0;             // identical copies of it in a row
  // The latest sections of m_badCrcCopy's size that failed their CRC since
  // the last one that passed, oldest first; and whether a vote was logged.
  std::vector<std::vector<uint8_t>> m_failedCopies;
  bool m_voteLogged = false;
};
