// How long a transport stream file or timeshift buffer is: the span from
// its first programme clock reference to its last, across a 33-bit wrap.
#pragma once

#include "platform/win32/types.h"
#include "transport/PacketSync.h"
#include "transport/Pcr.h"

class FileReader;

class CTsDuration : public CPacketSync {
 public:
  // Bytes per read: 174 packets.
  static constexpr ULONG kScanBlockSize = 32712;
  static constexpr int kScanPasses = 5;
  static constexpr DWORD kPassRetryMilliseconds = 20;

  CTsDuration();
  // A copy is a snapshot that can be read without disturbing the original.
  CTsDuration(const CTsDuration& other);
  CTsDuration& operator=(const CTsDuration& other);
  ~CTsDuration() override;

  void SetReader(FileReader* reader) { m_reader = reader; }
  void SetPcrPidFilter(int pid) { m_pcrPidFilter = pid; }
  // The filter when it is above 0, else the PID the start PCR was found on.
  int GetPcrPid() const { return m_pcrPidFilter > 0 ? m_pcrPidFilter : m_pcrPid; }

  // Finds the first PCR from the front and the last from the back; up to 5
  // passes when the end reads below the start (a reused timeshift file or a
  // wrap). Leaves the reader at the end of the data.
  void ScanDuration();
  // Measured from startPcr, and from firstStartPcr; whole milliseconds.
  REFERENCE_TIME GetDuration() const;
  REFERENCE_TIME GetTotalDuration() const;

  CPcr GetStartPcr() const { return startPcr; }
  CPcr GetEndPcr() const { return endPcr; }
  CPcr GetMaxPcr() const { return maxPcr; }
  CPcr GetFirstStartPcr() const { return firstStartPcr; }
  void SetPcrs(const CPcr& start, const CPcr& end, const CPcr& maximum);

  void OnTsPacket(const uint8_t* packet) override;

  int m_pcrPidFilter = -1;
  int m_pcrPid = -1;
  CPcr startPcr;
  CPcr endPcr;
  CPcr maxPcr;
  CPcr firstStartPcr;

 private:
  REFERENCE_TIME DurationFrom(const CPcr& start) const;
  // Reads blocks backwards from the end until the search in progress is
  // satisfied, a read fails or nothing more comes.
  void ScanBackwards(const CPcr& until);

  FileReader* m_reader = nullptr;
  bool m_bSearchStart = false;
  bool m_bSearchEnd = false;
  bool m_bSearchMax = false;
};
