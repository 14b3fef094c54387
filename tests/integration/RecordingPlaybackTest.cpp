// Recordings played from their first decodable picture to their last sample,
// judged by ffmpeg's copy of the same elementary streams: short captures and
// clips, a capture without usable PCRs, a capture with several programs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Quote;
using json = nlohmann::json;

std::string FfmpegStream(const fs::path& ts, int pid, const fs::path& out) {
  cli_test::Shell("ffmpeg -v error -y -i " + Quote(ts) + " -map 0:#" + std::to_string(pid) + " -c copy -f data " +
                  Quote(out));
  return testing_support::ReadFile(out);
}

bool EndsWith(const std::string& whole, const std::string& tail) {
  return tail.size() <= whole.size() && whole.compare(whole.size() - tail.size(), tail.size(), tail) == 0;
}

struct Recording {
  const char* name;
  std::string corpusFile;  // in the corpus, or empty: made by ffmpeg from `make`
  std::string make;
  int videoPid, audioPid;
  const char *videoFile, *audioFile;
  // The delivered video is ffmpeg's stream from the first key frame on:
  // at least this share of it.
  double minVideoShare;
};

class RecordingPlayback : public testing::TestWithParam<Recording> {};

// What the pins deliver is the tail of ffmpeg's stream, byte for byte: it
// ends with the last picture and the last audio PES, and nothing between
// the first key frame and the end is missing.
TEST_P(RecordingPlayback, DeliversEverySampleToTheEnd) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is the judge";
  const Recording& r = GetParam();
  testing_support::IsolatedEnvironment env;
  fs::path ts;
  if (!r.corpusFile.empty()) {
    if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus";
    ts = testing_support::CorpusDir() / r.corpusFile;
  } else {
    ts = env.dir() / "clip.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y " + r.make + " " + Quote(ts)));
  }
  const fs::path out = env.dir() / "out";
  const auto run = cli_test::Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string video = testing_support::ReadFile(out / r.videoFile);
  const std::string audio = testing_support::ReadFile(out / r.audioFile);
  const std::string ffmpegVideo = FfmpegStream(ts, r.videoPid, env.dir() / "video.es");
  const std::string ffmpegAudio = FfmpegStream(ts, r.audioPid, env.dir() / "audio.es");
  ASSERT_FALSE(video.empty()) << r.name;
  ASSERT_FALSE(audio.empty()) << r.name;
  if (r.videoFile == std::string("video.m2v")) {
    EXPECT_TRUE(EndsWith(ffmpegVideo, video)) << r.name << ": " << video.size() << " of " << ffmpegVideo.size();
    EXPECT_TRUE(EndsWith(ffmpegAudio, audio)) << r.name << ": " << audio.size() << " of " << ffmpegAudio.size();
  } else {
    // Annex B start codes are written anew and ffmpeg's parser re-frames
    // the audio: the amounts are compared.
    EXPECT_NEAR(static_cast<double>(audio.size()), static_cast<double>(ffmpegAudio.size()), 0.02 * ffmpegAudio.size());
  }
  EXPECT_GE(static_cast<double>(video.size()), r.minVideoShare * static_cast<double>(ffmpegVideo.size())) << r.name;
}

const std::string kClip = "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
                          "-fflags +bitexact -flags +bitexact -c:v mpeg2video -g 12 -c:a mp2 -f mpegts -t ";

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordingPlayback,
    testing::Values(
        // Shorter than the 200 ms of audio and 400 ms of video that a start waits for.
        Recording{"clip_150ms", "", kClip + "0.15", 256, 257, "video.m2v", "audio.mp2", 0.99},
        Recording{"clip_3s", "", kClip + "3", 256, 257, "video.m2v", "audio.mp2", 0.99},
        // 66 ms of PCR, three pictures.
        Recording{"sample_scte35", "ExoPlayer/sample_scte35.ts", "", 0x100, 0x101, "video.m2v", "audio.mp2", 0.99},
        // PCR PID 0x1FFF: timed by the video's timestamps.
        Recording{"no_pcr", "tsduck-test/test-072.ts", "", 0x65, 0x64, "video.h264", "audio.aac", 0.95}),
    [](const testing::TestParamInfo<Recording>& info) { return std::string(info.param.name); });

// A program without PCRs gets a duration from its video's timestamps, close
// to ffprobe's.
TEST(RecordingPlayback, ProbeTimesAProgramWithoutPcrByItsVideo) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe is the judge";
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus";
  testing_support::IsolatedEnvironment env;
  const fs::path ts = testing_support::CorpusDir() / "tsduck-test/test-072.ts";
  const auto probe = cli_test::Brisklet("probe --json " + Quote(ts), env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  const json j = json::parse(probe.out);
  const double ffprobe =
      std::stod(cli_test::Capture("ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + Quote(ts)));
  EXPECT_NEAR(j["duration_ms"].get<double>() / 1000.0, ffprobe, 0.1);
}

// With several programs the first in PAT order that has video is chosen,
// and kept: its video and audio PIDs are the ones delivered. In test-011
// the first (PMT PID 100) comes scrambled, and the first clear one (PMT
// PID 200) is chosen instead.
TEST(RecordingPlayback, ChoosesTheFirstProgramWithVideo) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe is the judge";
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus";
  const std::pair<const char*, int> cases[] = {{"tsduck-test/test-108.ts", -1}, {"tsduck-test/reference/test-011.ts", 200}};
  for (const auto& [file, clearPmtPid] : cases) {
    testing_support::IsolatedEnvironment env;
    const fs::path ts = testing_support::CorpusDir() / file;
    const json programs = json::parse(cli_test::Capture("ffprobe -v quiet -show_programs -of json " + Quote(ts)));
    int pmtPid = clearPmtPid;
    for (const json& p : programs["programs"]) {
      if (pmtPid >= 0) break;
      for (const json& s : p["streams"])
        if (s.value("codec_type", "") == "video") pmtPid = p["pmt_pid"];
      if (pmtPid >= 0) break;
    }
    const auto probe = cli_test::Brisklet("probe --json " + Quote(ts), env.dir().path());
    ASSERT_EQ(probe.status, 0) << file << ": " << probe.err;
    EXPECT_EQ(json::parse(probe.out)["program"]["pmt_pid"].get<int>(), pmtPid) << file;
  }
}

}  // namespace
