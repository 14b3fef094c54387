// The command line as users meet it: what bad usage says and its exit
// status, what a job not done returns, text output without "null" or
// "UNK", and the day's log that runs append to.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"

using cli_test::Brisklet;
using cli_test::HaveFfmpeg;
using cli_test::Quote;
using cli_test::Shell;
using testing_support::IsolatedEnvironment;
using testing_support::TempDir;

namespace {

struct UsageCase {
  const char* args;
  const char* message;  // on standard error
};

// Bad usage exits with 2 and names what was wrong.
TEST(CliUsage, BadUsageIsNamedAndExitsWithTwo) {
  IsolatedEnvironment env;
  TempDir dir;
  const UsageCase cases[] = {
      {"play --bogus", "unknown option --bogus"},
      {"extract x.ts --out o --bogus=3", "unknown option --bogus"},
      {"bogus", "unknown command bogus"},
      {"play --rate 0", "--rate: must be above 0, not 0"},
      {"play --rate -2", "--rate: must be above 0, not -2"},
      {"play --seconds abc", "--seconds: \"abc\" is not a number"},
      {"extract --from -1 x.ts --out o", "--from: must not be negative, not -1"},
      {"extract x.ts", "--out is required"},
      {"probe a.ts b.ts", "unexpected argument b.ts"},
      {"thumbnail x.ts --out x.png", "--at is required"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.args);
    const auto result = Brisklet(c.args, dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(std::string("brisklet: ") + c.message), std::string::npos) << result.err;
    // No number with hundreds of digits (CLI11's range up to the largest double).
    EXPECT_EQ(result.err.find("e+308"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("000000000000"), std::string::npos) << result.err;
  }
  EXPECT_EQ(Brisklet("play --help", dir.path()).status, 0);
}

// 1 for a source that cannot be opened or that delivers nothing; 0 when
// the job was done.
TEST(CliUsage, ExitStatusSaysWhetherTheJobWasDone) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "av.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=r=48000 -t 2 "
                    "-c:v mpeg2video -b:v 1M -c:a mp2 -f mpegts " + Quote(ts)));
  // A program whose streams are there but hold nothing: the recording's PAT
  // and PMT packets (PIDs 0 and ffmpeg's 0x1000) alone.
  const auto empty = dir / "empty.ts";
  {
    const std::string all = testing_support::ReadFile(ts);
    std::string tables;
    for (size_t at = 0; at + 188 <= all.size(); at += 188) {
      const int pid = ((static_cast<unsigned char>(all[at + 1]) & 0x1F) << 8) | static_cast<unsigned char>(all[at + 2]);
      if (pid == 0 || pid == 0x1000) tables.append(all, at, 188);
    }
    ASSERT_FALSE(tables.empty());
    testing_support::WriteFile(empty, tables);
  }
  EXPECT_EQ(Brisklet("extract " + Quote(ts) + " --out " + Quote(dir / "o1"), dir.path()).status, 0);
  EXPECT_EQ(Brisklet("probe " + Quote(dir / "missing.ts"), dir.path()).status, 1);
  EXPECT_EQ(Brisklet("extract " + Quote(dir / "missing.ts") + " --out " + Quote(dir / "o2"), dir.path()).status, 1);
  const auto nothing = Brisklet("extract " + Quote(empty) + " --out " + Quote(dir / "o3"), dir.path());
  EXPECT_EQ(nothing.status, 1) << nothing.out;
  EXPECT_NE(nothing.err.find("no audio or video was delivered"), std::string::npos) << nothing.err;
}

// Text output leaves out what is absent: a stream without a language
// descriptor has no language, a PCR that was not found is not printed.
TEST(CliUsage, ProbeTextPrintsNoNullAndNoUnk) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "nolang.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=r=48000 -t 2 "
                    "-c:v mpeg2video -c:a mp2 -f mpegts " + Quote(ts)));
  const auto text = Brisklet("probe " + Quote(ts), dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("null"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("UNK"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("codec mpeg2video"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("codec mp2"), std::string::npos) << text.out;
  const auto json = Brisklet("probe --json " + Quote(ts), dir.path());
  EXPECT_NE(json.out.find("\"source\": \"" + ts.string() + "\""), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("UNK"), std::string::npos) << json.out;
}

// Runs of the command line append to the day's log; each run's first line
// names the process and the command, then the source being opened; bytes
// of a .tsp file go into the log escaped.
TEST(CliLog, RunsAppendAndSayWhatTheyOpen) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "a.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v mpeg2video -f mpegts " +
                    Quote(ts)));
  ASSERT_EQ(Brisklet("probe " + Quote(ts), dir.path()).status, 0);
  // A .tsp file: 100 bytes of header, then an "address" with control bytes.
  const auto tsp = dir / "bad.tsp";
  testing_support::WriteFile(tsp, std::string(100, 'H') + "rtsp://x/\x01\x1b[31mred\n");
  EXPECT_EQ(Brisklet("probe " + Quote(tsp), dir.path()).status, 1);

  const std::vector<std::string> messages = env.LogMessages();
  std::vector<size_t> runs;
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].rfind("brisklet 0.4.6, process ", 0) == 0) runs.push_back(i);
  ASSERT_EQ(runs.size(), 2u) << "both runs are in the log";
  EXPECT_EQ(runs[0], 0u);
  EXPECT_NE(messages[runs[0]].find(": probe " + ts.string()), std::string::npos) << messages[runs[0]];
  EXPECT_NE(cli_test::FindLogLine(messages, "brisklet: opening " + ts.string()), -1);
  EXPECT_NE(cli_test::FindLogLine(messages, "CBriskletFilter::ctor", runs[1]), -1);
  EXPECT_NE(cli_test::FindLogLine(messages, "open rtsp://x/\\x01\\x1B[31mred\\x0A", runs[1]), -1);
  for (const std::string& m : messages) EXPECT_EQ(m.find('\x1b'), std::string::npos) << cli_test::Quote(m);
}

}  // namespace
