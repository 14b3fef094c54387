// The demultiplexer and the plain read that bench/compare times as whole
// processes, each printing "name: value" lines:
//
//   brisklet_compare_reader demux FILE [--audio-stalled]
//       the demultiplexer over a file reader, every sample taken as the
//       pins take them (with --audio-stalled the audio queue is never
//       emptied, as when the audio pin stops pulling)
//   brisklet_compare_reader read FILE      the same reader, 39480-byte blocks
//
// A program of its own, linked with the filter's rooms only: the graph
// host's decoders (libavcodec and what it loads) and the RTSP client's
// libcurl, which neither measurement runs, are not loaded at its start, as
// ffmpeg loads no filter library. What runs is the filter's demultiplexer
// and file reader on the file, as in the filter.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "bench/BenchFile.h"
#include "sources/FileReader.h"
#include "tests/support/QuietDemuxHost.h"

namespace {

using bench::Clock;
using bench::Megabytes;
using bench::Open;
using bench::Seconds;
double PeakRssMb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

using BenchHost = testing_support::QuietDemuxHost;

int Demux(const std::string& path, bool audioStalled) {
  FileReader reader;
  FileReader durationReader;
  if (!Open(reader, path) || !Open(durationReader, path)) return 1;
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  BenchHost host;
  host.audioConnected = host.videoConnected = host.subtitleConnected = false;
  CTsDuration duration;
  CDeMultiplexer demux(host, duration);
  demux.SetFileReader(&reader);
  // Load: the start-up read and the duration scan, pins not connected.
  demux.Start();
  duration.SetReader(&durationReader);
  duration.ScanDuration();
  reader.SetPosition(0, FILE_BEGIN);
  host.audioConnected = host.videoConnected = host.subtitleConnected = true;

  long audio = 0, video = 0, subtitle = 0;
  const auto started = Clock::now();
  for (int idle = 0; idle < 20;) {
    if (host.audioRequest) {
      host.audioRequest = false;
      demux.SetAudioStream(0);
    }
    if (host.rebuild) {
      host.rebuild = false;
      demux.SetMediaChanging(false);
    }
    // Each pin takes what is queued for it; a pin whose queue is empty
    // reads the next block.
    bool none = true;
    REFERENCE_TIME first = 0, last = 0;
    for (int n = audioStalled ? 0 : std::max(1, demux.GetAudioBufferPts(first, last)); n > 0; --n) {
      if (demux.GetAudio() == nullptr) break;
      ++audio;
      none = false;
    }
    for (int n = std::max(1, demux.GetVideoBufferPts(first, last)); n > 0; --n) {
      if (demux.GetVideo() == nullptr) break;
      ++video;
      none = false;
    }
    while (demux.GetSubtitle() != nullptr) {
      ++subtitle;
      none = false;
    }
    // With audio stalled the video path reads the file alone; the audio
    // queue fills up to its cap.
    idle = none && demux.EndOfFile() ? idle + 1 : 0;
  }
  const double seconds = Seconds(started);
  const char* prefix = audioStalled ? "demux_audio_stalled" : "demux_in_process";
  if (!audioStalled) {
    // Named apart from the whole-process figures that `run` prints for the
    // same child (demux_seconds, demux_peak_rss_mb).
    std::printf("demux_in_process_mb_per_s: %.1f\n", Megabytes(bytes) / seconds);
    std::printf("demux_in_process_seconds: %.3f\n", seconds);
    std::printf("demux_samples: audio %ld video %ld subtitle %ld\n", audio, video, subtitle);
  }
  REFERENCE_TIME first = 0, last = 0;
  std::printf("%s_queued_audio_samples: %d\n", prefix, demux.GetAudioBufferPts(first, last));
  std::printf("%s_peak_rss_mb: %.1f\n", prefix, PeakRssMb(RUSAGE_SELF));
  return 0;
}

int Read(const std::string& path) {
  FileReader reader;
  if (!Open(reader, path)) return 1;
  std::vector<BYTE> block(CDeMultiplexer::kReadBlockSize);
  double bytes = 0;
  volatile BYTE sink = 0;
  const auto started = Clock::now();
  for (;;) {
    ULONG got = 0;
    if (FAILED(reader.Read(block.data(), static_cast<ULONG>(block.size()), &got)) || got == 0) break;
    sink = sink ^ block[got - 1];
    bytes += got;
  }
  std::printf("read_in_process_mb_per_s: %.1f\n", Megabytes(bytes) / Seconds(started));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The filter's log goes nowhere unless asked for.
  if (std::getenv("BRISKLET_DATA_DIR") == nullptr) setenv("BRISKLET_DATA_DIR", "/nonexistent-brisklet-bench", 1);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s demux [--audio-stalled]|read FILE\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const std::string file = argv[2];
  if (command == "demux") return Demux(file, argc > 3 && std::strcmp(argv[3], "--audio-stalled") == 0);
  if (command == "read") return Read(file);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
