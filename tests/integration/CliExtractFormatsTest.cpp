// `brisklet extract` names each file for the format it holds: a recording
// whose codecs change mid-way (two ffmpeg-made programs one after the
// other) gives a file per format, each in its own framing and each a run of
// what ffmpeg copies out of its part; MPEG audio of layer III is .mp3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/CliRunner.h"
#include "tests/support/AnnexB.h"
#include "tests/support/PmtRewrite.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;

namespace {

constexpr const char* kSources =
    "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 4 "
    "-fflags +bitexact -flags:v +bitexact -flags:a +bitexact ";

// ffmpeg's copy of one elementary stream of `ts` in `format`.
std::string FfmpegCopy(const std::filesystem::path& ts, const std::string& map, const std::string& format) {
  const auto out = ts.parent_path() / (ts.stem().string() + "-" + map.substr(0, 1) + "." + format);
  cli_test::Shell("ffmpeg -v error -y -i " + Quote(ts) + " -map 0:" + map + " -c copy -f " + format + " " + Quote(out));
  return testing_support::ReadFile(out);
}

// ffprobe's codec of the file's first stream and the frames it decodes;
// `errors` gets what it said on standard error.
std::string ProbeDecode(const std::filesystem::path& file, int* frames, std::string* errors) {
  const std::string out = cli_test::Capture("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                                            "-of csv=p=0 " + Quote(file) + " 2>" + Quote(file.string() + ".err"));
  *errors = testing_support::ReadFile(file.string() + ".err");
  std::stringstream fields(out);
  std::string codec, count;
  std::getline(fields, codec, ',');
  std::getline(fields, count, ',');
  *frames = count.empty() ? 0 : std::atoi(count.c_str());
  return codec;
}

// The samples extract says it wrote into `file`, from its "wrote DIR/FILE
// (N samples, ...)" line; -1 without one.
long long SamplesWritten(const std::string& out, const std::string& file) {
  const std::string head = "/" + file + " (";
  const size_t at = out.find(head);
  if (at == std::string::npos) return -1;
  return std::atoll(out.c_str() + at + head.size());
}

// Samples with data in samples.csv of one pin.
long long SamplesWithData(const std::filesystem::path& csv, const std::string& pin) {
  std::ifstream in(csv);
  std::string line;
  long long count = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    if (f.size() >= 5 && f[0] == pin && std::stoll(f[4]) > 0) ++count;
  }
  return count;
}

struct Output {
  const char* file;     // what extract writes
  int part;             // the part of the recording it comes from
  const char* map;      // ffmpeg's stream of that part
  const char* format;   // ffmpeg's format for the copy
  const char* codec;    // ffprobe's codec name of the file
};

struct Change {
  const char* name;
  std::string first, second;  // ffmpeg's codec arguments of the two parts
  std::vector<Output> outputs;
};

class CliExtractFormatChange : public ::testing::TestWithParam<Change> {};

}  // namespace

// The second part has a PMT of its own (another PMT PID, other stream
// PIDs, another transport stream id) and codecs of its own, as after a
// channel change in a recording. Each file decodes without an error and
// is a contiguous run of ffmpeg's copy of its part (H.264 as Annex B NAL
// units, whatever the pin's samples hold); the pictures of the video files
// add up to the video samples delivered, and the decoding renderers report
// each format's pictures apart.
TEST_P(CliExtractFormatChange, WritesEachFormatIntoAFileOfItsOwn) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  const Change& c = GetParam();
  testing_support::IsolatedEnvironment env;
  const std::filesystem::path parts[2] = {env.dir() / "first.ts", env.dir() / "second.ts"};
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y " + std::string(kSources) + c.first + " -f mpegts " + Quote(parts[0])));
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y " + std::string(kSources) + c.second +
                              " -mpegts_pmt_start_pid 0x1100 -mpegts_start_pid 0x200 -mpegts_transport_stream_id 2 "
                              "-output_ts_offset 10 -f mpegts " + Quote(parts[1])));
  const auto ts = env.dir() / "recording.ts";
  ASSERT_TRUE(cli_test::Shell("cat " + Quote(parts[0]) + " " + Quote(parts[1]) + " >" + Quote(ts)));

  const auto out = env.dir() / "out";
  const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out) + " --decode", env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The decoding renderer's line for each format, in order.
  std::vector<long long> decodedPictures;
  for (size_t at = 0; (at = r.out.find("decoded video (", at)) != std::string::npos; ++at) {
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" pictures, 0 errors"), std::string::npos) << line;
    decodedPictures.push_back(std::atoll(line.c_str() + line.find("): ") + 3));
  }

  long long pictures = 0;
  size_t videoFiles = 0;
  for (const Output& o : c.outputs) {
    SCOPED_TRACE(o.file);
    const auto path = out / o.file;
    ASSERT_TRUE(std::filesystem::exists(path)) << r.out;
    EXPECT_NE(SamplesWritten(r.out, o.file), -1) << "extract names the file: " << r.out;
    int frames = 0;
    std::string errors;
    EXPECT_EQ(ProbeDecode(path, &frames, &errors), o.codec);
    EXPECT_EQ(errors, "") << "the file decodes without an error";
    EXPECT_GT(frames, 0);
    const std::string got = testing_support::ReadFile(path);
    const std::string want = FfmpegCopy(parts[o.part], o.map, o.format);
    if (std::string(o.format) == "h264") {
      const std::vector<std::string> gotNals = testing_support::AnnexBNals(got), wantNals = testing_support::AnnexBNals(want);
      ASSERT_FALSE(gotNals.empty());
      const auto at = std::search(wantNals.begin(), wantNals.end(), gotNals.begin(), gotNals.end());
      EXPECT_NE(at, wantNals.end()) << "the NAL units are a run of ffmpeg's";
    } else {
      EXPECT_NE(want.find(got), std::string::npos) << "the bytes are a run of ffmpeg's copy";
    }
    if (std::string(o.map) == "v:0") {
      EXPECT_EQ(frames, SamplesWritten(r.out, o.file)) << "a picture a sample";
      if (videoFiles < decodedPictures.size()) {
        EXPECT_EQ(decodedPictures[videoFiles], frames) << "libavcodec's count";
      }
      ++videoFiles;
      pictures += frames;
    }
  }
  EXPECT_EQ(pictures, SamplesWithData(out / "samples.csv", "video")) << "every picture delivered is in a file";
  EXPECT_EQ(decodedPictures.size(), videoFiles) << "a decoder for each format: " << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CliExtractFormatChange,
    ::testing::Values(
        Change{"Mpeg2Mp2ThenH264Aac",
               "-c:v mpeg2video -g 12 -c:a mp2",
               "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 12 -c:a aac",
               {{"video.m2v", 0, "v:0", "mpeg2video", "mpeg2video"},
                {"video-2.h264", 1, "v:0", "h264", "h264"},
                {"audio.mp2", 0, "a:0", "data", "mp2"},
                {"audio-2.aac", 1, "a:0", "data", "aac"}}},
        // MP2 and MP3 share the MPEG audio type: the frames of the new
        // stream tell.
        Change{"Mpeg2Mp2ThenH264Mp3",
               "-c:v mpeg2video -g 12 -c:a mp2",
               "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 12 -c:a libmp3lame",
               {{"video.m2v", 0, "v:0", "mpeg2video", "mpeg2video"},
                {"video-2.h264", 1, "v:0", "h264", "h264"},
                {"audio.mp2", 0, "a:0", "data", "mp2"},
                {"audio-2.mp3", 1, "a:0", "data", "mp3"}}},
        // The file after the change is named by its frames too: MP3.
        Change{"H264Ac3ThenMpeg2Mp3",
               "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 12 -c:a ac3",
               "-c:v mpeg2video -g 12 -c:a libmp3lame",
               {{"video.h264", 0, "v:0", "h264", "h264"},
                {"video-2.m2v", 1, "v:0", "mpeg2video", "mpeg2video"},
                {"audio.ac3", 0, "a:0", "data", "ac3"},
                {"audio-2.mp3", 1, "a:0", "data", "mp3"}}}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// MPEG audio of layer III under the MPEG audio stream types, as ffmpeg
// muxes LAME's MP3 (MPEG-1 at 48 kHz, MPEG-2 at 24 kHz): the file is
// audio.mp3, ffmpeg's frames, and decodes as MP3. Layers I and II stay
// .mp2 (the extract tests of each encoder).
TEST(CliExtractMp3, LayerThreeIsWrittenAsMp3) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  for (const char* rate : {"48000", "24000"}) {
    SCOPED_TRACE(rate);
    testing_support::IsolatedEnvironment env;
    const auto ts = env.dir() / "mp3.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                "sine=frequency=1000:sample_rate=" + std::string(rate) +
                                " -t 3 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -c:v mpeg2video "
                                "-c:a libmp3lame -f mpegts " + Quote(ts)));
    const auto out = env.dir() / "out";
    const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out / "audio.mp2"));
    EXPECT_NE(r.out.find("/audio.mp3 ("), std::string::npos) << r.out;
    int frames = 0;
    std::string errors;
    EXPECT_EQ(ProbeDecode(out / "audio.mp3", &frames, &errors), "mp3");
    EXPECT_EQ(errors, "");
    const std::string audio = testing_support::ReadFile(out / "audio.mp3");
    ASSERT_FALSE(audio.empty());
    EXPECT_NE(FfmpegCopy(ts, "a:0", "data").find(audio), std::string::npos) << "ffmpeg's MP3 frames";
  }
}

struct ProgramChange {
  const char* name;
  std::string second;  // ffmpeg's codec arguments of the second part
  std::vector<Output> outputs;
  int fromType = 0, toType = 0;  // the second part's audio retyped in its PMT (0: as ffmpeg types it)
  // ffmpeg's program arguments of the second part.
  std::string program = " -mpegts_service_id 7 -mpegts_pmt_start_pid 0x1100 -streamid 0:0x120 -streamid 1:0x121";
};

class CliExtractProgramChange : public ::testing::TestWithParam<ProgramChange> {};

// Two parts joined, the second under another program (service id, PMT
// PID, stream PIDs, or the service id alone) and maybe other codecs:
// nothing is lost at the change. The old program's queued and last pictures and frames play out
// before the new program's, under the old media types; the new program's
// first ones, read while the host chooses its audio stream and while the
// pins reconnect, are kept (with x264's long GOP the first key frame is
// the only one). Each file is ffmpeg's copy of its part, whole.
TEST_P(CliExtractProgramChange, KeepsEverySampleOfBothParts) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  const ProgramChange& c = GetParam();
  testing_support::IsolatedEnvironment env;
  const std::filesystem::path parts[2] = {env.dir() / "first.ts", env.dir() / "second.ts"};
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y " + std::string(kSources) + " -c:v mpeg2video -g 12 -c:a mp2 -f mpegts " +
                              Quote(parts[0])));
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y " + std::string(kSources) + c.second + c.program +
                              " -output_ts_offset 10 -f mpegts " + Quote(parts[1])));
  // ffmpeg's copy is made of the part as ffmpeg typed it.
  const auto retyped = env.dir() / "second-retyped.ts";
  std::filesystem::copy_file(parts[1], retyped);
  if (c.fromType != 0) testing_support::RewriteStreamType(retyped, c.fromType, c.toType);
  const auto ts = env.dir() / "recording.ts";
  ASSERT_TRUE(cli_test::Shell("cat " + Quote(parts[0]) + " " + Quote(retyped) + " >" + Quote(ts)));

  const auto out = env.dir() / "out";
  const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Output& o : c.outputs) {
    SCOPED_TRACE(o.file);
    const std::string want = o.part < 0 ? FfmpegCopy(parts[0], o.map, o.format) + FfmpegCopy(parts[1], o.map, o.format)
                                        : FfmpegCopy(parts[o.part], o.map, o.format);
    const std::string got = testing_support::ReadFile(out / o.file);
    if (std::string(o.format) == "h264") {
      EXPECT_EQ(testing_support::AnnexBNals(got), testing_support::AnnexBNals(want)) << "ffmpeg's NAL units, all";
    } else {
      EXPECT_EQ(got.size(), want.size()) << r.out;
      EXPECT_TRUE(got == want) << "ffmpeg's copy, whole";
    }
  }
  EXPECT_EQ(std::filesystem::exists(out / "video-2.m2v"), false) << "a file a format";
}

INSTANTIATE_TEST_SUITE_P(
    Parts, CliExtractProgramChange,
    ::testing::Values(
        // Part -1: both parts' streams, one after the other, in one file.
        ProgramChange{"SameFormats", " -c:v mpeg2video -g 12 -c:a mp2",
                      {{"video.m2v", -1, "v:0", "mpeg2video", "mpeg2video"}, {"audio.mp2", -1, "a:0", "data", "mp2"}}},
        // Another service id on the same PIDs: the streams go on through the
        // new tables, and the jump of the continuity counters at the join,
        // with a PES start, loses nothing (the last picture before it is
        // whole).
        ProgramChange{"OtherServiceIdSamePids", " -c:v mpeg2video -g 12 -c:a mp2",
                      {{"video.m2v", -1, "v:0", "mpeg2video", "mpeg2video"}, {"audio.mp2", -1, "a:0", "data", "mp2"}},
                      0, 0, " -mpegts_service_id 7"},
        ProgramChange{"Mpeg2Mp2ThenH264AacLongGop",
                      " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 250 -c:a aac",
                      {{"video.m2v", 0, "v:0", "mpeg2video", "mpeg2video"},
                       {"video-2.h264", 1, "v:0", "h264", "h264"},
                       {"audio.mp2", 0, "a:0", "data", "mp2"},
                       {"audio-2.aac", 1, "a:0", "data", "aac"}}},
        // The new program types its audio as the old one's, MPEG audio, and
        // its frames are AAC or AC-3: the pin changes type once the frames
        // tell, after the old program's audio has gone out; the video goes
        // on.
        ProgramChange{"AacUnderTheOldMpegAudioType",
                      " -c:v mpeg2video -g 12 -c:a aac",
                      {{"video.m2v", -1, "v:0", "mpeg2video", "mpeg2video"},
                       {"audio.mp2", 0, "a:0", "data", "mp2"},
                       {"audio-2.aac", 1, "a:0", "data", "aac"}},
                      0x0F, 0x03},
        // Another MPEG audio type, announced with the program; the frames
        // then ask for AC-3 after the pins have been rebuilt.
        ProgramChange{"Ac3UnderMpeg2AudioType",
                      " -c:v mpeg2video -g 12 -c:a ac3",
                      {{"video.m2v", -1, "v:0", "mpeg2video", "mpeg2video"},
                       {"audio.mp2", 0, "a:0", "data", "mp2"},
                       {"audio-2.ac3", 1, "a:0", "data", "ac3"}},
                      0x81, 0x04}),
    [](const ::testing::TestParamInfo<ProgramChange>& info) { return std::string(info.param.name); });
