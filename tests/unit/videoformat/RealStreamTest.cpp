// Headers written by real encoders (ffmpeg's MPEG-1/2 encoders and x264) and
// by the broadcasters of the corpus recordings, judged against ffprobe's view
// of the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "videoformat/VideoFormatFuzzEntry.h"
#include "videoformat/VideoFormatProbe.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

using testing_support::HaveTool;
using testing_support::Quote;

// Runs `command` with its errors thrown away; true when it exits with 0.
bool RunCommand(const std::string& command, std::string* output = nullptr) {
  // Starts as a failure, so a status that is not filled in cannot pass for success.
  int status = -1;
  std::string text = testing_support::Capture(command + " 2>/dev/null", &status);
  // The text is handed over even when the command failed; callers that care must check the result.
  if (output) *output = std::move(text);
  return status == 0;
}

// Reads at most `limit` bytes from the start of the file. A shorter file gives a shorter vector,
// and one that cannot be opened gives an empty one, because the size is cut to what the stream
// reports as read.
std::vector<uint8_t> ReadBytes(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data(limit);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// ffprobe's key=value view of the first video stream.
std::map<std::string, std::string> Probe(const fs::path& file) {
  std::string out;
  // The exit status is not checked here. When ffprobe fails, the map stays empty or partial: Int
  // then gives 0 for a missing key, while at() in the tests throws.
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,display_aspect_ratio,r_frame_rate,field_order -of default=nw=1 " +
          Quote(file.string()),
      &out);
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Splits at the first equals sign and skips lines without one. A repeated key keeps its last
    // value.
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Turns a fraction in text into a number: "30000/1001" with '/' gives about 29.97. A missing
// separator or a zero denominator gives 0, so "0/0" and "N/A" do not divide by zero. The numerator
// needs no cutting out, as atof stops at the separator.
double Ratio(const std::string& text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) return 0;
  const double den = std::atof(text.c_str() + at + 1);
  return den == 0 ? 0 : std::atof(text.c_str()) / den;
}

// A missing key and a value that is not a number both come back as 0, which the corpus test uses
// as its sign that ffprobe found no picture size.
int Int(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : std::atoi(it->second.c_str());
}

// Parses the start of an elementary stream as the demultiplexer hands it
// over: MPEG-1/2 from the sequence header on, H.264 as length-prefixed NAL
// units.
bool ParseElementaryStream(CVideoFormatProbe& probe, const std::vector<uint8_t>& es, bool mpeg) {
  if (mpeg) return probe.ParseVideo(es.data(), static_cast<int32_t>(es.size()), true);
  // The H.264 files hold start codes, while the probe is to be tested on length prefixes, so the
  // units are converted first. The converted buffer lives until the parse has returned.
  const std::vector<uint8_t> units = AnnexBToLengthPrefixed(es.data(), es.size());
  return probe.ParseVideo(units.data(), static_cast<int32_t>(units.size()), false);
}

// Reads the frame duration, in 100 ns units, straight from the format block. MPEG-1 uses a
// different header structure from the other subtypes, so the field's offset depends on the
// subtype.
int64_t AvgTimePerFrame(const CVideoFormatProbe& probe) {
  const auto& f = probe.MediaType().format;
  const size_t at = probe.MediaType().subtype == VideoSubtype::Mpeg1Payload ? video_format_layout::kVihAvgTimePerFrame
                                                                             : video_format_layout::kVih2AvgTimePerFrame;
  int64_t v = 0;
  // Assembles the little-endian value from its top byte down: the bytes 80 1A 06 followed by five
  // zeros become 0x06, 0x061A, then 0x061A80, which is 400000. Using at() makes a block that is
  // too short throw instead of being read past its end.
  for (int i = 7; i >= 0; --i) v = (v << 8) | f.at(at + i);
  return v;
}

}  // namespace

// Encodes three frames of a test pattern per case and compares the probe's summary and media type
// with ffprobe's reading of the same file, so no expected sizes or rates need to be kept in the
// table.
TEST(RealStreams, EncodedByFfmpegAgreeWithFfprobe) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  // An ffmpeg build may lack libx264. The H.264 cases are then passed over one by one, and the
  // MPEG cases still run.
  const bool haveX264 = RunCommand("ffmpeg -hide_banner -encoders | grep -q libx264");
  struct Case {
    const char* name;
    const char* size;
    const char* rate;
    const char* args;  // codec and options
    bool mpeg;
  };
  // The sizes include some that are not whole macroblocks high, such as 1080, where the coded
  // height is 1088 in H.264 and the reader has to apply the cropping to agree with ffprobe.
  const Case cases[] = {
      {"MPEG-2 PAL interlaced 16:9", "720x576", "25", "-c:v mpeg2video -flags +ilme+ildct -top 1 -aspect 16:9", true},
      {"MPEG-2 PAL progressive 4:3", "720x576", "25", "-c:v mpeg2video -aspect 4:3", true},
      {"MPEG-2 NTSC interlaced", "720x480", "30000/1001", "-c:v mpeg2video -flags +ilme+ildct -aspect 4:3", true},
      {"MPEG-2 1080i bottom field first", "1920x1080", "25", "-c:v mpeg2video -flags +ilme+ildct -top 0 -aspect 16:9 -b:v 8M",
       true},
      {"MPEG-2 720p59.94", "1280x720", "60000/1001", "-c:v mpeg2video -aspect 16:9", true},
      {"MPEG-2 2.21:1 with matrices", "704x576", "24", "-c:v mpeg2video -aspect 221:100 -intra_matrix "
       "8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,29,34,37,40,22,26,27,29,"
       "32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,29,35,38,46,56,69,83", true},
      {"MPEG-1 CIF", "352x288", "25", "-c:v mpeg1video", true},
      {"MPEG-2 SQCIF 128x96", "128x96", "25", "-c:v mpeg2video", true},
      {"MPEG-1 SIF 4:3", "352x240", "30000/1001", "-c:v mpeg1video -aspect 4:3", true},
      {"MPEG-1 23.976", "640x480", "24000/1001", "-c:v mpeg1video", true},
      {"H.264 1080p25", "1920x1080", "25", "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -aspect 16:9", false},
      {"H.264 1080i29.97", "1920x1080", "30000/1001", "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -flags +ildct+ilme -x264opts tff=1",
       false},
      {"H.264 576i 16:9", "720x576", "25", "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -flags +ildct+ilme -aspect 16:9", false},
      {"H.264 720p50", "1280x720", "50", "-c:v libx264 -pix_fmt yuv420p -preset ultrafast", false},
      {"H.264 CIF", "352x288", "25", "-c:v libx264 -pix_fmt yuv420p -preset ultrafast", false},
      {"H.264 QCIF", "176x144", "25", "-c:v libx264 -pix_fmt yuv420p -preset ultrafast", false},
      {"H.264 1440x1080 16:9 (SAR 4:3), B-frames", "1440x1080", "25", "-c:v libx264 -pix_fmt yuv420p -preset medium -aspect 16:9", false},
      {"H.264 480p23.976 4:3 baseline", "720x480", "24000/1001", "-c:v libx264 -pix_fmt yuv420p -profile:v baseline -aspect 4:3", false},
      // x264 sends custom matrices in the PPS, which is carried, not decoded.
      {"H.264 PPS with scaling matrices", "1280x720", "25", "-c:v libx264 -pix_fmt yuv420p -preset medium -x264-params "
       "cqm4=16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31:cqm8=" "16,16,17,17,18,18,19,19,20,20,21,21,22,22,23,23,"
       "24,24,25,25,26,26,27,27,28,28,29,29,30,30,31,31,32,32,33,33,34,34,35,35,36,36,37,37,38,38,39,39,40,40,41,41,42,"
       "42,43,43,44,44,45,45,46,46,47,47", false},
      {"H.264 4:4:4", "640x480", "30", "-c:v libx264 -preset ultrafast -pix_fmt yuv444p -aspect 4:3", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.mpeg && !haveX264) continue;
    // Taken from the codec argument, this picks both the output muxer and the subtype expected at
    // the end; the `mpeg` flag alone covers both MPEG versions.
    const bool mpeg1 = std::string(c.args).find("mpeg1video") != std::string::npos;
    const fs::path file = dir / (c.mpeg ? "out.mpg" : "out.h264");
    // The explicit -f matters: going by the .mpg name, ffmpeg would wrap the video in a program
    // stream, and the data would not begin with the sequence header. The -y lets each case
    // overwrite the file of the one before.
    const std::string command = std::string("ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=") + c.size +
                                ":rate=" + c.rate + " -frames:v 3 -bitexact " + c.args +
                                (!c.mpeg ? " -f h264 " : mpeg1 ? " -f mpeg1video " : " -f mpeg2video ") + Quote(file.string());
    ASSERT_TRUE(RunCommand(command)) << command;
    const auto expected = Probe(file);
    CVideoFormatProbe probe;
    // The headers stand at the start of the stream, so the first 1 MiB is plenty.
    ASSERT_TRUE(ParseElementaryStream(probe, ReadBytes(file, 1 << 20), c.mpeg));
    const VideoFormatSummary& s = probe.Summary();
    EXPECT_EQ(s.width, Int(expected, "width"));
    EXPECT_EQ(s.height, Int(expected, "height"));
    // Compared as quotients, since the two sides may express the same shape with different
    // integers.
    EXPECT_NEAR(double(s.aspectX) / s.aspectY, Ratio(expected.at("display_aspect_ratio"), ':'), 0.005)
        << s.aspectX << ":" << s.aspectY << " vs " << expected.at("display_aspect_ratio");
    const double rate = Ratio(expected.at("r_frame_rate"), '/');
    // At 30000/1001 the exact duration is 333666.67, so a tolerance of 1 accepts it rounded either
    // way.
    EXPECT_NEAR(double(AvgTimePerFrame(probe)), 1e7 / rate, 1.0) << expected.at("r_frame_rate");
    // The summary holds a rounded rate, hence the 5 percent: for 23.976 a value of 24 passes.
    EXPECT_NEAR(s.fps, rate, rate * 0.05);
    const std::string order = expected.at("field_order");
    // ffprobe says "unknown" when it has no field order to report; the probe is expected to call
    // such a stream progressive.
    EXPECT_EQ(s.isInterlaced, (order == "progressive" || order == "unknown") ? 0 : 1) << order;
    // Stream type 1 stands for MPEG-1 and MPEG-2 alike; only the subtype checked next tells them
    // apart.
    EXPECT_EQ(s.streamType, c.mpeg ? 1 : 2);
    EXPECT_EQ(probe.MediaType().subtype,
              !c.mpeg ? VideoSubtype::Avc1 : mpeg1 ? VideoSubtype::Mpeg1Payload : VideoSubtype::Mpeg2Video);
  }
}

// Every corpus recording with MPEG-2 or H.264 video: the first video stream
// extracted by ffmpeg gives ffprobe's picture size, or is rejected when the
// picture is below the readers' minimum.
TEST(RealStreams, CorpusVideoSizesAgreeWithFfprobe) {
  const std::vector<testing_support::CorpusEntry> streams = testing_support::CorpusStreams();
  if (streams.empty()) GTEST_SKIP() << "no corpus";
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  // One absent file skips the whole test before any extraction, so a partial corpus is not
  // reported as a pass.
  for (const testing_support::CorpusEntry& entry : streams)
    if (testing_support::CorpusFile(entry.name).empty()) GTEST_SKIP() << "corpus file " << entry.name << " not found";
  TempDir dir;
  int checked = 0;
  for (const testing_support::CorpusEntry& entry : streams) {
    const std::string& name = entry.name;
    const std::string& line = entry.line;
    const fs::path file = testing_support::CorpusFile(name);
    // A cheap filter on the corpus entry's text, which saves running ffprobe on files without a
    // matching codec. The codec of the first video stream, checked below, has the final say.
    if (line.find("mpeg2video") == std::string::npos && line.find("h264") == std::string::npos) continue;
    const auto expected = Probe(file);
    // Guarded because at() would throw when ffprobe gave no output.
    const std::string codec = expected.count("codec_name") ? expected.at("codec_name") : "";
    if (codec != "mpeg2video" && codec != "h264") continue;
    const int width = Int(expected, "width"), height = Int(expected, "height");
    if (width == 0 || height == 0) continue;  // ffprobe found no header either
    SCOPED_TRACE(name + " " + codec);
    const fs::path es = dir / "video.es";
    // Copies the packets' payload unchanged into a bare file, so the probe sees the broadcaster's
    // own headers and not re-encoded ones.
    ASSERT_TRUE(RunCommand("ffmpeg -y -hide_banner -loglevel error -i " + Quote(file.string()) +
                    " -map 0:v:0 -c copy -f data " + Quote(es.string())));
    const bool mpeg = codec == "mpeg2video";
    CVideoFormatProbe probe;
    const bool parsed = ParseElementaryStream(probe, ReadBytes(es, 8 << 20), mpeg);
    // Either side below 16 is enough for rejection; a picture of exactly 16x16 must be accepted.
    if (width < 16 || height < 16) {
      EXPECT_FALSE(parsed) << width << "x" << height;
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(probe.Summary().width, width);
      EXPECT_EQ(probe.Summary().height, height);
    }
    // Reached only by files that were really compared; the skipped ones above do not count.
    ++checked;
  }
  std::printf("checked %d corpus files\n", checked);
  // Without this floor, a run in which every file was filtered out would pass. At least 11
  // comparisons are required.
  EXPECT_GT(checked, 10);
}
