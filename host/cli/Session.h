// One source in the graph host as the brisklet commands use it: the filter
// created through its module, a graph with the TV host's callbacks, the
// checks that turn an unusable source into one clear message, Load, and
// renderers on the pins.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/TimeUnits.h"
#include "filter/ProgramInfo.h"
#include "host/FilterGraph.h"
#include "host/FilterModule.h"
#include "host/Glyphcast.h"
#include "host/Renderers.h"
#include "host/TvHost.h"

namespace cli {

// Pin indexes of the filter.
inline constexpr int kAudioPin = 0;
inline constexpr int kVideoPin = 1;
inline constexpr int kSubtitlePin = 2;
inline constexpr const char* kPinNames[3] = {"audio", "video", "subtitle"};

// Writes the demo stream to a temporary file that goes with the object.
class DemoFile {
 public:
  DemoFile();
  ~DemoFile();
  DemoFile(const DemoFile&) = delete;
  DemoFile& operator=(const DemoFile&) = delete;
  bool ok() const { return !m_path.empty(); }
  std::string path() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

class Session {
 public:
  explicit Session(host::FilterModule& module);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the filter through the module and puts it into a new graph
  // with the TV host attached. `audioIndex` >= 0 is the audio stream the
  // host chooses when the filter asks.
  bool Create(int audioIndex = -1);
  // The program (service id) Open asks the filter to play; -1: the
  // filter's choice. Open fails when the source has no such program.
  void SetProgram(int serviceId) { m_program = serviceId; }
  // Checks that the source can be used, loads it and lets the TV host
  // finish what the filter asked of it; false with Error() set (and the
  // details written to the day's log). A source in which the filter finds
  // no program fails; with `needStreams` also one whose program has no
  // audio or video stream that the filter plays.
  bool Open(const std::string& source, bool needStreams = true);
  const std::string& Error() const { return m_error; }
  const std::string& Source() const { return m_source; }

  // True once the source failed while the graph runs (the filter's
  // EC_ERRORABORT), with `why` the filter's reason.
  bool SourceFailed(std::string* why) const;
  // The filter's reason for a failed source, "" when it gave none.
  std::string SourceError() const;
  // What the source did otherwise than asked without failing; empty when nothing.
  std::string SourceNote() const;

  // The program as the filter knows it after Load.
  BriskletProgramInfo ProgramInfo() const;
  // Every program of the source after Load, in PAT order.
  struct Program {
    BriskletProgramInfo info;
    bool pmtSeen = false;
    bool chosen = false;
  };
  std::vector<Program> Programs() const;
  // "mpeg1", "mpeg2", "h264" from the video pin's media type; "" if none.
  std::string VideoCodec() const;

  // Connects a renderer to the audio or video pin (no renderer when the
  // pin has no type to offer or the connection fails) and the subtitle
  // renderer stand-in to the subtitle pin when there are subtitles.
  host::CRendererFilter* ConnectRenderer(int pin, const host::RendererOptions& options);
  host::CGlyphcastStandIn* ConnectSubtitleRenderer();
  // Puts the subtitle renderer stand-in into the graph without connecting
  // it: the filter still finds it by name and tells it the first PCR and
  // the time compensation, which map sample times back to stream times.
  host::CGlyphcastStandIn* AddTimingObserver();
  host::CRendererFilter* Renderer(int pin) const { return m_renderers[pin]; }
  // The subtype of the connection of a pin (GUID_NULL when not connected).
  GUID ConnectedSubtype(int pin) const;

  host::CFilterGraph* Graph() const { return m_graph; }
  IBaseFilter* Filter() const { return m_filter; }
  host::CTvHost* TvHost() const { return m_tvHost.get(); }
  // The graph's duration in 100 ns units (0 when it gives none).
  LONGLONG Duration() const;
  // "--from ... is beyond the end of ..." when `from` seconds (>= 0) lies
  // past the duration (known once a pin is connected), else "". With `recordingOnly` only for a file, whose
  // end is known before it plays (a timeshift buffer or a stream may grow).
  std::string BeyondTheEnd(double from, bool recordingOnly) const;
  // Seeks through the graph's IMediaSeeking to `position` (100 ns).
  HRESULT SeekTo(LONGLONG position);
  // How far the start of what the source holds now lies into the graph's
  // positions (100 ns): a timeshifting source counts them from the first
  // start it saw, and its ring drops its oldest part as it plays.
  LONGLONG StartShift() const;
  // Seeks to `seconds` from the start of what the source holds now, as
  // probe reports it; the position sought (100 ns).
  LONGLONG SeekFromStart(double seconds);

 private:
  // A text the filter gives through its info interface; empty without one.
  std::string InfoText(HRESULT (STDMETHODCALLTYPE IBriskletInfo::*get)(char*, int)) const;
  bool Fail(const std::string& message, const std::string& details = "");
  // Why the program asked for is not the one loaded.
  std::string MissingProgram(const std::string& source) const;
  IPin* Pin(int index) const;  // not referenced

  host::FilterModule& m_module;
  IBaseFilter* m_filter = nullptr;
  host::CFilterGraph* m_graph = nullptr;
  std::unique_ptr<host::CTvHost> m_tvHost;
  host::CRendererFilter* m_renderers[3] = {nullptr, nullptr, nullptr};
  host::CGlyphcastStandIn* m_glyphcast = nullptr;
  std::string m_source;
  std::string m_error;
  int m_program = -1;
};

// Seconds in 100 ns units and back.
inline LONGLONG FromSeconds(double seconds) {
  return static_cast<LONGLONG>(seconds * static_cast<double>(brisklet::kUnitsPerSecond) + (seconds < 0 ? -0.5 : 0.5));
}
inline double ToMilliseconds(LONGLONG t) { return static_cast<double>(t) / 1e4; }

}  // namespace cli
