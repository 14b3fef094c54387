// HEVC parameter sets as libx265 writes them, judged against ffprobe's view
// of the same stream, and the media type built from them field by field.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/TestEnv.h"
#include "videoformat/HevcHeader.h"
#include "videoformat/VideoFormatProbe.h"

namespace layout = video_format_layout;
using testing_support::TempDir;

namespace {

bool Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (output) *output = text;
  return ::pclose(p) == 0;
}

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The first access unit of an Annex B stream: up to its second delimiter.
std::string FirstAccessUnit(const std::string& es) {
  const std::string delimiter("\0\0\0\x01\x46", 5);
  const size_t second = es.find(delimiter, 1);
  return es.substr(0, second);
}

// The stream's VPS, SPS and PPS, each behind a 4-byte start code.
std::string ParameterSets(const std::string& au) {
  std::string sets;
  size_t at = 0;
  while ((at = au.find(std::string("\0\0\x01", 3), at)) != std::string::npos) {
    const size_t header = at + 3;
    size_t end = au.find(std::string("\0\0\x01", 3), header);
    if (end == std::string::npos) end = au.size();
    while (end > header && au[end - 1] == 0) --end;
    const int type = HevcNalType(static_cast<uint8_t>(au[header]));
    if (type >= 32 && type <= 34) sets += std::string("\0\0\0\x01", 4) + au.substr(header, end - header);
    at = header;
  }
  return sets;
}

}  // namespace

// 1080p25, 720p50 in 10 bits, 1080i as field pictures (540-line pictures
// at 50 a second), a 1080-line stream coded 1088 high with a conformance
// window, and an anamorphic 720x576 with a VUI sample aspect ratio.
TEST(HevcHeader, LibX265StreamsAgreeWithFfprobe) {
  if (!Shell("ffmpeg -hide_banner -encoders | grep -q libx265")) GTEST_SKIP() << "ffmpeg with libx265 makes the streams";
  struct Case {
    const char* name;
    std::string source, args;
    int width, height, fps, aspectX, aspectY;
    bool interlaced;
    int64_t avgTimePerFrame;
    uint32_t profile;
  } cases[] = {
      {"1080p25", "1920x1080:rate=25", "-pix_fmt yuv420p", 1920, 1080, 25, 16, 9, false, 400000, 1},
      {"720p50 10-bit", "1280x720:rate=50", "-pix_fmt yuv420p10le", 1280, 720, 50, 16, 9, false, 200000, 2},
      {"1080i field pictures", "1920x1080:rate=25", "-vf separatefields -pix_fmt yuv420p -x265-params log-level=error:interlace=tff",
       1920, 1080, 25, 16, 9, true, 400000, 1},
      {"576i 16:9 anamorphic", "720x576:rate=25", "-vf setsar=64/45 -pix_fmt yuv420p", 720, 576, 25, 16, 9, false,
       400000, 1},
      // The summary counts whole frames as the other formats do (33 ms: 30).
      {"30000/1001", "720x480:rate=30000/1001", "-pix_fmt yuv420p", 720, 480, 30, 3, 2, false, 333667, 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto es = dir / "stream.hevc";
    const std::string quiet = c.args.find("-x265-params") == std::string::npos ? " -x265-params log-level=error" : "";
    ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + c.source + " -frames:v 4 -c:v libx265 " + c.args +
                      quiet + " -f hevc '" + es.string() + "'"));
    const std::string au = FirstAccessUnit(Read(es));
    CVideoFormatProbe probe;
    ASSERT_TRUE(probe.ParseHevc(reinterpret_cast<const uint8_t*>(au.data()), static_cast<int32_t>(au.size())));
    const VideoFormatSummary& s = probe.Summary();
    EXPECT_EQ(s.streamType, CVideoFormatProbe::kStreamTypeHevc);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.aspectX, c.aspectX);
    EXPECT_EQ(s.aspectY, c.aspectY);
    EXPECT_EQ(s.isInterlaced, c.interlaced ? 1 : 0);

    // ffprobe's picture: a field where the stream codes fields.
    std::string ff;
    ASSERT_TRUE(Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + es.string() + "'", &ff));
    EXPECT_EQ(ff, std::to_string(c.width) + "," + std::to_string(c.interlaced ? c.height / 2 : c.height) + "\n");

    const VideoMediaType& type = probe.MediaType();
    EXPECT_EQ(type.majorType, VideoMajorType::Video);
    EXPECT_EQ(type.subtype, VideoSubtype::Hevc);
    EXPECT_EQ(type.formatType, VideoFormatType::Mpeg2Video);
    EXPECT_FALSE(type.fixedSizeSamples);
    const std::vector<uint8_t>& f = type.format;
    ASSERT_GE(f.size(), layout::kMpeg2SequenceHeader);
    EXPECT_EQ(Le32(f, layout::kVih2AvgTimePerFrame), c.avgTimePerFrame);
    EXPECT_EQ(Le32(f, layout::kVih2AvgTimePerFrame + 4), 0u);
    EXPECT_EQ(Le32(f, layout::kVih2InterlaceFlags), c.interlaced ? 3u : 0u);
    EXPECT_EQ(Le32(f, layout::kVih2PictAspectRatioX), static_cast<uint32_t>(c.aspectX));
    EXPECT_EQ(Le32(f, layout::kVih2PictAspectRatioY), static_cast<uint32_t>(c.aspectY));
    EXPECT_EQ(Le32(f, layout::kVih2BmiHeader + layout::kBiSize), 40u);
    EXPECT_EQ(Le32(f, layout::kVih2BmiHeader + layout::kBiWidth), static_cast<uint32_t>(c.width));
    EXPECT_EQ(Le32(f, layout::kVih2BmiHeader + layout::kBiHeight), static_cast<uint32_t>(c.height));
    EXPECT_EQ(Le32(f, layout::kVih2BmiHeader + layout::kBiCompression), VideoFourCC('H', 'E', 'V', 'C'));
    EXPECT_EQ(Le32(f, layout::kMpeg2Profile), c.profile);
    EXPECT_GT(Le32(f, layout::kMpeg2Level), 0u);
    EXPECT_EQ(Le32(f, layout::kMpeg2Flags), 0u);
    const std::string sets = ParameterSets(au);
    EXPECT_EQ(Le32(f, layout::kMpeg2CbSequenceHeader), sets.size());
    EXPECT_EQ(std::string(f.begin() + layout::kMpeg2SequenceHeader, f.end()), sets);
  }
}

// Only an access unit with the parameter sets and a random access picture
// is a place to start; the parameter sets alone or a later picture are not.
TEST(HevcHeader, StartsOnlyAtARandomAccessPicture) {
  if (!Shell("ffmpeg -hide_banner -encoders | grep -q libx265")) GTEST_SKIP() << "ffmpeg with libx265 makes the stream";
  TempDir dir;
  const auto es = dir / "stream.hevc";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -frames:v 3 -c:v libx265 "
                  "-x265-params log-level=error -f hevc '" + es.string() + "'"));
  const std::string stream = Read(es);
  const std::string first = FirstAccessUnit(stream);
  const std::string second = FirstAccessUnit(stream.substr(first.size()));
  const auto parse = [](const std::string& b) {
    CVideoFormatProbe probe;
    return probe.ParseHevc(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int32_t>(b.size()));
  };
  EXPECT_TRUE(parse(first));
  EXPECT_FALSE(parse(second));
  EXPECT_FALSE(parse(ParameterSets(first)));  // no picture
  EXPECT_FALSE(parse(ParameterSets(first) + second));
  EXPECT_FALSE(parse(first.substr(0, 40)));  // cut inside the parameter sets
}
