// An audio stream whose program gives it an MPEG audio type (0x03, 0x04)
// while it carries AAC in ADTS or AC-3, as real captures do: the audio pin
// offers the media type of the frames, so the decoder behind it decodes
// them and extract names and writes what ffmpeg copies out of the source.
// MPEG audio under those types keeps its MPEG audio media type.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"
#include "tests/support/PmtRewrite.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Quote;

// The "decoded audio (CODEC): N frames, E errors" line of extract --decode.
struct Decoded {
  std::string codec;
  long long frames = -1, errors = -1;
};

Decoded ParseDecodedAudio(const std::string& out) {
  Decoded d;
  const std::string head = "decoded audio (";
  const size_t at = out.find(head);
  if (at == std::string::npos) return d;
  char codec[32] = {};
  if (std::sscanf(out.c_str() + at + head.size(), "%31[a-z0-9_]): %lld frames, %lld errors", codec, &d.frames,
                  &d.errors) == 3)
    d.codec = codec;
  return d;
}

bool EndsWith(const std::string& whole, const std::string& tail) {
  return tail.size() <= whole.size() && whole.compare(whole.size() - tail.size(), tail.size(), tail) == 0;
}

struct Case {
  const char* name;
  std::string corpusFile;  // in the corpus, or empty: made by ffmpeg with `codec`
  const char* codec;       // ffmpeg's audio encoder for a made stream
  int fromType, toType;    // the PMT rewrite of a made stream (0: none)
  const char* audioFile;   // what extract writes
  const char* decodedAs;   // the decoder extract names
  const char* ffmpegMuxer;  // ffmpeg's copy of the audio, the judge
};

class AudioFormatFromFrames : public testing::TestWithParam<Case> {};

TEST_P(AudioFormatFromFrames, AudioPinOffersTheFormatOfTheFrames) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is the judge";
  const Case& c = GetParam();
  testing_support::IsolatedEnvironment env;
  fs::path ts;
  // ffmpeg copies the audio out of the stream as it made it (under 0x03 it
  // takes AAC for MPEG audio).
  fs::path judged;
  if (!c.corpusFile.empty()) {
    if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus";
    ts = judged = testing_support::CorpusDir() / c.corpusFile;
  } else {
    ts = judged = env.dir() / "clip.ts";
    ASSERT_TRUE(cli_test::Shell(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
        "-fflags +bitexact -flags +bitexact -c:v mpeg2video -g 12 -c:a " +
        std::string(c.codec) + " -b:a 128k -f mpegts -t 3 " + Quote(ts)));
    if (c.fromType != 0) {
      ts = env.dir() / "retyped.ts";
      fs::copy_file(judged, ts);
      testing_support::RewriteStreamType(ts, c.fromType, c.toType);
    }
  }
  const fs::path out = env.dir() / "out";
  const auto run = cli_test::Brisklet("extract " + Quote(ts) + " --out " + Quote(out) + " --decode", env.dir().path());
  ASSERT_EQ(run.status, 0) << run.err;

  const Decoded decoded = ParseDecodedAudio(run.out);
  EXPECT_EQ(decoded.codec, c.decodedAs) << run.out;
  EXPECT_GT(decoded.frames, 0) << run.out;
  EXPECT_EQ(decoded.errors, 0) << run.out;

  const std::string audio = testing_support::ReadFile(out / c.audioFile);
  const fs::path copy = env.dir() / "ffmpeg.audio";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -i " + Quote(judged) + " -map 0:a:0 -c copy -f " + c.ffmpegMuxer +
                              " " + Quote(copy)));
  const std::string ffmpegAudio = testing_support::ReadFile(copy);
  ASSERT_FALSE(audio.empty()) << "no " << c.audioFile;
  // Playback begins at the first picture: the audio is the tail of
  // ffmpeg's copy, nearly all of it.
  EXPECT_TRUE(EndsWith(ffmpegAudio, audio)) << audio.size() << " of " << ffmpegAudio.size();
  EXPECT_GE(static_cast<double>(audio.size()), 0.9 * static_cast<double>(ffmpegAudio.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AudioFormatFromFrames,
    testing::Values(
        // A capture whose AAC in ADTS comes under the MPEG-2 audio type; its
        // audio PID ends in zero-filled packets after its last PES.
        Case{"capture_aac_as_mpeg2", "tsduck-test/test-072.ts", "", 0, 0, "audio.aac", "aac", "adts"},
        Case{"aac_as_mpeg2", "", "aac", 0x0F, 0x04, "audio.aac", "aac", "adts"},
        Case{"aac_as_mpeg1", "", "aac", 0x0F, 0x03, "audio.aac", "aac", "adts"},
        Case{"ac3_as_mpeg2", "", "ac3", 0x81, 0x04, "audio.ac3", "ac3", "ac3"},
        // MPEG audio as typed: nothing changes.
        Case{"mp2_as_typed", "", "mp2", 0, 0, "audio.mp2", "mp2", "mp2"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The capture's audio is ffmpeg's copy byte for byte, and decodes as
// ffprobe counts it.
TEST(AudioFormatFromFrames, CaptureAudioIsFfmpegsCopyWhole) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is the judge";
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus";
  testing_support::IsolatedEnvironment env;
  const fs::path ts = testing_support::CorpusDir() / "tsduck-test/test-072.ts";
  const fs::path out = env.dir() / "out";
  const auto run = cli_test::Brisklet("extract " + Quote(ts) + " --out " + Quote(out) + " --decode", env.dir().path());
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path copy = env.dir() / "ffmpeg.aac";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -i " + Quote(ts) + " -map 0:a:0 -c copy -f adts " + Quote(copy)));
  EXPECT_EQ(testing_support::ReadFile(out / "audio.aac"), testing_support::ReadFile(copy));
  const std::string frames = cli_test::Capture("ffprobe -v error -select_streams a:0 -count_frames -show_entries "
                                               "stream=nb_read_frames -of csv=p=0 " +
                                               Quote(ts));
  EXPECT_EQ(ParseDecodedAudio(run.out).frames, std::atoll(frames.c_str())) << run.out;
}

}  // namespace
