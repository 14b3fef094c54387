// brisklet tv: the whole TV in one process. The project's timeshift writer
// records the channels (one transport stream each) into a temporary
// timeshift buffer, the filter plays it live through the graph with the TV
// host, and zaps as the TV front end does: OnZapping(0x80), the channel
// change on the writer, the seek to the live edge that belongs to the zap,
// OnZapping with the result. Per zap it reports the time to the first
// picture and the first sound of the new channel, as the clocked
// renderers show them.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/Log.h"
#include "filter/ControlInterfaces.h"
#include "host/cli/Commands.h"
#include "host/cli/Session.h"
#include "tools/tswriter/TsBufferWriter.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(10);
// Stream written before the graph starts, so that Load finds a program.
constexpr double kLeadSeconds = 2.0;
// How long a zap waits for the writer to take the channel change.
constexpr auto kZapTakeWait = std::chrono::seconds(2);
// A zap whose new channel shows nothing in this long is reported as such.
constexpr auto kZapGiveUp = std::chrono::seconds(10);
constexpr int kVideoQueueDepth = 4;
// OnZapping codes: the zap begins; it ended with a new channel.
constexpr int kZapBegins = 0x80;
constexpr int kZapSucceeded = 1;

std::atomic<bool> g_interrupted{false};
extern "C" void OnTvInterrupt(int) { g_interrupted = true; }

// When the renderers first showed a sample of the new channel: the first
// sample marked as a discontinuity after the zap began, which the pins
// put on the first sample after the zap's seek.
struct ZapWatch {
  std::mutex lock;
  bool armed[2] = {false, false};
  Clock::time_point began;
  Clock::time_point shown[2];
  bool seen[2] = {false, false};
  void Arm() {
    std::lock_guard<std::mutex> guard(lock);
    began = Clock::now();
    for (int pin = 0; pin < 2; ++pin) {
      armed[pin] = true;
      seen[pin] = false;
    }
  }
  void OnSample(int pin, IMediaSample* sample) {
    if (sample->IsDiscontinuity() != S_OK) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!armed[pin]) return;
    armed[pin] = false;
    seen[pin] = true;
    shown[pin] = Clock::now();
  }
  bool Done(bool needAudio, bool needVideo) {
    std::lock_guard<std::mutex> guard(lock);
    return (!needAudio || seen[kAudioPin]) && (!needVideo || seen[kVideoPin]);
  }
  Json Milliseconds(int pin) {
    std::lock_guard<std::mutex> guard(lock);
    if (!seen[pin]) return nullptr;
    return std::chrono::duration_cast<std::chrono::milliseconds>(shown[pin] - began).count();
  }
};

// Standard input of a terminal, read key by key without echo while the TV
// runs: any key zaps, "q" ends the run. The terminal's settings come back
// when the object goes.
class KeyReader {
 public:
  KeyReader() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios raw = m_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    m_active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~KeyReader() {
    if (m_active) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
  }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  bool active() const { return m_active; }
  // The key pressed since the last call, 0 for none.
  char Key() {
    if (!m_active) return 0;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) return 0;
    char c = 0;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : 0;
  }

 private:
  termios m_saved{};
  bool m_active = false;
};

struct PendingZap {
  double at = 0;
  size_t from = 0, to = 0;
  Clock::time_point began;
  bool open = false;
};

// As play counts them: a video picture stamped before its segment's start
// (the first audio sample's arrival or start, whichever is earlier) was
// put there by the compensation on purpose, to be shown at once, and is
// not late.
Json PinsJson(host::CRendererFilter* audio, host::CRendererFilter* video) {
  std::map<int, REFERENCE_TIME> segmentStart;
  Json pins;
  for (host::CRendererFilter* renderer : {audio, video}) {
    long long delivered = 0, late = 0, discontinuities = 0;
    double maxLateMs = 0;
    if (renderer != nullptr) {
      for (const host::ReceivedSample& s : renderer->Samples()) {
        if (s.size <= 0) continue;
        ++delivered;
        if (s.discontinuity) ++discontinuities;
        if (!s.hasTime || !s.arrivalValid) continue;
        if (renderer == audio) {
          segmentStart.emplace(s.segment, std::min(s.arrival, s.start));
        } else if (const auto start = segmentStart.find(s.segment); start != segmentStart.end() && s.start < start->second) {
          continue;
        }
        const REFERENCE_TIME lateness = s.arrival - s.start;
        if (lateness > 0) {
          ++late;
          maxLateMs = std::max(maxLateMs, static_cast<double>(lateness / 10) / 1000.0);
        }
      }
    }
    pins[renderer == audio ? "audio" : "video"] = {
        {"delivered", delivered}, {"late", late}, {"max_late_ms", maxLateMs}, {"discontinuities", discontinuities}};
  }
  return pins;
}

}  // namespace

int Tv(host::FilterModule& module, const TvOptions& options) {
  if (options.channels.size() < 2) return Fail("tv wants at least two channels (transport stream files)");
  for (const std::string& channel : options.channels)
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(channel))) return Fail("cannot open " + channel + ": no such file");

  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "brisklet-tv-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (ec || mkdtemp(name.data()) == nullptr) return Fail("cannot make a folder for the timeshift buffer");
  const std::filesystem::path folder = name.data();
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeFolder{folder};

  tswriter::TsBufferWriterOptions writerOptions;
  writerOptions.index = folder / "live.ts.tsbuffer";
  for (const std::string& channel : options.channels) writerOptions.sources.push_back(std::filesystem::u8path(channel));
  writerOptions.loop = true;
  writerOptions.fileCount = 20;
  tswriter::TsBufferWriter writer(writerOptions);
  std::string error;
  if (!writer.Start(&error)) return Fail("the writer does not start: " + error);
  std::thread writing([&writer] { writer.Run(); });
  struct StopWriter {
    tswriter::TsBufferWriter& writer;
    std::thread& thread;
    ~StopWriter() {
      writer.RequestStop();
      if (thread.joinable()) thread.join();
      writer.Stop(true);
    }
  } stopWriter{writer, writing};
  std::this_thread::sleep_for(std::chrono::duration<double>(kLeadSeconds));

  Session session(module);
  if (!session.Create() || !session.Open(writerOptions.index.string())) return Fail(session.Error());
  const BriskletProgramInfo info = session.ProgramInfo();
  host::RendererOptions clocked;
  clocked.clocked = true;
  if (info.audioCount > 0) session.ConnectRenderer(kAudioPin, clocked);
  host::RendererOptions video = clocked;
  video.queueDepth = kVideoQueueDepth;
  if (info.videoCount > 0) session.ConnectRenderer(kVideoPin, video);
  if (!session.Renderer(kAudioPin) && !session.Renderer(kVideoPin))
    return Fail("neither the audio nor the video pin of the filter connects (see the log)");

  IBrisklet* brisklet = nullptr;
  if (FAILED(session.Filter()->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&brisklet))) || !brisklet)
    return Fail("the filter offers no IBrisklet");
  struct ReleaseLater {
    IBrisklet* p;
    ~ReleaseLater() { p->Release(); }
  } releaseBrisklet{brisklet};

  ZapWatch watch;
  for (int pin : {kAudioPin, kVideoPin})
    if (host::CRendererFilter* r = session.Renderer(pin)) r->onSample = [&watch, pin](IMediaSample* s) { watch.OnSample(pin, s); };

  host::CFilterGraph* graph = session.Graph();
  g_interrupted = false;
  auto previous = std::signal(SIGINT, OnTvInterrupt);
  if (FAILED(graph->Run())) {
    std::signal(SIGINT, previous);
    return Fail("the graph does not run (see the log)");
  }
  // Live TV starts at the live edge.
  session.SeekTo(session.Duration());
  WriteLog("brisklet: tv runs");
  const auto started = Clock::now();
  const bool needAudio = session.Renderer(kAudioPin) != nullptr;
  const bool needVideo = session.Renderer(kVideoPin) != nullptr;
  size_t channel = 0;
  double nextZap = options.zapEvery > 0 ? options.zapEvery : -1;
  PendingZap pending;
  Json zaps = Json::array();
  std::string sourceError;
  auto closeZap = [&] {
    zaps.push_back({{"at_s", pending.at},
                    {"from", options.channels[pending.from]},
                    {"to", options.channels[pending.to]},
                    {"video_ms", watch.Milliseconds(kVideoPin)},
                    {"audio_ms", watch.Milliseconds(kAudioPin)}});
    if (!options.json) {
      const Json& z = zaps.back();
      std::printf("zap %zu at %.1f s: %s -> %s: video %s ms, audio %s ms\n", zaps.size(), pending.at,
                  z["from"].get<std::string>().c_str(), z["to"].get<std::string>().c_str(), z["video_ms"].dump().c_str(),
                  z["audio_ms"].dump().c_str());
      std::fflush(stdout);
    }
    pending.open = false;
  };

  KeyReader keys;
  if (keys.active() && !options.json) std::fprintf(stderr, "tv: press a key to zap, q to stop\n");
  bool keyZap = false;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - started).count();
    if (g_interrupted || elapsed >= options.seconds) break;
    if (session.SourceFailed(&sourceError)) break;
    if (const char key = keys.Key()) {
      if (key == 'q' || key == 'Q') break;
      keyZap = true;
    }
    if (pending.open && (watch.Done(needAudio, needVideo) || now - pending.began > kZapGiveUp)) closeZap();
    // A key pressed during a zap waits for it to end.
    const bool scheduled = nextZap >= 0 && elapsed >= nextZap;
    if (pending.open || !(scheduled || keyZap)) continue;

    // The zap, as the front end does it.
    if (scheduled) nextZap += options.zapEvery;
    keyZap = false;
    pending.at = elapsed;
    pending.from = channel;
    channel = (channel + 1) % options.channels.size();
    pending.to = channel;
    pending.began = now;
    pending.open = true;
    WriteLog("brisklet: zap to %s", options.channels[channel].c_str());
    watch.Arm();
    brisklet->OnZapping(kZapBegins);
    const int zapsBefore = writer.Zaps();
    writer.RequestZap();
    const auto asked = Clock::now();
    while (writer.Zaps() == zapsBefore && Clock::now() - asked < kZapTakeWait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session.SeekTo(session.Duration());
    brisklet->OnZapping(kZapSucceeded);
  }
  if (pending.open) closeZap();
  graph->Stop();
  std::signal(SIGINT, previous);
  for (int pin : {kAudioPin, kVideoPin})
    if (host::CRendererFilter* r = session.Renderer(pin)) r->onSample = nullptr;

  Json j;
  j["zaps"] = zaps;
  j["pins"] = PinsJson(session.Renderer(kAudioPin), session.Renderer(kVideoPin));
  if (!sourceError.empty()) j["error"] = sourceError;
  if (options.json) {
    std::cout << j.dump(2) << "\n";
  } else {
    for (const char* pin : {"audio", "video"})
      std::printf("%s: %lld samples, %lld late (at most %.1f ms)\n", pin, j["pins"][pin]["delivered"].get<long long>(),
                  j["pins"][pin]["late"].get<long long>(), j["pins"][pin]["max_late_ms"].get<double>());
  }
  if (!sourceError.empty()) return Fail(sourceError);
  return g_interrupted ? 130 : 0;
}

}  // namespace cli
