// brisklet thumbnail and thumbnails, judged by ffmpeg: the picture written
// is the frame ffmpeg decodes at the PTS the command reports (PSNR against
// ffmpeg's frame after the same scaling), it lies within a GOP of the
// target, and the display aspect ratio is kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/integration/CliRunner.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/TestEnv.h"

using cli_test::Brisklet;
using cli_test::Capture;
using cli_test::HaveFfmpeg;
using cli_test::Quote;
using cli_test::Shell;
using testing_support::IsolatedEnvironment;
using testing_support::TempDir;

namespace {

double Probe(const std::filesystem::path& file, const std::string& entries, const std::string& streams = "") {
  return std::atof(Capture("ffprobe -v error " + (streams.empty() ? "" : "-select_streams " + streams + " ") +
                           "-show_entries " + entries + " -of csv=p=0 " + Quote(file) + " 2>/dev/null")
                       .c_str());
}

// PSNR of two pictures of one size (dB; 100 for identical ones).
double Psnr(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string out =
      Capture("ffmpeg -v info -i " + Quote(a) + " -i " + Quote(b) + " -lavfi psnr -f null - 2>&1");
  const size_t at = out.find("average:");
  if (at == std::string::npos) return -1;
  const char* value = out.c_str() + at + 8;
  return std::strncmp(value, "inf", 3) == 0 ? 100 : std::atof(value);
}

// The size and PTS in thumbnail's "(WxH, picture at P s, PTS T s)".
struct Written {
  int width = 0, height = 0;
  double pts = -1;
};
bool ParseWritten(const std::string& out, Written* w) {
  const size_t at = out.find(" (");
  double position = 0;
  return at != std::string::npos &&
         std::sscanf(out.c_str() + at, " (%dx%d, picture at %lf s, PTS %lf s)", &w->width, &w->height, &position,
                     &w->pts) == 4;
}

struct ThumbnailCase {
  const char* name;
  const char* encode;  // ffmpeg's video settings
  double gop;          // seconds between pictures that decode on their own
  int width;           // --width
  int height;          // the height that keeps the display aspect ratio
};

class Thumbnail : public testing::TestWithParam<ThumbnailCase> {};

TEST_P(Thumbnail, IsTheFrameFfmpegDecodesAtItsPts) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges the pictures";
  const ThumbnailCase& c = GetParam();
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "in.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=r=48000 -t 10 " +
                    std::string(c.encode) + " -c:a mp2 -f mpegts " + Quote(ts)));
  const double firstVideo = Probe(ts, "stream=start_time", "v:0");
  for (double at : {0.0, 2.0, 4.5, 7.0, 9.5}) {
    SCOPED_TRACE("at " + std::to_string(at));
    const auto png = dir / "thumb.png";
    const auto result = Brisklet("thumbnail " + Quote(ts) + " --at " + std::to_string(at) + " --out " + Quote(png) +
                                     " --width " + std::to_string(c.width),
                                 dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    Written written;
    ASSERT_TRUE(ParseWritten(result.out, &written)) << result.out;
    EXPECT_EQ(written.width, c.width);
    EXPECT_EQ(written.height, c.height);
    const double pts = written.pts;
    // The picture at the target: the seek starts at the key frame before
    // it, and the pictures up to the target are decoded and passed over.
    EXPECT_GE(pts - firstVideo, at - 0.001);
    EXPECT_LE(pts - firstVideo, at + 0.041);
    // ffmpeg decodes from the start (with the stream's own times) to the
    // first picture at that PTS.
    const auto judge = dir / "ffmpeg.png";
    ASSERT_TRUE(Shell("ffmpeg -v error -y -copyts -i " + Quote(ts) + " -vf \"select='gte(t," +
                      std::to_string(pts - 0.0005) + ")',scale=" + std::to_string(c.width) + ":" +
                      std::to_string(c.height) + "\" -frames:v 1 " + Quote(judge)));
    EXPECT_GE(Psnr(png, judge), 35.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Thumbnail,
    testing::Values(ThumbnailCase{"Mpeg2", "-c:v mpeg2video -b:v 4M -g 12 -bf 2", 0.48, 640, 512},
                    // 16:9 shown from 720x576: the aspect ratio in the stream.
                    ThumbnailCase{"Mpeg2Wide", "-c:v mpeg2video -b:v 4M -g 15 -aspect 16:9", 0.6, 320, 180},
                    ThumbnailCase{"H264", "-c:v libx264 -preset veryfast -g 25 -bf 3", 1.0, 640, 512}),
    [](const testing::TestParamInfo<ThumbnailCase>& info) { return std::string(info.param.name); });

// A contact sheet: one PNG of N pictures in rows of four.
TEST(Thumbnails, ContactSheetHoldsEveryPicture) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and reads the sheet";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "in.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=r=48000 -t 12 "
                    "-c:v libx264 -preset veryfast -g 25 -c:a aac -f mpegts " + Quote(ts)));
  const auto sheet = dir / "sheet.png";
  const auto result =
      Brisklet("thumbnails " + Quote(ts) + " --count 6 --width 160 --out " + Quote(sheet), dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("6 pictures"), std::string::npos) << result.out;
  // 4 columns and 2 rows of 160x90 with 4-pixel gaps.
  EXPECT_EQ(Probe(sheet, "stream=width"), 4 * 160 + 5 * 4);
  EXPECT_EQ(Probe(sheet, "stream=height"), 2 * 90 + 3 * 4);
  EXPECT_NE(Capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + Quote(sheet)).find("png"),
            std::string::npos);
}

TEST(Thumbnail, SourceWithoutPicturesFails) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "audio.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i sine=r=48000 -t 3 -c:a mp2 -f mpegts " + Quote(ts)));
  const auto result = Brisklet("thumbnail " + Quote(ts) + " --at 1 --out " + Quote(dir / "x.png"), dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no video stream"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

}  // namespace

namespace {

// A timeshift buffer of a stream gives the pictures its file gives: the
// same PTS, the same frame.
TEST(Thumbnail, TimeshiftBufferGivesTheFilesPictures) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges the pictures";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "in.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=r=48000 -t 8 "
                    "-c:v libx264 -preset veryfast -g 25 -c:a aac -f mpegts " + Quote(ts)));
  const std::string writer = std::string(BRISKLET_BINARY_DIR) + "/tools/brisklet-tswriter";
  if (!std::filesystem::exists(writer)) GTEST_SKIP() << "no " << writer;
  const auto index = dir / "live.ts.tsbuffer";
  ASSERT_TRUE(Shell(writer + " --fast --files 20 -o " + Quote(index) +
                    " " + Quote(ts) + " >/dev/null 2>&1"));
  for (double at : {2.0, 5.0}) {
    SCOPED_TRACE("at " + std::to_string(at));
    double pts[2] = {-1, -1};
    int i = 0;
    for (const auto& source : {ts, index}) {
      const auto png = dir / ("thumb" + std::to_string(i) + ".png");
      const auto result = Brisklet("thumbnail " + Quote(source) + " --at " + std::to_string(at) + " --out " +
                                       Quote(png) + " --width 320",
                                   dir.path());
      ASSERT_EQ(result.status, 0) << result.err;
      Written written;
      ASSERT_TRUE(ParseWritten(result.out, &written)) << result.out;
      pts[i++] = written.pts;
    }
    EXPECT_EQ(pts[0], pts[1]);
    EXPECT_GE(Psnr(dir / "thumb0.png", dir / "thumb1.png"), 35.0);
  }
}

}  // namespace

namespace {

// An RTSP recording's thumbnail is a frame of the recording: the one ffmpeg
// decodes from the file at the PTS reported, within a GOP of the target.
TEST(Thumbnail, RtspRecordingGivesItsFramesPictures) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges the pictures";
  if (!std::filesystem::exists(testing_support::RtspServerBinary())) GTEST_SKIP() << "no RTSP test server built";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "rec.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=r=48000 -t 8 "
                    "-c:v libx264 -preset veryfast -g 25 -c:a aac -f mpegts " + Quote(ts)));
  testing_support::RtspServer server({"--file", ts.string()});
  ASSERT_GT(server.Port(), 0) << "the RTSP test server did not start";
  const double start = Probe(ts, "format=start_time");
  const double firstVideo = Probe(ts, "stream=start_time", "v:0");
  const auto png = dir / "rtsp.png";
  const auto result = Brisklet("thumbnail " + server.Url("/rec") + " --at 3 --out " + Quote(png) + " --width 320",
                               dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  Written written;
  ASSERT_TRUE(ParseWritten(result.out, &written)) << result.out;
  EXPECT_EQ(written.width, 320);
  EXPECT_EQ(written.height, 180);
  EXPECT_GE(written.pts - firstVideo, 3 - 1.0 - 0.1);
  EXPECT_LE(written.pts - firstVideo, 3 + 1.0 + 0.5);
  const auto judge = dir / "ffmpeg.png";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -ss " + std::to_string(std::max(0.0, written.pts - start)) + " -i " +
                    Quote(ts) + " -frames:v 1 -vf scale=320:180 " + Quote(judge)));
  EXPECT_GE(Psnr(png, judge), 35.0);
}

}  // namespace
