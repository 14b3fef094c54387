// Programs whose PMT lists streams that never come: an ffmpeg recording of
// MPEG-2 video, MP2 and AC-3 audio with every packet of the video (which
// also carries the PCR) and of the first audio stream taken out. The filter
// must time the program by the PES of the audio that is there, give the
// absent audio stream up for the one that carries data, not wait for the
// video, and deliver the AC-3 stream as ffmpeg copies it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tests/integration/CliRunner.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Quote;
using nlohmann::json;

// `ts` without the packets of `pids`.
std::string WithoutPids(const std::string& ts, const std::set<int>& pids) {
  std::string out;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const int pid = ((static_cast<uint8_t>(ts[i + 1]) & 0x1F) << 8) | static_cast<uint8_t>(ts[i + 2]);
    if (!pids.count(pid)) out.append(ts, i, 188);
  }
  return out;
}

TEST(AbsentStreams, AudioThatIsThereTimesAndPlaysTheProgram) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  testing_support::IsolatedEnvironment env;
  const fs::path full = env.dir() / "full.ts";
  cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=440 -f lavfi -i "
                  "sine=f=660 -t 4 -map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a:0 mp2 -c:a:1 ac3 -f mpegts " +
                  Quote(full));
  const fs::path stripped = env.dir() / "stripped.ts";
  testing_support::WriteFile(stripped, WithoutPids(testing_support::ReadFile(full), {0x100, 0x101}));
  const fs::path reference = env.dir() / "ffmpeg.ac3";
  cli_test::Shell("ffmpeg -v error -y -i " + Quote(full) + " -map 0:2 -c copy -f ac3 " + Quote(reference));
  const std::string want = testing_support::ReadFile(reference);
  ASSERT_GT(want.size(), 10000u);

  const fs::path out = env.dir() / "out";
  const auto run = cli_test::Brisklet("extract " + Quote(stripped) + " --out " + Quote(out), env.dir().path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing_support::ReadFile(out / "audio.ac3"), want);
  bool gaveWay = false;
  for (const std::string& m : env.LogMessages())
    gaveWay |= m.rfind("Audio stream 0 (PID 101) has no packet while", 0) == 0 &&
               m.find("audio stream 1 (PID 102) is played") != std::string::npos;
  EXPECT_TRUE(gaveWay);
  EXPECT_TRUE(env.LogContains("No PCR on PID 100, the clock is taken from the PES timestamps of PID 102"));

  // The duration comes from the audio's timestamps.
  const json probe = json::parse(cli_test::Brisklet("probe --json " + Quote(stripped), env.dir().path()).out, nullptr,
                                 false);
  ASSERT_TRUE(probe.is_object());
  const double ffprobeSeconds =
      std::stod(cli_test::Capture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(stripped)));
  EXPECT_NEAR(probe.value("duration_ms", 0) / 1000.0, ffprobeSeconds, 0.1);
}

}  // namespace
