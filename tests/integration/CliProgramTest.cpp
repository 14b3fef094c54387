// Streams with several programs: the program the filter chooses, --program
// SERVICE_ID on the commands, and probe's list of every program. Judged by
// ffprobe's programs and ffmpeg's copy of each program's elementary streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/CliRunner.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// ffmpeg's copy of the stream of `pid`; "" when it has none.
std::string FfmpegCopy(const fs::path& ts, int pid, const fs::path& scratch) {
  const fs::path out = scratch / ("ffmpeg-" + std::to_string(pid) + ".bin");
  cli_test::Shell("ffmpeg -v quiet -y -i " + Quote(ts) + " -map 0:i:" + std::to_string(pid) + " -c copy -f data " +
                  Quote(out));
  return testing_support::ReadFile(out);
}

// The PIDs of a probe program's delivered and other streams, as a set.
std::set<int> ProbePids(const json& program) {
  std::set<int> pids;
  for (const char* kind : {"video", "audio", "other", "subtitles"})
    for (const json& s : program[kind]) pids.insert(s["pid"].get<int>());
  if (!program["teletext"]["pid"].is_null()) pids.insert(program["teletext"]["pid"].get<int>());
  return pids;
}

// Probe lists the programs ffprobe sees, in its order, with their PMT and
// PCR PIDs and streams, and marks one: the one of its top-level "program".
void ExpectProgramsAsFfprobe(const fs::path& ts, const json& probe) {
  const json want = json::parse(cli_test::Capture("ffprobe -v quiet -show_programs -of json " + Quote(ts)));
  const json& got = probe["programs"];
  ASSERT_EQ(got.size(), want["programs"].size());
  int chosen = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const json& w = want["programs"][i];
    const json& g = got[i];
    SCOPED_TRACE("program " + std::to_string(w["program_num"].get<int>()));
    EXPECT_EQ(g["service_id"], w["program_num"]);
    EXPECT_EQ(g["pmt_pid"], w["pmt_pid"]);
    EXPECT_TRUE(g["pmt_found"].get<bool>());
    if (w["pcr_pid"].get<int>() != 0x1FFF) {
      EXPECT_EQ(g["pcr_pid"], w["pcr_pid"]);
    }
    std::set<int> pids;
    for (const json& s : w["streams"]) pids.insert(std::stoi(s["id"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(ProbePids(g), pids);
    if (g["chosen"].get<bool>()) {
      ++chosen;
      EXPECT_EQ(g["service_id"], probe["program"]["service_id"]);
      EXPECT_EQ(g["video"], probe["video"]);
      EXPECT_EQ(g["audio"], probe["audio"]);
    }
  }
  EXPECT_EQ(chosen, 1);
}

// What extract wrote of one kind ("audio" or "video"), whatever its name.
std::string Written(const fs::path& out, const std::string& kind) {
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().stem() == kind) return testing_support::ReadFile(entry.path());
  return "";
}

// Extracts `service` and checks that its first audio (and video) stream
// came out as a run of ffmpeg's copy of that PID that goes on to the end.
void ExpectExtractedProgram(const fs::path& ts, int service, const testing_support::IsolatedEnvironment& env) {
  SCOPED_TRACE("--program " + std::to_string(service));
  const fs::path out = env.dir() / ("out-" + std::to_string(service));
  const CliResult run = Brisklet("extract " + Quote(ts) + " --program " + std::to_string(service) + " --out " + Quote(out),
                                 env.dir().path());
  ASSERT_EQ(run.status, 0) << run.err;
  const json probe = json::parse(
      Brisklet("probe --json --program " + std::to_string(service) + " " + Quote(ts), env.dir().path()).out);
  EXPECT_EQ(probe["program"]["service_id"], service);
  bool any = false;
  for (const char* kind : {"audio", "video"}) {
    if (probe[kind].empty()) {
      EXPECT_EQ(Written(out, kind), "") << kind;
      continue;
    }
    const std::string got = Written(out, kind);
    const std::string want = FfmpegCopy(ts, probe[kind][0]["pid"].get<int>(), env.dir().path());
    if (want.empty()) continue;
    ASSERT_FALSE(got.empty()) << kind;
    const size_t at = want.find(got);
    ASSERT_NE(at, std::string::npos) << kind << " is not a run of its PID's stream";
    EXPECT_EQ(at + got.size(), want.size()) << kind << " ends early";
    any = true;
  }
  EXPECT_TRUE(any);
}

}  // namespace

// ffmpeg's three programs: a radio service first, then two with video. The
// filter takes the first with video; --program plays each one, the radio
// service included; a service the PAT does not list fails in one line that
// names those it has.
TEST(CliProgram, ChoosesTheFirstWithVideoAndPlaysTheOneAsked) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges it";
  testing_support::IsolatedEnvironment env;
  const fs::path ts = env.dir() / "programs.ts";
  ASSERT_TRUE(cli_test::Shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i testsrc2=size=320x240:rate=25 "
      "-f lavfi -i sine=frequency=1000:sample_rate=48000 -f lavfi -i sine=frequency=500:sample_rate=48000 -t 4 "
      "-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map 2:a -map 0:v -map 3:a -map 1:v "
      "-c:v mpeg2video -g 12 -c:a mp2 -program program_num=101:st=0 -program program_num=202:st=1:st=2 "
      "-program program_num=303:st=3 -f mpegts " + Quote(ts)));

  const CliResult probe = Brisklet("probe --json " + Quote(ts), env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  const json j = json::parse(probe.out);
  EXPECT_EQ(j["program"]["service_id"], 202);
  ExpectProgramsAsFfprobe(ts, j);
  const CliResult text = Brisklet("probe " + Quote(ts), env.dir().path());
  EXPECT_NE(text.out.find("programs: 3 (* chosen)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n* service 202, PMT PID 4097 (0x1001), PCR PID 257 (0x101)\n"), std::string::npos)
      << text.out;

  for (const int service : {101, 202, 303}) ExpectExtractedProgram(ts, service, env);

  for (const std::string command : {"probe", "extract", "play"}) {
    const CliResult missing =
        Brisklet(command + " " + Quote(ts) + " --program 404" + (command == "extract" ? " --out " + Quote(env.dir() / "x") : ""),
                 env.dir().path());
    EXPECT_EQ(missing.status, 1) << command;
    EXPECT_EQ(missing.err, "brisklet: no program 404 in " + ts.string() + " (its programs: 101, 202, 303)\n") << command;
  }

  // Without the packets of program 303's PMT: the PAT still lists it, probe
  // shows it without streams, and asking for it fails.
  const std::string bytes = testing_support::ReadFile(ts);
  std::string stripped;
  for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
    const int pid = ((static_cast<uint8_t>(bytes[p + 1]) & 0x1F) << 8) | static_cast<uint8_t>(bytes[p + 2]);
    if (pid != 0x1002) stripped.append(bytes, p, 188);
  }
  const fs::path noPmt = env.dir() / "no-pmt.ts";
  testing_support::WriteFile(noPmt, stripped);
  const json listed = json::parse(Brisklet("probe --json " + Quote(noPmt), env.dir().path()).out);
  ASSERT_EQ(listed["programs"].size(), 3u);
  EXPECT_FALSE(listed["programs"][2]["pmt_found"].get<bool>());
  EXPECT_TRUE(listed["programs"][2]["pcr_pid"].is_null());
  EXPECT_TRUE(listed["programs"][2]["video"].empty());
  EXPECT_TRUE(listed["programs"][1]["chosen"].get<bool>());
  const CliResult noStreams = Brisklet("probe --program 303 " + Quote(noPmt), env.dir().path());
  EXPECT_EQ(noStreams.status, 1);
  EXPECT_EQ(noStreams.err, "brisklet: program 303 of " + noPmt.string() + " has no PMT in the stream\n");
}

// Real captures with many programs: test-108 (8 programs, two of them radio
// and one HEVC) and cut-2ts (20). The choice agrees with ffprobe's first
// program with video, is made once while loading, and the audio delivered
// is that program's; --program plays another one.
struct CorpusCase {
  const char* file;
  int chosen;
  int other;  // a service to ask for
};

class CliProgramCorpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(CliProgramCorpus, ChoosesOnceAndPlaysTheProgramItReports) {
  const CorpusCase& c = GetParam();
  const fs::path ts = testing_support::CorpusFile(c.file);
  if (ts.empty()) GTEST_SKIP() << "corpus file " << c.file << " not found";
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe is the judge";
  testing_support::IsolatedEnvironment env;
  const json j = json::parse(Brisklet("probe --json " + Quote(ts), env.dir().path()).out);
  EXPECT_EQ(j["program"]["service_id"], c.chosen);
  ExpectProgramsAsFfprobe(ts, j);

  ExpectExtractedProgram(ts, c.chosen, env);
  // Every load chose once, and only the program reported.
  int choices = 0, loads = 0;
  for (const std::string& line : env.LogMessages()) {
    if (line.find("brisklet: opening ") == 0) ++loads;
    if (line.find("PatParser: program ") != 0) continue;
    ++choices;
    EXPECT_EQ(line.find("PatParser: program " + std::to_string(c.chosen) + " "), 0u) << line;
  }
  EXPECT_GE(loads, 2);
  EXPECT_EQ(choices, loads);

  ExpectExtractedProgram(ts, c.other, env);
}

// test-011: the first program with video (8801) comes scrambled, as do
// most others; the filter takes the first that comes clear (8802) and
// plays it: its one whole AC-3 frame (ffprobe's only packet of the PID,
// 352 bytes) comes out. --program still gives the scrambled one asked for.
TEST(CliProgram, ACaptureWhoseFirstProgramIsScrambledPlaysTheFirstClearOne) {
  const fs::path ts = testing_support::CorpusFile("tsduck-test/reference/test-011.ts");
  if (ts.empty()) GTEST_SKIP() << "corpus file test-011 not found";
  testing_support::IsolatedEnvironment env;
  const json j = json::parse(Brisklet("probe --json " + Quote(ts), env.dir().path()).out);
  EXPECT_EQ(j["program"]["service_id"], 8802);
  const fs::path out = env.dir() / "out";
  ASSERT_EQ(Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path()).status, 0);
  const std::string audio = testing_support::ReadFile(out / "audio.ac3");
  ASSERT_EQ(audio.size(), 352u);
  EXPECT_EQ(audio.substr(0, 2), "\x0B\x77") << "not an AC-3 frame";
  const json asked = json::parse(Brisklet("probe --json --program 8801 " + Quote(ts), env.dir().path()).out);
  EXPECT_EQ(asked["program"]["service_id"], 8801);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CliProgramCorpus,
                         testing::Values(CorpusCase{"tsduck-test/test-108.ts", 3401, 3404},
                                         CorpusCase{"Cinegy-TsDecoder/cut-2ts.ts", 2004, 2013}),
                         [](const testing::TestParamInfo<CorpusCase>& info) {
                           return std::string(info.index == 0 ? "Test108" : "Cut2ts");
                         });
