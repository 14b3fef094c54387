// How long a transport stream file or timeshift buffer is: the span from
// its first programme clock reference to its last, across a 33-bit wrap;
// for a buffer whose clock jumps (the writer changed to a channel with an
// unrelated clock), the sum of the spans of its continuous runs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32/types.h"
#include "transport/PacketSync.h"
#include "transport/Pcr.h"

class FileReader;

class CTsDuration : public CPacketSync {
 public:
  // A stretch of the source over which the clock runs on without a jump:
  // bytes [fromByte, toByte) from the reader's present start, and the first
  // and last PCR seen in it.
  struct ClockRun {
    LONGLONG fromByte = 0;
    LONGLONG toByte = 0;
    CPcr first;
    CPcr last;
    // The PID of its PCRs (a channel the writer changed to may carry them
    // on another PID).
    int pid = -1;
    // Seconds from first to last on the 33-bit clock.
    double Span() const;
    bool operator==(const ClockRun& other) const {
      return fromByte == other.fromByte && toByte == other.toByte && first.Base == other.first.Base &&
             last.Base == other.last.Base && pid == other.pid;
    }
  };
  // Evenly spaced probes of the clock over the source; pairs of probes
  // between which the clock moved in a way its bytes cannot explain are
  // narrowed down by halving, at most kMaxRunProbes probes in all.
  static constexpr int kRunProbes = 64;
  static constexpr int kMaxRunProbes = 2048;
  // Bytes read at a time by a probe.
  static constexpr ULONG kRunProbeBlock = 1880 * 4;
  // A step forward between two probes is a jump when it is this many
  // times longer than the bytes between them take at the source's rate
  // (plus the forward limit of a jump).
  static constexpr double kRateSlack = 4.0;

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

  // A timeshift buffer's clock may jump where the writer changed channel:
  // ScanDuration then also finds the clock's runs, and the duration and
  // positions are counted along them.
  void SetFollowClockJumps(bool follow) { m_followClockJumps = follow; }
  bool FollowsClockJumps() const { return m_followClockJumps; }
  // A source whose front is never written again (a recording, not a
  // timeshift buffer): an end below the start that the runs explain is no
  // reused file, and the scan takes the runs without further passes.
  void SetFrontStays(bool stays) { m_frontStays = stays; }
  bool FrontStays() const { return m_frontStays; }
  const std::vector<ClockRun>& ClockRuns() const { return m_runs; }
  // Whether durations and positions are counted along more than one run.
  bool HasClockJumps() const { return m_followClockJumps && m_runs.size() > 1; }
  // The runs of an earlier scan of the same source: a scan that finds the
  // same length and the same start and end PCRs takes them instead of
  // probing the source again (a finished recording does not change).
  void SetKnownClockRuns(const CTsDuration& earlier) {
    m_knownRuns = earlier.m_runs;
    m_knownStart = earlier.startPcr;
    m_knownEnd = earlier.endPcr;
  }
  // Takes the runs of a fresh scan; the timeline that was cut off the
  // front since the last runs (the ring dropped its oldest files) is added
  // to the start shift.
  void AdoptClockRuns(const std::vector<ClockRun>& runs);
  // Seconds of the timeline between the first start this object saw and
  // the present start.
  double StartShiftSeconds() const;
  // How far the start moved on since `start` was the start PCR: from the
  // start shifts of the last scans; false when that start is not among
  // them.
  bool ShiftSince(const CPcr& start, double* moved) const;
  // The start PCR that ShiftSince knows a start by: the first PCR of the
  // runs where they are followed, else the start PCR.
  CPcr FrontPcr() const { return m_runsScanned && !m_runs.empty() ? m_runs.front().first : startPcr; }
  // For a position in seconds from the present start: the run it falls in
  // (an index into ClockRuns()) and the seconds into that run; false when
  // the source has no more than one run.
  bool LocatePosition(double seconds, size_t* run, double* inRun) const;
  // Logs the runs when there is more than one.
  void LogClockRuns() const;
  // The PCR at a position in seconds from the present start.
  CPcr PcrAtPosition(double seconds) const;
  // The shift (90 kHz ticks on the 33-bit clock, in [0, 2^33)) that a
  // reading from the start has put on the clock by the time it reaches the
  // run a position falls in: there each run's first PCR stands where the
  // last PCR of the run before it stood. 0 in the first run and where the
  // source has no more than one run.
  int64_t ClockShiftAtPosition(double seconds) const;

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
  // A PCR found by a probe at a byte offset, and its PID.
  struct ClockProbe {
    LONGLONG at = 0;
    CPcr pcr;
    int pid = -1;
    // The offset of the packet that carried the PCR.
    LONGLONG pcrAt = 0;
  };
  // What a probe saw of one PID: its first (or last) PCR and the packet
  // that carried it, counted from the probe's start.
  struct ProbeSeen {
    int pid = -1;
    CPcr pcr;
    LONGLONG packet = 0;
  };
  // Finds the runs of the clock between the start and end PCRs.
  void ScanClockRuns();
  // Takes the runs of an earlier scan when they fit the source, else scans
  // them.
  void TakeClockRuns();
  // Whether the runs explain an end PCR below the start PCR: more than one
  // run, from the start PCR to the end PCR, in the order of their bytes.
  bool RunsExplainEnd() const;
  // The first PCR from `at` (with `last`: the last one), reading no
  // further than `limit`: on the PCR PID, or where none is there on the
  // only PID that carries PCRs.
  bool ProbeClock(LONGLONG at, LONGLONG limit, bool last, ClockProbe* probe);
  // Whether the clock cannot have run on between the two probes.
  bool IsJump(const ClockProbe& a, const ClockProbe& b, double bytesPerTick) const;
  double SumOfSpans() const;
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
    Probe,  // the first (or last) PCR of each PID, into m_probeSeen
  };

  FileReader* m_reader = nullptr;
  PcrSearch m_search = PcrSearch::None;
  // Which fallback streams carried a PES timestamp during the search for the
  // start PCR (one flag per entry of m_ptsClockFallbacks).
  std::vector<bool> m_fallbackSeen;
  bool m_followClockJumps = false;
  bool m_frontStays = false;
  std::vector<ClockRun> m_runs;
  double m_droppedSeconds = 0;
  bool m_runsScanned = false;
  std::vector<ClockRun> m_knownRuns;
  CPcr m_knownStart;
  CPcr m_knownEnd;
  // The start PCRs of the last scans with the start shift each had.
  static constexpr size_t kShiftHistory = 16;
  std::vector<std::pair<uint64_t, double>> m_shiftHistory;
  // The first (or last) PCR of each PID that a probe found
  // (PcrSearch::Probe).
  std::vector<ProbeSeen> m_probeSeen;
  bool m_probeLast = false;
  // Packets a probe has been fed, and whether any was of the PCR PID.
  LONGLONG m_probePackets = 0;
  bool m_probeSawPcrPid = false;
  // Offset of the block of the last scan in which the start PCR was found.
  LONGLONG m_startByte = 0;
};
