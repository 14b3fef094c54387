// brisklet extract: runs the graph with fast renderers and writes what the
// pins deliver: the elementary streams, the subtitle packets and a table of
// every sample.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/AudioFrame.h"
#include "filter/ControlInterfaces.h"
#include "host/cli/Commands.h"
#include "host/cli/Progress.h"
#include "host/cli/Session.h"
#include "host/cli/TeletextOutput.h"
#include "host/OutputFile.h"

namespace cli {

namespace {

// Waits between looks at the renderers.
constexpr auto kPoll = std::chrono::milliseconds(50);
// A run in which no pin delivers anything for this long has stalled.
constexpr auto kStallLimit = std::chrono::seconds(15);
// After audio and video have ended, the subtitle pin gets this long to end.
constexpr auto kSubtitleGrace = std::chrono::seconds(2);
constexpr size_t kNalLengthSize = 4;

GUID WaveFormatSubtype(WORD tag) { return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}}; }

// MPEG audio of layer III: the frames at the start of a sample say so, or,
// when the sample holds less than two of them, the header it begins with.
bool MpegLayer3Frames(const uint8_t* data, size_t size) {
  const AudioFrameFormat format = AudioFramesFormat(data, size);
  if (format != AudioFrameFormat::kNone) return format == AudioFrameFormat::kMpegLayer3;
  return AudioFrameSize(data, size) > 0 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0 && ((data[1] >> 1) & 3) == 1;
}

// By the media type; MPEG audio (the MPEG audio subtypes, and any subtype
// not named here) by the layer of its frames, which no subtype tells:
// layer III is mp3, layers I and II mp2. `frames` is null while no sample
// has come.
std::string AudioExtension(const GUID& subtype, const uint8_t* frames, size_t size) {
  if (IsEqualGUID(subtype, MEDIASUBTYPE_DOLBY_AC3)) return "ac3";
  if (IsEqualGUID(subtype, MEDIASUBTYPE_DOLBY_DDPLUS)) return "eac3";
  if (IsEqualGUID(subtype, WaveFormatSubtype(0x00FF))) return "aac";
  if (IsEqualGUID(subtype, WaveFormatSubtype(0x01FF))) return "latm";
  if (IsEqualGUID(subtype, BRISKLET_MEDIASUBTYPE_DTS)) return "dts";
  if (IsEqualGUID(subtype, BRISKLET_MEDIASUBTYPE_HDMV_LPCM_AUDIO)) return "lpcm";
  return frames != nullptr && MpegLayer3Frames(frames, size) ? "mp3" : "mp2";
}

// Whether the audio file's name waits for the first frames.
bool NamedByFrames(const GUID& subtype) { return AudioExtension(subtype, nullptr, 0) == "mp2"; }

// The PMT's H.264 and HEVC stream types.
constexpr int kStreamTypeH264 = 0x1B;
constexpr int kStreamTypeHevc = 0x24;

// By the media type the pin connected with or, while the video format is
// unknown (no media type names a codec then), by the stream type.
std::string VideoExtension(const GUID& subtype, int streamType) {
  if (IsEqualGUID(subtype, MEDIASUBTYPE_AVC1) || IsEqualGUID(subtype, MEDIASUBTYPE_H264)) return "h264";
  if (IsEqualGUID(subtype, MEDIASUBTYPE_HEVC)) return "hevc";
  if (IsEqualGUID(subtype, GUID_NULL) && streamType == kStreamTypeH264) return "h264";
  if (IsEqualGUID(subtype, GUID_NULL) && streamType == kStreamTypeHevc) return "hevc";
  return "m2v";
}

// A file one pin wrote, for the report.
struct WrittenFile {
  std::string path;
  long long samples = 0;
  long long bytes = 0;
  bool whole = true;  // closed with every byte written
};

// One pin's output file and its count of samples. A pin whose media type
// changes (a recording in which MPEG-2 video becomes H.264) goes on in a
// new file named for the new format, in that format's own framing:
// video.m2v, then video-2.h264, video-3.m2v and so on.
struct PinOutput {
  host::OutputFile file;
  std::string path;
  std::string stem;  // "audio", "video", "subtitle"
  bool annexB = false;  // length-prefixed NAL units become start codes
  // The subtype the file was opened for, and the subtype of the renderer's
  // connection when last looked at (null: the file's format never changes).
  GUID subtype = GUID_NULL;
  GUID connected = GUID_NULL;
  const CMediaType* connection = nullptr;
  int streamType = 0;  // the video stream type, for a subtype that names no codec
  bool nameByFrames = false;  // the first frames name the file (MPEG audio)
  int files = 0;  // files opened so far
  long long fileSamples = 0, fileBytes = 0;  // of the current file
  std::vector<WrittenFile> finished;  // files before the current one
  std::string failure;  // the first file that failed, "<path>: <reason>"
  long long samples = 0;
  long long bytes = 0;
  bool timed = false;
  REFERENCE_TIME firstStart = 0, lastStart = 0;
  bool full = false;  // the limit of stream has been written
  std::vector<iovec> pieces;  // an H.264 sample's start codes and NAL units
  // Guards the fields above against the run's polls; each pin's thread
  // writes its own output under its own lock, so the two pins never wait
  // for each other's writes.
  mutable std::mutex lock;
};

// Opens the pin's next file for a format of `subtype`; `frames` (null when
// no sample has come) are the first bytes that go in it. False when the
// file cannot be made.
bool OpenNextFile(PinOutput& out, const std::filesystem::path& folder, int pin, const GUID& subtype,
                  const uint8_t* frames, size_t size) {
  std::string extension;
  if (pin == kAudioPin) {
    extension = AudioExtension(subtype, frames, size);
    out.nameByFrames = frames == nullptr && NamedByFrames(subtype);
  } else if (pin == kVideoPin) {
    extension = VideoExtension(subtype, out.streamType);
    // H.264 samples are length-prefixed whatever the media type says.
    out.annexB = extension == "h264" && !IsEqualGUID(subtype, MEDIASUBTYPE_H264);
  } else {
    extension = "ts";
  }
  out.subtype = subtype;
  ++out.files;
  const std::string name = out.stem + (out.files > 1 ? "-" + std::to_string(out.files) : "") + "." + extension;
  out.path = (folder / name).string();
  out.fileSamples = out.fileBytes = 0;
  return out.file.Open(out.path);
}

// Closes the pin's file and keeps what it holds for the report.
void FinishFile(PinOutput& out) {
  if (!out.file.IsOpen()) return;
  const bool whole = out.file.Close();
  if (!whole && out.failure.empty()) out.failure = out.file.Error();
  out.finished.push_back({out.path, out.fileSamples, out.fileBytes, whole});
}

// How far a sample's time may lie behind one delivered before it: audio and
// subtitles are done with a limit once they deliver a sample this far past
// the cut. Video is done at its first picture past the cut (see Write).
constexpr REFERENCE_TIME kReorderSpan = 5000000;  // 500 ms

// Wakes the run's loop as soon as something it waits for happens (a pin
// ends, a limit is reached, a write fails) rather than at its next look.
class Wakeup {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_set = true;
    }
    m_changed.notify_all();
  }
  // Returns when notified since the last call, or after `timeout`.
  void Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, timeout, [&] { return m_set; });
    m_set = false;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};

// Each output file buffers small samples and writes a picture straight
// from the sample in one call, an H.264 one with its start codes.
class SampleWriter {
 public:
  SampleWriter(host::OutputFile& table, Wakeup& wakeup) : m_table(table), m_wakeup(wakeup) {
    static const char kHeader[] = "pin,index,start,stop,size,sync,discontinuity\n";
    m_table.Write(kHeader, sizeof(kHeader) - 1);
  }

  // `limit` > 0: every pin is cut at the same stream time, that many
  // seconds after the earliest first sample of audio and video, or after
  // the segment's start (time 0) when samples come before it (the pictures
  // from the key frame before a seek's target): samples that start there or
  // later are not written.
  SampleWriter(host::OutputFile& table, double limit, Wakeup& wakeup) : SampleWriter(table, wakeup) { m_limit = static_cast<REFERENCE_TIME>(limit * static_cast<double>(brisklet::kUnitsPerSecond)); }

  void Write(int pin, IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const long size = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT timeResult = sample->GetTime(&start, &stop);
    PinOutput& out = outputs[pin];
    std::lock_guard<std::mutex> lock(out.lock);
    if (out.full) return;
    // A pin that is idle or restarting hands on an empty sample so that its
    // streaming thread gets back to its commands: it carries no stream, and
    // whether one comes depends on thread timing, so it is neither written
    // nor counted.
    if (size <= 0 && FAILED(timeResult)) return;
    if (m_limit > 0 && SUCCEEDED(timeResult) && size > 0) {
      // The first sample of audio or video that starts before the others
      // sets where the stream begins, never before the segment's start; the
      // pins share it.
      REFERENCE_TIME origin = 0;
      bool originKnown = false;
      {
        std::lock_guard<std::mutex> originLock(m_originLock);
        const REFERENCE_TIME begins = std::max<REFERENCE_TIME>(start, 0);
        if (pin != kSubtitlePin && !out.timed && (!m_originKnown || begins < m_origin)) {
          m_origin = begins;
          m_originKnown = true;
        }
        origin = m_origin;
        originKnown = m_originKnown;
      }
      const REFERENCE_TIME cut = origin + m_limit;
      if (originKnown && start >= cut) {
        // Pictures come in decode order: the B pictures after one past the
        // cut are shown before it but need it, so the video ends there and
        // stays one unbroken run of the stream that decodes.
        if (pin == kVideoPin || start >= cut + kReorderSpan) {
          out.full = true;
          m_wakeup.Notify();
        }
        return;
      }
    }
    char startText[24] = "", stopText[24] = "";
    if (SUCCEEDED(timeResult)) {
      std::snprintf(startText, sizeof(startText), "%lld", static_cast<long long>(start));
      if (timeResult == S_OK) std::snprintf(stopText, sizeof(stopText), "%lld", static_cast<long long>(stop));
    }
    char row[160];
    const int rowLength =
        std::snprintf(row, sizeof(row), "%s,%lld,%s,%s,%ld,%d,%d\n", kPinNames[pin], out.samples, startText, stopText,
                      size, sample->IsSyncPoint() == S_OK ? 1 : 0, sample->IsDiscontinuity() == S_OK ? 1 : 0);
    {
      // The table is the one file the pins share: a row at a time.
      std::lock_guard<std::mutex> tableLock(m_tableLock);
      m_table.Write(row, static_cast<size_t>(std::clamp(rowLength, 0, static_cast<int>(sizeof(row)) - 1)));
      if (m_table.Failed()) m_wakeup.Notify();
    }
    ++out.samples;
    if (SUCCEEDED(timeResult) && size > 0) {
      if (!out.timed) out.firstStart = start;
      out.timed = true;
      out.lastStart = start;
    }
    if (data != nullptr && size > 0) FollowFormat(out, pin, sample, data, static_cast<size_t>(size));
    ++out.fileSamples;
    if (data == nullptr || size <= 0 || !out.file.IsOpen()) return;
    out.bytes += size;
    out.fileBytes += size;
    if (!out.annexB) {
      out.file.Write(data, static_cast<size_t>(size));
      if (out.file.Failed()) m_wakeup.Notify();
      return;
    }
    static uint8_t kStartCode[4] = {0, 0, 0, 1};
    out.pieces.clear();
    size_t p = 0;
    const size_t end = static_cast<size_t>(size);
    while (p + kNalLengthSize <= end) {
      const size_t length = (size_t{data[p]} << 24) | (size_t{data[p + 1]} << 16) | (size_t{data[p + 2]} << 8) | data[p + 3];
      p += kNalLengthSize;
      if (length > end - p) {
        WriteLog("brisklet: video sample %lld has a NAL unit length past its end", out.samples - 1);
        p -= kNalLengthSize;
        break;
      }
      out.pieces.push_back({kStartCode, sizeof(kStartCode)});
      out.pieces.push_back({data + p, length});
      p += length;
    }
    if (p < end) out.pieces.push_back({data + p, end - p});
    out.file.Write(out.pieces.data(), static_cast<int>(out.pieces.size()));
    if (out.file.Failed()) m_wakeup.Notify();
  }

  // The folder the pins' files go in.
  void SetFolder(const std::filesystem::path& folder) { m_folder = folder; }

  // The limit of stream has been written on the pin.
  bool Full(int pin) {
    std::lock_guard<std::mutex> lock(outputs[pin].lock);
    return outputs[pin].full;
  }
  // Seconds of stream delivered on the pin that has delivered the most.
  double StreamSeconds() {
    double seconds = 0;
    for (const PinOutput& out : outputs) {
      std::lock_guard<std::mutex> lock(out.lock);
      if (out.timed) seconds = std::max(seconds, brisklet::UnitsToSeconds(out.lastStart - out.firstStart));
    }
    return seconds;
  }
  long long Bytes() {
    long long bytes = 0;
    for (const PinOutput& out : outputs) {
      std::lock_guard<std::mutex> lock(out.lock);
      bytes += out.bytes;
    }
    return bytes;
  }
  long long Total() {
    long long samples = 0;
    for (const PinOutput& out : outputs) {
      std::lock_guard<std::mutex> lock(out.lock);
      samples += out.samples;
    }
    return samples;
  }
  long long Samples(int pin) {
    std::lock_guard<std::mutex> lock(outputs[pin].lock);
    return outputs[pin].samples;
  }
  // "<path>: <reason>" of the first file a write failed on, "" while none.
  std::string WriteError() {
    for (const PinOutput& out : outputs) {
      std::lock_guard<std::mutex> lock(out.lock);
      if (!out.failure.empty()) return out.failure;
      if (out.file.Failed()) return out.file.Error();
    }
    std::lock_guard<std::mutex> lock(m_tableLock);
    return m_table.Error();
  }

  PinOutput outputs[3];

 private:
  // Before the first bytes of a sample go out: a new media type on the pin
  // (attached to the sample, or the pin reconnected with it) that names
  // another format ends the file and opens the next; the first frames of
  // MPEG audio settle the name of its file (mp2 or mp3).
  void FollowFormat(PinOutput& out, int pin, IMediaSample* sample, const uint8_t* data, size_t size) {
    if (out.connection == nullptr) return;
    GUID subtype = out.subtype;
    AM_MEDIA_TYPE* attached = nullptr;
    if (sample->GetMediaType(&attached) == S_OK && attached != nullptr) {
      subtype = attached->subtype;
      DeleteMediaType(attached);
    } else if (!IsEqualGUID(*out.connection->Subtype(), out.connected)) {
      out.connected = *out.connection->Subtype();
      subtype = out.connected;
    }
    // MPEG audio of layer II and of layer III share their media types: a
    // new stream (after a discontinuity) whose frames are of the other
    // layer is a change of format too.
    const bool layerChanged = pin == kAudioPin && !out.nameByFrames && NamedByFrames(subtype) &&
                              sample->IsDiscontinuity() == S_OK &&
                              AudioFramesFormat(data, size) != AudioFrameFormat::kNone &&
                              std::filesystem::path(out.path).extension() != "." + AudioExtension(subtype, data, size);
    if (!IsEqualGUID(subtype, out.subtype) || layerChanged) {
      WriteLog("brisklet: the %s pin's format changed at its sample %lld: a new file", kPinNames[pin], out.samples - 1);
      FinishFile(out);
      out.nameByFrames = false;
      if (!OpenNextFile(out, m_folder, pin, subtype, data, size)) m_wakeup.Notify();
      return;
    }
    if (!out.nameByFrames) return;
    out.nameByFrames = false;
    const std::string extension = AudioExtension(subtype, data, size);
    const std::filesystem::path named = std::filesystem::path(out.path).replace_extension(extension);
    if (named.string() == out.path) return;
    if (!out.file.Rename(named.string())) {
      m_wakeup.Notify();
      return;
    }
    out.path = named.string();
  }

  std::filesystem::path m_folder;
  std::mutex m_tableLock;
  host::OutputFile& m_table;
  Wakeup& m_wakeup;
  REFERENCE_TIME m_limit = 0;
  std::mutex m_originLock;
  REFERENCE_TIME m_origin = 0;
  bool m_originKnown = false;
};

bool Ended(host::CRendererFilter* renderer) { return renderer == nullptr || renderer->EndOfStreamCount() > 0; }

// Keeps each of the audio and video renderers within 2 s of stream of the
// other. Nothing paces the pins here (the graph runs without a clock), and
// each pin reads the source on its own thread when its queue is empty:
// unchecked, the faster pin reads the source ahead while the other's queue
// fills up to its cap, holding tens of megabytes. A real graph's clocked
// renderers keep the two together the same way.
class AudioVideoPacing {
 public:
  static constexpr REFERENCE_TIME kLead = 20000000;  // 2 s of stream
  static constexpr auto kStallLimit = std::chrono::seconds(2);

  void OnAudio(IMediaSample* sample, host::CRendererFilter* video) { Pace(sample, m_audio, m_video, video); }
  void OnVideo(IMediaSample* sample, host::CRendererFilter* audio) { Pace(sample, m_video, m_audio, audio); }
  void Stop() { m_stop = true; }

 private:
  struct Progress {
    std::atomic<REFERENCE_TIME> first{0};
    std::atomic<REFERENCE_TIME> last{0};
    std::atomic<bool> seen{false};
    std::atomic<long long> samples{0};
    // This pin's sample count when the other pin stopped waiting for it:
    // until it delivers again, nobody waits for it (a stream that stops
    // coming would cost every sample of the other the whole stall limit).
    std::atomic<long long> givenUpAt{-1};
  };

  // Waits while the sample lies more than kLead after the other pin's last
  // sample, unless the other pin has ended, makes no progress or extract
  // stops; then records the sample as this pin's progress. Until the other
  // pin delivers its first sample only this pin's first passes, as clocked
  // renderers each hold their first until all have one: the other pin's
  // thread may start late, and this one must not read the source on
  // meanwhile past what the other still has to deliver (a channel change
  // there flushes it).
  void Pace(IMediaSample* sample, Progress& own, Progress& other, host::CRendererFilter* otherRenderer) {
    REFERENCE_TIME start = 0, stop = 0;
    if (sample->GetTime(&start, &stop) == S_OK) {
      if (!own.seen) own.first = start;
      long long seen = other.samples;
      auto lastProgress = std::chrono::steady_clock::now();
      auto ahead = [&] {
        if (other.seen) return start - other.last > kLead;
        return other.samples == 0 ? own.samples > 0 : start - own.first > kLead;
      };
      while (!m_stop && other.givenUpAt != seen && !Ended(otherRenderer) && ahead()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (other.samples != seen) {
          seen = other.samples;
          lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress > kStallLimit) {
          other.givenUpAt = seen;
          break;
        }
      }
      own.last = start;
      own.seen = true;
    }
    ++own.samples;
  }

  Progress m_audio;
  Progress m_video;
  std::atomic<bool> m_stop{false};
};

// Enables the audio and subtitle streams asked for; false with `error` set
// when the source has no such stream.
bool SelectStreams(Session& session, const ExtractOptions& options, std::string* error) {
  const BriskletProgramInfo info = session.ProgramInfo();
  if (options.audio >= 0) {
    if (options.audio >= info.audioCount) {
      *error = "no audio stream " + std::to_string(options.audio) + " in " + options.source + " (it has " +
               std::to_string(info.audioCount) + ")";
      return false;
    }
    IAMStreamSelect* select = nullptr;
    if (SUCCEEDED(session.Filter()->QueryInterface(IID_IAMStreamSelect, reinterpret_cast<void**>(&select)))) {
      select->Enable(options.audio, AMSTREAMSELECTENABLE_ENABLE);
      select->Release();
    }
    session.TvHost()->Drain();
  }
  if (options.subtitle >= 0) {
    ISubtitleStream* subtitles = nullptr;
    HRESULT hr = E_NOINTERFACE;
    if (SUCCEEDED(session.Filter()->QueryInterface(IID_ISubtitleStream, reinterpret_cast<void**>(&subtitles)))) {
      hr = subtitles->SetSubtitleStream(options.subtitle);
      subtitles->Release();
    }
    if (hr != S_OK) {
      *error = "no subtitle stream " + std::to_string(options.subtitle) + " in " + options.source + " (it has " +
               std::to_string(info.subtitleCount) + ")";
      return false;
    }
  }
  return true;
}

// Connects the fast renderers; false when neither audio nor video connects.
bool ConnectExtractRenderers(Session& session, bool decode) {
  const BriskletProgramInfo info = session.ProgramInfo();
  host::RendererOptions fast;
  fast.clocked = false;
  fast.decode = decode;
  fast.keepRecords = false;  // the samples go to the files and the table
  if (info.audioCount > 0) session.ConnectRenderer(kAudioPin, fast);
  if (info.videoCount > 0) session.ConnectRenderer(kVideoPin, fast);
  if (info.subtitleCount > 0) session.ConnectSubtitleRenderer();
  return session.Renderer(kAudioPin) || session.Renderer(kVideoPin);
}

// Opens one file per connected pin in `out`, named after its media type.
bool OpenOutputs(Session& session, const std::filesystem::path& out, SampleWriter& writer) {
  writer.SetFolder(out);
  bool opened = true;
  for (int pin : {kAudioPin, kVideoPin, kSubtitlePin}) {
    host::CRendererFilter* renderer = session.Renderer(pin);
    if (renderer == nullptr) continue;
    PinOutput& o = writer.outputs[pin];
    o.stem = kPinNames[pin];
    const GUID subtype = session.ConnectedSubtype(pin);
    if (pin != kSubtitlePin) {
      o.connection = &renderer->InputPin()->CurrentMediaType();
      o.connected = subtype;
    }
    if (pin == kVideoPin) {
      const BriskletProgramInfo info = session.ProgramInfo();
      o.streamType = info.videoCount > 0 ? info.video[0].streamType : 0;
    }
    opened &= OpenNextFile(o, out, pin, subtype, nullptr, 0);
  }
  return opened;
}

// Runs the graph until audio and video have ended (and the subtitles, or
// their grace), the limit of stream is written or nothing comes for too
// long; a progress line on a terminal. Returns the exit status.
int RunExtract(Session& session, const ExtractOptions& options, SampleWriter& writer, AudioVideoPacing& pacing,
               Wakeup& wakeup) {
  host::CRendererFilter* audioRenderer = session.Renderer(kAudioPin);
  host::CRendererFilter* videoRenderer = session.Renderer(kVideoPin);
  for (int pin = 0; pin < 3; ++pin) {
    host::CRendererFilter* r = session.Renderer(pin);
    if (r == nullptr) continue;
    r->onSample = [&writer, &pacing, audioRenderer, videoRenderer, pin](IMediaSample* s) {
      if (pin == kAudioPin) pacing.OnAudio(s, videoRenderer);
      if (pin == kVideoPin) pacing.OnVideo(s, audioRenderer);
      writer.Write(pin, s);
    };
    r->onEndOfStream = [&wakeup] { wakeup.Notify(); };
  }

  // No clock: the graph runs as fast as the source is read.
  session.Graph()->UseClock(false);
  if (options.from >= 0) session.SeekFromStart(options.from);
  const HRESULT runResult = session.Graph()->Run();
  int status = 0;
  if (FAILED(runResult)) {
    status = Fail("the graph does not run (see the log)");
  } else {
    Progress progress("extract", isatty(STDERR_FILENO) != 0);
    // The stretch to deliver: to the end of the source or --seconds of it.
    const LONGLONG duration = session.Duration();
    double span = brisklet::UnitsToSeconds(duration) - std::max(0.0, options.from);
    if (options.seconds > 0 && (span <= 0 || options.seconds < span)) span = options.seconds;
    auto lastChange = std::chrono::steady_clock::now();
    auto avEnded = lastChange;
    bool avDone = false;
    long long lastTotal = 0;
    for (;;) {
      wakeup.Wait(kPoll);
      const auto now = std::chrono::steady_clock::now();
      const long long total = writer.Total();
      if (total != lastTotal) {
        lastTotal = total;
        lastChange = now;
      }
      const bool audioVideoEnded = Ended(session.Renderer(kAudioPin)) && Ended(session.Renderer(kVideoPin));
      if (audioVideoEnded && !avDone) {
        avDone = true;
        avEnded = now;
      }
      if (std::string why; session.SourceFailed(&why)) {
        status = Fail(why);
        break;
      }
      if (const std::string unwritten = writer.WriteError(); !unwritten.empty()) {
        status = Fail("cannot write " + unwritten);
        break;
      }
      if (avDone && (Ended(session.Renderer(kSubtitlePin)) || now - avEnded > kSubtitleGrace)) break;
      // With a limit: once audio and video have each written theirs (or
      // ended), whichever was faster.
      auto done = [&](int pin) { return Ended(session.Renderer(pin)) || writer.Full(pin); };
      if (done(kAudioPin) && done(kVideoPin) && (writer.Full(kAudioPin) || writer.Full(kVideoPin))) break;
      if (now - lastChange > kStallLimit) {
        status = Fail("no samples for 15 s; stopped (see the log)");
        break;
      }
      char samples[96];
      std::snprintf(samples, sizeof(samples), "%.1f s of stream", writer.StreamSeconds());
      progress.Show(span > 0 ? writer.StreamSeconds() / span : -1, writer.Bytes(), samples);
    }
    progress.Done();
  }
  pacing.Stop();
  session.Graph()->Stop();
  for (int pin = 0; pin < 3; ++pin)
    if (host::CRendererFilter* r = session.Renderer(pin)) {
      r->onSample = nullptr;
      r->onEndOfStream = nullptr;
    }
  return status;
}

// Closes the files and says what was written and, for decoding renderers,
// what decoded; answers the first file that could not be written, with
// the reason ("" when all were).
std::string ReportExtract(Session& session, SampleWriter& writer, host::OutputFile& table) {
  std::string failed;
  const auto close = [&](host::OutputFile& file, const std::string& line) {
    if (!file.IsOpen()) return;
    if (file.Close()) {
      std::cout << line << "\n";
    } else if (failed.empty()) {
      failed = file.Error();
    }
  };
  const auto line = [](const WrittenFile& f) {
    return "wrote " + f.path + " (" + std::to_string(f.samples) + " samples, " + std::to_string(f.bytes) + " bytes)";
  };
  for (PinOutput& o : writer.outputs) {
    std::lock_guard<std::mutex> lock(o.lock);
    for (const WrittenFile& f : o.finished) {
      if (f.whole) std::cout << line(f) << "\n";
    }
    if (failed.empty() && !o.failure.empty()) failed = o.failure;
    close(o.file, line({o.path, o.fileSamples, o.fileBytes}));
  }
  close(table, "wrote " + table.Path());
  for (int pin : {kAudioPin, kVideoPin}) {
    const host::CRendererFilter* renderer = session.Renderer(pin);
    if (renderer == nullptr || renderer->Decoder() == nullptr) continue;
    // A line for each format the pin delivered, in their order.
    std::vector<host::DecodeCounts> all = renderer->EarlierDecodes();
    all.push_back(renderer->Decoder()->Counts());
    for (const host::DecodeCounts& counts : all)
      std::cout << "decoded " << kPinNames[pin] << " (" << counts.codec << "): " << counts.decoded
                << (pin == kVideoPin ? " pictures, " : " frames, ") << counts.errors << " errors\n";
  }
  return failed;
}

}  // namespace

int Extract(host::FilterModule& module, const ExtractOptions& options) {
  std::error_code ec;
  const std::filesystem::path out = std::filesystem::u8path(options.out);
  std::filesystem::create_directories(out, ec);
  if (ec || !std::filesystem::is_directory(out)) return Fail("cannot make the folder " + options.out);

  Session session(module);
  session.SetProgram(options.program);
  if (!session.Create(options.audio) || !session.Open(options.source)) return Fail(session.Error());
  std::string error;
  if (!SelectStreams(session, options, &error)) return Fail(error);
  if (!ConnectExtractRenderers(session, options.decode))
    return Fail("neither the audio nor the video pin of the filter connects (see the log)");
  // The duration is the connected pins'.
  if (const std::string beyond = session.BeyondTheEnd(options.from, true); !beyond.empty()) return Fail(beyond);

  const std::filesystem::path tablePath = out / "samples.csv";
  host::OutputFile table;
  if (!table.Open(tablePath.string())) return Fail("cannot write " + tablePath.string());
  Wakeup wakeup;
  SampleWriter writer(table, options.seconds, wakeup);
  TeletextOutput teletext;
  if (!OpenOutputs(session, out, writer) || !teletext.Start(session.Filter(), out, session.ProgramInfo()))
    return Fail("cannot write into " + options.out);
  AudioVideoPacing pacing;
  int status = RunExtract(session, options, writer, pacing, wakeup);
  teletext.Finish();
  const bool delivered = writer.outputs[kAudioPin].bytes > 0 || writer.outputs[kVideoPin].bytes > 0;
  // A file that could not be written in full fails the run, whatever was
  // delivered.
  const std::string unwritten = ReportExtract(session, writer, table);
  if (status == 0 && !unwritten.empty()) status = Fail("cannot write " + unwritten);
  // A run in which the pins delivered nothing did not do the job; a source
  // that grows may have had less than --from asked for only now.
  if (status == 0 && !delivered) {
    const std::string beyond = session.BeyondTheEnd(options.from, false);
    status = Fail(beyond.empty() ? "no audio or video was delivered (see the log)" : beyond);
  }
  // A server that would not start where --from asked: what was written
  // starts elsewhere, which is not the job asked for. Without --from it is
  // only said.
  if (const std::string note = session.SourceNote(); status == 0 && !note.empty()) {
    if (options.from > 0) status = Fail(note + "; what was written does not start at --from");
    else std::fprintf(stderr, "brisklet: %s\n", note.c_str());
  }
  return status;
}

}  // namespace cli
