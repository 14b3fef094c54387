// The three output pins in the graph host, fed by the real demultiplexer
// from streams that ffmpeg and the stream builder make: what reaches the
// renderers, how it is stamped, and how the pins behave on seeks, rate
// changes and end of stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "host/Glyphcast.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "pins/PinTiming.h"
#include "tests/support/GraphFixture.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "tools/tsbuilder/Interleave.h"
#include "tools/tsbuilder/TsBuilder.h"

using testing_support::Capture;
using testing_support::HaveFfmpeg;
using testing_support::IsolatedEnvironment;
using testing_support::NonEmpty;
using testing_support::Shell;
using testing_support::TempDir;

namespace {

constexpr REFERENCE_TIME kMs = 10000;

// MPEG-2 video (12-picture GOP, two B-frames) and MP2 audio as ffmpeg muxes
// them by default (PTS 0.7 s or more ahead of the PCR).
std::filesystem::path MakeMpeg2Stream(const TempDir& dir, int seconds, const std::string& name = "av.ts") {
  const auto path = dir / name;
  Shell("ffmpeg -v error -y -bitexact -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
      "sine=frequency=1000:sample_rate=48000 -t " +
      std::to_string(seconds) + " -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 128k -f mpegts '" + path.string() + "'");
  return path;
}

// ffmpeg's own copy of the elementary stream.
std::string ExtractWithFfmpeg(const std::filesystem::path& ts, const char* map, const char* format) {
  const auto out = ts.parent_path() / (std::string("es.") + format);
  Shell(std::string("ffmpeg -v error -y -i '") + ts.string() + "' -map " + map + " -c copy -f " + format + " '" +
      out.string() + "'");
  return testing_support::ReadFile(out);
}

int VideoPackets(const std::filesystem::path& ts) {
  return std::atoi(Capture("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
                           "-of csv=p=0 '" + ts.string() + "'")
                       .c_str());
}

// The filter in a graph with renderers on the pins the test connects.
class PinsGraph : public testing_support::GraphFixture {
 public:
  void ConnectAudio(host::RendererOptions options = {}) { audio = Connect(0, L"Audio Renderer", options); }
  void ConnectVideo(host::RendererOptions options = {}) { video = Connect(1, L"Video Renderer", options); }
  void ConnectSubtitle() { EXPECT_EQ(GraphFixture::ConnectSubtitle(), S_OK); }
  IMediaSeeking* PinSeeking(int pinIndex) {
    IMediaSeeking* s = nullptr;
    filter->GetPin(pinIndex)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s));
    return s;
  }
};

// The value after `key` in the last log message that contains it.
double LoggedValue(const IsolatedEnvironment& env, const std::string& key, size_t occurrence = SIZE_MAX) {
  std::vector<double> values;
  for (const std::string& m : env.LogMessages()) {
    const size_t at = m.find(key);
    if (at != std::string::npos) values.push_back(std::atof(m.c_str() + at + key.size()));
  }
  if (values.empty()) return -1e9;
  return occurrence < values.size() ? values[occurrence] : values.back();
}

// "First" of the last "Audio Samples : n, First : t, ..." line: the first
// audio time buffered when the run was compensated.
double FirstBufferedAudio(const IsolatedEnvironment& env) {
  double first = -1e9;
  for (const std::string& m : env.LogMessages()) {
    const size_t at = m.find("Audio Samples : ");
    const size_t key = m.find("First : ", at);
    if (at != std::string::npos && key != std::string::npos) first = std::atof(m.c_str() + key + 8);
  }
  return first;
}

int CountLogged(const IsolatedEnvironment& env, const std::string& text) {
  int n = 0;
  for (const std::string& m : env.LogMessages())
    if (m.find(text) != std::string::npos) ++n;
  return n;
}

// Lines the streaming threads write after a call has returned: wait for them.
int WaitLogged(const IsolatedEnvironment& env, const std::string& text, int atLeast, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int n = CountLogged(env, text);
  while (n < atLeast && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = CountLogged(env, text);
  }
  return n;
}

class PinsPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }
  void TearDown() override {
    if (HasFailure() && std::getenv("PINS_TEST_DUMP_LOG"))
      for (const std::string& line : env.LogLines()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  IsolatedEnvironment env;
  TempDir dir;
};

// A whole recording through fast renderers: every picture but possibly the
// last, a contiguous run of audio ending with the stream's last frame, both
// bit-exact against ffmpeg's copy, and end of stream on both pins.
TEST_F(PinsPlayback, DeliversTheWholeRecordingBitExact) {
  const auto ts = MakeMpeg2Stream(dir, 4);
  const std::string mp2 = ExtractWithFfmpeg(ts, "0:a", "mp2");
  const std::string m2v = ExtractWithFfmpeg(ts, "0:v", "mpeg2video");
  ASSERT_FALSE(mp2.empty());
  ASSERT_FALSE(m2v.empty());

  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectAudio();
  g.ConnectVideo();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.audio->WaitForEndOfStream(20000));
  ASSERT_TRUE(g.video->WaitForEndOfStream(20000));

  const auto audio = NonEmpty(g.audio->Samples());
  const auto video = NonEmpty(g.video->Samples());
  const std::string audioBytes = g.audio->Bytes();
  const std::string videoBytes = g.video->Bytes();

  // Audio: one unbroken run of the stream (what lies before the compensated
  // start is dropped, and so is what is still queued at the end of the file).
  ASSERT_FALSE(audioBytes.empty());
  EXPECT_NE(mp2.find(audioBytes), std::string::npos);
  EXPECT_GT(audioBytes.size(), mp2.size() * 8 / 10);
  // Video: every picture from the first, bytes as ffmpeg copies them; at
  // most the last picture, which nothing completes, is missing.
  const int pictures = VideoPackets(ts);
  EXPECT_GE(static_cast<int>(video.size()), pictures - 1);
  EXPECT_LE(static_cast<int>(video.size()), pictures);
  ASSERT_LE(videoBytes.size(), m2v.size());
  EXPECT_EQ(m2v.compare(0, videoBytes.size(), videoBytes), 0);

  // The first sample of each pin is a discontinuity and a timed sync point.
  ASSERT_FALSE(audio.empty());
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(audio.front().discontinuity);
  EXPECT_TRUE(video.front().discontinuity);
  EXPECT_TRUE(audio.front().hasTime && audio.front().syncPoint);
  EXPECT_TRUE(video.front().hasTime && video.front().syncPoint);

  // Audio is stamped on the clock at compensation, in whole MP2 frames
  // (24 ms: 1152 samples at 48 kHz). ffmpeg's PES here hold 7 frames
  // (168 ms); the first presented is the one playing at the run's start:
  // it begins less than a PES before the clock on start, and when it begins
  // before it, the next one begins after it.
  const REFERENCE_TIME clockOnStart = static_cast<REFERENCE_TIME>(LoggedValue(env, "Clock on start ") * 1000.0 + 0.5) * kMs;
  EXPECT_GT(audio.front().start, clockOnStart - 7 * 24 * kMs);
  EXPECT_LT(audio.front().start, clockOnStart + 7 * 24 * kMs);
  if (audio.front().start < clockOnStart) {
    ASSERT_GT(audio.size(), 1u);
    EXPECT_GT(audio[1].start, clockOnStart);
  }
  for (size_t i = 1; i < audio.size(); ++i) {
    if (!audio[i].hasTime) continue;
    const REFERENCE_TIME step = audio[i].start - audio[i - 1].start;
    EXPECT_GT(step, 0) << i;
    EXPECT_EQ(step % (24 * kMs), 0) << i;
    EXPECT_LE(step, 8 * 24 * kMs) << i;
  }
  // Audio and video start together: the first picture that is not placed
  // before the start on purpose lies within 100 ms of the first audio.
  REFERENCE_TIME firstVideo = INT64_MAX;
  for (const auto& s : video)
    if (s.hasTime && s.start >= audio.front().start - 40 * kMs) firstVideo = std::min(firstVideo, s.start);
  EXPECT_LT(std::abs(firstVideo - audio.front().start), 100 * kMs);

  EXPECT_TRUE(env.LogContains("aud:set eof") || env.LogContains("vid:set eof"));
  EXPECT_GE(CountLogged(env, "aud:Compensation:"), 1);
}

// Without a connected video pin the run starts on the first audio sample
// with 400 ms of preroll.
TEST_F(PinsPlayback, AudioOnlyStartsWithPreroll) {
  const auto ts = MakeMpeg2Stream(dir, 2);
  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectAudio();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.audio->WaitForEndOfStream(20000));
  const auto audio = NonEmpty(g.audio->Samples());
  ASSERT_FALSE(audio.empty());
  const double clockOnStart = LoggedValue(env, "Clock on start ");
  EXPECT_NEAR(static_cast<double>(audio.front().start) / 1e7, clockOnStart + 0.4, 0.0011);
  EXPECT_FALSE(env.LogContains("Compensation : Audio pts behind"));
}

// A graph without an audio pin plays the video on its own: the video pin
// compensates the run at its first picture.
TEST_F(PinsPlayback, VideoPlaysAloneWithoutAnAudioPin) {
  const auto ts = MakeMpeg2Stream(dir, 2);
  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectVideo();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.video->WaitForSamples(10, 10000));
  EXPECT_TRUE(g.filter->IsStreamCompensated());
  EXPECT_TRUE(env.LogContains("vid:set discontinuity"));
  EXPECT_FALSE(env.LogContains("aud:Compensation:"));
}

// Seeks while running, through the graph: both pins flush and restart, and
// the first audio after each seek comes from the new position.
TEST_F(PinsPlayback, SeeksWhileRunningRestartAtTheNewPosition) {
  const auto ts = MakeMpeg2Stream(dir, 40);
  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectAudio();
  g.ConnectVideo();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.video->WaitForSamples(20, 10000));

  for (double target : {25.0, 8.0, 0.0, 30.0}) {
    SCOPED_TRACE(target);
    const int compensationsBefore = CountLogged(env, "aud:Compensation:");
    const int audioRestarts = CountLogged(env, "aud:set discontinuity");
    const int videoRestarts = CountLogged(env, "vid:set discontinuity");
    g.audio->ClearRecord();
    g.video->ClearRecord();
    LONGLONG position = static_cast<LONGLONG>(target * 1e7);
    ASSERT_EQ(g.seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_TRUE(g.video->WaitForSamples(10, 10000));
    ASSERT_TRUE(g.audio->WaitForSamples(10, 10000));
    EXPECT_GT(CountLogged(env, "aud:Compensation:"), compensationsBefore);
    EXPECT_GE(g.audio->FlushCount(), 1);
    EXPECT_GE(g.video->FlushCount(), 1);
    // Media times are counted from the first PCR; the first audio buffered
    // after the seek lies near the target.
    const double firstTime = FirstBufferedAudio(env);
    EXPECT_GE(firstTime, target - 0.2);
    EXPECT_LE(firstTime, target + 1.5);
    // Each pin marks its first sample after the restart.
    EXPECT_GT(CountLogged(env, "aud:set discontinuity"), audioRestarts);
    EXPECT_GT(CountLogged(env, "vid:set discontinuity"), videoRestarts);
  }
}

// The graph tells each pin of a seek in turn. The pins the first call
// restarts may have compensated the new run before the other pin's copy
// comes (a loaded machine): that copy seeks no second time, while the same
// position asked for again afterwards is a new seek.
TEST_F(PinsPlayback, TheOtherPinsCopyOfASeekIsNoNewSeekAfterTheRunIsCompensated) {
  const auto ts = MakeMpeg2Stream(dir, 20);
  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectAudio();
  g.ConnectVideo();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.video->WaitForSamples(10, 10000));
  IMediaSeeking* audioPin = g.PinSeeking(0);
  IMediaSeeking* videoPin = g.PinSeeking(1);
  const auto waitCompensated = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g.filter->IsStreamCompensated() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return g.filter->IsStreamCompensated();
  };
  const int audioFlushes = g.audio->FlushCount();
  const int videoFlushes = g.video->FlushCount();
  LONGLONG position = 8 * 10000000LL;
  ASSERT_EQ(audioPin->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  EXPECT_EQ(g.audio->FlushCount(), audioFlushes + 1);
  EXPECT_EQ(g.video->FlushCount(), videoFlushes + 1);
  ASSERT_TRUE(waitCompensated());
  const int noNewSeeks = CountLogged(env, "No new seek");
  position = 8 * 10000000LL;
  ASSERT_EQ(videoPin->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  EXPECT_EQ(g.audio->FlushCount(), audioFlushes + 1) << "the video pin's copy of the seek seeked again";
  EXPECT_EQ(g.video->FlushCount(), videoFlushes + 1);
  EXPECT_EQ(CountLogged(env, "No new seek"), noNewSeeks + 1);

  // The same position again, through the graph (both pins): one new seek.
  ASSERT_TRUE(g.audio->WaitForSamples(g.audio->SampleCount() + 5, 10000));
  position = 8 * 10000000LL;
  ASSERT_EQ(g.seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
  EXPECT_EQ(g.audio->FlushCount(), audioFlushes + 2);
  EXPECT_EQ(g.video->FlushCount(), videoFlushes + 2);
  ASSERT_TRUE(g.audio->WaitForSamples(g.audio->SampleCount() + 5, 10000));
  EXPECT_NEAR(FirstBufferedAudio(env), 8.0, 1.0);
  audioPin->Release();
  videoPin->Release();
}

// The stop position lies within the duration: on every pin and through the
// graph it is the duration (as ffprobe sees it) until the host sets a stop
// of its own, which then stays as set through the refreshes of a whole run.
// Arguments that are refused set nothing.
TEST_F(PinsPlayback, StopPositionFollowsTheDurationUntilTheHostSetsOne) {
  const auto ts = MakeMpeg2Stream(dir, 4);
  const double probed = std::atof(
      Capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + ts.string() + "'").c_str());
  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectAudio();
  g.ConnectVideo();

  LONGLONG duration = 0, stop = 0;
  ASSERT_EQ(g.seeking->GetDuration(&duration), S_OK);
  EXPECT_NEAR(static_cast<double>(duration) / 1e7, probed, 0.75);
  ASSERT_EQ(g.seeking->GetStopPosition(&stop), S_OK);
  EXPECT_EQ(stop, duration);
  IMediaSeeking* pins[3] = {g.PinSeeking(0), g.PinSeeking(1), g.PinSeeking(2)};
  for (IMediaSeeking* pin : pins) {
    LONGLONG current = -1, pinStop = -1;
    EXPECT_EQ(pin->GetStopPosition(&pinStop), S_OK);
    EXPECT_EQ(pinStop, duration);
    EXPECT_EQ(pin->GetPositions(&current, &pinStop), S_OK);
    EXPECT_EQ(pinStop, duration);
  }

  // Refused: a current position asked for without a pointer.
  LONGLONG wanted = 2 * 10000000LL;
  EXPECT_EQ(pins[1]->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, &wanted, AM_SEEKING_AbsolutePositioning),
            E_POINTER);
  ASSERT_EQ(pins[0]->SetPositions(nullptr, AM_SEEKING_NoPositioning, &wanted, AM_SEEKING_AbsolutePositioning), S_OK);

  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.audio->WaitForEndOfStream(20000));
  ASSERT_TRUE(g.video->WaitForEndOfStream(20000));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    LONGLONG pinDuration = 0, pinStop = 0;
    EXPECT_EQ(pins[i]->GetDuration(&pinDuration), S_OK);
    EXPECT_EQ(pins[i]->GetStopPosition(&pinStop), S_OK);
    EXPECT_EQ(pinDuration, duration);
    EXPECT_EQ(pinStop, i == 0 ? wanted : duration);
  }
  // Downstream the segment ends where the host asked, else it stays open:
  // a growing source's samples run past any duration known at the start.
  EXPECT_EQ(g.audio->SegmentStop(), wanted);
  EXPECT_EQ(g.video->SegmentStop(), CSourceSeeking::kMaxTime);
  for (IMediaSeeking* pin : pins) pin->Release();
}

// Two MP2 streams of one program (ffmpeg's recording, rewritten so that
// their packets alternate and their counters run in lock step: a packet of
// the second continues the counter of the first's packet before it, and
// the first's next packet continues the second's). The host switches back
// and forth with IAMStreamSelect while the graph plays in real time; a
// switch lands between two packets where the counters continue each other
// about every other time. Every delivered audio sample is one whole PES of
// one stream, judged by ffmpeg's copy of each; the samples of each stream
// between two switches are one unbroken run of it, with no more than the
// PES in progress of each stream lost at a switch; the first sample of
// each new stream carries the mark, and no queued sample of the old one.
TEST_F(PinsPlayback, AudioSwitchesBetweenLockStepStreamsDeliverWholePesOfOneStream) {
  const auto recorded = dir / "two-audio.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                    "'aevalsrc=sin(2*PI*(300+200*t)*t):s=48000' -f lavfi -i "
                    "'aevalsrc=sin(2*PI*(3000-120*t)*t):s=48000' -t 10 -map 0 -map 1 -map 2 -fflags +bitexact "
                    "-flags:v +bitexact -flags:a +bitexact -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 128k "
                    "-metadata:s:a:0 language=deu -metadata:s:a:1 language=eng -f mpegts '" +
                    recorded.string() + "'"));
  unsigned pids[2] = {0, 0};
  const std::string ids = Capture("ffprobe -v error -select_streams a -show_entries stream=id -of csv=p=0 '" +
                                  recorded.string() + "'");
  ASSERT_EQ(std::sscanf(ids.c_str(), "%x %x", &pids[0], &pids[1]), 2) << ids;
  const auto ts = dir / "lock-step.ts";
  testing_support::WriteFile(ts, tsbuilder::InterleaveLockStep(testing_support::ReadFile(recorded),
                                                               static_cast<uint16_t>(pids[0]),
                                                               static_cast<uint16_t>(pids[1])));
  auto extract = [&](const std::filesystem::path& from, int k) {
    const auto out = dir / ("audio" + std::to_string(k) + ".mp2");
    Shell("ffmpeg -v error -y -i '" + from.string() + "' -map 0:a:" + std::to_string(k) + " -c copy -f mp2 '" +
          out.string() + "'");
    return testing_support::ReadFile(out);
  };
  std::string es[2];
  for (int k = 0; k < 2; ++k) {
    es[k] = extract(ts, k);
    ASSERT_FALSE(es[k].empty());
    EXPECT_EQ(es[k], extract(recorded, k)) << "the rewrite changed stream " << k;
  }
  {
    // The rewrite: from one audio packet to the next, the counter goes on
    // by 1 into the second stream and by 0 back into the first.
    const std::string data = testing_support::ReadFile(ts);
    int last = -1, lastCounter = 0, breaks = 0, pairs = 0;
    for (size_t at = 0; at + 188 <= data.size(); at += 188) {
      const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at);
      const unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
      const int stream = pid == pids[0] ? 0 : pid == pids[1] ? 1 : -1;
      if (stream < 0) continue;
      if (last >= 0 && last != stream) {
        ++pairs;
        breaks += (p[3] & 0x0F) != ((lastCounter + (stream == 1 ? 1 : 0)) & 0x0F);
      }
      last = stream;
      lastCounter = p[3] & 0x0F;
    }
    EXPECT_GT(pairs, 1000);
    EXPECT_EQ(breaks, 0);
  }
  // The stream (0 or 1) a delivered sample is a PES of; -1 for neither.
  auto streamOf = [&](const std::string& piece) {
    const bool in0 = es[0].find(piece) != std::string::npos;
    const bool in1 = es[1].find(piece) != std::string::npos;
    return in0 == in1 ? -1 : in0 ? 0 : 1;
  };

  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  host::RendererOptions clocked;
  clocked.clocked = true;
  g.ConnectAudio(clocked);
  clocked.queueDepth = 4;  // pictures come in decoding order
  g.ConnectVideo(clocked);
  IAMStreamSelect* select = nullptr;
  ASSERT_EQ(g.filter->NonDelegatingQueryInterface(IID_IAMStreamSelect, reinterpret_cast<void**>(&select)), S_OK);
  DWORD count = 0;
  EXPECT_EQ(select->Count(&count), S_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.audio->WaitForSamples(4, 10000));

  // Each switch once the previous one has reached the renderer.
  constexpr int kSwitches = 6;
  for (int k = 1; k <= kSwitches; ++k) {
    SCOPED_TRACE(k);
    const int wanted = k % 2;
    EXPECT_EQ(select->Enable(wanted, AMSTREAMSELECTENABLE_ENABLE), S_OK);
    DWORD flags = 0;
    EXPECT_EQ(select->Info(wanted, nullptr, &flags, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(flags, static_cast<DWORD>(AMSTREAMSELECTINFO_EXCLUSIVE));
    bool arrived = false;
    for (int polls = 0; !arrived && polls < 500; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto samples = NonEmpty(g.audio->Samples());
      const std::string bytes = g.audio->Bytes();
      if (samples.empty() || bytes.size() < static_cast<size_t>(samples.back().size)) continue;
      arrived = streamOf(bytes.substr(bytes.size() - static_cast<size_t>(samples.back().size))) == wanted;
    }
    ASSERT_TRUE(arrived) << "no sample of stream " << wanted << " after the switch";
  }
  select->Release();
  ASSERT_TRUE(g.audio->WaitForEndOfStream(20000));
  EXPECT_EQ(g.tvHost->MediaTypeChanges(), 0) << "the same media type needs no rebuild";

  // The delivered samples, cut into runs of one stream.
  struct StreamRun {
    int stream = -1;
    std::string bytes;
    std::vector<REFERENCE_TIME> starts;
  };
  std::vector<StreamRun> runs;
  const std::string bytes = g.audio->Bytes();
  size_t offset = 0;
  size_t index = 0;
  for (const auto& s : NonEmpty(g.audio->Samples())) {
    SCOPED_TRACE(index);
    const std::string piece = bytes.substr(offset, static_cast<size_t>(s.size));
    offset += static_cast<size_t>(s.size);
    ++index;
    ASSERT_TRUE(s.hasTime) << "a PES of these streams fits one sample";
    const int stream = streamOf(piece);
    EXPECT_NE(stream, -1) << "a sample that is not a PES of one stream";
    const bool newRun = runs.empty() || runs.back().stream != stream;
    EXPECT_EQ(s.discontinuity, newRun);
    if (newRun) runs.push_back({stream, {}, {}});
    runs.back().bytes += piece;
    runs.back().starts.push_back(s.start);
  }
  ASSERT_EQ(runs.size(), static_cast<size_t>(kSwitches + 1));
  REFERENCE_TIME longestStep = 0;
  for (const StreamRun& run : runs)
    for (size_t i = 1; i < run.starts.size(); ++i)
      longestStep = std::max(longestStep, run.starts[i] - run.starts[i - 1]);
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(r);
    const size_t at = es[runs[r].stream].find(runs[r].bytes);
    EXPECT_NE(at, std::string::npos) << "not one unbroken run of the stream";
    if (r + 1 == runs.size() && at != std::string::npos) {
      EXPECT_GT(at + runs[r].bytes.size(), es[runs[r].stream].size() * 9 / 10) << "the last run ends the stream";
    }
    if (r == 0) continue;
    // At most the PES in progress of each stream is lost at a switch.
    const REFERENCE_TIME gap = runs[r].starts.front() - runs[r - 1].starts.back();
    EXPECT_GT(gap, 0);
    EXPECT_LE(gap, 2 * longestStep);
  }
}

// At a rate of 2 the audio pin drains its queue without delivering, and
// video frames are stamped at half their running time.
TEST_F(PinsPlayback, DoubleRateDeliversVideoOnlyAtHalfTheTimes) {
  const auto ts = MakeMpeg2Stream(dir, 20);
  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectAudio();
  g.ConnectVideo();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.video->WaitForSamples(10, 10000));
  ASSERT_EQ(g.seeking->SetRate(2.0), S_OK);
  EXPECT_TRUE(env.LogContains("aud: ChangeRate, m_dRateSeeking 2.000000, Force seek done 0"));
  g.audio->ClearRecord();
  g.video->ClearRecord();
  ASSERT_TRUE(g.video->WaitForSamples(60, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(NonEmpty(g.audio->Samples()).empty());
  // The seek the rate change forces starts a new segment at the new rate on
  // both pins, whichever pin the graph told first.
  EXPECT_EQ(g.audio->InputPin()->CurrentRate(), 2.0);
  EXPECT_EQ(g.video->InputPin()->CurrentRate(), 2.0);

  std::vector<REFERENCE_TIME> starts;
  for (const auto& s : NonEmpty(g.video->Samples()))
    if (s.hasTime) starts.push_back(s.start);
  std::sort(starts.begin(), starts.end());
  ASSERT_GT(starts.size(), 20u);
  // 40 ms pictures, 20 ms apart at double rate.
  std::vector<REFERENCE_TIME> steps;
  for (size_t i = 1; i < starts.size(); ++i) steps.push_back(starts[i] - starts[i - 1]);
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  EXPECT_EQ(steps[steps.size() / 2], 20 * kMs);

  // No timing lines away from normal rate. The video pin's rate is in
  // place once it has updated from the rate change; a picture it had in
  // hand at that moment may still log at normal rate, no later one.
  const std::vector<std::string> log = env.LogMessages();
  auto change = std::find_if(log.begin(), log.end(), [](const std::string& m) {
    return m.find("vid: UpdateFromSeek") != std::string::npos && m.find("m_dRateSeeking 2.000000") != std::string::npos;
  });
  ASSERT_NE(change, log.end());
  EXPECT_LE(std::count_if(change, log.end(),
                          [](const std::string& m) { return m.find("Vid/Ref") != std::string::npos; }),
            1);
}

// A picture larger than the output buffer is dropped whole, never copied
// past the buffer, and the next picture that fits is marked as a
// discontinuity. Driven through the video pin's FillBuffer with buffers
// much smaller than the pin asks for, so that real I-frames overflow them.
TEST_F(PinsPlayback, OversizedPictureIsDroppedAndTheNextIsADiscontinuity) {
  const auto ts = MakeMpeg2Stream(dir, 2);
  PinsGraph g;
  ASSERT_EQ(g.Load(ts), S_OK);
  g.ConnectAudio();
  g.ConnectVideo();
  // Compensated by hand; the pins' threads are not running.
  g.filter->SetCompensation(0, 0, 0);
  g.filter->SetStreamCompensated(true);

  HRESULT hr = S_OK;
  auto* allocator = new CMemAllocator("small", nullptr, &hr);
  allocator->NonDelegatingAddRef();
  ALLOCATOR_PROPERTIES request = {1, 2500, 1, 0};
  ALLOCATOR_PROPERTIES actual = {};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);

  CVideoPin* pin = g.filter->GetVideoPin();
  int dropsSeen = 0;
  int delivered = 0;
  bool sawDiscontinuityAfterDrop = false;
  for (int i = 0; i < 40; ++i) {
    IMediaSample* sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    const int dropsBefore = CountLogged(env, "does not fit the 2500-byte buffer, dropped");
    const HRESULT fill = pin->FillBuffer(sample);
    const int drops = CountLogged(env, "does not fit the 2500-byte buffer, dropped");
    if (fill == S_OK && sample->GetActualDataLength() > 0) {
      ++delivered;
      EXPECT_LE(sample->GetActualDataLength(), 2500);
      if (drops > dropsBefore && sample->IsDiscontinuity() == S_OK) sawDiscontinuityAfterDrop = true;
    }
    dropsSeen = drops;
    sample->Release();
    if (fill != S_OK) break;
  }
  EXPECT_GT(dropsSeen, 0);
  EXPECT_GT(delivered, 0);
  EXPECT_TRUE(sawDiscontinuityAfterDrop);
  allocator->Decommit();
  allocator->NonDelegatingRelease();
  g.filter->SetStreamCompensated(false);
}

// ---- The subtitle pin ----------------------------------------------------------

// An audio program with a DVB subtitle PID, made with the stream builder:
// a PCR every 20 ms on the audio PID, starting at 10 s; an audio PES every
// 20 ms with its PTS 300 ms ahead; a one-packet subtitle PES every 100 ms.
// Subtitle samples take the PCR at their PES start, so sample k of the
// subtitles has the media time k * 0.1 s.
std::filesystem::path MakeSubtitleStream(const TempDir& dir, double seconds) {
  using namespace tsbuilder;
  TsBuilder ts;
  const uint16_t pmtPid = 0x100, audioPid = 0x101, subtitlePid = 0x103;
  const PmtSpec pmt{.programNumber = 1,
                    .pcrPid = audioPid,
                    .streams = {{0x03, audioPid}, {0x06, subtitlePid, {Subtitling("deu")}}}};
  const uint64_t firstPcr = 10 * 90000;
  const int steps = static_cast<int>(seconds * 50);
  for (int k = 0; k < steps; ++k) {
    if (k % 25 == 0) {
      ts.Pat({{1, pmtPid}});
      ts.Pmt(pmtPid, pmt);
    }
    const uint64_t pcr = firstPcr + static_cast<uint64_t>(k) * 1800;
    ts.Pcr(audioPid, pcr);
    ts.Pes(audioPid, {.streamId = 0xC0, .pts = pcr + 27000, .payload = Bytes(300, static_cast<uint8_t>(k))});
    if (k % 5 == 0)
      ts.Pes(subtitlePid, {.streamId = 0xBD, .pts = pcr, .payload = Bytes(40, static_cast<uint8_t>(k / 5))});
  }
  const auto path = dir / "subtitles.ts";
  testing_support::WriteFile(path, ts.Str());
  return path;
}

bool OnTenthOfSecond(REFERENCE_TIME t) { return (t + kMs) % (100 * kMs) <= 2 * kMs; }

std::atomic<DWORD> g_fakeTick{100000};
DWORD FakeTick() { return g_fakeTick; }

class PinsSubtitle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g.Load(MakeSubtitleStream(dir, 20)), S_OK);
    g.ConnectAudio();
    g.ConnectSubtitle();
    pin = g.filter->GetSubtitlePin();
    seeking = g.PinSeeking(2);
  }
  void TearDown() override {
    if (seeking) seeking->Release();
    pin->SetTickSourceForTesting(nullptr);
  }
  HRESULT SeekPin(double seconds) {
    LONGLONG position = static_cast<LONGLONG>(seconds * 1e7);
    return seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  std::vector<host::ReceivedSample> TimedSubtitles() {
    std::vector<host::ReceivedSample> out;
    for (const auto& s : g.glyphcast->Samples())
      if (s.size > 0 && s.hasTime) out.push_back(s);
    return out;
  }

  IsolatedEnvironment env;
  TempDir dir;
  PinsGraph g;
  CSubtitlePin* pin = nullptr;
  IMediaSeeking* seeking = nullptr;
};

// Subtitle packets reach the renderer as whole transport packets with
// stream-relative times, after the audio pin has handed the renderer the
// compensation of the run.
TEST_F(PinsSubtitle, DeliversPacketsWithPlainStreamTimes) {
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.glyphcast->WaitForSamples(1, 5000));
  ASSERT_TRUE(g.audio->WaitForSamples(50, 10000));
  // Timed packets follow once the compensation is known; a loaded machine
  // may take a while to get there.
  std::vector<host::ReceivedSample> subtitles = TimedSubtitles();
  for (int waited = 0; subtitles.size() <= 5u && waited < 10000; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    subtitles = TimedSubtitles();
  }
  ASSERT_GT(subtitles.size(), 5u);
  // Media times are whole milliseconds of the PCR difference (within 1 ms).
  for (size_t i = 0; i < subtitles.size(); ++i) {
    EXPECT_EQ(subtitles[i].size, 188);
    EXPECT_TRUE(OnTenthOfSecond(subtitles[i].start)) << i << ": " << subtitles[i].start;
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(subtitles[i].start - subtitles[i - 1].start), 100.0 * kMs, 1.0 * kMs) << i;
    }
  }
  EXPECT_TRUE(subtitles.front().discontinuity);
  EXPECT_TRUE(env.LogContains("aud:pDVBSubtitleFilter->SetTimeCompensation"));
  const auto calls = g.glyphcast->Calls();
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.rfind("SetTimeCompensation(", 0) == 0; }),
            calls.end());
}

// While the graph is paused before it has run, the pin hands out an empty
// sample every 20 ms, and the platform's loop delivers each of them.
TEST_F(PinsSubtitle, PausedBeforeRunningDeliversEmptySamples) {
  ASSERT_EQ(g.control->Pause(), S_OK);
  ASSERT_TRUE(g.glyphcast->WaitForSamples(5, 2000));
  for (const auto& s : g.glyphcast->Samples()) {
    EXPECT_EQ(s.size, 0);
    EXPECT_FALSE(s.hasTime);
    EXPECT_FALSE(s.discontinuity);
  }
}

// A seek to the same start within 5 s is skipped; after 5 s it is carried
// out again. Stopped, the pin moves the source itself.
TEST_F(PinsSubtitle, RepeatedSeekWithinFiveSecondsIsSkipped) {
  pin->SetTickSourceForTesting(&FakeTick);
  ASSERT_EQ(SeekPin(5.0), S_OK);
  EXPECT_EQ(CountLogged(env, "sub seek to 5.000000"), 1);
  EXPECT_EQ(CountLogged(env, "CBriskletFilter::  Seek->"), 1);
  g_fakeTick += 4999;
  ASSERT_EQ(SeekPin(5.0), S_OK);
  EXPECT_EQ(CountLogged(env, "sub:skip seek"), 1);
  EXPECT_EQ(CountLogged(env, "sub seek to"), 1);
  // Another start is carried out at once.
  ASSERT_EQ(SeekPin(6.0), S_OK);
  EXPECT_EQ(CountLogged(env, "sub seek to 6.000000"), 1);
  g_fakeTick += 5000;
  ASSERT_EQ(SeekPin(6.0), S_OK);
  EXPECT_EQ(CountLogged(env, "sub seek to 6.000000"), 2);
  EXPECT_EQ(CountLogged(env, "sub:skip seek"), 1);
  EXPECT_EQ(CountLogged(env, "sub seek done---"), 3);
}

// The pin's own seek while it streams: it flushes and restarts only this
// pin and returns, even though a running pin with no subtitle at hand never
// finishes a FillBuffer of its own accord; the samples that follow are
// stamped from the new start, and older ones are dropped.
TEST_F(PinsSubtitle, OwnSeekWhileRunningRestartsThePin) {
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.glyphcast->WaitForSamples(3, 5000));
  const int flushes = g.glyphcast->FlushCount();
  auto seek = std::async(std::launch::async, [&] { return SeekPin(3.0); });
  ASSERT_EQ(seek.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the subtitle seek hangs";
  EXPECT_EQ(seek.get(), S_OK);
  EXPECT_TRUE(env.LogContains("sub seek done---"));
  EXPECT_EQ(g.glyphcast->FlushCount(), flushes + 1);
  // The restarted thread logs its start after the seek has returned.
  EXPECT_GE(WaitLogged(env, "sub:OnThreadStartPlay(3.000000)", 1, 3000), 1);

  // The source was not moved by this pin: the packets queued after the
  // restart lie past 3 s and are stamped from it.
  g.glyphcast->ClearRecord();
  ASSERT_TRUE(g.glyphcast->WaitForSamples(3, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto subtitles = TimedSubtitles();
  ASSERT_FALSE(subtitles.empty());
  for (const auto& s : subtitles) EXPECT_GE(s.start, 0);
}

// The same through the graph: it pauses, every pin takes the new position
// (the subtitle pin only restarts itself, while the graph is paused and the
// pin still counts as running), and the graph runs again; the subtitles
// after it count from the new start and none before it is shown.
TEST_F(PinsSubtitle, GraphSeekStampsFromTheNewStart) {
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.glyphcast->WaitForSamples(3, 5000));
  auto seek = std::async(std::launch::async, [&] {
    LONGLONG position = 100000000;  // 10 s
    return g.seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  });
  ASSERT_EQ(seek.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the graph seek hangs";
  EXPECT_EQ(seek.get(), S_OK);
  g.glyphcast->ClearRecord();
  ASSERT_TRUE(g.glyphcast->WaitForSamples(3, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto subtitles = TimedSubtitles();
  ASSERT_FALSE(subtitles.empty());
  for (const auto& s : subtitles) {
    EXPECT_GE(s.start, 0);
    EXPECT_TRUE(OnTenthOfSecond(s.start)) << s.start;
  }
  // The audio thread's start is not what the subtitle samples waited for.
  EXPECT_GE(WaitLogged(env, "sub:OnThreadStartPlay(10.000000)", 1, 3000), 1);
  EXPECT_GE(WaitLogged(env, "aud:OnThreadStartPlay(10.000000)", 1, 3000), 1);
}

// A source shorter than the audio the start-up rule waits for is read to
// its end before the run is compensated: the subtitle pin, woken by that
// last read, still delivers every packet (it does not end its stream
// while packets wait for the compensation).
TEST(PinsSubtitleShortSource, DeliversItsSubtitlesWhenTheEndComesBeforeTheCompensation) {
  IsolatedEnvironment env;
  TempDir dir;
  PinsGraph g;
  ASSERT_EQ(g.Load(MakeSubtitleStream(dir, 0.2)), S_OK);
  g.ConnectAudio();
  g.ConnectSubtitle();
  ASSERT_EQ(g.control->Run(), S_OK);
  ASSERT_TRUE(g.audio->WaitForEndOfStream(20000));
  std::vector<host::ReceivedSample> subtitles;
  for (int waited = 0; waited < 5000; waited += 20) {
    subtitles.clear();
    for (const auto& s : g.glyphcast->Samples())
      if (s.size > 0 && s.hasTime) subtitles.push_back(s);
    if (subtitles.size() >= 2u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(subtitles.size(), 2u);
}

}  // namespace
