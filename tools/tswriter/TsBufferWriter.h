// A stand-in for the TV server's timeshift recorder: writes transport
// streams into a ".tsbuffer" index and its ring of data files, adding new
// files and removing the oldest as it goes, at the stream's own pace (by
// its PCR), faster, or as fast as possible, and switches to the next source
// stream on request the way a channel change does (new PAT/PMT versions).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace tswriter {

inline constexpr size_t kPacketSize = 188;

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value all ones, no
// reflection, no final xor) as used by PSI sections.
uint32_t Crc32Mpeg2(const uint8_t* data, size_t size);

struct TsBufferWriterOptions {
  // The index file to write, e.g. ".../live.ts.tsbuffer"; the data files
  // are written beside it as "<index name><N>.ts".
  std::filesystem::path index;
  // Source streams; a zap switches to the next one (cyclically).
  std::vector<std::filesystem::path> sources;
  // Bytes per data file, rounded down to whole packets (at least one).
  uint64_t fileSize = kPacketSize * 5000;
  // Data files kept in the ring; the oldest is removed beyond this.
  int fileCount = 4;
  // 1: real time by the stream's PCR; 2: twice as fast; 0: as fast as
  // possible.
  double rate = 1.0;
  // Pace of a source without PCR, in bits per second.
  double fallbackBitrate = 4e6;
  // Starts the current source again when it ends, instead of stopping.
  bool loop = false;
  // Most bytes written between two updates of the index.
  uint32_t chunkBytes = kPacketSize * 70;
  // The directory that the index names its files in, e.g.
  // L"C:\\ProgramData\\Server\\Timeshift\\" as a Windows server writes; empty:
  // the files' real absolute paths.
  std::wstring nameDirectory;
  // New data files take the names of the files they replace (a ring of
  // fileCount + 1 names) instead of ever new numbers.
  bool reuseNames = false;
  // Keep a copy of every byte written, in order (see Written()).
  bool keepCopy = false;
  // Also write every byte written to this file.
  std::filesystem::path tee;
  // Zap every this many seconds of stream time of the current channel (0:
  // never).
  double zapEvery = 0;
  // Run() ends once this many bytes are written (0: no limit).
  uint64_t maxBytes = 0;
  // While Run() runs: a control file whose appearance requests a zap
  // (content "stop" requests the end); it is deleted once taken.
  std::filesystem::path controlFile;
};

class TsBufferWriter {
 public:
  explicit TsBufferWriter(TsBufferWriterOptions options);
  ~TsBufferWriter();
  TsBufferWriter(const TsBufferWriter&) = delete;
  TsBufferWriter& operator=(const TsBufferWriter&) = delete;

  // Loads the sources, creates the first data file and writes the index.
  bool Start(std::string* error);
  // Writes whole packets, as fast as possible, until at least `bytes` more
  // bytes are written or the sources end; returns the bytes written.
  uint64_t WriteBytes(uint64_t bytes);
  // Writes as fast as possible until `files` more data files were added.
  uint64_t WriteFiles(int files);
  // Writes at the configured rate until RequestStop() or the end of the
  // sources; takes zap requests, the control file and the zap schedule.
  void Run();
  // Switches to the next source now, as a channel change does.
  void Zap();
  // Safe from other threads and from signal handlers.
  void RequestZap() { m_zapRequested.store(true); }
  void RequestStop() { m_stopRequested.store(true); }
  // Closes the files; with removeFiles, deletes the data files and index.
  void Stop(bool removeFiles);

  int FilesAdded() const { return m_filesAdded.load(); }
  int FilesRemoved() const { return m_filesRemoved.load(); }
  uint64_t BytesWritten() const { return m_bytesWritten.load(); }
  int Zaps() const { return m_zaps.load(); }
  bool Finished() const { return m_finished.load(); }
  // Every byte written so far (with keepCopy), and where each zap began.
  std::vector<uint8_t> Written() const;
  std::vector<uint64_t> ZapOffsets() const;
  std::filesystem::path DataPath(int number) const;

 private:
  struct Source {
    std::filesystem::path path;
    std::vector<uint8_t> bytes;
    int pcrPid = -1;  // first PID carrying a PCR, -1 for none
  };
  struct DataFile {
    int number;
    std::filesystem::path path;
  };

  bool LoadSource(const std::filesystem::path& path, Source* source, std::string* error);
  // The next packet (or trailing bytes) of the current source, rewritten
  // for the current channel; false at the end of the sources.
  bool NextUnit(std::vector<uint8_t>* unit);
  void RewritePsi(uint8_t* packet);
  // Stream time of the packet in seconds of the current channel, from its
  // PCR, or from its byte offset for a source without PCR; false when the
  // packet carries no new time.
  bool PacketTime(const uint8_t* packet, double* seconds);
  void Append(const uint8_t* data, size_t size);
  void Flush();
  void WriteToFiles(const uint8_t* data, size_t size);
  void AddDataFile();
  void RemoveOldestFile();
  void WriteIndex();
  void WritePosition();
  void StartChannel(size_t sourceIndex);
  void CheckControlFile();
  std::wstring IndexName(const DataFile& file) const;

  TsBufferWriterOptions m_options;
  std::vector<Source> m_sources;
  size_t m_source = 0;
  size_t m_offset = 0;  // in the current source
  int m_segment = 0;    // 0 for the first channel, +1 for each zap

  HANDLE m_indexFile;
  HANDLE m_dataFile;
  FILE* m_tee = nullptr;
  std::deque<DataFile> m_files;
  int m_nextNumber = 1;
  uint64_t m_currentFileBytes = 0;
  std::vector<uint8_t> m_pending;

  // PSI versions: the last version written per PID, the PMT PIDs of the
  // current channel, and the shift applied to each PID's versions in it.
  std::map<int, int> m_lastVersion;
  std::map<int, int> m_versionShift;
  std::map<int, bool> m_pmtPids;
  bool m_warnedSpanningSection = false;

  // Pacing: stream time of the current channel.
  bool m_haveTimeBase = false;
  double m_lastPcrSeconds = 0;
  double m_channelSeconds = 0;
  double m_nextZapAt = 0;

  std::atomic<int> m_filesAdded{0};
  std::atomic<int> m_filesRemoved{0};
  std::atomic<uint64_t> m_bytesWritten{0};
  std::atomic<int> m_zaps{0};
  std::atomic<bool> m_zapRequested{false};
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_finished{false};
  bool m_started = false;

  mutable std::mutex m_copyLock;
  std::vector<uint8_t> m_copy;
  std::vector<uint64_t> m_zapOffsets;
};

}  // namespace tswriter
