// Live TV end to end: the filter with its real pins in the graph host plays
// a ".tsbuffer" while the TV-server stand-in (brisklet-tswriter's core)
// writes it at the streams' own pace. What the renderers receive is judged
// against ffmpeg's -c copy extraction of the source streams.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "platform/win32/strings.h"
#include "sources/MultiFileReader.h"
#include "tests/support/GraphFixture.h"
#include "tests/support/AnnexB.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "tools/tswriter/TsBufferWriter.h"

namespace fs = std::filesystem;
using testing_support::IsolatedEnvironment;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;

using testing_support::ShellQuiet;
using testing_support::Quote;

// One channel of the live buffer: its transport stream and ffmpeg's copy of
// its elementary streams.
struct Channel {
  fs::path ts;
  bool h264 = false;
  Bytes video;  // MPEG-2 video, or H.264 in Annex B
  Bytes audio;  // MP2 frames, or AAC in ADTS
  std::vector<Bytes> nals;  // H.264: the NAL units of `video`
};

Bytes Extract(const fs::path& ts, const char* stream, const fs::path& out) {
  if (!ShellQuiet("ffmpeg -y -v error -i " + Quote(ts) + " -map 0:" + stream + " -c copy -f data " + Quote(out))) return {};
  const std::string s = testing_support::ReadFile(out);
  return Bytes(s.begin(), s.end());
}

using testing_support::AnnexBNals;

// The video pin delivers H.264 access units as 4-byte length-prefixed NALs.
std::vector<Bytes> LengthPrefixedNals(const Bytes& sample) {
  std::vector<Bytes> nals;
  size_t pos = 0;
  while (pos + 4 <= sample.size()) {
    const size_t length = static_cast<size_t>(sample[pos]) << 24 | static_cast<size_t>(sample[pos + 1]) << 16 |
                          static_cast<size_t>(sample[pos + 2]) << 8 | sample[pos + 3];
    pos += 4;
    if (pos + length > sample.size()) break;
    Bytes nal(sample.begin() + static_cast<long>(pos), sample.begin() + static_cast<long>(pos + length));
    while (!nal.empty() && nal.back() == 0) nal.pop_back();
    nals.push_back(std::move(nal));
    pos += length;
  }
  return nals;
}

// A channel made by ffmpeg. `encode` chooses codecs, PIDs and the service;
// `offsetSeconds` moves its clock so that it runs on after the channel before
// it, as a server that keeps its buffer's clock running does.
// The audio is seeded noise: unlike a steady tone, no two frames of it are
// alike, so a run of delivered bytes has only one place in the stream.
Channel MakeChannel(const fs::path& dir, const std::string& name, int seconds, const std::string& picture,
                    const std::string& size, int noiseSeed, const std::string& encode, bool h264,
                    double offsetSeconds) {
  Channel c;
  c.h264 = h264;
  c.ts = dir / (name + ".ts");
  const std::string cmd = "ffmpeg -y -v error -f lavfi -i " + picture + "=size=" + size +
                          ":rate=25 -f lavfi -i anoisesrc=seed=" + std::to_string(noiseSeed) +
                          ":amplitude=0.3:sample_rate=48000 -t " + std::to_string(seconds) +
                          " -fflags +bitexact -flags:v +bitexact -flags:a +bitexact " + encode +
                          " -output_ts_offset " + std::to_string(offsetSeconds) + " -f mpegts " + Quote(c.ts);
  if (!ShellQuiet(cmd)) return {};
  c.video = Extract(c.ts, "v:0", dir / (name + ".video"));
  c.audio = Extract(c.ts, "a:0", dir / (name + ".audio"));
  if (h264) c.nals = AnnexBNals(c.video);
  if (c.video.empty() || c.audio.empty()) return {};
  return c;
}

const char* kMpeg2Mp2 = "-c:v mpeg2video -g 12 -bf 2 -b:v 1M -c:a mp2 -b:a 128k";
// Another program: its own service, PMT PID and elementary PIDs. Its AAC
// at 64 kbit/s comes in ffmpeg's default PES of some 2.9 KB, about 360 ms
// of sound each: live the next PES comes only that much later.
const char* kH264Aac =
    "-pix_fmt yuv420p -c:v libx264 -preset veryfast -threads 1 -g 25 -b:v 800k -c:a aac -b:a 64k "
    "-mpegts_service_id 2 -mpegts_pmt_start_pid 0x1100 -mpegts_start_pid 0x200";
const char* kMpeg2Mp2OtherPids =
    "-c:v mpeg2video -g 12 -bf 2 -b:v 1M -c:a mp2 -b:a 128k "
    "-mpegts_service_id 3 -mpegts_pmt_start_pid 0x1200 -mpegts_start_pid 0x300";

// Where `part` lies in `whole`, or SIZE_MAX.
size_t Find(const Bytes& whole, const Bytes& part, size_t from = 0) {
  if (part.empty() || from > whole.size()) return SIZE_MAX;
  const auto at = std::search(whole.begin() + static_cast<long>(from), whole.end(), part.begin(), part.end());
  return at == whole.end() ? SIZE_MAX : static_cast<size_t>(at - whole.begin());
}

// A sample as the renderer got it, with the time it arrived.
struct Arrival {
  Clock::time_point at;
  bool hasTime = false;
  REFERENCE_TIME start = 0;
  bool discontinuity = false;
  // Flushes the renderer had seen when the sample came.
  int flushes = 0;
  Bytes bytes;
};

// A fast renderer that keeps every sample with its arrival time.
class Recorder {
 public:
  explicit Recorder(host::CRendererFilter* renderer) : m_renderer(renderer) {
    renderer->onSample = [this](IMediaSample* sample) {
      Arrival a;
      a.at = Clock::now();
      REFERENCE_TIME stop = 0;
      a.hasTime = SUCCEEDED(sample->GetTime(&a.start, &stop));
      a.discontinuity = sample->IsDiscontinuity() == S_OK;
      a.flushes = m_renderer->FlushCount();
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      const LONG size = sample->GetActualDataLength();
      if (data && size > 0) a.bytes.assign(data, data + size);
      std::lock_guard<std::mutex> lock(m_lock);
      if (!a.bytes.empty()) m_arrivals.push_back(std::move(a));
    };
  }
  std::vector<Arrival> Arrivals() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_arrivals;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_arrivals.size();
  }
  bool WaitFor(size_t count, int milliseconds) const {
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Count() < count) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  host::CRendererFilter* renderer() const { return m_renderer; }

 private:
  host::CRendererFilter* m_renderer;
  mutable std::mutex m_lock;
  std::vector<Arrival> m_arrivals;
};

// The first sample a pin delivered after a seek whose flush followed
// `flushesBefore`: the pins restart before the seek returns, so a count
// taken after it may already be past that sample. It comes after the
// flush and is marked as a discontinuity (a sample of the old position
// still on its way when the flush began is not).
size_t FirstAfterFlush(const std::vector<Arrival>& arrivals, int flushesBefore) {
  for (size_t i = 0; i < arrivals.size(); ++i)
    if (arrivals[i].flushes > flushesBefore && arrivals[i].discontinuity) return i;
  return arrivals.size();
}

Bytes Joined(const std::vector<Arrival>& arrivals, size_t from = 0, size_t to = SIZE_MAX) {
  Bytes out;
  for (size_t i = from; i < std::min(to, arrivals.size()); ++i)
    out.insert(out.end(), arrivals[i].bytes.begin(), arrivals[i].bytes.end());
  return out;
}

// The NAL units of delivered H.264 samples.
std::vector<Bytes> DeliveredNals(const std::vector<Arrival>& arrivals, size_t from = 0) {
  std::vector<Bytes> nals;
  for (size_t i = from; i < arrivals.size(); ++i)
    for (Bytes& nal : LengthPrefixedNals(arrivals[i].bytes)) nals.push_back(std::move(nal));
  return nals;
}

// Walks the delivered samples through the elementary stream and returns
// the jumps between consecutive samples: 0 where a sample follows the one
// before it, the bytes skipped where it lies further on, -1 where it lies
// before (a repeat) or is not in the stream.
std::vector<long long> Jumps(const Bytes& es, const std::vector<Arrival>& arrivals, size_t from, size_t to = SIZE_MAX) {
  std::vector<long long> jumps;
  size_t next = SIZE_MAX;
  for (size_t i = from; i < std::min(to, arrivals.size()); ++i) {
    const Bytes& b = arrivals[i].bytes;
    if (next != SIZE_MAX && next + b.size() <= es.size() && std::equal(b.begin(), b.end(), es.begin() + static_cast<long>(next))) {
      jumps.push_back(0);
      next += b.size();
      continue;
    }
    const size_t at = Find(es, b, next == SIZE_MAX ? 0 : next);
    if (next == SIZE_MAX && at != SIZE_MAX) {
      next = at + b.size();
      continue;
    }
    jumps.push_back(at == SIZE_MAX ? -1 : static_cast<long long>(at - next));
    if (at != SIZE_MAX) next = at + b.size();
  }
  return jumps;
}
long long Skipped(const std::vector<long long>& jumps) {
  long long total = 0;
  for (long long j : jumps) total += j > 0 ? j : 0;
  return total;
}
int Breaks(const std::vector<long long>& jumps) {
  return static_cast<int>(std::count_if(jumps.begin(), jumps.end(), [](long long j) { return j != 0; }));
}

// Where the run `part` of NAL units begins in `whole`, or SIZE_MAX.
size_t FindNals(const std::vector<Bytes>& whole, const std::vector<Bytes>& part) {
  if (part.empty()) return SIZE_MAX;
  const auto at = std::search(whole.begin(), whole.end(), part.begin(), part.end());
  return at == whole.end() ? SIZE_MAX : static_cast<size_t>(at - whole.begin());
}

// Whether a delivered video sample belongs to the channel.
bool VideoOf(const Channel& c, const Arrival& a) {
  if (c.h264) {
    const std::vector<Bytes> nals = LengthPrefixedNals(a.bytes);
    return !nals.empty() && FindNals(c.nals, nals) != SIZE_MAX;
  }
  return Find(c.video, a.bytes) != SIZE_MAX;
}
bool AudioOf(const Channel& c, const Arrival& a) { return Find(c.audio, a.bytes) != SIZE_MAX; }

// The filter in a graph with renderers on the audio and video pins and
// the TV host answering its callbacks.
class LiveGraph : public testing_support::GraphFixture {
 public:
  // The recorders watch the renderers: the graph stops before they go.
  ~LiveGraph() override { Shutdown(); }
  // Fast renderers take samples as they come, also while paused; clocked
  // ones hold each until its time, as a real renderer does.
  void Connect(bool clocked = false) {
    host::RendererOptions options;
    options.clocked = clocked;
    audio = host::CRendererFilter::Create(options);
    video = host::CRendererFilter::Create(options);
    audioRecorder = std::make_unique<Recorder>(audio);
    videoRecorder = std::make_unique<Recorder>(video);
    graph->AddFilter(audio, L"Audio Renderer");
    graph->AddFilter(video, L"Video Renderer");
    ASSERT_EQ(ConnectPin(0, audio), S_OK);
    ASSERT_EQ(ConnectPin(1, video), S_OK);
  }
  // The graph's duration: for a timeshift buffer, the time since the first
  // PCR the filter saw.
  REFERENCE_TIME Duration() {
    LONGLONG d = 0;
    seeking->GetDuration(&d);
    return d;
  }
  HRESULT SeekTo(REFERENCE_TIME position) {
    LONGLONG p = position;
    return seeking->SetPositions(&p, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  // The reader's positions, read under the lock the pins read it under.
  LONGLONG ReaderPosition() {
    CAutoLock lock(filter->GetDemultiplexer().GetReadLock());
    return filter->m_mainReader->GetPosition();
  }
  LONGLONG ReaderStart() {
    CAutoLock lock(filter->GetDemultiplexer().GetReadLock());
    return static_cast<MultiFileReader*>(filter->m_mainReader.get())->StartPosition();
  }
  LONGLONG ReaderEnd() {
    CAutoLock lock(filter->GetDemultiplexer().GetReadLock());
    return static_cast<MultiFileReader*>(filter->m_mainReader.get())->EndPosition();
  }
  CMediaType AudioType() const { return filter->GetPin(0)->CurrentMediaType(); }
  CMediaType VideoType() const { return filter->GetPin(1)->CurrentMediaType(); }

  std::unique_ptr<Recorder> audioRecorder, videoRecorder;
};

// The writer running in its own thread at its configured pace.
class LiveWriter {
 public:
  explicit LiveWriter(tswriter::TsBufferWriterOptions options) : writer(std::move(options)) {}
  ~LiveWriter() { Stop(); }
  bool Start(std::string* error) {
    if (!writer.Start(error)) return false;
    m_thread = std::thread([this] { writer.Run(); });
    return true;
  }
  void Stop() {
    writer.RequestStop();
    if (m_thread.joinable()) m_thread.join();
  }
  // Waits until `bytes` have been written.
  bool WaitForBytes(uint64_t bytes, int milliseconds) {
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (writer.BytesWritten() < bytes) {
      if (Clock::now() > until || writer.Finished()) return writer.BytesWritten() >= bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  tswriter::TsBufferWriter writer;

 private:
  std::thread m_thread;
};

int CountLogged(const IsolatedEnvironment& env, const std::string& text) {
  int n = 0;
  for (const std::string& m : env.LogMessages()) n += m.find(text) != std::string::npos;
  return n;
}

// The messages that contain `text`.
std::vector<std::string> Logged(const IsolatedEnvironment& env, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& m : env.LogMessages())
    if (m.find(text) != std::string::npos) out.push_back(m);
  return out;
}

// "First" of the last "Audio Samples : n, First : t, ..." line: the media
// time of the first audio buffered when the run was compensated.
double FirstBufferedAudio(const IsolatedEnvironment& env) {
  double first = -1e9;
  for (const std::string& m : Logged(env, "Audio Samples : ")) {
    const size_t key = m.find("First : ");
    if (key != std::string::npos) first = std::atof(m.c_str() + key + 8);
  }
  return first;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(REFERENCE_TIME t) { return static_cast<double>(t) / kUnitsPerSecond; }

class TimeshiftPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  void TearDown() override {
    // TIMESHIFT_TEST_DUMP_LOG=1 prints the day's log of a failed test, =all
    // of every test.
    const char* dump = std::getenv("TIMESHIFT_TEST_DUMP_LOG");
    if (dump && (HasFailure() || std::string(dump) == "all"))
      for (const std::string& line : env.LogLines()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  // The streams run at about 0.5 Mbit/s: a 100-packet file holds 0.3 s.
  tswriter::TsBufferWriterOptions Options(std::vector<fs::path> sources, double rate, int files) {
    tswriter::TsBufferWriterOptions o;
    o.index = env.dir() / "live.ts.tsbuffer";
    o.sources = std::move(sources);
    o.fileSize = 188 * 100;
    o.fileCount = files;
    o.rate = rate;
    o.keepCopy = true;
    return o;
  }
  IsolatedEnvironment env;
};

}  // namespace

// Playback at the live edge follows the buffer as the writer adds and
// removes files: what the pins deliver is one unbroken run of each
// elementary stream, the duration grows with EC_LENGTH_CHANGED, and the
// buffer's start moves on under the reader.
TEST_F(TimeshiftPlayback, FollowsTheGrowingBufferWithoutAGapOrARepeat) {
  const Channel a = MakeChannel(env.dir().path(), "a", 14, "testsrc", "320x240", 1, kMpeg2Mp2, false, 0);
  ASSERT_FALSE(a.ts.empty()) << "ffmpeg could not make the stream";

  tswriter::TsBufferWriterOptions options = Options({a.ts}, 2.0, 8);
  // As a server on Windows writes it: its own paths in the index, and the
  // names of removed files taken again for new ones.
  options.nameDirectory = L"C:\\ProgramData\\Team Nestavo\\Timeshift\\";
  options.reuseNames = true;
  LiveWriter live(options);
  std::string error;
  ASSERT_TRUE(live.Start(&error)) << error;
  ASSERT_TRUE(live.WaitForBytes(188 * 600, 5000));

  LiveGraph g;
  ASSERT_EQ(g.Load(env.dir() / "live.ts.tsbuffer"), S_OK);
  EXPECT_TRUE(g.filter->m_bTimeShifting);
  EXPECT_TRUE(g.filter->m_bLiveTv);
  g.Connect();
  const double cpuBefore = CpuSeconds();
  const auto wallBefore = Clock::now();
  const int removedBefore = live.writer.FilesRemoved();
  ASSERT_EQ(g.control->Run(), S_OK);

  std::vector<REFERENCE_TIME> durations;
  // The stop position moves with the duration: read between two readings
  // of the duration, it lies between them.
  int stopsOutside = 0;
  while (!live.writer.Finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const REFERENCE_TIME before = g.Duration();
    LONGLONG stop = 0;
    g.seeking->GetStopPosition(&stop);
    durations.push_back(g.Duration());
    if (stop < before || stop > durations.back()) ++stopsOutside;
  }
  EXPECT_EQ(stopsOutside, 0);
  // The last second of the stream reaches the renderers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu = CpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  RecordProperty("cpu_percent", std::to_string(100.0 * cpu / wall));
  std::printf("playing with the writer in the process: %.1f%% of one core\n", 100.0 * cpu / wall);
  const LONGLONG start = g.ReaderStart();
  g.control->Stop();

  // The ring turned over many times while it was played.
  EXPECT_GE(live.writer.FilesRemoved() - removedBefore, 20);
  EXPECT_GT(start, 0);

  // Video: every picture from the first one played to the end of the
  // stream (the last one, which nothing completes, aside), in order.
  const std::vector<Arrival> video = g.videoRecorder->Arrivals();
  const Bytes videoBytes = Joined(video);
  const size_t videoAt = Find(a.video, videoBytes);
  ASSERT_NE(videoAt, SIZE_MAX) << "the delivered video is not one run of the stream";
  EXPECT_LT(videoAt, a.video.size() / 10);
  EXPECT_GT(videoAt + videoBytes.size(), a.video.size() * 95 / 100);
  // Audio: one run of the stream from its start on.
  const Bytes audioBytes = Joined(g.audioRecorder->Arrivals());
  const size_t audioAt = Find(a.audio, audioBytes);
  ASSERT_NE(audioAt, SIZE_MAX) << "the delivered audio is not one run of the stream";
  EXPECT_GT(audioAt + audioBytes.size(), a.audio.size() * 9 / 10);
  EXPECT_EQ(CountLogged(env, "Continuity error"), 0);

  // The duration (from the first PCR seen) grows with the stream, and the
  // filter announces it.
  ASSERT_GE(durations.size(), 4u);
  EXPECT_TRUE(std::is_sorted(durations.begin(), durations.end()));
  EXPECT_GT(Seconds(durations.back()) - Seconds(durations.front()), 8.0);
  int lengthChanges = 0;
  for (const host::GraphEvent& e : g.graph->Events()) lengthChanges += e.code == EC_LENGTH_CHANGED;
  EXPECT_GE(lengthChanges, 5);
}

// Seeks inside a buffer whose oldest files are gone: a time counted from
// the first PCR the filter saw is found at the buffer's present start plus
// what is left of it; the first seek to the live edge (the duration the
// host read, even a tick old) moves the reader to the newest data, a second
// one while live leaves it (and the renderers) alone.
TEST_F(TimeshiftPlayback, SeeksInsideTheBufferAndToTheLiveEdge) {
  const Channel a = MakeChannel(env.dir().path(), "a", 30, "testsrc", "320x240", 1, kMpeg2Mp2, false, 0);
  ASSERT_FALSE(a.ts.empty()) << "ffmpeg could not make the stream";
  LiveWriter live(Options({a.ts}, 2.0, 24));  // about 7 s of stream in the ring
  std::string error;
  ASSERT_TRUE(live.Start(&error)) << error;
  ASSERT_TRUE(live.WaitForBytes(188 * 300, 5000));

  LiveGraph g;
  ASSERT_EQ(g.Load(env.dir() / "live.ts.tsbuffer"), S_OK);
  g.Connect();
  ASSERT_EQ(g.control->Run(), S_OK);
  // Until the ring has dropped a few seconds of its oldest data.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (live.writer.FilesRemoved() < 12 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(live.writer.FilesRemoved(), 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a duration tick sees it

  // Inside: three quarters into what the buffer still holds, far enough
  // from its front that the writer (at twice real time) cannot overwrite
  // the target while a loaded machine carries out the seek.
  const CTsDuration before = g.filter->GetDurationSnapshot();
  const double shift = before.GetStartPcr().ToSeconds() - before.GetFirstStartPcr().ToSeconds();
  const double span = Seconds(before.GetDuration());
  ASSERT_GT(shift, 2.0);
  ASSERT_GT(span, 4.0);
  const double inside = shift + span * 3 / 4;
  int audioFlushes = g.audio->FlushCount();
  int videoFlushes = g.video->FlushCount();
  ASSERT_EQ(g.SeekTo(static_cast<REFERENCE_TIME>(inside * kUnitsPerSecond)), S_OK);
  EXPECT_FALSE(g.filter->m_bLiveTv);
  EXPECT_GT(g.audio->FlushCount(), audioFlushes);
  ASSERT_TRUE(g.audioRecorder->WaitFor(g.audioRecorder->Count() + 10, 10000));
  ASSERT_TRUE(g.videoRecorder->WaitFor(g.videoRecorder->Count() + 10, 10000));
  size_t audioFrom = FirstAfterFlush(g.audioRecorder->Arrivals(), audioFlushes);
  size_t videoFrom = FirstAfterFlush(g.videoRecorder->Arrivals(), videoFlushes);
  EXPECT_NEAR(FirstBufferedAudio(env), inside, 1.0);
  const std::vector<std::string> insideLines = Logged(env, "Zap to File Seek");
  ASSERT_FALSE(insideLines.empty());
  EXPECT_NE(insideLines.back().find("LiveTv : 0, Seek : 1"), std::string::npos) << insideLines.back();
  {
    const std::vector<Arrival> audio = g.audioRecorder->Arrivals();
    const std::vector<Arrival> video = g.videoRecorder->Arrivals();
    EXPECT_NE(Find(a.audio, Joined(audio, audioFrom)), SIZE_MAX) << "audio after the seek is not one run";
    const Bytes videoRun = Joined(video, videoFrom);
    EXPECT_NE(Find(a.video, videoRun), SIZE_MAX) << "video after the seek is not one run";
    // A decoder can start from the first picture: a sequence header.
    ASSERT_GE(videoRun.size(), 4u);
    EXPECT_EQ(videoRun[3], 0xB3);
  }

  // The first seek to the live edge: the reader moves to the newest data,
  // also when the host read the duration just before a duration tick (as
  // a host does when the tick comes between its read and its seek).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  REFERENCE_TIME edge = g.Duration();
  const auto tickBy = Clock::now() + std::chrono::seconds(5);
  while (g.Duration() == edge && Clock::now() < tickBy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(g.Duration(), edge) << "no duration tick";
  audioFlushes = g.audio->FlushCount();
  videoFlushes = g.video->FlushCount();
  LONGLONG end = g.ReaderEnd();
  ASSERT_EQ(g.SeekTo(edge), S_OK);
  EXPECT_GE(g.ReaderPosition(), end);
  EXPECT_TRUE(g.filter->m_bLiveTv);
  EXPECT_GT(g.audio->FlushCount(), audioFlushes);
  EXPECT_NE(Logged(env, "Zap to File Seek").back().find("LiveTv : 1, Seek : 1"), std::string::npos);
  ASSERT_TRUE(g.audioRecorder->WaitFor(g.audioRecorder->Count() + 10, 10000));
  audioFrom = FirstAfterFlush(g.audioRecorder->Arrivals(), audioFlushes);
  videoFrom = FirstAfterFlush(g.videoRecorder->Arrivals(), videoFlushes);
  // The host's duration is that of the last duration tick, up to a second
  // behind what the writer has written since.
  EXPECT_GT(FirstBufferedAudio(env), Seconds(edge) - 0.2);

  // Again, while live: nothing is moved or flushed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  edge = g.Duration();
  audioFlushes = g.audio->FlushCount();
  videoFlushes = g.video->FlushCount();
  const size_t audioBeforeNoSeek = g.audioRecorder->Count();
  const LONGLONG readerBefore = g.ReaderPosition();
  end = g.ReaderEnd();
  ASSERT_EQ(g.SeekTo(edge), S_OK);
  const LONGLONG readerAfter = g.ReaderPosition();
  EXPECT_EQ(g.audio->FlushCount(), audioFlushes);
  EXPECT_EQ(g.video->FlushCount(), videoFlushes);
  EXPECT_TRUE(g.filter->m_bLiveTv);
  EXPECT_NE(Logged(env, "Zap to File Seek").back().find("LiveTv : 1, Seek : 0"), std::string::npos);
  // Only the reading of the live data moves it on.
  EXPECT_GE(readerAfter, readerBefore);
  EXPECT_LE(readerAfter, std::max(readerBefore, end) + 2 * 39480);
  ASSERT_TRUE(g.audioRecorder->WaitFor(audioBeforeNoSeek + 20, 10000));
  live.Stop();
  g.control->Stop();

  // From the first live-edge seek on the pictures are one unbroken run of
  // the stream.
  const std::vector<Arrival> audio = g.audioRecorder->Arrivals();
  EXPECT_NE(Find(a.video, Joined(g.videoRecorder->Arrivals(), videoFrom)), SIZE_MAX);
  // So is the audio up to the seek that changed nothing. After it the pin
  // stamps with the new start and the old compensation, and drops what then
  // falls before the run's start: the audio goes on further on.
  const std::vector<long long> untilNoSeek = Jumps(a.audio, audio, audioFrom, audioBeforeNoSeek);
  const std::vector<long long> afterNoSeek = Jumps(a.audio, audio, audioBeforeNoSeek - 1);
  EXPECT_EQ(Breaks(untilNoSeek), 0);
  EXPECT_EQ(std::count(afterNoSeek.begin(), afterNoSeek.end(), -1), 0) << "a repeated or foreign audio sample";
  EXPECT_LE(Breaks(afterNoSeek), 1);
  // MP2 at 128 kbit/s: 16 bytes a millisecond.
  RecordProperty("audio_dropped_after_live_edge_seek_ms", std::to_string(Skipped(afterNoSeek) / 16));
  std::printf("live-edge seek without a move: %lld ms of audio dropped\n", Skipped(afterNoSeek) / 16);
  EXPECT_EQ(CountLogged(env, "Continuity error"), 0);
}

// Live TV paused for more than ten duration ticks is live no more: the next
// seek to the live edge moves the reader to the newest data.
TEST_F(TimeshiftPlayback, PausedLiveTvLosesTheLiveEdge) {
  const Channel a = MakeChannel(env.dir().path(), "a", 30, "testsrc", "320x240", 1, kMpeg2Mp2, false, 0);
  ASSERT_FALSE(a.ts.empty()) << "ffmpeg could not make the stream";
  LiveWriter live(Options({a.ts}, 1.0, 200));
  std::string error;
  ASSERT_TRUE(live.Start(&error)) << error;
  ASSERT_TRUE(live.WaitForBytes(188 * 300, 5000));

  LiveGraph g;
  ASSERT_EQ(g.Load(env.dir() / "live.ts.tsbuffer"), S_OK);
  g.Connect(/*clocked=*/true);
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.audioRecorder->WaitFor(10, 10000));
  ASSERT_EQ(g.control->Pause(), S_OK);
  const auto until = Clock::now() + std::chrono::seconds(14);
  while (g.filter->m_bLiveTv && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(g.filter->m_bLiveTv);
  // The duration thread logs it just after it has cleared the flag.
  EXPECT_TRUE(env.WaitForLog("CBriskletFilter, Live Tv is paused for more than 10 secs => m_bLiveTv=false."));
  EXPECT_EQ(CountLogged(env, "Live Tv is paused for more than 10 secs => m_bLiveTv=false."), 1);

  ASSERT_EQ(g.control->Run(), S_OK);
  const REFERENCE_TIME edge = g.Duration();
  const LONGLONG readerBefore = g.ReaderPosition();
  ASSERT_EQ(g.SeekTo(edge), S_OK);
  EXPECT_TRUE(g.filter->m_bLiveTv);
  EXPECT_NE(Logged(env, "Zap to File Seek").back().find("LiveTv : 1, Seek : 1"), std::string::npos);
  // The reader went from where playback had paused to the newest data.
  EXPECT_GT(g.ReaderPosition(), readerBefore + 188 * 200);
  EXPECT_GE(g.ReaderPosition(), g.ReaderEnd() - 3 * 39480);
  const size_t from = g.audioRecorder->Count();
  ASSERT_TRUE(g.audioRecorder->WaitFor(from + 5, 10000));
  EXPECT_NEAR(FirstBufferedAudio(env), Seconds(edge), 1.0);
}

// A zap that the server could not carry out: while the filter waits for
// the new PAT nothing reaches the renderers; the host's abort and its seek
// to the live edge bring the old channel back at once.
TEST_F(TimeshiftPlayback, AnAbortedZapGoesOnWithTheOldChannel) {
  const Channel a = MakeChannel(env.dir().path(), "a", 20, "testsrc", "320x240", 1, kMpeg2Mp2, false, 0);
  ASSERT_FALSE(a.ts.empty()) << "ffmpeg could not make the stream";
  LiveWriter live(Options({a.ts}, 1.0, 40));
  std::string error;
  ASSERT_TRUE(live.Start(&error)) << error;
  ASSERT_TRUE(live.WaitForBytes(188 * 300, 5000));
  LiveGraph g;
  ASSERT_EQ(g.Load(env.dir() / "live.ts.tsbuffer"), S_OK);
  g.Connect();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.videoRecorder->WaitFor(50, 10000));

  ASSERT_EQ(g.filter->OnZapping(0x80), S_OK);
  // Whatever the pins still had queued is delivered; then nothing comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const size_t held = g.videoRecorder->Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(g.videoRecorder->Count(), held) << "the old channel was routed while a new PAT was awaited";

  const auto abort = Clock::now();
  ASSERT_EQ(g.filter->OnZapping(0), S_OK);
  ASSERT_EQ(g.SeekTo(g.Duration()), S_OK);
  EXPECT_TRUE(g.filter->m_bZapAborted);
  EXPECT_NE(Logged(env, "Zap to File Seek").back().find("LiveTv : 1, Seek : 1"), std::string::npos);
  const size_t audioFrom = g.audioRecorder->Count();
  const size_t videoFrom = g.videoRecorder->Count();
  ASSERT_TRUE(g.videoRecorder->WaitFor(videoFrom + 1, 5000));
  ASSERT_TRUE(g.audioRecorder->WaitFor(audioFrom + 1, 5000));
  const double backMs = std::chrono::duration<double, std::milli>(g.videoRecorder->Arrivals()[videoFrom].at - abort).count();
  RecordProperty("abort_to_first_video_ms", std::to_string(backMs));
  EXPECT_LT(backMs, 3000);
  ASSERT_TRUE(g.audioRecorder->WaitFor(audioFrom + 20, 5000));
  live.Stop();
  g.control->Stop();
  // The old channel goes on from the live edge, one run of its streams.
  EXPECT_NE(Find(a.audio, Joined(g.audioRecorder->Arrivals(), audioFrom)), SIZE_MAX);
  EXPECT_NE(Find(a.video, Joined(g.videoRecorder->Arrivals(), videoFrom)), SIZE_MAX);
  EXPECT_EQ(CountLogged(env, "OnNewChannel pat version:0->"), 0);
}

// A channel change while playing live: the host announces the zap, the
// writer switches to another program with a new PAT version, the host
// seeks to the live edge; the renderers get the new channel's first
// pictures and audio, and nothing of the old one after them.
struct ZapCase {
  const char* name;
  const char* encode;
  bool h264;
  const char* size;
  bool mediaTypeChanges;  // the pins need new media types
};

class TimeshiftZap : public TimeshiftPlayback, public ::testing::WithParamInterface<ZapCase> {};

TEST_P(TimeshiftZap, DeliversTheNewChannelsFirstSamplesWithTheCallbacks) {
  const ZapCase& c = GetParam();
  const Channel a = MakeChannel(env.dir().path(), "a", 14, "testsrc", "320x240", 1, kMpeg2Mp2, false, 0);
  // The new channel's clock runs on a little past where the zap happens.
  const Channel b = MakeChannel(env.dir().path(), "b", 12, "testsrc2", c.size, 2, c.encode, c.h264, 8.0);
  ASSERT_FALSE(a.ts.empty() || b.ts.empty()) << "ffmpeg could not make the streams";
  LiveWriter live(Options({a.ts, b.ts}, 1.0, 40));
  std::string error;
  ASSERT_TRUE(live.Start(&error)) << error;
  ASSERT_TRUE(live.WaitForBytes(188 * 300, 5000));

  LiveGraph g;
  ASSERT_EQ(g.Load(env.dir() / "live.ts.tsbuffer"), S_OK);
  g.Connect();
  ASSERT_EQ(g.control->Run(), S_OK);
  const auto fileSize = static_cast<uint64_t>(fs::file_size(a.ts));
  ASSERT_TRUE(live.WaitForBytes(fileSize * 5 / 14, 15000));  // five seconds of the first channel
  ASSERT_TRUE(g.videoRecorder->WaitFor(50, 5000));
  const int mediaTypeChanges = g.tvHost->MediaTypeChanges();
  const int audioRequests = g.tvHost->AudioRequests();
  const size_t audioBefore = g.audioRecorder->Count();
  const size_t videoBefore = g.videoRecorder->Count();

  // The zap, as the TV front end does it.
  const auto zapStart = Clock::now();
  ASSERT_EQ(g.filter->OnZapping(0x80), S_OK);
  live.writer.RequestZap();
  while (live.writer.Zaps() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int videoFlushes = g.video->FlushCount();
  ASSERT_EQ(g.SeekTo(g.Duration()), S_OK);
  // Already at the live edge: the reader stays, but the zap restarts the pins.
  EXPECT_NE(Logged(env, "Zap to File Seek").back().find("LiveTv : 1, Seek : 0"), std::string::npos);
  EXPECT_GT(g.video->FlushCount(), videoFlushes);

  // Until both renderers have the new channel.
  auto firstOf = [&](const Recorder& r, size_t from, auto isNew) {
    const std::vector<Arrival> arrivals = r.Arrivals();
    for (size_t i = from; i < arrivals.size(); ++i)
      if (isNew(arrivals[i])) return i;
    return SIZE_MAX;
  };
  auto videoOfB = [&](const Arrival& s) { return VideoOf(b, s); };
  auto audioOfB = [&](const Arrival& s) { return AudioOf(b, s); };
  const auto until = Clock::now() + std::chrono::seconds(15);
  size_t firstVideo = SIZE_MAX, firstAudio = SIZE_MAX;
  while ((firstVideo == SIZE_MAX || firstAudio == SIZE_MAX) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    firstVideo = firstOf(*g.videoRecorder, videoBefore, videoOfB);
    firstAudio = firstOf(*g.audioRecorder, audioBefore, audioOfB);
  }
  ASSERT_NE(firstVideo, SIZE_MAX) << "no picture of the new channel";
  ASSERT_NE(firstAudio, SIZE_MAX) << "no audio of the new channel";
  // Another second of the new channel.
  g.videoRecorder->WaitFor(firstVideo + 25, 5000);
  g.audioRecorder->WaitFor(firstAudio + 20, 5000);
  live.Stop();
  g.tvHost->Drain();
  const std::vector<Arrival> video = g.videoRecorder->Arrivals();
  const std::vector<Arrival> audio = g.audioRecorder->Arrivals();
  g.control->Stop();

  const double videoMs = std::chrono::duration<double, std::milli>(video[firstVideo].at - zapStart).count();
  const double audioMs = std::chrono::duration<double, std::milli>(audio[firstAudio].at - zapStart).count();
  RecordProperty("zap_to_first_video_ms", std::to_string(videoMs));
  RecordProperty("zap_to_first_audio_ms", std::to_string(audioMs));
  std::printf("zap %s: first video after %.0f ms, first audio after %.0f ms\n", c.name, videoMs, audioMs);

  // From its first sample on, each renderer gets the new channel only, as
  // one unbroken run of its elementary streams.
  for (size_t i = firstVideo; i < video.size(); ++i) EXPECT_TRUE(VideoOf(b, video[i])) << "picture " << i;
  for (size_t i = firstAudio; i < audio.size(); ++i) EXPECT_TRUE(AudioOf(b, audio[i])) << "audio sample " << i;
  if (c.h264) {
    const std::vector<Bytes> nals = DeliveredNals(video, firstVideo);
    EXPECT_NE(FindNals(b.nals, nals), SIZE_MAX) << "the new channel's pictures are not one run";
    bool idr = false;
    for (const Bytes& nal : LengthPrefixedNals(video[firstVideo].bytes)) idr |= !nal.empty() && (nal[0] & 0x1F) == 5;
    EXPECT_TRUE(idr) << "the first picture is not an IDR picture";
  } else {
    EXPECT_NE(Find(b.video, Joined(video, firstVideo)), SIZE_MAX) << "the new channel's pictures are not one run";
    EXPECT_EQ(video[firstVideo].bytes[3], 0xB3) << "the first picture does not begin with a sequence header";
  }
  EXPECT_NE(Find(b.audio, Joined(audio, firstAudio)), SIZE_MAX) << "the new channel's audio is not one run";
  EXPECT_TRUE(video[firstVideo].discontinuity);
  EXPECT_TRUE(audio[firstAudio].discontinuity);
  // The sound begins with the picture: with the PES playing at the first
  // picture (its frames before it cut), also when that PES is one of the
  // muxer's long AAC PES and the next is still on its way.
  ASSERT_TRUE(video[firstVideo].hasTime && audio[firstAudio].hasTime);
  EXPECT_LT(std::abs(static_cast<double>(audio[firstAudio].start - video[firstVideo].start)) / 10000.0, 60.0)
      << "first audio at " << audio[firstAudio].start << ", first picture at " << video[firstVideo].start;
  // Between the zap and the new channel, nothing but the old channel's
  // last samples (at most what was delivered before the pins were flushed).
  for (size_t i = videoBefore; i < firstVideo; ++i) EXPECT_TRUE(VideoOf(a, video[i])) << "picture " << i;
  for (size_t i = audioBefore; i < firstAudio; ++i) EXPECT_TRUE(AudioOf(a, audio[i])) << "audio sample " << i;

  // The notifications of a new program.
  EXPECT_EQ(CountLogged(env, "OnZapping 80"), 1);
  EXPECT_EQ(CountLogged(env, "Request new PAT = 1"), 1);
  EXPECT_EQ(CountLogged(env, "OnNewChannel pat version:0->1"), 1);
  EXPECT_EQ(CountLogged(env, "Unexpected LiveTV PAT change"), 0);
  EXPECT_GT(g.tvHost->AudioRequests(), audioRequests);
  if (c.mediaTypeChanges) {
    EXPECT_GT(g.tvHost->MediaTypeChanges(), mediaTypeChanges);
    EXPECT_GE(g.tvHost->Rebuilds(), 1);
    EXPECT_EQ(CountLogged(env, "DeMultiplexer: OnMediaFormatChange triggered by mpeg2Parser"), 1);
  } else {
    EXPECT_EQ(g.tvHost->MediaTypeChanges(), mediaTypeChanges);
  }
  const std::vector<host::VideoFormatReport> formats = g.tvHost->VideoFormats();
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(std::to_string(formats.back().width) + "x" + std::to_string(formats.back().height), c.size);
  // The pins were connected again with the new channel's media types.
  const CMediaType audioType = g.AudioType();
  const CMediaType videoType = g.VideoType();
  ASSERT_GE(audioType.FormatLength(), 2u);
  const int formatTag = audioType.Format()[0] | audioType.Format()[1] << 8;
  EXPECT_EQ(formatTag, c.h264 ? 0x00FF : 0x0050);
  EXPECT_EQ(videoType.subtype == MEDIASUBTYPE_AVC1, c.h264);
  EXPECT_EQ(CountLogged(env, "Continuity error"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, TimeshiftZap,
    ::testing::Values(ZapCase{"Mpeg2ToH264", kH264Aac, true, "720x576", true},
                      ZapCase{"Mpeg2ToMpeg2OtherPids", kMpeg2Mp2OtherPids, false, "704x576", false}),
    [](const ::testing::TestParamInfo<ZapCase>& info) { return std::string(info.param.name); });

// The writer changes channel on its own (no OnZapping, no seek), and the
// new channel's clock starts far before or after the old one's: the
// samples after the change go on from the times before it, so that the
// run's compensation still holds and nothing is stamped seconds off.
class TimeshiftUnannouncedChange : public TimeshiftPlayback, public ::testing::WithParamInterface<double> {};

TEST_P(TimeshiftUnannouncedChange, KeepsTheSampleTimesGoingOn) {
  const Channel a = MakeChannel(env.dir().path(), "a", 14, "testsrc", "320x240", 1, kMpeg2Mp2, false, 20.0);
  const Channel b = MakeChannel(env.dir().path(), "b", 14, "testsrc2", "320x240", 2, kMpeg2Mp2OtherPids, false, GetParam());
  ASSERT_FALSE(a.ts.empty() || b.ts.empty()) << "ffmpeg could not make the streams";
  tswriter::TsBufferWriterOptions options = Options({a.ts, b.ts}, 1.0, 60);
  options.zapEvery = 4.0;
  LiveWriter live(options);
  std::string error;
  ASSERT_TRUE(live.Start(&error)) << error;
  ASSERT_TRUE(live.WaitForBytes(188 * 300, 5000));
  LiveGraph g;
  ASSERT_EQ(g.Load(env.dir() / "live.ts.tsbuffer"), S_OK);
  g.Connect();
  ASSERT_EQ(g.control->Run(), S_OK);

  auto firstOfB = [&](const Recorder& r, auto isB) {
    const std::vector<Arrival> arrivals = r.Arrivals();
    for (size_t i = 0; i < arrivals.size(); ++i)
      if (isB(arrivals[i])) return i;
    return SIZE_MAX;
  };
  auto audioOfB = [&](const Arrival& s) { return AudioOf(b, s); };
  auto videoOfB = [&](const Arrival& s) { return VideoOf(b, s); };
  const auto until = Clock::now() + std::chrono::seconds(20);
  size_t firstAudio = SIZE_MAX, firstVideo = SIZE_MAX;
  while ((firstAudio == SIZE_MAX || firstVideo == SIZE_MAX) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    firstAudio = firstOfB(*g.audioRecorder, audioOfB);
    firstVideo = firstOfB(*g.videoRecorder, videoOfB);
  }
  ASSERT_NE(firstAudio, SIZE_MAX) << "no audio of the new channel";
  ASSERT_NE(firstVideo, SIZE_MAX) << "no picture of the new channel";
  ASSERT_GT(firstAudio, 0u) << "no audio of the old channel";
  g.audioRecorder->WaitFor(firstAudio + 40, 5000);
  g.videoRecorder->WaitFor(firstVideo + 25, 5000);
  live.Stop();
  g.tvHost->Drain();
  const std::vector<Arrival> audio = g.audioRecorder->Arrivals();
  const std::vector<Arrival> video = g.videoRecorder->Arrivals();
  g.control->Stop();
  EXPECT_GE(CountLogged(env, "DeMultiplexer: the clock jumped by"), 1);

  // Across the change the stamps step as they step within a channel: a
  // few frames back (pictures come in decoding order), at most about a
  // second on (the old channel's tail is flushed with the new program).
  auto largestSteps = [](const std::vector<Arrival>& samples, size_t around) {
    double back = 0, on = 0;
    REFERENCE_TIME last = 0;
    bool have = false;
    for (size_t i = around > 50 ? around - 50 : 0; i < std::min(samples.size(), around + 50); ++i) {
      if (!samples[i].hasTime) continue;
      if (have) {
        const double step = Seconds(samples[i].start - last);
        back = std::min(back, step);
        on = std::max(on, step);
      }
      last = samples[i].start;
      have = true;
    }
    return std::pair<double, double>{back, on};
  };
  const auto [audioBack, audioOn] = largestSteps(audio, firstAudio);
  const auto [videoBack, videoOn] = largestSteps(video, firstVideo);
  EXPECT_GT(audioBack, -0.5);
  EXPECT_LT(audioOn, 1.5);
  EXPECT_GT(videoBack, -0.5);
  EXPECT_LT(videoOn, 1.5);
}

// The new channel's clock starts 20 s before the old one's, and 80 s after.
INSTANTIATE_TEST_SUITE_P(Clocks, TimeshiftUnannouncedChange, ::testing::Values(0.0, 100.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param < 20.0 ? std::string("Back") : std::string("On");
                         });
