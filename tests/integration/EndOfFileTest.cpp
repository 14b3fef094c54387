// A file that holds a single picture, whose PTS lies some 0.7 s past the
// file's last PCR and which no later picture completes: the end of the file
// completes it, and the start-up rule, which waits for more pictures than
// there are, lets it out at the end, with the audio the file holds. Judged
// by ffprobe's view of the file and by ffprobe decoding what extract wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"

using cli_test::Brisklet;
using cli_test::Capture;
using cli_test::HaveFfmpeg;
using cli_test::Quote;
using cli_test::Shell;

namespace {

namespace fs = std::filesystem;

struct OnePictureCase {
  const char* name;
  const char* codec;  // ffmpeg's encoder and its settings
  const char* videoFile;
  bool audio;
};

class OnePicture : public testing::TestWithParam<OnePictureCase> {};

// Rows of one pin in samples.csv.
int Rows(const fs::path& csv, const std::string& pin) {
  std::ifstream in(csv);
  int rows = 0;
  for (std::string line; std::getline(in, line);) rows += line.rfind(pin + ",", 0) == 0;
  return rows;
}

TEST_P(OnePicture, TheEndOfTheFileDeliversIt) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges it";
  const OnePictureCase& c = GetParam();
  testing_support::IsolatedEnvironment env;
  const fs::path ts = env.dir() / "one.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:d=0.04 " +
                    std::string(c.audio ? "-f lavfi -i sine=r=48000:d=0.3 -c:a mp2 " : "") + "-c:v " + c.codec +
                    " -bitexact -f mpegts " + Quote(ts)));
  // ffprobe's view: one picture, a key frame.
  const std::string packets =
      Capture("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + Quote(ts));
  ASSERT_EQ(packets.substr(0, 2), "K_") << packets;
  ASSERT_EQ(packets.find('\n'), packets.size() - 1) << "not a single picture: " << packets;

  const fs::path out = env.dir() / "out";
  const cli_test::CliResult run = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Rows(out / "samples.csv", "video"), 1);
  // What was delivered decodes to the one picture.
  const std::string decoded = Capture("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                                      Quote(out / c.videoFile));
  EXPECT_EQ(std::atoi(decoded.c_str()), 1) << decoded;
  if (c.audio) {
    // The audio, ffmpeg's copy of it byte for byte.
    const fs::path copy = env.dir() / "copy.mp2";
    ASSERT_TRUE(Shell("ffmpeg -v error -y -i " + Quote(ts) + " -map 0:a -c copy -f mp2 " + Quote(copy)));
    EXPECT_TRUE(testing_support::ReadFile(out / "audio.mp2") == testing_support::ReadFile(copy));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, OnePicture,
    testing::Values(OnePictureCase{"Mpeg2", "mpeg2video", "video.m2v", false},
                    OnePictureCase{"Mpeg2WithAudio", "mpeg2video", "video.m2v", true},
                    OnePictureCase{"H264", "libx264", "video.h264", false},
                    OnePictureCase{"H264WithAudio", "libx264", "video.h264", true},
                    OnePictureCase{"Hevc", "libx265 -x265-params log-level=error", "video.hevc", false}),
    [](const testing::TestParamInfo<OnePictureCase>& info) { return std::string(info.param.name); });

// A capture whose one picture cannot start a decoder (test-146: its HEVC
// SPS predicts a scaling list from no matrix; libavcodec and libde265 refuse
// it too) delivers nothing, and the log says why.
TEST(OnePictureCapture, APictureNoDecoderCanStartFromIsNotDeliveredAndTheLogSaysWhy) {
  const fs::path ts = testing_support::CorpusFile("tsduck-test/test-146.ts");
  if (ts.empty()) GTEST_SKIP() << "corpus file missing";
  testing_support::IsolatedEnvironment env;
  const cli_test::CliResult run = Brisklet("extract " + Quote(ts) + " --out " + Quote(env.dir() / "out"), env.dir().path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no audio or video was delivered"), std::string::npos) << run.err;
  EXPECT_TRUE(env.LogContains("demux:vid end of the source: no picture of PID 7dc to start decoding from (no sequence "
                              "header, or no parameter sets that decode, with a key picture)"));
}

}  // namespace
