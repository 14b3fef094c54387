// The filter playing RTSP end to end: the real filter and pins in the graph
// host, fed by the real RTSP client from a real RTSP server (GStreamer's, in
// tools/rtspserver) serving a stream that ffmpeg made. The judges are
// ffmpeg's -c copy extraction of the served file (the bytes that reach the
// renderers) and the server's own range (durations).
//
// Positions after a seek are judged by content, not by timestamps: servers
// restart PTS/PCR on a PLAY with a range, so the pins stamp from the asked
// position. A delivered MP2 frame is found in ffmpeg's copy of the audio;
// its index there times 24 ms is where it lies in the recording.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "tests/support/GraphFixture.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using testing_support::Capture;
using testing_support::IsolatedEnvironment;
using testing_support::NonEmpty;
using testing_support::Shell;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr REFERENCE_TIME kMs = 10000;
// MP2 at 48 kHz and 128 kbit/s: 1152 samples (24 ms) in 384 bytes, never
// padded.
constexpr size_t kMp2FrameBytes = 384;
constexpr double kMp2FrameSeconds = 0.024;

long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

using testing_support::RtspServer;

// An MPEG-2 video + MP2 audio recording made by ffmpeg (25 fps, MP2 at 48
// kHz and 128 kbit/s), with ffmpeg's
// copies of both elementary streams and ffprobe's duration.
struct Stream {
  TempDir dir;
  fs::path path;
  std::string mp2, m2v;
  double durationSeconds = 0;
};

std::map<int, std::unique_ptr<Stream>> g_streams;

const Stream& TheStream(int seconds) {
  auto& slot = g_streams[seconds];
  if (slot) return *slot;
  slot = std::make_unique<Stream>();
  Stream& s = *slot;
  s.path = s.dir / "rec.ts";
  // A rising tone, so that no two audio frames are alike.
  Shell("ffmpeg -v error -y -bitexact -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
      "\"aevalsrc=0.5*sin(2*PI*(300+40*t)*t):s=48000\" -t " +
      std::to_string(seconds) + " -c:v mpeg2video -g 12 -bf 2 -b:v 600k -c:a mp2 -b:a 128k -f mpegts '" +
      s.path.string() + "'");
  Shell("ffmpeg -v error -y -i '" + s.path.string() + "' -map 0:a -c copy -f mp2 '" + (s.dir / "es.mp2").string() + "'");
  Shell("ffmpeg -v error -y -i '" + s.path.string() + "' -map 0:v -c copy -f mpeg2video '" +
      (s.dir / "es.m2v").string() + "'");
  s.mp2 = testing_support::ReadFile(s.dir / "es.mp2");
  s.m2v = testing_support::ReadFile(s.dir / "es.m2v");
  s.durationSeconds =
      std::atof(Capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + s.path.string() + "'").c_str());
  return s;
}

// The filter in a graph with fast renderers on its audio and video pins.
class RtspGraph : public testing_support::GraphFixture {
 public:
  void ConnectBoth() {
    audio = Connect(0, L"Audio Renderer");
    video = Connect(1, L"Video Renderer");
  }
  double DurationSeconds() {
    REFERENCE_TIME d = 0;
    filter->GetDuration(&d);
    return static_cast<double>(d) / 1e7;
  }
  HRESULT SeekTo(double seconds) {
    LONGLONG position = static_cast<LONGLONG>(seconds * 1e7);
    return seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  CRTSPClient& Client() { return *filter->m_rtspClient; }
  CMemoryBuffer& Buffer() { return *filter->m_rtspBuffer; }
};

// What a renderer received from the pin's restart on: the samples from the
// first one marked as a discontinuity, and their bytes. A sample of the old
// position may still arrive between clearing the record and the flush.
struct Received {
  std::vector<host::ReceivedSample> samples;
  std::string bytes;
};
Received SinceRestart(host::CRendererFilter* renderer) {
  const auto samples = NonEmpty(renderer->Samples());
  const std::string bytes = renderer->Bytes();
  Received out;
  size_t offset = 0, i = 0;
  while (i < samples.size() && !samples[i].discontinuity) offset += static_cast<size_t>(samples[i++].size);
  out.samples.assign(samples.begin() + static_cast<long>(i), samples.end());
  size_t length = 0;
  for (const auto& sample : out.samples) length += static_cast<size_t>(sample.size);
  if (offset <= bytes.size()) out.bytes = bytes.substr(offset, length);
  return out;
}

// Waits until a renderer has `count` samples with data since the restart.
bool WaitForRestart(host::CRendererFilter* renderer, size_t count, long timeoutMs) {
  const auto start = Clock::now();
  while (SinceRestart(renderer).samples.size() < count) {
    if (MsSince(start) > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until a renderer has `count` samples with data.
bool WaitForData(host::CRendererFilter* renderer, size_t count, long timeoutMs) {
  const auto start = Clock::now();
  while (NonEmpty(renderer->Samples()).size() < count) {
    if (MsSince(start) > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int CountLogged(const IsolatedEnvironment& env, const std::string& text) {
  int n = 0;
  for (const std::string& m : env.LogMessages())
    if (m.find(text) != std::string::npos) ++n;
  return n;
}

bool Logged(const IsolatedEnvironment& env, const std::string& text) { return CountLogged(env, text) > 0; }

bool WaitForLog(const IsolatedEnvironment& env, const std::string& text, long timeoutMs, int count = 1) {
  const auto start = Clock::now();
  while (CountLogged(env, text) < count) {
    if (MsSince(start) > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int CountEvents(host::CFilterGraph* graph, LONG code) {
  int n = 0;
  for (const host::GraphEvent& e : graph->Events())
    if (e.code == code) ++n;
  return n;
}

// Where delivered audio lies in ffmpeg's copy: the index of its first MP2
// frame, or -1 when the bytes are not one run of whole frames of it, or
// when they could lie in more than one place.
long Mp2FrameIndex(const std::string& mp2, const std::string& delivered) {
  if (delivered.empty()) return -1;
  auto next = [&](size_t from) {
    size_t at = mp2.find(delivered, from);
    while (at != std::string::npos && at % kMp2FrameBytes != 0) at = mp2.find(delivered, at + 1);
    return at;
  };
  const size_t at = next(0);
  if (at == std::string::npos || next(at + 1) != std::string::npos) return -1;
  return static_cast<long>(at / kMp2FrameBytes);
}

// Audio samples stamped as their content runs: each sample's start lies
// as far after the first one's as its bytes lie after the first one's in
// the elementary stream (media times are whole milliseconds, so a sample
// may be stamped up to 1 ms early).
void ExpectTimesFollowTheContent(const std::vector<host::ReceivedSample>& audio) {
  ASSERT_FALSE(audio.empty());
  ASSERT_TRUE(audio.front().hasTime);
  size_t bytes = 0;
  REFERENCE_TIME previous = audio.front().start - 1;
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_EQ(audio[i].size % kMp2FrameBytes, 0) << i;
    if (audio[i].hasTime) {
      const double expected = static_cast<double>(bytes / kMp2FrameBytes) * kMp2FrameSeconds;
      const double got = static_cast<double>(audio[i].start - audio.front().start) / 1e7;
      EXPECT_NEAR(got, expected, 0.0015) << "sample " << i;
      EXPECT_GT(audio[i].start, previous) << "sample " << i;
      previous = audio[i].start;
    }
    bytes += static_cast<size_t>(audio[i].size);
  }
}

// Pictures come in decoding order; in presentation order they follow each
// other 40 ms apart (25 fps, give or take the millisecond that media times
// drop), none missing and none twice. The last few in presentation order
// may still be missing: their B-pictures come after them.
void ExpectEveryPictureOnce(const std::vector<host::ReceivedSample>& video) {
  std::vector<REFERENCE_TIME> starts;
  for (const auto& s : video)
    if (s.hasTime) starts.push_back(s.start);
  ASSERT_GT(starts.size(), 10u);
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size() && starts[i] < starts.back() - 120 * kMs; ++i) {
    const REFERENCE_TIME step = starts[i] - starts[i - 1];
    EXPECT_TRUE(step >= 39 * kMs && step <= 41 * kMs) << "picture " << i << " follows after " << step / kMs << " ms";
  }
}

class RtspPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing_support::RtspServerBinary())) GTEST_SKIP() << "no RTSP test server built (" << testing_support::RtspServerBinary() << ")";
    if (!Shell("ffmpeg -version >/dev/null 2>&1")) GTEST_SKIP() << "ffmpeg not installed";
  }
  void TearDown() override {
    // RTSP_TEST_DUMP_LOG=1 shows the day's log of a failed test, =all of every test.
    const char* dump = std::getenv("RTSP_TEST_DUMP_LOG");
    if (dump && (HasFailure() || std::string(dump) == "all"))
      for (const std::string& line : env.LogLines()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::unique_ptr<RtspServer> StartServer(int seconds, std::vector<std::string> extra = {}) {
    const Stream& s = TheStream(seconds);
    EXPECT_FALSE(s.mp2.empty()) << "ffmpeg could not make the stream";
    std::vector<std::string> args{"--file", s.path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<RtspServer>(args);
    EXPECT_GT(server->Port(), 0) << "the RTSP test server did not start";
    return server;
  }

  IsolatedEnvironment env;
  TempDir dir;
};

}  // namespace

// The four ways of naming an RTSP source, and what Load makes of each: a
// recording, live TV, a .tsp file naming the recording, and an address
// where nothing answers.
TEST_F(RtspPlayback, LoadTellsRecordingsFromLiveTvAndFailsOnADeadAddress) {
  auto server = StartServer(12);
  const Stream& s = TheStream(12);
  // A .tsp file: a 100-byte header, never read, then the address.
  const std::string tspPath = (dir / "channel.tsp").string();
  testing_support::WriteFile(tspPath, std::string(100, 'H') + server->Url("/rec"));
  // A port that was free a moment ago: nothing listens there.
  auto dead = StartServer(12);
  const std::string deadUrl = dead->Url("/rec");
  dead->Kill();

  struct Case {
    std::string name;
    HRESULT result;
    bool timeShifting;
    double duration;  // seconds; -1: the recording's length
  };
  for (const Case& c : {Case{server->Url("/rec"), S_OK, false, -1}, Case{server->Url("/stream"), S_OK, true, 0},
                        Case{tspPath, S_OK, true, -1}, Case{deadUrl, E_FAIL, false, 0}}) {
    SCOPED_TRACE(c.name);
    RtspGraph g;
    ASSERT_EQ(g.Load(c.name), c.result);
    if (FAILED(c.result)) {
      EXPECT_TRUE(Logged(env, "Failed to get a SDP description from URL " + deadUrl));
      continue;
    }
    const bool tsp = c.name == tspPath;
    EXPECT_TRUE(Logged(env, (tsp ? "open " : "open rtsp:") + (tsp ? server->Url("/rec") : c.name)));
    EXPECT_TRUE(Logged(env, "close rtsp:" + (tsp ? server->Url("/rec") : c.name)));
    EXPECT_EQ(g.filter->IsTimeShifting(), c.timeShifting);
    EXPECT_EQ(g.filter->IsLiveTv(), c.timeShifting);
    EXPECT_FALSE(g.filter->m_bRecording);
    EXPECT_FALSE(g.filter->IsFileSource());
    EXPECT_NEAR(g.DurationSeconds(), c.duration < 0 ? s.durationSeconds : c.duration, c.duration < 0 ? 0.2 : 0.001);
    // The program was learnt from the start-up run, and the session is
    // closed again until the graph pauses.
    DWORD audioStreams = 0;
    g.filter->Count(&audioStreams);
    EXPECT_EQ(audioStreams, 1u);
    CMediaType video;
    EXPECT_EQ(g.filter->GetVideoPin()->GetMediaType(&video), S_OK);
    EXPECT_TRUE(IsEqualGUID(*video.Subtype(), MEDIASUBTYPE_MPEG2_VIDEO));
    EXPECT_FALSE(g.Client().IsBufferThreadActive());
    EXPECT_EQ(g.Buffer().Size(), 0u);
    EXPECT_FALSE(g.Buffer().IsRunning());
  }
}

// A recording from its start: the graph's first Pause starts the session,
// the pins deliver through the graph, and a pause while running pauses the
// same session, which Run resumes. Across the pause, the audio and video
// are each one unbroken run of ffmpeg's copy of the served stream.
TEST_F(RtspPlayback, PauseStartsTheSessionAndAPauseWhileRunningKeepsIt) {
  auto server = StartServer(12);
  const Stream& s = TheStream(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  const int setups = g.Client().SetupCount();

  const auto paused = Clock::now();
  ASSERT_EQ(g.control->Pause(), S_OK);
  EXPECT_TRUE(env.LogContains("  -- Pause()  ->start rtsp from 0.000000"));
  EXPECT_TRUE(env.LogContains("  -- Pause()  ->rtsp started"));
  EXPECT_TRUE(g.filter->m_bRecording);
  EXPECT_TRUE(g.Client().IsBufferThreadActive());
  EXPECT_TRUE(g.Buffer().IsRunning());
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 1, 10000));
  const long firstSampleMs = MsSince(paused);
  ASSERT_TRUE(WaitForData(g.video, 1, 5000));
  std::printf("[ measure ] Pause to first audio sample: %ld ms\n", firstSampleMs);
  ASSERT_TRUE(WaitForData(g.video, 50, 10000));

  // Paused while running: the session pauses, the graph position is kept
  // as where it stands.
  ASSERT_EQ(g.control->Pause(), S_OK);
  EXPECT_TRUE(Logged(env, "  -- Pause()  ->pause rtsp at position: "));
  EXPECT_TRUE(g.Client().IsPaused());
  EXPECT_FALSE(g.Client().IsBufferThreadActive());
  EXPECT_GT(g.filter->m_lastSeekTime, 1000 * kMs);
  const double held = static_cast<double>(g.filter->m_lastSeekTime) / 1e7;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Paused, the demultiplexer does not call it the end of the stream.
  EXPECT_FALSE(g.filter->GetDemultiplexer().EndOfFile());

  const size_t videoBefore = NonEmpty(g.video->Samples()).size();
  ASSERT_EQ(g.control->Run(), S_OK);
  EXPECT_TRUE(env.LogContains(" CBriskletFilter::Run()  -->is paused,continue rtsp"));
  EXPECT_FALSE(g.Client().IsPaused());
  // PAUSE was taken, and the PLAY that resumes (without a range) plays on
  // from where the server paused: its answer names a place at the position
  // held, or after it by what had been read ahead.
  EXPECT_FALSE(Logged(env, "the server did not pause"));
  std::printf("[ measure ] paused at %.3f s, the server plays on from %.3f s\n", held, g.Client().ResumeAnsweredFrom());
  EXPECT_GE(g.Client().ResumeAnsweredFrom(), held - 0.5);
  EXPECT_LT(g.Client().ResumeAnsweredFrom(), held + 3.0);
  ASSERT_TRUE(WaitForData(g.video, videoBefore + 50, 10000));
  // One session from the first Pause on: no SETUP for the pause or the Run.
  EXPECT_EQ(g.Client().SetupCount(), setups + 1);

  const auto audio = NonEmpty(g.audio->Samples());
  const auto video = NonEmpty(g.video->Samples());
  const std::string audioBytes = g.audio->Bytes();
  const std::string videoBytes = g.video->Bytes();
  const long firstFrame = Mp2FrameIndex(s.mp2, audioBytes);
  EXPECT_GE(firstFrame, 0) << "the audio is not one run of the served stream's audio";
  // From the start of the recording: within the first second.
  EXPECT_LT(firstFrame * kMp2FrameSeconds, 1.0);
  EXPECT_NE(s.m2v.find(videoBytes), std::string::npos) << "the video is not one run of the served stream's video";
  ExpectTimesFollowTheContent(audio);
  ExpectEveryPictureOnce(video);
}

// Seeks through the graph's IMediaSeeking while running: each restarts the
// session at the asked position, and what the pins deliver then comes from
// there. Judged by content: the first delivered MP2 frame's place in
// ffmpeg's copy of the audio lies within 2 s of the asked position, the
// audio stays one run of it, and the sample times (stream time from the
// new segment's start, which is the asked position) follow the content.
TEST_F(RtspPlayback, SeekRestartsTheSessionAtTheAskedPosition) {
  auto server = StartServer(30);
  const Stream& s = TheStream(30);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 10, 10000));

  for (double target : {20.0, 6.0, 24.5, 0.0}) {
    SCOPED_TRACE(target);
    const int aborted = CountLogged(env, "CBriskletFilter::  Seek->start aborted");
    g.audio->ClearRecord();
    g.video->ClearRecord();
    const auto asked = Clock::now();
    ASSERT_EQ(g.SeekTo(target), S_OK);
    const long seekMs = MsSince(asked);
    ASSERT_TRUE(WaitForRestart(g.audio, 1, 10000));
    const long restartMs = MsSince(asked);
    std::printf("[ measure ] seek to %.1f s: SetPositions %ld ms, first audio sample %ld ms\n", target, seekMs,
                restartMs);
    ASSERT_TRUE(WaitForRestart(g.audio, 20, 10000));
    ASSERT_TRUE(WaitForRestart(g.video, 20, 10000));

    char line[96];
    std::snprintf(line, sizeof line, "CBriskletFilter::  Seek->start client from %f/ ", target);
    EXPECT_TRUE(Logged(env, line));
    EXPECT_EQ(CountLogged(env, "CBriskletFilter::  Seek->start aborted"), aborted);
    // A recording is asked for from the position itself.
    EXPECT_DOUBLE_EQ(g.Client().LastPlayFrom(), target);
    EXPECT_GE(g.audio->FlushCount(), 1);

    const Received audioRun = SinceRestart(g.audio);
    const Received videoRun = SinceRestart(g.video);
    const auto& audio = audioRun.samples;
    ASSERT_FALSE(audio.empty());
    const long frame = Mp2FrameIndex(s.mp2, audioRun.bytes);
    ASSERT_GE(frame, 0) << "the audio after the seek is not one run of the served stream's audio";
    const double contentSeconds = static_cast<double>(frame) * kMp2FrameSeconds;
    std::printf("[ measure ] seek to %.1f s: first audio frame from %.3f s of the recording\n", target, contentSeconds);
    EXPECT_NEAR(contentSeconds, target, 2.0);
    // The graph shows the asked position plus the stream time: the first
    // sample's stamp puts it where its content lies.
    ASSERT_TRUE(audio.front().hasTime);
    EXPECT_NEAR(target + static_cast<double>(audio.front().start) / 1e7, contentSeconds, 2.0);
    ExpectTimesFollowTheContent(audio);
    EXPECT_NE(s.m2v.find(videoRun.bytes), std::string::npos) << "the video after the seek is not one run";
    ExpectEveryPictureOnce(videoRun.samples);
  }
}

// A recording played to its end (the pins have delivered their end of
// stream once the session fell silent) plays again after a seek back. On a
// slow build the seek test above reached the end before its last seek.
TEST_F(RtspPlayback, SeekAfterTheEndPlaysAgain) {
  auto server = StartServer(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 5, 10000));
  ASSERT_EQ(g.SeekTo(10.0), S_OK);
  ASSERT_TRUE(WaitForLog(env, "aud:set eof", 30000)) << "the recording did not end";
  g.audio->ClearRecord();
  g.video->ClearRecord();
  ASSERT_EQ(g.SeekTo(2.0), S_OK);
  ASSERT_TRUE(WaitForRestart(g.audio, 10, 20000)) << "no audio after the seek back";
  ASSERT_TRUE(WaitForRestart(g.video, 10, 20000)) << "no video after the seek back";
  EXPECT_DOUBLE_EQ(g.Client().LastPlayFrom(), 2.0);
}

// The duration as the duration thread keeps it, sampled every 50 ms:
// each distinct value with the moment it appeared.
struct DurationTrace {
  std::vector<std::pair<long, double>> values;  // ms since the start, seconds
  void Sample(RtspGraph& g, Clock::time_point start) {
    const double d = g.DurationSeconds();
    if (values.empty() || values.back().second != d) values.emplace_back(MsSince(start), d);
  }
};

// A recording still being written (/growing, which starts 14 s long and
// grows in real time to the file's 19.92 s): the end stays where the server
// put it until the first range request, then moves on one second per tick
// between requests; once a request returns what the one before did, the
// recording has stopped growing and the duration is the server's.
TEST_F(RtspPlayback, GrowingRecordingsEndMovesOneSecondPerTickUntilItStopsGrowing) {
  auto server = StartServer(20, {"--grow-from", "14"});
  const Stream& s = TheStream(20);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/growing")), S_OK);
  EXPECT_FALSE(g.filter->IsTimeShifting());
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  EXPECT_TRUE(g.filter->m_bRecording);
  const double announced = g.Client().GetStreamDuration() / 1000.0;
  EXPECT_GT(announced, 13.5);
  EXPECT_LT(announced, 16.0);

  // The duration thread's first tick comes with the Pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  DurationTrace trace;
  while (g.filter->m_bRecording && MsSince(start) < 25000) {
    trace.Sample(g, start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  trace.Sample(g, start);
  EXPECT_FALSE(g.filter->m_bRecording) << "the recording was never seen to stop growing";

  // Until the first range request (the fifth tick) the end is the announced
  // one, not an estimate.
  ASSERT_FALSE(trace.values.empty());
  for (const auto& [ms, d] : trace.values) {
    if (ms < 3300) {
      EXPECT_NEAR(d, announced, 0.001) << "at " << ms << " ms";
    }
  }
  // Between requests, steps of exactly one second, at least three in a row.
  int run = 0, longest = 0;
  for (size_t i = 1; i < trace.values.size(); ++i) {
    const double step = trace.values[i].second - trace.values[i - 1].second;
    run = std::abs(step - 1.0) < 0.001 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, 3);
  // Once it stopped growing: the recording's whole length as the server
  // announces it.
  EXPECT_NEAR(trace.values.back().second, s.durationSeconds, 0.2);
  EXPECT_NEAR(g.Client().GetStreamDuration() / 1000.0, s.durationSeconds, 0.2);
  // The graph is told of each tick's length while it runs.
  EXPECT_GE(CountEvents(g.graph, EC_LENGTH_CHANGED), 10);
  // Playback went on meanwhile.
  EXPECT_GT(NonEmpty(g.video->Samples()).size(), 200u);
  if (HasFailure())
    for (const auto& [ms, d] : trace.values) std::printf("[ trace ] %5ld ms  duration %.3f s\n", ms, d);
}

// A finished recording announces its whole length from the start; the
// duration never reads more than that, and the first range request ends
// the recording's watch.
TEST_F(RtspPlayback, FinishedRecordingKeepsItsAnnouncedDuration) {
  auto server = StartServer(12);
  const Stream& s = TheStream(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  const auto start = Clock::now();
  DurationTrace trace;
  while (MsSince(start) < 6000) {
    trace.Sample(g, start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& [ms, d] : trace.values) EXPECT_NEAR(d, s.durationSeconds, 0.2) << "at " << ms << " ms";
  EXPECT_FALSE(g.filter->m_bRecording);
}

// Live TV (/stream, an open range): the end of the duration is the time
// since the stream began, moving one second per tick, and the graph is told
// of the new length every tick while it runs.
TEST_F(RtspPlayback, LiveStreamsEndMovesWithTheTicks) {
  auto server = StartServer(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/stream")), S_OK);
  // The stream's time is reckoned from the end of Load, less the announced
  // duration (none here).
  const auto loaded = Clock::now();
  ASSERT_TRUE(g.filter->IsTimeShifting());
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  EXPECT_FALSE(g.filter->m_bRecording);
  ASSERT_TRUE(WaitForData(g.audio, 5, 10000));
  ASSERT_TRUE(WaitForData(g.video, 5, 5000));

  std::vector<std::pair<long, double>> ends;  // ms since Load, end in seconds
  const auto start = Clock::now();
  while (MsSince(start) < 6000) {
    const double end = g.filter->GetDurationSnapshot().GetEndPcr().ToSeconds();
    if (ends.empty() || ends.back().second != end) ends.emplace_back(MsSince(loaded), end);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(ends.size(), 5u);
  for (size_t i = 1; i < ends.size(); ++i) {
    // Each tick's end is the time since Load, seen within the 20 ms poll
    // (and what a busy machine adds to it).
    EXPECT_NEAR(ends[i].second, ends[i].first / 1000.0, 0.25) << i;
    EXPECT_NEAR(ends[i].second - ends[i - 1].second, 1.0, 0.25) << i;
  }
  EXPECT_GE(CountEvents(g.graph, EC_LENGTH_CHANGED), 5);
  // The live range is asked for again every fifth tick.
  EXPECT_GE(g.Client().DescribeCount(), 3);
}

// Live TV loops a short recording: at each loop its clock goes back to the
// start. The samples' times go on across the loops, never back (where they
// would be negative or seconds early) and without a gap of seconds.
TEST_F(RtspPlayback, LiveStreamThatLoopsKeepsItsTimesGoingOn) {
  auto server = StartServer(2);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/stream")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  // Past two loops, and a little of the third.
  ASSERT_TRUE(WaitForData(g.audio, 5, 10000));
  const char* jumped = "DeMultiplexer: the clock jumped by";
  EXPECT_TRUE(WaitForLog(env, jumped, 20000, 2)) << "the stream did not loop twice, or its jumps went unseen";
  const size_t audioThen = g.audio->Samples().size();
  ASSERT_TRUE(WaitForData(g.audio, audioThen + 5, 5000));
  g.control->Stop();
  for (host::CRendererFilter* renderer : {g.audio, g.video}) {
    REFERENCE_TIME last = 0;
    bool have = false;
    size_t timed = 0;
    for (const host::ReceivedSample& s : renderer->Samples()) {
      if (!s.hasTime || s.size <= 0) continue;
      ++timed;
      EXPECT_GE(s.start, 0) << "sample " << timed;
      // Pictures come in decoding order: a few frames back is their order.
      if (have) {
        EXPECT_GT(s.start - last, -300 * kMs) << "sample " << timed;
        EXPECT_LT(s.start - last, 1500 * kMs) << "sample " << timed;
      }
      last = s.start;
      have = true;
    }
    EXPECT_GT(timed, 20u);
  }
}

// The time of a log line ("DD-MM-YYYY HH:MM:SS.mmm [id]..."), in ms of the day.
long LineMs(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

// The time of the first log line that contains `text` after the first that
// contains `after` (or from the start when `after` is empty); -1: none.
long LoggedAt(const IsolatedEnvironment& env, const std::string& text, const std::string& after = "") {
  bool armed = after.empty();
  for (const std::string& line : env.LogLines()) {
    if (!armed) {
      armed = line.find(after) != std::string::npos;
      continue;
    }
    if (line.find(text) != std::string::npos) return LineMs(line);
  }
  return -1;
}

// Stop ends the session (TEARDOWN) and empties the buffer; the next run
// starts a new session and plays again.
TEST_F(RtspPlayback, StopEndsTheSessionAndTheNextRunStartsANewOne) {
  auto server = StartServer(12);
  const Stream& s = TheStream(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.video, 20, 10000));
  const int setups = g.Client().SetupCount();

  const auto stopping = Clock::now();
  ASSERT_EQ(g.control->Stop(), S_OK);
  std::printf("[ measure ] Stop while playing: %ld ms\n", MsSince(stopping));
  EXPECT_LT(MsSince(stopping), static_cast<long>(CRTSPClient::kStopWaitMilliseconds));
  EXPECT_TRUE(Logged(env, "CBriskletFilter::Stop()   -- stop rtsp"));
  EXPECT_TRUE(Logged(env, "CRTSPClient::clientTearDownSession()"));
  EXPECT_FALSE(g.Client().IsBufferThreadActive());
  EXPECT_FALSE(g.Client().IsPaused());
  EXPECT_FALSE(g.Buffer().IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g.Buffer().Size(), 0u) << "data still arrives after Stop";
  EXPECT_FALSE(g.filter->IsThreadRunning()) << "the duration thread outlived Stop";

  g.audio->ClearRecord();
  g.video->ClearRecord();
  ASSERT_EQ(g.control->Run(), S_OK);
  EXPECT_EQ(CountLogged(env, "  -- Pause()  ->start rtsp from "), 2);
  EXPECT_EQ(g.Client().SetupCount(), setups + 1);
  ASSERT_TRUE(WaitForData(g.audio, 10, 10000));
  ASSERT_TRUE(WaitForData(g.video, 10, 10000));
  EXPECT_GE(Mp2FrameIndex(s.mp2, g.audio->Bytes()), 0);
  EXPECT_NE(s.m2v.find(g.video->Bytes()), std::string::npos);
}

// The end of a recording: the server's BYE, then the memory reader's rule
// (no data for more than 2000 ms while running and not timeshifting) ends
// the stream, and both renderers get end of stream.
TEST_F(RtspPlayback, EndOfRecordingEndsTheStreamAfterTwoIdleSeconds) {
  auto server = StartServer(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 5, 10000));
  ASSERT_EQ(g.SeekTo(8.0), S_OK);
  ASSERT_TRUE(g.audio->WaitForEndOfStream(15000));
  ASSERT_TRUE(g.video->WaitForEndOfStream(5000));
  EXPECT_TRUE(g.filter->GetDemultiplexer().EndOfFile());

  const long bye = LoggedAt(env, "CRTSPClient::subsessionByeHandler()");
  const long end = LoggedAt(env, "demux:endoffile");
  ASSERT_GE(bye, 0) << "no BYE from the server";
  ASSERT_GE(end, 0);
  std::printf("[ measure ] BYE to end of stream: %ld ms\n", end - bye);
  // The last data came before the BYE; the stream ends once 2000 ms have
  // passed without any, and not much later.
  EXPECT_GE(end - bye, 1900);
  EXPECT_LE(end - bye, 5000);
  // The duration thread ends with the stream.
  EXPECT_TRUE(WaitForLog(env, "CBriskletFilter::ThreadProc stopped()", 2000));
}

// When the session has nothing more to give, the stream ends by the
// 2000 ms rule instead of hanging, and Stop still returns at once: a server
// gone before a seek (the restart fails and is aborted; the pins are
// restarted anyway and wait for data), and a server that dies mid-stream.
TEST_F(RtspPlayback, NothingToPlayEndsTheStreamAndStopReturns) {
  for (const bool seekAfterwards : {true, false}) {
    SCOPED_TRACE(seekAfterwards ? "server gone before a seek" : "server dies mid-stream");
    auto server = StartServer(20);
    RtspGraph g;
    ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
    g.ConnectBoth();
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(WaitForData(g.audio, 5, 10000));
    server->Kill();
    if (seekAfterwards) {
      const auto asked = Clock::now();
      ASSERT_EQ(g.SeekTo(15.0), S_OK);
      EXPECT_LT(MsSince(asked), 3000);
      EXPECT_EQ(CountLogged(env, "CBriskletFilter::  Seek->start aborted"), 1);
    }
    const auto waiting = Clock::now();
    EXPECT_TRUE(g.audio->WaitForEndOfStream(10000));
    EXPECT_TRUE(g.video->WaitForEndOfStream(5000));
    std::printf("[ measure ] end of stream %ld ms after the server went\n", MsSince(waiting));
    EXPECT_TRUE(Logged(env, "demux:endoffile"));
    const auto stopping = Clock::now();
    ASSERT_EQ(g.control->Stop(), S_OK);
    EXPECT_LT(MsSince(stopping), static_cast<long>(CRTSPClient::kStopWaitMilliseconds));
    EXPECT_FALSE(g.Client().IsBufferThreadActive());
  }
}

// Starting at a position (the CLI's --from): a seek while the graph is
// stopped, then Run. The first samples come from within 2 s of it.
TEST_F(RtspPlayback, SeekWhileStoppedStartsThereOnRun) {
  auto server = StartServer(30);
  const Stream& s = TheStream(30);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.SeekTo(18.0), S_OK);
  const auto run = Clock::now();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 1, 10000));
  std::printf("[ measure ] Run to first audio sample, started at 18 s: %ld ms\n", MsSince(run));
  ASSERT_TRUE(WaitForData(g.audio, 20, 10000));
  ASSERT_TRUE(WaitForData(g.video, 20, 10000));
  const long frame = Mp2FrameIndex(s.mp2, g.audio->Bytes());
  ASSERT_GE(frame, 0);
  EXPECT_NEAR(static_cast<double>(frame) * kMp2FrameSeconds, 18.0, 2.0);
  EXPECT_DOUBLE_EQ(g.Client().LastPlayFrom(), 18.0);
  ExpectTimesFollowTheContent(NonEmpty(g.audio->Samples()));
  EXPECT_NE(s.m2v.find(g.video->Bytes()), std::string::npos);
}

// A seek on live TV goes to the live edge: the session restarts there and
// playback goes on.
TEST_F(RtspPlayback, SeekOnLiveTvRestartsAtTheLiveEdge) {
  auto server = StartServer(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/stream")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 5, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  g.audio->ClearRecord();
  g.video->ClearRecord();
  const auto asked = Clock::now();
  ASSERT_EQ(g.SeekTo(g.DurationSeconds()), S_OK);
  ASSERT_TRUE(WaitForRestart(g.audio, 1, 10000));
  std::printf("[ measure ] live seek: first audio sample %ld ms\n", MsSince(asked));
  ASSERT_TRUE(WaitForRestart(g.audio, 10, 10000));
  ASSERT_TRUE(WaitForRestart(g.video, 10, 10000));
  EXPECT_TRUE(g.filter->IsLiveTv());
  EXPECT_EQ(CountLogged(env, "CBriskletFilter::  Seek->start aborted"), 0);
  EXPECT_TRUE(Logged(env, "CBriskletFilter::  Seek->start client from "));
}

// Live TV asked to start at 30 s (the CLI's --from): GStreamer's server
// cannot seek the live mount and answers "npt=now-", sending from its live
// point. The pins' segments, the samples' stream times and the graph's
// position start there (the live edge, a moment after Load, so well
// before 15 s), not at 30 s.
TEST_F(RtspPlayback, LiveTimelineStartsWhereTheServerPlaysNotWhereAsked) {
  auto server = StartServer(12);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/stream")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.SeekTo(30.0), S_OK);
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 20, 10000));
  ASSERT_TRUE(WaitForData(g.video, 20, 10000));
  EXPECT_DOUBLE_EQ(g.Client().PlayAnsweredFrom(), 0.0) << "GStreamer answered otherwise than now-";
  EXPECT_TRUE(Logged(env, "CBriskletFilter::  Seek->the server plays from 0.000000, not 30.000000: the timeline starts there"));
  const double liveEdge = 15.0;
  for (host::CRendererFilter* renderer : {g.audio, g.video}) {
    const double segment = static_cast<double>(renderer->SegmentStart()) / 1e7;
    EXPECT_LT(segment, liveEdge);
    const auto samples = NonEmpty(renderer->Samples());
    ASSERT_TRUE(samples.front().hasTime);
    EXPECT_LT(segment + static_cast<double>(samples.front().start) / 1e7, liveEdge);
  }
  LONGLONG position = 0;
  ASSERT_EQ(g.seeking->GetCurrentPosition(&position), S_OK);
  EXPECT_LT(static_cast<double>(position) / 1e7, liveEdge);
}

// A server that stops answering while it streams (its process frozen, its
// sockets open): the stream ends by the 2000 ms rule, and Stop returns
// within the request time-out of its TEARDOWN; the range request that the
// duration thread may have under way ends with its own, shorter time-out.
TEST_F(RtspPlayback, FrozenServerEndsTheStreamAndStopReturns) {
  auto server = StartServer(20);
  RtspGraph g;
  ASSERT_EQ(g.Load(server->Url("/rec")), S_OK);
  g.ConnectBoth();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(WaitForData(g.audio, 5, 10000));
  // Frozen just before the duration thread's first range request (the
  // fifth tick after the first Pause).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  server->Freeze();
  const auto frozen = Clock::now();
  EXPECT_TRUE(g.audio->WaitForEndOfStream(10000));
  std::printf("[ measure ] frozen server: end of stream after %ld ms\n", MsSince(frozen));
  const auto stopping = Clock::now();
  ASSERT_EQ(g.control->Stop(), S_OK);
  std::printf("[ measure ] frozen server: Stop took %ld ms\n", MsSince(stopping));
  EXPECT_LT(MsSince(stopping), CRTSPClient::kRequestTimeoutMilliseconds + 3000);
  EXPECT_FALSE(g.Client().IsBufferThreadActive());
  // Found by one pin's thread, the end is not asked of the server again
  // (nor told again) by the other's.
  EXPECT_EQ(CountLogged(env, "source failed: "), 1);
}
