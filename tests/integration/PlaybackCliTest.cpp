// `brisklet play` in real time as a user runs it: the clocked renderers'
// verdict on each pin, the start of audio against video, the length of the
// running phase by the day's log, and seeks through the graph's
// IMediaSeeking while it runs, judged by the media times the pins log.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/integration/CliRunner.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::FindLogLine;
using cli_test::LogLineMs;
using cli_test::Quote;
using nlohmann::json;

namespace {

// Fewer than 10% of each pin's samples came after their time (the video
// pictures that the compensation stamps before the start on purpose are
// not counted by the program). A fault in the pacing or the stamps makes
// most samples late; on an idle machine under 1% are, but a busy one makes
// a few late by scheduling alone, so the bound sits between the two. The
// sanitizer builds print the figure without judging it. Audio and video
// start within 100 ms of each other
// by their media times, and the graph ran for `seconds` of wall time
// within 0.5 s by the filter's own log of Run and Stop.
void ExpectPlayedInRealTime(const json& summary, const testing_support::IsolatedEnvironment& env, double seconds) {
  for (const char* pin : {"audio", "video", "subtitle"}) {
    const json& p = summary["pins"][pin];
    if (p["delivered"] > 0 && !testing_support::kSanitizedBuild) {
      EXPECT_LT(p["late"].get<double>() * 10, p["delivered"].get<double>()) << pin << ": " << p;
    }
  }
  EXPECT_GT(summary["pins"]["audio"]["delivered"], 0);
  EXPECT_GT(summary["pins"]["video"]["delivered"], 0);
  ASSERT_FALSE(summary["start_ms"]["audio"].is_null());
  ASSERT_FALSE(summary["start_ms"]["video"].is_null());
  EXPECT_LE(std::abs(summary["start_ms"]["audio"].get<double>() - summary["start_ms"]["video"].get<double>()), 100.0)
      << summary["start_ms"];

  const std::vector<std::string> log = env.LogLines();
  const long run = FindLogLine(log, "]CBriskletFilter::Run(");
  ASSERT_GE(run, 0);
  const long stop = FindLogLine(log, "]CBriskletFilter::Stop()", static_cast<size_t>(run));
  ASSERT_GE(stop, 0);
  const double running = static_cast<double>(LogLineMs(log[static_cast<size_t>(stop)]) - LogLineMs(log[static_cast<size_t>(run)])) / 1000.0;
  EXPECT_NEAR(running, seconds, 0.5);
  EXPECT_NEAR(summary["running_ms"].get<double>() / 1000.0, seconds, 0.5);
  std::printf("  audio %s, video %s, subtitle %s; start audio %s ms, video %s ms; running %.3f s by the log\n",
              summary["pins"]["audio"].dump().c_str(), summary["pins"]["video"].dump().c_str(),
              summary["pins"]["subtitle"].dump().c_str(), summary["start_ms"]["audio"].dump().c_str(),
              summary["start_ms"]["video"].dump().c_str(), running);
}

// The media time in seconds of the first sample of `prefix` ("Aud/Ref" or
// "Vid/Ref") logged in [from, to); -1 if none.
double FirstLoggedTime(const std::vector<std::string>& log, const std::string& prefix, size_t from, size_t to) {
  for (size_t i = from; i < to && i < log.size(); ++i) {
    const size_t at = log[i].find("]" + prefix + " : ");
    if (at != std::string::npos) return std::stod(log[i].substr(at + prefix.size() + 4));
  }
  return -1;
}

}  // namespace

// The README's first command: the demo stream, played with no source.
TEST(PlaybackCli, DemoStreamPlaysInRealTime) {
  testing_support::IsolatedEnvironment env;
  const CliResult r = Brisklet("play --seconds 10", env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const json summary = json::parse(r.out);  // the summary is all there is on standard output
  EXPECT_EQ(summary["seeks"], json::array());
  EXPECT_EQ(summary["duration_ms"], 20000);
  EXPECT_GT(summary["pins"]["subtitle"]["delivered"], 0);
  ExpectPlayedInRealTime(summary, env, 10.0);
}

TEST(PlaybackCli, H264RecordingPlaysInRealTime) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the recording";
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "h264.ts";
  // One audio frame per PES: the start of audio is then not held back by a
  // long PES that begins just before the first picture (see the summary).
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 15 -fflags +bitexact -flags:v +bitexact "
                              "-flags:a +bitexact -pix_fmt yuv420p -c:v libx264 -c:a aac -pes_payload_size 0 "
                              "-f mpegts " + Quote(ts)));
  const CliResult r = Brisklet("play " + Quote(ts) + " --seconds 10", env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const json summary = json::parse(r.out);
  EXPECT_EQ(summary["events"], json::array()) << "the recording outlasts the run";
  ExpectPlayedInRealTime(summary, env, 10.0);
}

// Forward, backward, to 0 and to the end while the graph runs: each seek
// flushes the demultiplexer, the pins restart and the first audio sample
// and picture they deliver lie at the new position (their media times,
// counted from the first PCR, as the pins log them); after the seek to the
// end both renderers get the end of the stream and the run ends there.
TEST(PlaybackCli, SeeksWhileRunningRestartAtTheNewPosition) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the recording";
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "two-minutes.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 120 -fflags +bitexact -flags:v +bitexact "
                              "-flags:a +bitexact -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpegts " + Quote(ts)));
  const CliResult r =
      Brisklet("play " + Quote(ts) + " --seconds 14 --seek 2:60 --seek 4.5:20 --seek 7:0 --seek 9.5:end", env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const json summary = json::parse(r.out);
  const double end = summary["duration_ms"].get<double>() / 1000.0;
  EXPECT_EQ(summary["seeks"], json({60.0, 20.0, 0.0, end}));
  EXPECT_LT(summary["running_ms"], 13000) << "the seek to the end ends the run";
  EXPECT_GE(summary["running_ms"], 9500);
  // Each renderer reports the end of the stream (the filter may restart
  // the pins at the end once more, and they end again).
  ASSERT_GE(summary["events"].size(), 2u);
  for (const json& e : summary["events"]) EXPECT_EQ(e, "EC_COMPLETE");
  // A discontinuity at the start and at each restart with samples.
  EXPECT_GE(summary["pins"]["audio"]["discontinuities"], 4);
  EXPECT_GE(summary["pins"]["video"]["discontinuities"], 4);

  const std::vector<std::string> log = env.LogLines();
  const std::regex seekLine(R"(\]CBriskletFilter::--SeekStart\(\)-- LiveTv : \d, TimeShifting: \d (\d+\.\d+) )");
  // The seeks of the source, one per position change: at the end of a
  // file the filter moves the reader for the second pin's request too.
  std::vector<std::pair<size_t, double>> seeks;
  for (size_t i = 0; i < log.size(); ++i) {
    std::smatch m;
    if (std::regex_search(log[i], m, seekLine) && (seeks.empty() || seeks.back().second != std::stod(m[1])))
      seeks.emplace_back(i, std::stod(m[1]));
  }
  ASSERT_EQ(seeks.size(), 4u);
  for (size_t k = 0; k < seeks.size(); ++k) {
    const auto [line, target] = seeks[k];
    const size_t next = k + 1 < seeks.size() ? seeks[k + 1].first : log.size();
    const long flushAudio = FindLogLine(log, "]demux:flush audio", line);
    const long flushVideo = FindLogLine(log, "]demux:flush video", line);
    EXPECT_TRUE(flushAudio >= 0 && static_cast<size_t>(flushAudio) < next) << "seek to " << target;
    EXPECT_TRUE(flushVideo >= 0 && static_cast<size_t>(flushVideo) < next) << "seek to " << target;
    // A sample the pin had in hand when the seek began may still be logged
    // after the seek's first line: look from each pin's restart on.
    const long audioRestart = FindLogLine(log, "]aud:OnThreadStartPlay(", line);
    const long videoRestart = FindLogLine(log, "]vid:OnThreadStartPlay(", line);
    ASSERT_GE(audioRestart, 0);
    ASSERT_GE(videoRestart, 0);
    const double audio = FirstLoggedTime(log, "Aud/Ref", static_cast<size_t>(audioRestart), next);
    const double video = FirstLoggedTime(log, "Vid/Ref", static_cast<size_t>(videoRestart), next);
    if (k + 1 == seeks.size()) {
      EXPECT_NEAR(target, end, 0.001);
      EXPECT_EQ(audio, -1) << "nothing after the end";
      EXPECT_EQ(video, -1) << "nothing after the end";
      EXPECT_GE(FindLogLine(log, "]aud:set eof", line), 0);
      EXPECT_GE(FindLogLine(log, "]vid:set eof", line), 0);
      continue;
    }
    EXPECT_GE(audio, target - 0.2) << "seek to " << target;
    EXPECT_LE(audio, target + 1.5) << "seek to " << target;
    EXPECT_GE(video, target - 0.2) << "seek to " << target;
    EXPECT_LE(video, target + 1.5) << "seek to " << target;
    std::printf("  seek to %.3f s: first audio %.3f s, first picture %.3f s\n", target, audio, video);
  }
}
