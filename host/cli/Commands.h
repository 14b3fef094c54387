// The brisklet commands that load a source into the filter and run it in
// the graph host: probe, extract, play and tv.
#pragma once

#include <string>
#include <vector>

#include "host/FilterModule.h"

namespace cli {

// Prints "brisklet: <message>" on standard error; returns the exit status 1.
int Fail(const std::string& message);

// An empty source uses the demo stream. `program` >= 0: the service id of
// the program to load (the filter's choice otherwise), in every command.
int Probe(host::FilterModule& module, const std::string& source, bool json, int program = -1);

struct ExtractOptions {
  std::string source;
  std::string out;
  double from = -1;     // seconds; < 0: from the start
  double seconds = 0;   // seconds of stream to deliver; 0: to the end
  int audio = -1;       // audio stream index; < 0: the TV host's choice
  int subtitle = -1;    // subtitle stream index; < 0: the filter's choice
  bool decode = false;  // decode audio and video and count what decodes
  int program = -1;
};
int Extract(host::FilterModule& module, const ExtractOptions& options);

struct PlayOptions {
  std::string source;   // empty: the demo stream
  double seconds = 0;   // running time; 0: to the end of the stream
  double from = -1;
  double rate = 1.0;
  // "AT:TO": at AT seconds of running time seek to TO seconds ("end" for
  // the end of the stream).
  std::vector<std::string> seeks;
  // "AT:SECONDS": at AT seconds of running time pause the graph for SECONDS.
  std::vector<std::string> pauses;
  // Running times at which to zap as the TV front end does, with the
  // channel change asked of the timeshift writer `writerPid` (SIGUSR1).
  std::vector<double> zaps;
  int writerPid = 0;
  bool decode = false;
  int program = -1;
};
int Play(host::FilterModule& module, const PlayOptions& options);

struct ThumbnailOptions {
  std::string source;
  double at = 0;        // seconds
  std::string out;      // PNG file
  int width = 0;        // 0: the picture's display width
  int program = -1;
};
int Thumbnail(host::FilterModule& module, const ThumbnailOptions& options);

struct ThumbnailsOptions {
  std::string source;
  int count = 12;
  std::string out;      // PNG file of the contact sheet
  int width = 320;      // of each picture
  int program = -1;
};
int Thumbnails(host::FilterModule& module, const ThumbnailsOptions& options);

struct TvOptions {
  std::vector<std::string> channels;  // transport stream files, one per channel
  double zapEvery = 10;               // seconds between zaps; 0: never
  double seconds = 30;                // running time
  bool json = false;
};
int Tv(host::FilterModule& module, const TvOptions& options);

}  // namespace cli
