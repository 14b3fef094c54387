// The demultiplexer over the real recordings of the corpus: every file with
// program tables is played to its end; audio times never go back; the video
// format agrees with ffprobe's.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

struct CorpusFile {
  std::string path;
  bool hasPat = false;
};

std::vector<CorpusFile> CorpusWithTables() {
  std::vector<CorpusFile> files;
  for (const testing_support::CorpusEntry& entry : testing_support::CorpusStreams()) {
    const size_t pat = entry.line.find("PATv=[");
    // Files whose scan found a PAT version.
    if (pat == std::string::npos || entry.line.compare(pat, 7, "PATv=[]") == 0) continue;
    files.push_back({entry.name, true});
  }
  return files;
}

using testing_support::Capture;

struct ProbedVideo {
  bool found = false;
  std::string codec;
  int width = 0;
  int height = 0;
  int packets = 0;
};

// ffprobe's view of the stream on `pid`.
ProbedVideo ProbeVideo(const std::filesystem::path& file, int pid) {
  std::istringstream lines(Capture("ffprobe -v error -count_packets -show_entries stream=id,codec_name,width,height,nb_read_packets -of csv=p=0 '" +
                                   file.string() + "' 2>/dev/null"));
  ProbedVideo video;
  for (std::string line; std::getline(lines, line);) {
    // codec_name,width,height,id (id as 0x...),nb_read_packets
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() < 4 || std::stoi(fields[3], nullptr, 16) != pid) continue;
    video.found = true;
    video.codec = fields[0];
    video.width = std::atoi(fields[1].c_str());
    video.height = std::atoi(fields[2].c_str());
    if (fields.size() > 4) video.packets = std::atoi(fields[4].c_str());
  }
  return video;
}

TEST(DemuxCorpusTest, EveryFileWithTablesPlaysToItsEnd) {
  const std::vector<CorpusFile> files = CorpusWithTables();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const CorpusFile& file : files)
    if (testing_support::CorpusFile(file.path).empty()) GTEST_SKIP() << "corpus file " << file.path << " not found";
  for (const CorpusFile& file : files) {
    SCOPED_TRACE(file.path);
    testing_support::IsolatedEnvironment env;
    const std::filesystem::path path = testing_support::CorpusFile(file.path);
    TestDemuxHost host;
    const DemuxRun run = RunDemux(path, host);
    EXPECT_TRUE(run.endOfFile);

    REFERENCE_TIME last = INT64_MIN;
    for (const TakenSample& sample : run.audio) {
      if (!sample.hasTime) continue;
      EXPECT_GE(sample.mediaTime, last) << "audio time went back";
      last = sample.mediaTime;
    }

    // A program without a PCR (PCR PID 0x1FFF) is clocked by its video's
    // timestamps (what it delivers is judged by the corpus share test).
    if (run.pids.PcrPid == 0x1FFF) continue;
    if (run.pids.videoPids.empty()) continue;
    const VideoPidInfo& video = run.pids.videoPids.front();
    const ProbedVideo probed = ProbeVideo(path, video.Pid);
    // ffprobe found no size where the file holds no complete header.
    if (!probed.found || (probed.codec != "mpeg2video" && probed.codec != "h264") || probed.width == 0) continue;
    // A lone picture is completed by no following one, and the filter takes
    // no format below its smallest picture sizes (200 pixels a side for MPEG, 300 for
    // H.264): two of the corpus's framed captures.
    if (probed.packets < 2 || std::min(probed.width, probed.height) < (probed.codec == "h264" ? 300 : 200)) continue;
    EXPECT_TRUE(run.format.isValid) << probed.codec << " " << probed.width << "x" << probed.height;
    EXPECT_EQ(run.format.width, probed.width);
    EXPECT_EQ(run.format.height, probed.height);
  }
}

}  // namespace
}  // namespace demux_test
