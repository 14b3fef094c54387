// Helpers of the tests that run the brisklet program as a user does: the
// program with its standard output and error apart, ffmpeg and ffprobe as
// judges, an independent scan of a file's PCRs and the day's log times.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"

namespace cli_test {

struct CliResult {
  int status = -1;
  std::string out, err;
  double seconds = 0;  // wall time of the run
};

using testing_support::Capture;
using testing_support::HaveFfmpeg;
using testing_support::Quote;
using testing_support::Shell;

// Runs build/brisklet with `args` (already quoted where needed); its
// standard output and error go through files of `scratch`.
inline CliResult Brisklet(const std::string& args, const std::filesystem::path& scratch) {
  const auto out = scratch / "cli.out";
  const auto err = scratch / "cli.err";
  const std::string command = std::string(BRISKLET_BINARY_DIR) + "/brisklet " + args + " >" + Quote(out) + " 2>" +
                              Quote(err) + " </dev/null";
  CliResult result;
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = testing_support::ReadFile(out);
  result.err = testing_support::ReadFile(err);
  return result;
}

struct PcrAt {
  size_t offset;
  uint64_t base;  // 33 bits, 90 kHz
};

// Every PCR of `pid` in file order, found by walking 188-byte packets (or
// packets in 192- and 204-byte frames, by the sync byte of the next
// frame) and stepping a byte at a time over anything that does not sync.
inline std::vector<PcrAt> ScanPcrs(const std::string& bytes, int pid) {
  std::vector<PcrAt> pcrs;
  const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t p = 0;
  while (p + 188 <= n) {
    size_t size = 0;
    if (d[p] == 0x47 && (p + 188 >= n || d[p + 188] == 0x47)) size = 188;
    for (const size_t s : {size_t{192}, size_t{204}})
      if (size == 0 && d[p] == 0x47 && (p + s >= n || d[p + s] == 0x47) && (p + 2 * s >= n || d[p + 2 * s] == 0x47))
        size = s;
    if (size == 0) {
      ++p;
      continue;
    }
    const int packetPid = ((d[p + 1] & 0x1F) << 8) | d[p + 2];
    const bool adaptation = (d[p + 3] & 0x20) != 0;
    if (packetPid == pid && adaptation && d[p + 4] >= 7 && (d[p + 5] & 0x10)) {
      const uint64_t base = (uint64_t{d[p + 6]} << 25) | (uint64_t{d[p + 7]} << 17) | (uint64_t{d[p + 8]} << 9) |
                            (uint64_t{d[p + 9]} << 1) | (d[p + 10] >> 7);
      pcrs.push_back({p, base});
    }
    p += size;
  }
  return pcrs;
}

// Milliseconds of the day of a log line ("dd-mm-yyyy hh:mm:ss.mmm [id]...").
inline long long LogLineMs(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// The first log line at or after `from` that contains `text`; -1 if none.
inline long FindLogLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace cli_test
