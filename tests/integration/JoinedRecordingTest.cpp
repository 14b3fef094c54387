// A recording made of two recordings joined end to end (`cat a.ts b.ts`),
// whose clocks are unrelated: H.264 on a clock near 3000 s, then MPEG-2 on
// one near 200 s. It lasts as long as both parts, positions count on
// across the join, and a position past it lands in the second part at the
// last key frame at or before it, with the times a reading from the start
// gives. The judges are each part's own PCRs and ffprobe's packets of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "tests/integration/CliRunner.h"

namespace fs = std::filesystem;
using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;
using json = nlohmann::json;

namespace {

constexpr int kPcrPid = 0x100;  // ffmpeg's first stream, which carries the PCR

// What the tests know of one part from its own file.
struct Part {
  fs::path ts;
  double firstPcr = 0;  // s
  double span = 0;      // s from its first PCR to its last
  std::vector<double> keys;  // ffprobe's PTS (s) of its key frames
  double ffprobeDuration = 0;
  // Its elementary video and the PTS of the picture at each offset there.
  std::string es;
  std::map<size_t, double> ptsAt;

  // The PTS of the picture whose first bytes are `head`; -1 when they are
  // not the start of exactly one picture.
  double PtsOf(const std::string& head) const {
    const size_t at = head.empty() ? std::string::npos : es.find(head);
    if (at == std::string::npos || es.find(head, at + 1) != std::string::npos) return -1;
    const auto it = ptsAt.find(at);
    return it == ptsAt.end() ? -1 : it->second;
  }
};

Part MakePart(const fs::path& dir, const std::string& name, const std::string& video, const std::string& codec,
              int seconds, double offset) {
  Part part;
  part.ts = dir / (name + ".ts");
  cli_test::Shell("ffmpeg -v error -y -bitexact -f lavfi -i " + video +
                  "=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                  std::to_string(seconds) + " " + codec + " -c:a mp2 -output_ts_offset " + std::to_string(offset) +
                  " -f mpegts " + Quote(part.ts));
  const std::vector<cli_test::PcrAt> pcrs = cli_test::ScanPcrs(testing_support::ReadFile(part.ts), kPcrPid);
  if (pcrs.empty()) return part;
  part.firstPcr = static_cast<double>(pcrs.front().base) / 90000.0;
  part.span = static_cast<double>(pcrs.back().base - pcrs.front().base) / 90000.0;
  const json packets = json::parse(cli_test::Capture("ffprobe -v error -select_streams v:0 -show_entries "
                                                     "packet=pts,size,flags -of json " + Quote(part.ts)));
  size_t at = 0;
  for (const json& p : packets["packets"]) {
    const double pts = p["pts"].get<double>() / 90000.0;
    if (p["flags"].get<std::string>().find('K') != std::string::npos) part.keys.push_back(pts);
    part.ptsAt[at] = pts;
    at += std::stoul(p["size"].get<std::string>());
  }
  std::sort(part.keys.begin(), part.keys.end());
  part.ffprobeDuration = std::atof(cli_test::Capture("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                     Quote(part.ts)).c_str());
  const fs::path es = dir / (name + ".es");
  cli_test::Shell("ffmpeg -v error -y -i " + Quote(part.ts) + " -map 0:v:0 -c copy -f data " + Quote(es));
  part.es = testing_support::ReadFile(es);
  return part;
}

double ProbedSeconds(const fs::path& ts, const fs::path& scratch) {
  const CliResult probe = Brisklet("probe --json " + Quote(ts), scratch);
  if (probe.status != 0) return -1;
  return json::parse(probe.out)["duration_ms"].get<double>() / 1000.0;
}

struct Sample {
  long long start = 0;  // 100 ns
  std::string bytes;
};

// The samples of one pin of an extract run (untimed ones left out), each
// with its bytes.
std::vector<Sample> ReadPin(const fs::path& out, const std::string& pin) {
  // One file per format, in the order the formats came: pin.<ext>, then
  // pin-2.<ext>, ...; together they hold the samples in order.
  std::map<int, fs::path> files;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string stem = entry.path().stem().string();
    if (stem == pin) files.emplace(1, entry.path());
    else if (stem.rfind(pin + "-", 0) == 0) files.emplace(std::atoi(stem.c_str() + pin.size() + 1), entry.path());
  }
  std::string data;
  for (const auto& [index, path] : files) data += testing_support::ReadFile(path);
  std::vector<Sample> samples;
  std::ifstream csv(out / "samples.csv");
  std::string line;
  std::getline(csv, line);
  size_t at = 0;
  while (std::getline(csv, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ',');) f.push_back(field);
    if (f.size() < 5 || f[0] != pin) continue;
    const size_t size = std::stoul(f[4]);
    if (!f[2].empty()) samples.push_back(Sample{std::stoll(f[2]), data.substr(at, size)});
    at += size;
  }
  return samples;
}

}  // namespace

TEST(JoinedRecording, LastsAsLongAsItsPartsAndIsSoughtAlongTheirClocks) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and ffprobe judges them";
  testing_support::IsolatedEnvironment env;
  const fs::path dir = env.dir().path();
  const std::vector<Part> parts = {
      MakePart(dir, "first", "testsrc2", "-c:v libx264 -g 25 -bf 2", 8, 3000.0),
      MakePart(dir, "second", "testsrc", "-c:v mpeg2video -g 12 -bf 2", 10, 200.0),
      MakePart(dir, "third", "testsrc", "-c:v libx264 -g 25 -bf 2", 6, 60000.0),
  };
  const fs::path joined = dir / "joined.ts";
  {
    std::ofstream out(joined, std::ios::binary);
    for (const Part& part : parts) {
      ASSERT_GE(part.keys.size(), 5u) << part.ts;
      out << testing_support::ReadFile(part.ts);
    }
  }

  // The duration is the sum of the parts' (not the time between their
  // clocks, nor a wrap of them).
  double spans = 0, probed = 0, ffprobed = 0;
  for (const Part& part : parts) {
    spans += part.span;
    probed += ProbedSeconds(part.ts, dir);
    ffprobed += part.ffprobeDuration;
  }
  const double duration = ProbedSeconds(joined, dir);
  EXPECT_NEAR(duration, spans, 0.002);
  EXPECT_NEAR(duration, probed, 0.0025);
  EXPECT_NEAR(duration, ffprobed, 0.4);

  // The time of a picture of a part on the joined timeline: in the first
  // part the time from its first key frame; in a later one the spans of
  // the parts before it on, by its own clock with the first part's lead of
  // pictures over the clock (as a reading from the start times it).
  const double lead = parts[0].keys.front() - parts[0].firstPcr;
  const auto timeOf = [&](size_t part, double pts) {
    if (part == 0) return pts - parts[0].keys.front();
    double before = 0;
    for (size_t i = 0; i < part; ++i) before += parts[i].span;
    return before + (pts - parts[part].firstPcr) - lead;
  };

  const fs::path fullOut = dir / "full";
  ASSERT_EQ(Brisklet("extract " + Quote(joined) + " --out " + Quote(fullOut), dir).status, 0);
  std::map<std::string, long long> fullTimes;
  for (const Sample& s : ReadPin(fullOut, "video")) fullTimes.emplace(s.bytes, s.start);

  struct Case {
    size_t part;
    size_t key;    // the key frame of that part the position lies after
    double after;  // s after it
  };
  for (const Case& c : {Case{0, 1, 0.3}, Case{1, 2, 0.2}, Case{1, 4, 0.0}, Case{2, 2, 0.5}}) {
    const std::vector<double>& keys = parts[c.part].keys;
    const double target = std::round((timeOf(c.part, keys[c.key]) + c.after) * 1000.0) / 1000.0;
    double expected = -1;
    for (const double k : keys)
      if (timeOf(c.part, k) <= target + 0.0005) expected = timeOf(c.part, k);
    SCOPED_TRACE("--from " + std::to_string(target) + ", key frame at " + std::to_string(expected));
    const long long targetUnits = std::llround(target * 1e7);

    const fs::path out = dir / ("from-" + std::to_string(std::llround(target * 1000)));
    const CliResult extract = Brisklet("extract " + Quote(joined) + " --out " + Quote(out) + " --from " +
                                           std::to_string(target),
                                       dir);
    ASSERT_EQ(extract.status, 0) << extract.err;
    const std::vector<Sample> video = ReadPin(out, "video");
    const std::vector<Sample> audio = ReadPin(out, "audio");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    // The first picture is that key frame, at its time (whole
    // milliseconds).
    EXPECT_NEAR(static_cast<double>(video.front().start + targetUnits) / 1e7, expected, 0.0021);
    // Sound starts where the position is.
    EXPECT_LE(static_cast<double>(audio.front().start) / 1e7, 0.001);
    EXPECT_GT(static_cast<double>(audio.front().start) / 1e7, -0.3);
    // Every picture has the time a reading from the start gives it.
    int compared = 0;
    for (const Sample& s : video) {
      const auto it = fullTimes.find(s.bytes);
      if (it == fullTimes.end()) continue;
      ++compared;
      EXPECT_EQ(s.start + targetUnits, it->second) << "picture " << compared;
    }
    EXPECT_GT(compared, 50);
  }

  // Played with a clock: a seek past the first join shows the second
  // part's key frame (by its bytes) and plays on in time.
  const Part& second = parts[1];
  const double target = std::round((timeOf(1, second.keys[3]) + 0.1) * 1000.0) / 1000.0;
  const CliResult play = Brisklet("play " + Quote(joined) + " --seconds 3 --seek 0.5:" + std::to_string(target), dir);
  ASSERT_EQ(play.status, 0) << play.err;
  const json report = json::parse(play.out);
  std::string head;
  const std::string hex = report["first_video_head"].get<std::string>();
  for (size_t i = 0; i + 1 < hex.size(); i += 2) head += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_NEAR(second.PtsOf(head), second.keys[3], 0.001) << "play --seek " << target;
  EXPECT_GT(report["pins"]["video"]["delivered"].get<int>(), 40);
  EXPECT_LT(report["pins"]["video"]["max_late_ms"].get<double>(), 200.0);
}
