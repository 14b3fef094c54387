// brisklet-tswriter: plays the TV server's part for a timeshift buffer.
// Writes one or more transport streams into a ".tsbuffer" index and a ring
// of data files, at the stream's own pace or faster, and switches channel
// (the next source, with new PAT/PMT versions) on SIGUSR1, when a control
// file appears, or on a schedule.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "platform/win32/strings.h"
#include "tools/tswriter/TsBufferWriter.h"

namespace {
// Set only from just before the handlers are installed until Run() returns, because a signal
// handler gets no argument through which it could reach the writer.
tswriter::TsBufferWriter* g_writer = nullptr;

extern "C" void OnSignal(int signal) {
  if (!g_writer) return;
#ifdef SIGUSR1
  // Returning here keeps a zap request from also reaching RequestStop() below.
  if (signal == SIGUSR1) {
    g_writer->RequestZap();
    return;
  }
#endif
  // Just stores an atomic flag; closing the files is left to main once Run() has returned, not
  // done inside the handler.
  g_writer->RequestStop();
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes transport streams into a timeshift buffer (a .tsbuffer index and a ring of data files) as a TV "
      "server does. Send SIGUSR1 to switch to the next source stream (a channel change), SIGINT or SIGTERM to "
      "stop."};
  tswriter::TsBufferWriterOptions options;
  // Parsed as plain UTF-8 strings and converted to the paths and wide string of the options after
  // parsing.
  std::string index, nameDirectory, tee, control;
  std::vector<std::string> sources;
  bool fast = false, cleanup = false, quiet = false;
  app.add_option("--out,-o", index, "index file to write, e.g. /tmp/live.ts.tsbuffer")->required();
  app.add_option("sources", sources, "transport stream files; a zap switches to the next one")
      ->required()
      ->check(CLI::ExistingFile);
  // The default is 188 * 11155 = 2,097,140 bytes, the most whole packets that fit in 2 MiB; it
  // replaces the smaller default of the options struct.
  app.add_option("--file-size", options.fileSize, "bytes per data file (whole packets)")
      ->default_val(188 * 11155)
      ->check(CLI::PositiveNumber);
  app.add_option("--files", options.fileCount, "data files kept in the ring")->default_val(6)->check(CLI::PositiveNumber);
  // Zero is rejected here, so unpaced writing is reached only through --fast.
  app.add_option("--rate", options.rate, "pace relative to the stream's PCR (1: real time)")
      ->default_val(1.0)
      ->check(CLI::PositiveNumber);
  app.add_flag("--fast", fast, "write as fast as possible");
  app.add_option("--bitrate", options.fallbackBitrate, "pace in bit/s of a stream without PCR")
      ->default_val(4e6)
      ->check(CLI::PositiveNumber);
  app.add_flag("--loop", options.loop, "start the current stream again when it ends");
  app.add_option("--chunk", options.chunkBytes, "most bytes written between two index updates")
      ->default_val(188 * 70)
      ->check(CLI::PositiveNumber);
  app.add_option("--name-dir", nameDirectory,
                 "directory the index names its files in, e.g. 'C:\\Timeshift\\' (default: their real paths)");
  app.add_flag("--reuse-names", options.reuseNames, "new data files take the names of the removed ones");
  // The check applies only to a given value; without the option zapEvery stays 0, which means
  // never.
  app.add_option("--zap-after", options.zapEvery, "switch channel every SECONDS of stream time")
      ->check(CLI::PositiveNumber);
  app.add_option("--control", control, "control file: its appearance switches channel ('stop' in it stops)");
  app.add_option("--max-bytes", options.maxBytes, "stop after writing this many bytes");
  app.add_option("--tee", tee, "also write every byte written to this file");
  app.add_flag("--cleanup", cleanup, "remove the index and data files at the end");
  app.add_flag("--quiet,-q", quiet, "no summary on standard error");
  // On a parse error or --help this macro returns from main, so no file has been touched yet.
  CLI11_PARSE(app, argc, argv);

  options.index = index;
  for (const auto& s : sources) options.sources.emplace_back(s);
  // Applied after parsing, so --fast wins over --rate in whichever order they are given.
  if (fast) options.rate = 0;
  options.nameDirectory = platform::FromUtf8(nameDirectory);
  options.tee = tee;
  options.controlFile = control;

  tswriter::TsBufferWriter writer(options);
  std::string error;
  // Runs before the handlers are installed, so an interrupt while the sources load still ends the
  // process in the default way.
  if (!writer.Start(&error)) {
    std::fprintf(stderr, "brisklet-tswriter: %s\n", error.c_str());
    return 1;
  }
  // Must precede the std::signal calls, or an early signal would find null and be lost.
  g_writer = &writer;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#ifdef SIGUSR1
  std::signal(SIGUSR1, OnSignal);
#endif
  writer.Run();
  // The handlers stay installed, so clearing the pointer first makes a signal during Stop() or
  // later do nothing instead of reaching a writer being closed or destroyed.
  g_writer = nullptr;
  writer.Stop(cleanup);
  if (!quiet)
    std::fprintf(stderr, "brisklet-tswriter: %llu bytes, files added %d, removed %d, %d zaps%s\n",
                 static_cast<unsigned long long>(writer.BytesWritten()), writer.FilesAdded(), writer.FilesRemoved(),
                 writer.Zaps(), writer.Finished() ? ", end of the sources" : "");
  return 0;
}
