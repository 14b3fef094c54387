// The measurements behind bench/compare, one per command, each printing
// "name: value" lines (the demultiplexer's and the plain read's are
// brisklet_compare_reader's):
//
//   brisklet_compare seek FILE [--positions]
//                                   seeks to nine places as the filter
//                                   makes them (the PCR search, then the
//                                   key frame): reads, bytes (and those
//                                   of the PCR search alone, and the span
//                                   from the key frame to the first
//                                   picture past the target that any
//                                   exact landing reads) and time
//                                   (with --positions, where each seek
//                                   left the reader)
//   brisklet_compare duration FILE  reads of the duration scan
//   brisklet_compare load FILE      Load to the first delivered sample, in
//                                   the graph host with fast renderers
//   brisklet_compare run NAME -- COMMAND...
//       runs COMMAND; NAME_seconds (wall), NAME_cpu_seconds (user and
//       system) and NAME_peak_rss_mb of the child
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "filter/BriskletFilter.h"
#include "filter/TsFileSeek.h"
#include "host/FilterGraph.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "bench/BenchFile.h"
#include "sources/FileReader.h"
#include "tests/support/QuietDemuxHost.h"

namespace {

using bench::Clock;
using bench::Megabytes;
using bench::Open;
using bench::Seconds;
using bench::Wide;

// A file reader that counts the reads made through it and their bytes.
class CountingReader : public FileReader {
 public:
  HRESULT Read(BYTE* buffer, ULONG count, ULONG* read) override {
    ++reads;
    ULONG got = 0;
    const HRESULT hr = FileReader::Read(buffer, count, &got);
    bytes += got;
    if (read != nullptr) *read = got;
    return hr;
  }
  long reads = 0;
  long long bytes = 0;
};

using BenchHost = testing_support::QuietDemuxHost;

// The bytes from `from` to the end of the first PES start on `pid` after it
// that lies past `target` (a key frame by its PTS, another picture by its
// decode time, as the seek compares them): what a seek that lands on the key
// frame at `from` must read at the least to know that no later key frame is
// shown at or before the target.
long long SpanToFirstPicturePast(FileReader& reader, LONGLONG from, int packetSize, int pid,
                                 CTsFileSeek::KeyFrameKind kind, uint64_t target) {
  const int lead = packetSize == 192 ? 4 : 0;
  std::vector<BYTE> block(static_cast<size_t>(packetSize) * 2000);
  for (LONGLONG at = from; at - from < (64 << 20);) {
    reader.SetPosition(at, FILE_BEGIN);
    ULONG got = 0;
    if (FAILED(reader.Read(block.data(), static_cast<ULONG>(block.size()), &got)) || got == 0) break;
    for (ULONG i = 0; i + static_cast<ULONG>(packetSize) <= got; i += static_cast<ULONG>(packetSize)) {
      const BYTE* p = block.data() + i + lead;
      uint64_t time = 0;
      if (!CTsFileSeek::IsKeyFrameStart(p, pid, kind, time)) {
        if ((((p[1] & 0x1F) << 8) | p[2]) != pid || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
        const int offset = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        const BYTE* pes = p + offset;
        if (offset + 19 > 188 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80)) continue;
        const BYTE* stamp = pes + ((pes[7] & 0x40) ? 14 : 9);
        time = (uint64_t(stamp[0] & 0x0E) << 29) | (uint64_t(stamp[1]) << 22) | (uint64_t(stamp[2] >> 1) << 15) |
               (uint64_t(stamp[3]) << 7) | (stamp[4] >> 1);
      }
      constexpr int64_t kWrap = int64_t{1} << 33;
      int64_t past = (static_cast<int64_t>(time) - static_cast<int64_t>(target)) % kWrap;
      if (past < 0) past += kWrap;
      if (past >= kWrap / 2) past -= kWrap;
      if (past >= 90) return at + i + packetSize - from;
    }
    at += got;
  }
  return 0;
}

int Seek(const std::string& path, bool positions) {
  FileReader durationReader;
  FileReader startReader;
  CountingReader reader;
  if (!Open(durationReader, path) || !Open(startReader, path) || !Open(reader, path)) return 1;
  // What the filter's Load finds before a seek: the program's video from
  // the start-up read, the duration, and the first key frame, which the
  // seek's timeline begins at.
  BenchHost host;
  host.audioConnected = host.videoConnected = host.subtitleConnected = false;
  CTsDuration duration;
  CDeMultiplexer demux(host, duration);
  demux.SetFileReader(&startReader);
  demux.Start();
  const CPidTable pids = demux.GetPidTable();
  duration.SetReader(&durationReader);
  duration.ScanDuration();
  const REFERENCE_TIME total = duration.GetDuration();
  int keyPid = -1;
  CTsFileSeek::KeyFrameKind kind = CTsFileSeek::KeyFrameKind::Mpeg;
  CPcr firstKey;
  if (!pids.videoPids.empty()) {
    kind = CTsFileSeek::KindOfStreamType(pids.videoPids.front().StreamType);
    if (CTsFileSeek::FirstKeyFrame(durationReader, duration.PacketSize(), pids.videoPids.front().Pid, kind, firstKey))
      keyPid = pids.videoPids.front().Pid;
  }
  // Every read a seek makes counts, the PCR search's and the key frame
  // scan's, whatever its size; the bytes are given beside them, in blocks
  // of 1880 bytes.
  long maxReads = 0, allReads = 0;
  long long maxBytes = 0, allBytes = 0, maxPcrBytes = 0, maxSpan = 0;
  double allMs = 0;
  const int places = 9;
  std::string landed;
  for (int i = 1; i <= places; ++i) {
    const REFERENCE_TIME wanted = total / 10 * i;
    CTsFileSeek seeker(duration);
    seeker.SetReader(&reader);
    uint64_t keyTarget = 0;
    if (keyPid >= 0) {
      // The key frame target as the filter sets it: as far after the
      // start's PCR as the first key frame lies, plus the wanted time.
      constexpr uint64_t kClockMask = (uint64_t{1} << 33) - 1;
      const uint64_t ticks = static_cast<uint64_t>(wanted) * 9 / 1000;
      const uint64_t lead = (firstKey.Base - duration.GetFirstStartPcr().Base) & kClockMask;
      keyTarget = (duration.GetStartPcr().Base + lead + ticks) & kClockMask;
      seeker.SetKeyFrameTarget(keyPid, kind, keyTarget);
    }
    const long before = reader.reads;
    const long long bytesBefore = reader.bytes;
    const auto started = Clock::now();
    seeker.Seek(wanted);
    allMs += Seconds(started) * 1000.0;
    const long reads = reader.reads - before;
    maxReads = std::max(maxReads, reads);
    maxBytes = std::max(maxBytes, reader.bytes - bytesBefore);
    allBytes += reader.bytes - bytesBefore;
    allReads += reads;
    const LONGLONG landing = reader.GetPosition();
    landed.append(" ").append(std::to_string(landing));
    if (keyPid >= 0)
      maxSpan = std::max(maxSpan, SpanToFirstPicturePast(durationReader, landing, duration.PacketSize(), keyPid, kind,
                                                         keyTarget));
    // The same seek without the key frame target: what the PCR search
    // alone reads, the rest being the key frame scan's.
    CTsFileSeek pcrOnly(duration);
    pcrOnly.SetReader(&reader);
    const long long pcrBefore = reader.bytes;
    pcrOnly.Seek(wanted);
    maxPcrBytes = std::max(maxPcrBytes, reader.bytes - pcrBefore);
  }
  std::printf("seek_file_mb: %.0f\n", Megabytes(static_cast<double>(std::filesystem::file_size(path))));
  std::printf("seek_reads_max: %ld\n", maxReads);
  std::printf("seek_reads_mean: %.1f\n", static_cast<double>(allReads) / places);
  std::printf("seek_bytes_max_in_blocks: %.1f\n",
              static_cast<double>(maxBytes) / static_cast<double>(CTsFileSeek::kSeekBlockSize));
  std::printf("seek_bytes_mean_in_blocks: %.1f\n",
              static_cast<double>(allBytes) / places / static_cast<double>(CTsFileSeek::kSeekBlockSize));
  std::printf("seek_pcr_search_bytes_max_in_blocks: %.1f\n",
              static_cast<double>(maxPcrBytes) / static_cast<double>(CTsFileSeek::kSeekBlockSize));
  // The least an exact landing reads: from the key frame to the first
  // picture past the target.
  std::printf("seek_key_frame_span_max_in_blocks: %.1f\n",
              static_cast<double>(maxSpan) / static_cast<double>(CTsFileSeek::kSeekBlockSize));
  if (positions) std::printf("seek_positions:%s\n", landed.c_str());
  std::printf("seek_ms: %.2f\n", allMs / places);
  return 0;
}

int Duration(const std::string& path) {
  CountingReader reader;
  if (!Open(reader, path)) return 1;
  CTsDuration duration;
  duration.SetReader(&reader);
  const auto started = Clock::now();
  duration.ScanDuration();
  std::printf("duration_scan_reads: %ld\n", reader.reads);
  std::printf("duration_scan_ms: %.2f\n", Seconds(started) * 1000.0);
  std::printf("duration_s: %.3f\n", static_cast<double>(duration.GetDuration()) / 1e7);
  return 0;
}

int Load(const std::string& path) {
  HRESULT hr = S_OK;
  auto* filter = static_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
  filter->NonDelegatingAddRef();
  host::CFilterGraph* graph = host::CFilterGraph::Create();
  graph->AddFilter(filter, L"Nestavo File Reader");
  IMediaControl* control = nullptr;
  graph->NonDelegatingQueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  auto tvHost = std::make_unique<host::CTvHost>(graph, filter);
  tvHost->Attach();
  host::RendererOptions options;
  host::CRendererFilter* renderers[2] = {host::CRendererFilter::Create(options), host::CRendererFilter::Create(options)};

  const auto started = Clock::now();
  if (FAILED(filter->Load(Wide(path).c_str(), nullptr))) {
    std::fprintf(stderr, "Load failed\n");
    return 1;
  }
  const double loadMs = Seconds(started) * 1000.0;
  for (int pin = 0; pin < 2; ++pin) {
    graph->AddFilter(renderers[pin], pin == 0 ? L"Audio Renderer" : L"Video Renderer");
    graph->ConnectDirect(filter->GetPin(pin), renderers[pin]->InputPin(), nullptr);
  }
  tvHost->Drain();
  control->Run();
  double firstMs = -1;
  while (Seconds(started) < 30) {
    if (!renderers[0]->Samples().empty() || !renderers[1]->Samples().empty()) {
      firstMs = Seconds(started) * 1000.0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::printf("load_ms: %.1f\n", loadMs);
  std::printf("load_to_first_sample_ms: %.1f\n", firstMs);

  control->Stop();
  tvHost->Drain();
  control->Release();
  graph->Release();
  for (host::CRendererFilter* r : renderers) r->Release();
  filter->NonDelegatingRelease();
  return 0;
}

int RunChild(const std::string& name, char** argv) {
  const auto started = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double seconds = Seconds(started);
  std::printf("%s_seconds: %.3f\n", name.c_str(), seconds);
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  std::printf("%s_cpu_seconds: %.3f\n", name.c_str(), cpu(usage.ru_utime) + cpu(usage.ru_stime));
  std::printf("%s_peak_rss_mb: %.1f\n", name.c_str(), static_cast<double>(usage.ru_maxrss) / 1024.0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%s_status: failed\n", name.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The filter's log goes nowhere unless asked for.
  if (std::getenv("BRISKLET_DATA_DIR") == nullptr) setenv("BRISKLET_DATA_DIR", "/nonexistent-brisklet-bench", 1);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "run" && argc > 4 && std::strcmp(argv[3], "--") == 0) return RunChild(argv[2], argv + 4);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seek [--positions]|duration|load FILE | run NAME -- COMMAND...\n", argv[0]);
    return 2;
  }
  const std::string file = argv[2];
  if (command == "seek") return Seek(file, argc > 3 && std::strcmp(argv[3], "--positions") == 0);
  if (command == "duration") return Duration(file);
  if (command == "load") return Load(file);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
