// brisklet play: runs the graph in real time with clocked renderers, seeks
// where asked, and reports at the end how each pin kept to the clock.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "filter/ControlInterfaces.h"
#include "host/cli/Commands.h"
#include "host/cli/Session.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kStatusPeriod = std::chrono::milliseconds(250);
// Pictures the video renderer lets wait for their time: enough for the
// reordering of MPEG-2 B-pictures and of H.264's B-pyramids.
constexpr int kVideoQueueDepth = 4;
// How long a zap waits for the writer's new channel before it is given up
// (OnZapping with 0: the old channel goes on).
constexpr auto kZapTakeWait = std::chrono::seconds(3);
// OnZapping codes: the zap begins; it ended with a new channel; it failed.
constexpr int kZapBegins = 0x80;
constexpr int kZapSucceeded = 1;
constexpr int kZapFailed = 0;

std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) { g_interrupted = true; }

const char* EventName(LONG code) {
  static const std::map<LONG, const char*> kNames = {
      {EC_COMPLETE, "EC_COMPLETE"},
      {EC_USERABORT, "EC_USERABORT"},
      {EC_ERRORABORT, "EC_ERRORABORT"},
      {EC_TIME, "EC_TIME"},
      {EC_REPAINT, "EC_REPAINT"},
      {EC_STREAM_ERROR_STOPPED, "EC_STREAM_ERROR_STOPPED"},
      {EC_STREAM_ERROR_STILLPLAYING, "EC_STREAM_ERROR_STILLPLAYING"},
      {EC_ERROR_STILLPLAYING, "EC_ERROR_STILLPLAYING"},
      {EC_PALETTE_CHANGED, "EC_PALETTE_CHANGED"},
      {EC_VIDEO_SIZE_CHANGED, "EC_VIDEO_SIZE_CHANGED"},
      {EC_QUALITY_CHANGE, "EC_QUALITY_CHANGE"},
      {EC_SHUTTING_DOWN, "EC_SHUTTING_DOWN"},
      {EC_CLOCK_CHANGED, "EC_CLOCK_CHANGED"},
      {EC_PAUSED, "EC_PAUSED"},
      {EC_OPENING_FILE, "EC_OPENING_FILE"},
      {EC_BUFFERING_DATA, "EC_BUFFERING_DATA"},
      {EC_STARVATION, "EC_STARVATION"},
      {EC_END_OF_SEGMENT, "EC_END_OF_SEGMENT"},
      {EC_SEGMENT_STARTED, "EC_SEGMENT_STARTED"},
      {EC_LENGTH_CHANGED, "EC_LENGTH_CHANGED"},
  };
  const auto it = kNames.find(code);
  return it == kNames.end() ? nullptr : it->second;
}

std::string EventText(LONG code) {
  if (const char* name = EventName(code)) return name;
  char text[24];
  std::snprintf(text, sizeof(text), "EC_0x%02X", static_cast<unsigned>(code));
  return text;
}

struct ScheduledSeek {
  double at;       // seconds of running time
  double to;       // seconds; < 0: the end of the stream
  bool done = false;
};

bool ParseSeek(const std::string& text, ScheduledSeek* seek) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  try {
    size_t used = 0;
    seek->at = std::stod(text.substr(0, colon), &used);
    if (used != colon || seek->at < 0) return false;
    const std::string to = text.substr(colon + 1);
    if (to == "end") {
      seek->to = -1;
      return true;
    }
    seek->to = std::stod(to, &used);
    return used == to.size() && seek->to >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// What the subtitle renderer stand-in saw. Its samples are transport
// packets stamped with the PCR at which their PES began; the renderer
// shows a PES at its PTS, mapped onto the graph clock with the first PCR
// and the time compensation the filter gave it and the segment start. A
// packet that begins a PES with a PTS is late when it comes after that.
struct SubtitleTiming {
  std::mutex lock;
  std::vector<REFERENCE_TIME> lateness;
};

// The PTS (90 kHz) of the PES that begins in a transport packet.
bool PesStartPts(const BYTE* packet, long size, int64_t* pts) {
  if (size < 188 || packet[0] != 0x47 || (packet[1] & 0x40) == 0 || (packet[3] & 0x10) == 0) return false;
  int p = 4;
  if (packet[3] & 0x20) p += 1 + packet[4];
  if (p + 14 > 188) return false;
  const BYTE* pes = packet + p;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) return false;
  const BYTE* t = pes + 9;
  *pts = (int64_t{t[0] & 0x0E} << 29) | (int64_t{t[1]} << 22) | (int64_t{t[2] & 0xFE} << 14) | (int64_t{t[3]} << 7) |
         (t[4] >> 1);
  return true;
}

// The first bytes of the first picture after the last flush (a seek), in
// hex: where in the stream playing began, for one who holds the stream's
// elementary video to find.
struct FirstPicture {
  static constexpr long kHeadBytes = 64;
  std::mutex lock;
  int flushes = -1;
  std::string head;
  void Watch(host::CRendererFilter* renderer) {
    renderer->onSample = [this, renderer](IMediaSample* sample) {
      BYTE* data = nullptr;
      const long size = sample->GetActualDataLength();
      const int flushed = renderer->FlushCount();
      std::lock_guard<std::mutex> guard(lock);
      if (flushed == flushes || size <= 0 || FAILED(sample->GetPointer(&data))) return;
      flushes = flushed;
      static const char kDigits[] = "0123456789abcdef";
      head.clear();
      for (long i = 0; i < std::min(size, kHeadBytes); ++i) {
        head += kDigits[data[i] >> 4];
        head += kDigits[data[i] & 0xF];
      }
    };
  }
};

struct PinStats {
  long long delivered = 0, late = 0, discontinuities = 0;
  double maxLateMs = 0;
  bool hasFirst = false;
  REFERENCE_TIME firstStart = 0;
  Json ToJson() const {
    return {{"delivered", delivered}, {"late", late}, {"max_late_ms", maxLateMs}, {"discontinuities", discontinuities}};
  }
};

void CountLate(PinStats& stats, REFERENCE_TIME lateness) {
  if (lateness <= 0) return;
  ++stats.late;
  stats.maxLateMs = std::max(stats.maxLateMs, static_cast<double>(lateness / 10) / 1000.0);
}

struct ScheduledPause {
  double at = 0;
  double seconds = 0;
  bool done = false;
};

// The pauses asked for ("AT:SECONDS"), in the order of their running times.
bool SchedulePauses(const std::vector<std::string>& texts, std::vector<ScheduledPause>* schedule, std::string* error) {
  for (const std::string& text : texts) {
    ScheduledPause pause;
    const size_t colon = text.find(':');
    bool ok = colon != std::string::npos;
    try {
      size_t used = 0;
      if (ok) pause.at = std::stod(text.substr(0, colon), &used);
      ok = ok && used == colon && pause.at >= 0;
      const std::string length = ok ? text.substr(colon + 1) : std::string();
      if (ok) pause.seconds = std::stod(length, &used);
      ok = ok && used == length.size() && pause.seconds > 0;
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      *error = "--pause wants AT:SECONDS, not \"" + text + "\"";
      return false;
    }
    schedule->push_back(pause);
  }
  std::sort(schedule->begin(), schedule->end(), [](const ScheduledPause& a, const ScheduledPause& b) { return a.at < b.at; });
  return true;
}

struct ScheduledZap {
  double at = 0;
  bool done = false;
};

// The seeks asked for, in the order of their running times; false with
// `error` set when one is not AT:TO.
bool ScheduleSeeks(const std::vector<std::string>& texts, std::vector<ScheduledSeek>* schedule, std::string* error) {
  for (const std::string& text : texts) {
    ScheduledSeek seek;
    if (!ParseSeek(text, &seek)) {
      *error = "--seek wants AT:TO in seconds (TO may be \"end\"), not \"" + text + "\"";
      return false;
    }
    schedule->push_back(seek);
  }
  std::sort(schedule->begin(), schedule->end(), [](const ScheduledSeek& a, const ScheduledSeek& b) { return a.at < b.at; });
  return true;
}

// Connects the clocked renderers and the subtitle renderer stand-in, whose
// samples are timed into `subtitleTiming`; false when neither audio nor
// video connects.
bool ConnectPlayRenderers(Session& session, bool decode, SubtitleTiming& subtitleTiming) {
  const BriskletProgramInfo info = session.ProgramInfo();
  host::RendererOptions clocked;
  clocked.clocked = true;
  clocked.decode = decode;
  if (info.audioCount > 0) session.ConnectRenderer(kAudioPin, clocked);
  // Pictures come in decoding order; the video renderer, like a decoder,
  // keeps a few waiting so that each is shown at its own time.
  host::RendererOptions video = clocked;
  video.queueDepth = kVideoQueueDepth;
  if (info.videoCount > 0) session.ConnectRenderer(kVideoPin, video);
  host::CGlyphcastStandIn* glyphcast = info.subtitleCount > 0 ? session.ConnectSubtitleRenderer() : nullptr;
  if (!session.Renderer(kAudioPin) && !session.Renderer(kVideoPin)) return false;

  host::CFilterGraph* graph = session.Graph();
  if (glyphcast) {
    glyphcast->onSample = [glyphcast, graph, &subtitleTiming](IMediaSample* sample) {
      BYTE* data = nullptr;
      int64_t pts = 0;
      REFERENCE_TIME compensation = 0;
      LONGLONG firstPcr = 0;
      if (FAILED(sample->GetPointer(&data)) || !PesStartPts(data, sample->GetActualDataLength(), &pts) ||
          !glyphcast->Compensation(&compensation) || !glyphcast->FirstPcr(&firstPcr) ||
          graph->State() != State_Running)
        return;
      // The PTS from the first PCR, across a wrap of the 33-bit clock.
      constexpr int64_t kWrap = int64_t{1} << 33;
      int64_t ticks = ((pts - firstPcr) % kWrap + kWrap) % kWrap;
      if (ticks >= kWrap / 2) ticks -= kWrap;
      const REFERENCE_TIME due = ticks * 1000 / 9 - compensation - glyphcast->SegmentStart();
      std::lock_guard<std::mutex> lock(subtitleTiming.lock);
      subtitleTiming.lateness.push_back(graph->StreamTime() - due);
    };
  }
  return true;
}

// What a run of the graph did.
struct PlayRun {
  std::vector<double> seeks;  // seconds, --from first
  Json pauses = Json::array();
  Json zaps = Json::array();
  LONGLONG position = 0;      // 100 ns, when it stopped
  LONGLONG duration = 0;      // 100 ns, the latest
  long long runningMs = 0;
  std::string sourceError;  // why the source failed while playing; "" when it did not
};

// Runs the graph until the time asked for has passed, the stream has ended
// after the last seek or the user interrupts; seeks on schedule and keeps a
// status line on a terminal. False when the graph does not run.
// The zap of the TV front end, with a writer started apart: OnZapping(0x80),
// the channel change asked of the writer, the wait for the new program
// (the TV host is asked to choose its audio), the seek to the live edge
// that belongs to the zap, OnZapping with the result.
Json Zap(Session& session, int writerPid, double at) {
  IBrisklet* brisklet = nullptr;
  if (FAILED(session.Filter()->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&brisklet))) || !brisklet)
    return {{"at_s", at}, {"new_channel", false}, {"error", "the filter offers no IBrisklet"}};
  WriteLog("brisklet: zap, asking writer %d", writerPid);
  const auto began = Clock::now();
  const int requests = session.TvHost()->AudioRequests();
  brisklet->OnZapping(kZapBegins);
  Json zap = {{"at_s", at}};
  if (kill(static_cast<pid_t>(writerPid), SIGUSR1) != 0) {
    zap["error"] = "the writer (process " + std::to_string(writerPid) + ") cannot be signalled";
  } else {
    while (session.TvHost()->AudioRequests() == requests && Clock::now() - began < kZapTakeWait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool newChannel = session.TvHost()->AudioRequests() != requests;
  session.SeekTo(session.Duration());
  brisklet->OnZapping(newChannel ? kZapSucceeded : kZapFailed);
  brisklet->Release();
  zap["new_channel"] = newChannel;
  zap["new_channel_ms"] =
      newChannel ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()) : Json(nullptr);
  return zap;
}

bool RunPlayback(Session& session, const PlayOptions& options, std::vector<ScheduledSeek>& schedule,
                 std::vector<ScheduledPause>& pauses, std::vector<ScheduledZap>& zaps, PlayRun* run) {
  host::CFilterGraph* graph = session.Graph();
  // A growing source's duration moves on while it plays: the status line
  // and the summary give the latest.
  LONGLONG duration = session.Duration();
  if (options.from >= 0) run->seeks.push_back(brisklet::UnitsToSeconds(session.SeekFromStart(options.from)));

  g_interrupted = false;
  auto previous = std::signal(SIGINT, OnInterrupt);
  const HRESULT runResult = graph->Run();
  const auto started = Clock::now();
  if (FAILED(runResult)) {
    std::signal(SIGINT, previous);
    return false;
  }
  WriteLog("brisklet: play runs");
  const bool status = isatty(STDERR_FILENO) != 0;
  auto lastStatus = started;
  // End-of-stream counts at the last seek: the stream ends anew after it.
  int endBase[2] = {0, 0};
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - started).count();
    if (g_interrupted) break;
    if (options.seconds > 0 && elapsed >= options.seconds) break;
    if (session.SourceFailed(&run->sourceError)) break;
    for (ScheduledSeek& seek : schedule) {
      if (seek.done || elapsed < seek.at) continue;
      seek.done = true;
      // A time counts from the start of what the source holds now (a ring
      // drops its oldest part as it plays).
      const LONGLONG target = seek.to < 0 ? session.Duration() : FromSeconds(seek.to) + session.StartShift();
      WriteLog("brisklet: seek to %.3f s", brisklet::UnitsToSeconds(target));
      // Counted before the seek: a seek to the end can end the stream
      // before SetPositions returns.
      for (int pin = 0; pin < 2; ++pin)
        if (host::CRendererFilter* r = session.Renderer(pin)) endBase[pin] = r->EndOfStreamCount();
      session.SeekTo(target);
      run->seeks.push_back(brisklet::UnitsToSeconds(target));
    }
    for (ScheduledPause& pause : pauses) {
      if (pause.done || elapsed < pause.at) continue;
      pause.done = true;
      WriteLog("brisklet: pause for %.3f s", pause.seconds);
      graph->Pause();
      const auto resume = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause.seconds));
      while (Clock::now() < resume && !g_interrupted) std::this_thread::sleep_for(kPoll);
      LONGLONG held = 0;
      graph->GetCurrentPosition(&held);
      graph->Run();
      run->pauses.push_back({{"at_s", pause.at}, {"seconds", pause.seconds}, {"position_ms", brisklet::WholeMs(held)}});
    }
    for (ScheduledZap& zap : zaps) {
      if (zap.done || elapsed < zap.at) continue;
      zap.done = true;
      run->zaps.push_back(Zap(session, options.writerPid, zap.at));
    }
    const bool pending = std::any_of(schedule.begin(), schedule.end(), [](const ScheduledSeek& s) { return !s.done; }) ||
                         std::any_of(pauses.begin(), pauses.end(), [](const ScheduledPause& s) { return !s.done; }) ||
                         std::any_of(zaps.begin(), zaps.end(), [](const ScheduledZap& s) { return !s.done; });
    bool ended = true;
    for (int pin = 0; pin < 2; ++pin)
      if (host::CRendererFilter* r = session.Renderer(pin)) ended &= r->EndOfStreamCount() > endBase[pin];
    if (ended && !pending) break;
    if (status && now - lastStatus >= kStatusPeriod) {
      lastStatus = now;
      duration = session.Duration();
      LONGLONG position = 0;
      graph->GetCurrentPosition(&position);
      auto count = [&](int pin) { return session.Renderer(pin) ? session.Renderer(pin)->SampleCount() : size_t{0}; };
      std::fprintf(stderr, "\rplay %5.1f s  position %7.2f / %.2f s  audio %zu  video %zu  subtitle %zu ", elapsed,
                   brisklet::UnitsToSeconds(position), brisklet::UnitsToSeconds(duration), count(kAudioPin),
                   count(kVideoPin), count(kSubtitlePin));
    }
  }
  const auto stopped = Clock::now();
  graph->GetCurrentPosition(&run->position);
  run->duration = session.Duration();
  graph->Stop();
  WriteLog("brisklet: play stopped");
  std::signal(SIGINT, previous);
  if (status) std::fprintf(stderr, "\n");
  run->runningMs = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - started).count();
  return true;
}

// Prints the summary of a run as JSON and returns the exit status.
int ReportPlay(Session& session, const PlayOptions& options, const std::string& name, const PlayRun& run,
               SubtitleTiming& subtitleTiming, FirstPicture& firstPicture) {
  // Each pin against the clock. A video picture stamped before the run's
  // compensated start was placed there by the compensation, on purpose,
  // to be shown at once (its time is pushed three times as far into the
  // past): it is not counted as late. The start of a segment is taken as
  // the first audio sample's arrival or start, whichever is earlier, since
  // the compensation was made just before that sample came.
  PinStats stats[3];
  std::map<int, REFERENCE_TIME> segmentStart;
  long long beforeStart = 0;
  int firstSegment[3] = {-1, -1, -1};
  for (int pin : {kAudioPin, kVideoPin}) {
    host::CRendererFilter* renderer = session.Renderer(pin);
    if (renderer == nullptr) continue;
    for (const host::ReceivedSample& s : renderer->Samples()) {
      if (s.size <= 0) continue;
      PinStats& p = stats[pin];
      ++p.delivered;
      if (s.discontinuity) ++p.discontinuities;
      if (!s.hasTime || !s.arrivalValid) continue;
      if (pin == kAudioPin) {
        segmentStart.emplace(s.segment, std::min(s.arrival, s.start));
      } else {
        const auto start = segmentStart.find(s.segment);
        if (start != segmentStart.end() && s.start < start->second) {
          ++beforeStart;
          continue;
        }
      }
      // The start of playback: the earliest time of the first segment.
      if (firstSegment[pin] < 0) firstSegment[pin] = s.segment;
      if (s.segment == firstSegment[pin] && (!p.hasFirst || s.start < p.firstStart)) {
        p.hasFirst = true;
        p.firstStart = s.start;
      }
      CountLate(p, s.arrival - s.start);
    }
  }
  if (host::CRendererFilter* renderer = session.Renderer(kSubtitlePin)) {
    for (const host::ReceivedSample& s : renderer->Samples()) {
      if (s.size <= 0) continue;
      ++stats[kSubtitlePin].delivered;
      if (s.discontinuity) ++stats[kSubtitlePin].discontinuities;
    }
    std::lock_guard<std::mutex> lock(subtitleTiming.lock);
    for (REFERENCE_TIME lateness : subtitleTiming.lateness) CountLate(stats[kSubtitlePin], lateness);
  }

  Json j;
  j["pins"] = {{"audio", stats[kAudioPin].ToJson()},
               {"video", stats[kVideoPin].ToJson()},
               {"subtitle", stats[kSubtitlePin].ToJson()}};
  if (options.decode) {
    for (int pin : {kAudioPin, kVideoPin}) {
      const host::CRendererFilter* renderer = session.Renderer(pin);
      const host::DecodeCounts counts =
          renderer && renderer->Decoder() ? renderer->Decoder()->Counts() : host::DecodeCounts{};
      Json& p = j["pins"][kPinNames[pin]];
      p["decoded"] = counts.decoded;
      p["decode_errors"] = counts.errors;
      if (!counts.codec.empty()) p["codec"] = counts.codec;
    }
  }
  j["seeks"] = run.seeks;
  if (!options.pauses.empty()) j["pauses"] = run.pauses;
  if (!options.zaps.empty()) j["zaps"] = run.zaps;
  j["events"] = Json::array();
  for (const host::GraphEvent& e : session.Graph()->Events()) j["events"].push_back(EventText(e.code));
  j["source"] = name;
  j["duration_ms"] = brisklet::WholeMs(run.duration);
  j["position_ms"] = brisklet::WholeMs(run.position);
  j["running_ms"] = run.runningMs;
  j["rate"] = options.rate;
  auto firstMs = [&](int pin) {
    return stats[pin].hasFirst ? Json(static_cast<double>(stats[pin].firstStart / 10) / 1000.0) : Json(nullptr);
  };
  j["start_ms"] = {{"audio", firstMs(kAudioPin)}, {"video", firstMs(kVideoPin)}};
  j["video_before_start"] = beforeStart;
  {
    std::lock_guard<std::mutex> guard(firstPicture.lock);
    j["first_video_head"] = firstPicture.head.empty() ? Json(nullptr) : Json(firstPicture.head);
  }
  j["media_type_changes"] = session.TvHost()->MediaTypeChanges();
  if (!run.sourceError.empty()) j["error"] = run.sourceError;
  std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  if (!run.sourceError.empty()) return Fail(run.sourceError);
  if (g_interrupted) return 130;
  // A run in which the pins delivered nothing did not do the job.
  if (stats[kAudioPin].delivered == 0 && stats[kVideoPin].delivered == 0)
    return Fail("no audio or video was delivered (see the log)");
  return 0;
}

}  // namespace

int Play(host::FilterModule& module, const PlayOptions& options) {
  std::vector<ScheduledSeek> schedule;
  std::string error;
  if (!ScheduleSeeks(options.seeks, &schedule, &error)) return Fail(error);
  std::vector<ScheduledPause> pauses;
  if (!SchedulePauses(options.pauses, &pauses, &error)) return Fail(error);
  std::vector<ScheduledZap> zaps;
  for (double at : options.zaps) zaps.push_back({at, false});
  std::sort(zaps.begin(), zaps.end(), [](const ScheduledZap& a, const ScheduledZap& b) { return a.at < b.at; });
  if (!zaps.empty() && options.writerPid <= 0) return Fail("--zap wants --writer-pid, the process id of the timeshift writer");
  if (!zaps.empty() && kill(static_cast<pid_t>(options.writerPid), 0) != 0)
    return Fail("no writer process " + std::to_string(options.writerPid) + " to ask for the channel change");

  std::unique_ptr<DemoFile> demo;
  std::string name = options.source;
  if (name.empty()) {
    demo = std::make_unique<DemoFile>();
    if (!demo->ok()) return Fail("cannot write the demo stream to the temporary folder");
    name = demo->path();
  }
  Session session(module);
  session.SetProgram(options.program);
  if (!session.Create() || !session.Open(name)) return Fail(session.Error());
  SubtitleTiming subtitleTiming;
  if (!ConnectPlayRenderers(session, options.decode, subtitleTiming))
    return Fail("neither the audio nor the video pin of the filter connects (see the log)");
  // The duration is the connected pins'.
  if (const std::string beyond = session.BeyondTheEnd(options.from, true); !beyond.empty()) return Fail(beyond);
  if (options.rate != 1.0 && FAILED(session.Graph()->SetRate(options.rate)))
    return Fail("the source does not take the rate");
  FirstPicture firstPicture;
  if (host::CRendererFilter* video = session.Renderer(kVideoPin)) firstPicture.Watch(video);
  PlayRun run;
  const bool ran = RunPlayback(session, options, schedule, pauses, zaps, &run);
  if (host::CRendererFilter* video = session.Renderer(kVideoPin)) video->onSample = nullptr;
  if (!ran) return Fail("the graph does not run (see the log)");
  return ReportPlay(session, options, name, run, subtitleTiming, firstPicture);
}

}  // namespace cli
