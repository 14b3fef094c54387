// How long a transport stream file or timeshift buffer is: the span from
// its first programme clock reference to its last, across a 33-bit wrap.
#pragma once

#include <vector>

#include "platform/win32/types.h"
#include "transport/PacketSync.h"
#include "transport/Pcr.h"

class FileReader;

class CTsDuration : public CPacketSync {
 public:
  // Bytes per read: 174 packets.
  static constexpr ULONG kScanBlockSize = 32712;
  static constexpr int kScanPasses = 5;
  // A first pass whose end reads below its start is not logged as abnormal:
  // that is what a wrap of the clock looks like.
  static constexpr int kQuietPasses = 1;
  // A start recovered by a later pass is logged once it took this many
  // retries.
  static constexpr int kLoggedRetries = 2;
  static constexpr DWORD kPassRetryMilliseconds = 20;

  CTsDuration();
  // A copy is a snapshot that can be read without disturbing the original.
  CTsDuration(const CTsDuration& other);
  CTsDuration& operator=(const CTsDuration& other);
  ~CTsDuration() override;

  void SetReader(FileReader* reader) { m_reader = reader; }
  void SetPcrPidFilter(int pid) { m_pcrPidFilter = pid; }
  // Times the program by the DTS/PTS of the PES on the PID filter instead
  // of PCRs.
  void SetClockFromPts(bool fromPts) { m_clockFromPts = fromPts; }
  bool ClockFromPts() const { return m_clockFromPts; }
  // The streams the scan falls back to, in order of preference (the video,
  // then the audio streams), when the PCR PID carries no PCR: the first of
  // them that carries a PES timestamp times the program.
  void SetPtsClockFallbacks(std::vector<int> pids) { m_ptsClockFallbacks = std::move(pids); }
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
  bool m_clockFromPts = false;
  std::vector<int> m_ptsClockFallbacks;
  CPcr startPcr;
  CPcr endPcr;
  CPcr maxPcr;
  CPcr firstStartPcr;

 private:
  REFERENCE_TIME DurationFrom(const CPcr& start) const;
  // Reads blocks backwards from the end until the search in progress is
  // satisfied, a read fails or nothing more comes.
  void ScanBackwards(const CPcr& until);

  // What the packets fed in are searched for; one search at a time.
  enum class PcrSearch {
    None,   // between and after the scans: packets are ignored
    Start,  // the first PCR from the front, which also picks the PCR PID
    End,    // the last PCR on that PID, reading back from the end
    Max,    // the highest PCR on that PID at or above the start (a wrap)
  };

  FileReader* m_reader = nullptr;
  PcrSearch m_search = PcrSearch::None;
  // Which fallback streams carried a PES timestamp during the search for the
  // start PCR (one flag per entry of m_ptsClockFallbacks).
  std::vector<bool> m_fallbackSeen;
};
