// extract --from T against extract of the same recording from its start,
// with ffprobe's key frames as the judge: the first picture after the seek
// is the last key frame at or before T on the recording's timeline (which
// begins at its first key frame), every sample after the seek has the time
// the run from the start gives the same bytes, within 1 ms, and audio
// starts with the PES that T falls into. Seeks into the middle of a group
// of pictures, onto a key frame and into the last group, on ffmpeg's
// streams (MPEG-2 with B pictures, H.264 with B frames, H.264 whose PES
// carry two access units each, as broadcast field pairs do) and on
// captures of the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Brisklet;
using cli_test::Quote;

struct Sample {
  bool timed = false;
  long long start = 0;  // 100 ns
  long long size = 0;
  bool discontinuity = false;
  std::string bytes;
};

struct Extracted {
  std::vector<Sample> video, audio;
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  for (std::string field; std::getline(ss, field, ',');) f.push_back(field);
  if (!line.empty() && line.back() == ',') f.push_back("");
  return f;
}

// The samples of an extract run, each with its bytes cut from the stream
// files in the order the table lists them.
Extracted ReadRun(const fs::path& out) {
  Extracted run;
  std::string video, audio;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video.", 0) == 0) video = testing_support::ReadFile(entry.path());
    if (name.rfind("audio.", 0) == 0) audio = testing_support::ReadFile(entry.path());
  }
  std::ifstream csv(out / "samples.csv");
  std::string line;
  std::getline(csv, line);
  size_t videoAt = 0, audioAt = 0;
  while (std::getline(csv, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() != 7 || (f[0] != "video" && f[0] != "audio")) continue;
    Sample s;
    s.timed = !f[2].empty();
    if (s.timed) s.start = std::stoll(f[2]);
    s.size = std::stoll(f[4]);
    s.discontinuity = f[6] == "1";
    size_t& at = f[0] == "video" ? videoAt : audioAt;
    s.bytes = (f[0] == "video" ? video : audio).substr(at, static_cast<size_t>(s.size));
    at += static_cast<size_t>(s.size);
    (f[0] == "video" ? run.video : run.audio).push_back(std::move(s));
  }
  return run;
}

// ffprobe's presentation times of the key frames of the first video stream.
std::vector<double> KeyFrames(const fs::path& file) {
  std::vector<double> keys;
  std::istringstream lines(cli_test::Capture("ffprobe -v quiet -select_streams v:0 -show_entries packet=pts_time,flags "
                                             "-of csv=p=0 " + Quote(file)));
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() >= 2 && f[0] != "N/A" && f[1].find('K') != std::string::npos) keys.push_back(std::stod(f[0]));
  }
  return keys;
}

// Every second PES of `pid` loses its PES header and continues the one
// before it: the packet that began it keeps its adaptation field (and
// PCR), clears its start indicator and is filled with stuffing. Lengths
// become unbounded.
std::string MergePesPairs(std::string ts, int pid) {
  int starts = 0;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    auto* p = reinterpret_cast<uint8_t*>(&ts[i]);
    if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid || !(p[1] & 0x40)) continue;
    const int control = (p[3] >> 4) & 3;
    const int offset = 4 + ((control & 2) ? 1 + p[4] : 0);
    if (++starts % 2 == 1) {
      p[offset + 4] = p[offset + 5] = 0;
      continue;
    }
    const int headerLength = 9 + p[offset + 8];
    const std::string payload(reinterpret_cast<char*>(p) + offset + headerLength, 188 - offset - headerLength);
    std::string field = (control & 2) ? std::string(reinterpret_cast<char*>(p) + 5, p[4]) : std::string();
    const size_t need = 184 - payload.size();  // adaptation field with its length byte
    std::string out(reinterpret_cast<char*>(p), 4);
    out[1] = static_cast<char>(out[1] & ~0x40);
    out[3] = static_cast<char>((out[3] & 0xCF) | 0x30);
    if (field.empty() && need > 1) field.push_back('\0');  // no flags
    field.resize(need - 1, '\xFF');
    out.push_back(static_cast<char>(need - 1));
    out += field + payload;
    ts.replace(i, 188, out);
  }
  return ts;
}

struct Recording {
  const char* name;
  // An ffmpeg command line after the inputs, or a corpus path.
  const char* encode;
  const char* corpus;
  bool mergePes;
};

class SeekLanding : public testing::TestWithParam<Recording> {};

TEST_P(SeekLanding, FromTheLastKeyFrameWithTheTimesOfARunFromTheStart) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and ffprobe judges";
  const Recording& r = GetParam();
  testing_support::IsolatedEnvironment env;
  fs::path ts;
  if (r.corpus != nullptr) {
    const fs::path corpus = testing_support::CorpusDir();
    if (corpus.empty() || !fs::exists(corpus / r.corpus)) GTEST_SKIP() << "corpus file missing";
    ts = corpus / r.corpus;
  } else {
    ts = env.dir() / "in.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=" +
                                std::string(r.mergePes ? "50" : "25") +
                                " -f lavfi -i sine=frequency=700:sample_rate=48000 -t 16 -fflags +bitexact "
                                "-flags:v +bitexact -flags:a +bitexact " + r.encode + " -c:a mp2 -f mpegts " +
                                Quote(ts)));
    if (r.mergePes) {
      const fs::path merged = env.dir() / "merged.ts";
      std::ofstream(merged, std::ios::binary) << MergePesPairs(testing_support::ReadFile(ts), 0x100);
      ts = merged;
    }
  }
  // One audio frame, by ffprobe (all of these carry MPEG audio or AC-3 in
  // frames of one size).
  const double frameSeconds = std::atof(cli_test::Capture("ffprobe -v quiet -select_streams a:0 -show_entries "
                                                          "packet=duration_time -read_intervals %+#1 -of csv=p=0 " +
                                                          Quote(ts)).c_str());
  ASSERT_GT(frameSeconds, 0.0);
  const long long frame = std::llround(frameSeconds * 1e7);
  const std::vector<double> keys = KeyFrames(ts);
  ASSERT_GE(keys.size(), 2u);
  const double k0 = keys.front();

  const fs::path fullOut = env.dir() / "full";
  const auto full = Brisklet("extract " + Quote(ts) + " --out " + Quote(fullOut), env.dir().path());
  ASSERT_EQ(full.status, 0) << full.err;
  const Extracted unseeked = ReadRun(fullOut);
  ASSERT_FALSE(unseeked.video.empty());
  // The timeline begins at the first key frame.
  ASSERT_TRUE(unseeked.video.front().timed);
  EXPECT_EQ(unseeked.video.front().start, 0);
  std::map<std::string, long long> videoTimes;
  for (const Sample& s : unseeked.video)
    if (s.timed) videoTimes.emplace(s.bytes, s.start);
  std::vector<long long> audioTimes;
  for (const Sample& s : unseeked.audio)
    if (s.timed) audioTimes.push_back(s.start);

  // Inside the second group, on the third key frame, inside the last group.
  std::vector<double> targets = {keys[1] - k0 + 0.1, keys.back() - k0 + 0.05};
  if (keys.size() >= 3) targets.push_back(keys[2] - k0);
  for (const double target : targets) {
    SCOPED_TRACE("--from " + std::to_string(target));
    const long long targetUnits = std::llround(target * 1000) * 10000;
    double expected = k0;
    for (const double k : keys)
      if (k - k0 <= target + 0.0005) expected = k;
    const fs::path out = env.dir() / ("from-" + std::to_string(std::llround(target * 1000)));
    const auto seeked = Brisklet("extract " + Quote(ts) + " --out " + Quote(out) + " --from " +
                                     std::to_string(static_cast<double>(targetUnits) / 1e7),
                                 env.dir().path());
    ASSERT_EQ(seeked.status, 0) << seeked.err;
    const Extracted run = ReadRun(out);
    ASSERT_FALSE(run.video.empty());
    const Sample& first = run.video.front();
    ASSERT_TRUE(first.timed);
    EXPECT_NEAR(static_cast<double>(first.start + targetUnits) / 1e7, expected - k0, 0.0011)
        << "lands on the key frame of " << expected << " s";  // times are whole milliseconds
    // Times of the same pictures, and of the same audio PES, as in the run
    // from the start.
    int compared = 0;
    for (const Sample& s : run.video) {
      if (!s.timed) continue;
      const auto same = videoTimes.find(s.bytes);
      ASSERT_NE(same, videoTimes.end()) << "a picture the run from the start has too";
      ASSERT_LE(std::llabs(s.start + targetUnits - same->second), 10000) << "picture " << compared;
      ++compared;
    }
    // Audio plays at the target unless the recording's sound ends before it
    // (its last PES taken as long as the one before).
    const bool soundAtTarget =
        audioTimes.size() >= 2 &&
        audioTimes.back() + (audioTimes.back() - audioTimes[audioTimes.size() - 2]) > targetUnits;
    if (!soundAtTarget) {
      EXPECT_TRUE(std::none_of(run.audio.begin(), run.audio.end(), [](const Sample& s) { return s.timed; }));
      continue;
    }
    ASSERT_FALSE(run.audio.empty());
    // The first sample is the PES the target falls into, cut to the frame
    // the target falls into: a PES time of the run from the start plus
    // whole frames. Every later one is a PES of that run.
    bool firstTimed = true;
    for (const Sample& s : run.audio) {
      if (!s.timed) continue;
      const long long t = s.start + targetUnits;
      const bool known = std::any_of(audioTimes.begin(), audioTimes.end(), [&](long long pes) {
        if (!firstTimed) return std::llabs(t - pes) <= 10000;
        if (t + 10000 < pes) return false;
        const long long into = (t - pes + frame / 2) / frame * frame;
        return std::llabs(t - pes - into) <= 10000;
      });
      ASSERT_TRUE(known) << "audio at " << t;
      firstTimed = false;
    }
    // Audio starts with the frame the target falls into: it begins at or
    // before the target, less than a frame before it, and the next sample
    // after it.
    const auto next = std::find_if(run.audio.begin() + 1, run.audio.end(), [](const Sample& s) { return s.timed; });
    EXPECT_LE(run.audio.front().start, 0);
    EXPECT_GT(run.audio.front().start, -frame - 10000) << "more than one audio frame before the target";
    if (next != run.audio.end()) {
      EXPECT_GT(next->start, 0);
    }
    EXPECT_EQ(std::count_if(run.audio.begin() + 1, run.audio.end(), [](const Sample& s) { return s.discontinuity; }), 0);
    std::printf("  %s --from %.3f: first picture %.3f s (key frame %.3f s), first audio %.3f s\n", r.name, target,
                static_cast<double>(first.start + targetUnits) / 1e7, expected - k0,
                static_cast<double>(run.audio.front().start + targetUnits) / 1e7);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, SeekLanding,
    testing::Values(Recording{"Mpeg2", "-c:v mpeg2video -g 12 -bf 2", nullptr, false},
                    Recording{"H264", "-pix_fmt yuv420p -c:v libx264 -g 50 -keyint_min 50 -sc_threshold 0 -bf 3",
                              nullptr, false},
                    Recording{"H264TwoPerPes", "-pix_fmt yuv420p -c:v libx264 -g 50 -keyint_min 50 -sc_threshold 0 -bf 0",
                              nullptr, true},
                    Recording{"Capture064", nullptr, "tsduck-test/test-064.ts", false},
                    Recording{"Capture025", nullptr, "tsduck-test/test-025.ts", false},
                    Recording{"Capture009", nullptr, "tsduck-test/reference/test-009.ts", false}),
    [](const testing::TestParamInfo<Recording>& info) { return std::string(info.param.name); });

}  // namespace
