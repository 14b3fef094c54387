// The demultiplexer against streams that ffmpeg makes at test time, judged
// by ffmpeg's own elementary-stream extraction and ffprobe's timestamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

using testing_support::ReadFile;

using testing_support::Capture;
using testing_support::Quote;
using testing_support::ShellQuiet;

// ffprobe's packet PTS of one stream ("v:0", "a:0"), in stream order.
std::vector<uint64_t> ProbePts(const std::filesystem::path& file, const char* stream) {
  std::istringstream lines(Capture("ffprobe -v error -select_streams " + std::string(stream) +
                                   " -show_entries packet=pts -of csv=p=0 " + Quote(file)));
  std::vector<uint64_t> pts;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "N/A") pts.push_back(std::stoull(line));
  return pts;
}

Bytes Extract(const std::filesystem::path& file, const char* stream, const std::filesystem::path& out) {
  if (!ShellQuiet("ffmpeg -y -v error -i " + Quote(file) + " -map 0:" + stream + " -c copy -f data " + Quote(out))) return {};
  const std::string bytes = ReadFile(out);
  return Bytes(bytes.begin(), bytes.end());
}

// Annex B NAL units, without the zero bytes that pad before a start code.
std::vector<Bytes> AnnexBNals(const Bytes& es) {
  std::vector<Bytes> nals;
  size_t start = std::string::npos;
  auto finish = [&](size_t end) {
    if (start == std::string::npos) return;
    while (end > start && es[end - 1] == 0) --end;
    nals.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(end));
  };
  for (size_t i = 0; i + 3 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      finish(i);
      start = i + 3;
      i += 2;
    }
  }
  finish(es.size());
  return nals;
}

struct FfmpegCase {
  const char* name;
  const char* encode;  // codec options
  bool h264;
  int width, height;
};

class DemuxFfmpegTest : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(DemuxFfmpegTest, SamplesEqualTheElementaryStreamsAndTheirTimestamps) {
  const FfmpegCase& c = GetParam();
  testing_support::IsolatedEnvironment env;
  const std::filesystem::path ts = env.dir() / "stream.ts";
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  ASSERT_TRUE(ShellQuiet("ffmpeg -y -v error -f lavfi -i testsrc=size=" + size +
                  ":rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -fflags +bitexact "
                  "-flags:v +bitexact -flags:a +bitexact " +
                  c.encode + " " + Quote(ts)))
      << "ffmpeg could not make the stream";

  TestDemuxHost host;
  const DemuxRun run = RunDemux(ts, host);
  EXPECT_TRUE(run.endOfFile);
  EXPECT_EQ(run.format.width, c.width);
  EXPECT_EQ(run.format.height, c.height);
  ASSERT_FALSE(run.video.empty());
  ASSERT_FALSE(run.audio.empty());

  // Video: every picture or access unit, the last included.
  const Bytes videoEs = Extract(ts, "v:0", env.dir() / "video.es");
  ASSERT_FALSE(videoEs.empty());
  if (c.h264) {
    std::vector<Bytes> nals;
    for (const TakenSample& s : run.video)
      for (Bytes& nal : LengthPrefixedNals(s.bytes)) nals.push_back(std::move(nal));
    for (Bytes& nal : nals)
      while (!nal.empty() && nal.back() == 0) nal.pop_back();
    EXPECT_EQ(nals, AnnexBNals(videoEs));
  } else {
    Bytes joined;
    for (const TakenSample& s : run.video) joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
    EXPECT_EQ(joined, videoEs);
  }
  const std::vector<uint64_t> videoPts = ProbePts(ts, "v:0");
  ASSERT_EQ(videoPts.size(), run.video.size());
  for (size_t i = 0; i < run.video.size(); ++i) {
    ASSERT_TRUE(run.video[i].hasPts) << i;
    EXPECT_EQ(run.video[i].ptsBase, videoPts[i]) << i;
  }

  // Audio: a contiguous run of the elementary stream, from its first PES on.
  const Bytes audioEs = Extract(ts, "a:0", env.dir() / "audio.es");
  Bytes joined;
  for (const TakenSample& s : run.audio) {
    joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
  }
  const auto at = std::search(audioEs.begin(), audioEs.end(), joined.begin(), joined.end());
  ASSERT_TRUE(at != audioEs.end()) << "audio samples are not a run of the elementary stream";
  const auto offset = static_cast<size_t>(at - audioEs.begin());
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(audioEs.size() - offset - joined.size(), 0u) << "the last PES is missing";
  // The PES timestamps are those of the frames that begin them.
  const std::vector<uint64_t> audioPts = ProbePts(ts, "a:0");
  size_t next = 0;
  for (const TakenSample& s : run.audio) {
    if (!s.hasPts) continue;
    while (next < audioPts.size() && audioPts[next] != s.ptsBase) ++next;
    ASSERT_LT(next, audioPts.size()) << "PTS " << s.ptsBase << " is not one of ffprobe's";
  }
  EXPECT_LE(std::count_if(run.audio.begin(), run.audio.end(), [](const TakenSample& s) { return s.discontinuity; }), 1);
  EXPECT_LE(std::count_if(run.video.begin(), run.video.end(), [](const TakenSample& s) { return s.discontinuity; }), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, DemuxFfmpegTest,
    ::testing::Values(
        FfmpegCase{"Mpeg2Mp2", "-c:v mpeg2video -c:a mp2", false, 720, 576},
        FfmpegCase{"H264Aac", "-pix_fmt yuv420p -c:v libx264 -c:a aac", true, 640, 480},
        FfmpegCase{"Mpeg2Ac3", "-c:v mpeg2video -c:a ac3", false, 720, 576},
        FfmpegCase{"H264Eac3", "-pix_fmt yuv420p -c:v libx264 -c:a eac3 -mpegts_flags system_b", true, 640, 480},
        FfmpegCase{"Mpeg2Latm", "-c:v mpeg2video -c:a aac -mpegts_flags latm", false, 720, 576},
        FfmpegCase{"Mpeg1Mp2", "-c:v mpeg1video -c:a mp2", false, 352, 288}),
    [](const ::testing::TestParamInfo<FfmpegCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace demux_test
