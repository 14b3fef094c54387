// Moves a file or timeshift reader to the byte position whose PCR matches
// a wanted time: an interpolating binary search, or a walk from the first
// guess when the PCR wraps inside the source. With a key frame target, on
// to the last key frame at or before it, read from near the target.
#pragma once

#include <map>
#include <vector>

#include "demux/TsDuration.h"
#include "platform/win32/types.h"
#include "transport/PacketSync.h"
#include "transport/Pcr.h"

class FileReader;

class CTsFileSeek : public CPacketSync {
 public:
  // Bytes read per probe: 10 packets.
  static constexpr ULONG kSeekBlockSize = 1880;
  static constexpr int kMaxIterations = 50;
  // A PCR at most this far after the target ends the binary search.
  static constexpr double kCloseEnoughSeconds = 0.16;
  // Below this range the search only halves it.
  static constexpr LONGLONG kInterpolationMinimumWidth = 64 * static_cast<LONGLONG>(kSeekBlockSize);
  // The probes are served from a window of blocks read in one go: a probe
  // reads kFirstWindowBlocks, and a probe that finds no PCR walks on
  // through windows that double up to kWindowBlocks (about 120 KiB), so a
  // walk across a large picture between two PCRs costs a few reads rather
  // than one read per block, and a probe that finds its PCR at once reads
  // little.
  static constexpr int kFirstWindowBlocks = 4;
  static constexpr int kWindowBlocks = 64;
  // How far before the target the PCR search of a seek with a key frame
  // target aims.
  static constexpr double kKeySearchLeadSeconds = 0.3;
  // 40 ms in 90 kHz ticks.
  static constexpr double kPcrGapTicks = 3600;

  explicit CTsFileSeek(CTsDuration& duration);
  ~CTsFileSeek() override;

  void SetReader(FileReader* reader) { m_reader = reader; }
  // The kind of picture the demultiplexer starts video from.
  // Any: the key frame of any of them (the channels on either side of a
  // jump of the clock may carry different codecs).
  enum class KeyFrameKind { Mpeg, H264, Hevc, Any };
  // Makes the seek end at the last key frame on `pid` whose PTS is at or
  // before `targetPts` (33-bit base) rather than where the PCR reaches the
  // target: the demultiplexer starts video at the first key frame it reads.
  void SetKeyFrameTarget(int pid, KeyFrameKind kind, uint64_t targetPts) {
    m_keyPid = pid;
    m_keyKind = kind;
    m_keyTargetPts = targetPts;
  }
  // Whether the packet (188 bytes) begins a PES on `pid` whose payload opens
  // with a key frame; its PTS then.
  static bool IsKeyFrameStart(const uint8_t* packet, int pid, KeyFrameKind kind, uint64_t& pts);
  // The PTS of the first key frame on `pid` in the source (within the scan
  // limit below): where a run from the start begins its video.
  static bool FirstKeyFrame(FileReader& reader, int packetSize, int pid, KeyFrameKind kind, CPcr& pts);
  static KeyFrameKind KindOfStreamType(int32_t streamType);
  // Bytes scanned past the PCR landing for a key frame after the target
  // before the search settles for the last one it saw.
  static constexpr LONGLONG kMaxKeyFrameScanBytes = 16 << 20;
  // Packets read at a time while looking for key frames.
  static constexpr int kScanBlockPackets = 210;
  // The largest block of such a scan, in first blocks (about 1.2 MB).
  static constexpr int kMaxScanBlockGrowth = 32;
  // The reads of the key frame search near the target: the first, and the
  // largest they double to.
  static constexpr int kFirstReachPackets = 80;
  static constexpr int kLargestReachPackets = 640;
  // The largest read of that search back to the key frame, and of its
  // first read on towards the first picture past the target.
  static constexpr int kLargestBackReachPackets = 1280;
  // `position` in 100 ns units from the start of the source.
  void Seek(REFERENCE_TIME position);
  void OnTsPacket(const uint8_t* packet) override;

 private:
  // The PCR search from the guess `p`; leaves the reader where it landed.
  void Search(LONGLONG p, double target, LONGLONG length, double endTime);
  // The search over a source whose PCRs rise from start to end, between
  // byte 0 and `length` and times 0 and `endTime`, from the guess `p`.
  void SearchPlain(LONGLONG p, double target, LONGLONG length, double endTime);
  // The search over a source whose PCR wraps: a walk from the guess `p`
  // towards the target, one block at a time.
  void SearchWrapped(LONGLONG p, double target);
  // From the landing `p` of the PCR search, the start of the last key frame
  // at or before the key frame target; -1 when none is found.
  LONGLONG FindKeyFrame(LONGLONG p);
  // The same landing, found by reading little around the target: false
  // when what it read does not let it say (pictures out of decode order),
  // and FindKeyFrameInBlocks decides.
  bool FindKeyFrameNear(LONGLONG p, LONGLONG& key);
  // The same landing from a scan forward from `p`, then backwards from it
  // in blocks that double.
  LONGLONG FindKeyFrameInBlocks(LONGLONG p);
  // Scans the packets of [from, to) for key frames; `best` becomes the last
  // one at or before the target, and true is returned at the first one
  // past it, or at the first picture decoded past it (no key frame after
  // that one can be shown at or before the target).
  bool ScanKeyFrames(LONGLONG from, LONGLONG to, LONGLONG& best);
  // The ticks by which a PES time lies past the key frame target (negative
  // before it), on the 33-bit clock.
  int64_t PastTarget(uint64_t time) const;
  // A PES start on the key PID that the near search has read: a key frame
  // (`time` its PTS) or another picture (`time` its decode time); `decode`
  // is its decode time either way, all in ticks past the target.
  struct PesStart {
    bool key = false;
    int64_t time = 0;
    int64_t decode = 0;
    bool Past() const { return time >= 90; }
  };
  // Reads [from, to) (whole packets of the source) into the near search's
  // record: its PES starts and the span it covers.
  bool ReadStarts(LONGLONG from, LONGLONG to);
  // The end of the read span that holds `position`, else -1; its start.
  LONGLONG CoveredUpTo(LONGLONG position) const;
  LONGLONG CoveredFrom(LONGLONG position) const;
  // Reads on from `from` until a PES start at or after it is on record or
  // `limit` is reached, in reads of `reach` bytes that double as it goes
  // (after the first read from `*then` on, when that is set: it is then
  // cleared); the first such start's position, else -1.
  LONGLONG ReadToNextStart(LONGLONG from, LONGLONG limit, LONGLONG& reach, LONGLONG* then = nullptr);
  // Calls `onPes(position, key, time)` for each PES on `pid` that begins a
  // packet of [from, to), with its PTS when it opens a key frame, else its
  // decode time (the DTS, else the PTS), until it returns false; true then.
  template <typename OnPes>
  static bool ForEachPesStart(FileReader& reader, LONGLONG from, LONGLONG to, int packetSize, int pid,
                              KeyFrameKind kind, OnPes onPes);
  // Whether the packet begins a PES on `pid` with a PTS; its decode time.
  static bool DecodeTimeOfPesStart(const uint8_t* packet, int pid, uint64_t& time);
  // Whether `packet` starts a PES of `pid` with a PTS: where its PES header
  // begins, and its PTS and DTS (the DTS may be invalid).
  static bool DecodePesStart(const uint8_t* packet, int pid, int& offset, CPcr& pts, CPcr& dts);
  // The two directions of that walk, from the block at `p` whose PCR lies
  // before (forward) or after (backward) the target.
  void WalkForward(LONGLONG p, double target);
  void WalkBackward(LONGLONG p, double target);
  // A whole block from `position` lies inside the source (which may grow).
  bool ProbeFits(LONGLONG position);
  // Leaves the reader at the packet that holds `position`.
  void MoveTo(LONGLONG position);
  // Feeds the block at `position` (from the window, else read); false on
  // failure or no data.
  bool ProbeAt(LONGLONG position);
  // Reads a window of blocks that holds the block at `position`: from it
  // onwards, or up to it when the probes step backwards.
  void FillWindow(LONGLONG position);
  // Copies `count` bytes of the source from `from` into `out`, from what
  // this seek has read already where it can, else from the reader (and
  // keeps them); `got` is what there was (less at the end of the source).
  // False when a read fails.
  bool ReadSource(LONGLONG from, BYTE* out, ULONG count, ULONG& got);
  // The most bytes a seek keeps of what it has read.
  static constexpr size_t kMaxKeptBytes = 4 << 20;
  static LONGLONG NextProbe(LONGLONG low, LONGLONG high, double lowTime, double highTime, double target,
                            LONGLONG& lastWidth, bool& bisectNext);

  FileReader* m_reader = nullptr;
  CTsDuration& m_duration;
  CPcr m_foundPcr;
  int m_seekPid = -1;
  bool m_bNoWrap = true;
  // The window: m_window holds m_windowBytes bytes of the source from
  // m_windowStart on.
  std::vector<BYTE> m_window;
  LONGLONG m_windowStart = -1;
  ULONG m_windowBytes = 0;
  // Where the last probe began, -1 before the first; where the reader
  // would stand after it had read that block itself.
  LONGLONG m_lastProbe = -1;
  LONGLONG m_afterLastProbe = -1;
  bool m_moved = false;
  // Where the clock jumps, the search runs inside one run of the clock:
  // its bytes from m_searchLow to m_searchHigh, its times from m_runStart.
  LONGLONG m_searchLow = 0;
  LONGLONG m_searchHigh = -1;
  CPcr m_runStart;
  int m_keyPid = -1;
  KeyFrameKind m_keyKind = KeyFrameKind::Mpeg;
  uint64_t m_keyTargetPts = 0;
  // What this seek has read, by where it begins in the source.
  std::map<LONGLONG, std::vector<BYTE>> m_kept;
  size_t m_keptBytes = 0;
  // What the near key frame search has read: spans (start to end) and the
  // PES starts in them by position.
  std::map<LONGLONG, LONGLONG> m_covered;
  std::map<LONGLONG, PesStart> m_starts;
  std::vector<BYTE> m_scanBuffer;
  // The source's bytes per 90 kHz tick, over the run of the clock searched.
  double m_bytesPerTick = 0;
  // The window's next size in blocks: it doubles while a probe walks on.
  int m_windowGrowth = kFirstWindowBlocks;
  // The blocks the probes of the PCR search fed to reach their PCR, and
  // their number: a new probe's first window covers the usual walk.
  LONGLONG m_walkedBlocks = 0;
  int m_walks = 0;
  int FirstWindowBlocks() const;
  // The bytes the source holds in `ticks` at its mean rate, at most `most`.
  LONGLONG BytesIn(double ticks, LONGLONG most) const;
};
