// Sources that fail, as a user of the brisklet program meets them: a
// server that refuses, is not there, answers with an error, with no
// transport stream or with no data at all; a live server that dies or
// freezes while it plays; a recording whose server dies half-way or ends
// its stream early; a timeshift writer that stops.
// Each ends the run with a one-line reason and a non-zero exit, never a
// hang and never exit 0.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/CliRunner.h"
#include "tests/support/FakeRtspServer.h"
#include "tests/support/Ports.h"
#include "tests/support/RtspTestServer.h"
#include "tools/tswriter/TsBufferWriter.h"

namespace fs = std::filesystem;
using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;
using cli_test::Shell;

namespace {

// The last line of standard error.
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class LiveSourceFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    m_stream = m_env.dir() / "a.ts";
    ASSERT_TRUE(Shell("ffmpeg -v error -y -bitexact -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                      "sine=frequency=440:sample_rate=48000 -t 12 -c:v mpeg2video -g 12 -c:a mp2 -f mpegts " +
                      Quote(m_stream)));
  }
  bool HaveServer() const { return fs::exists(testing_support::RtspServerBinary()); }
  // Runs the program on a thread of its own.
  std::future<CliResult> Start(const std::string& args) {
    const fs::path scratch = m_env.dir().path();
    return std::async(std::launch::async, [args, scratch] { return Brisklet(args, scratch); });
  }
  // Waits (at most 30 s) until the graph of the program runs and the
  // filter has delivered samples for a while.
  bool WaitUntilPlaying() {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      const auto log = m_env.LogLines();
      const long runs = cli_test::FindLogLine(log, "brisklet: play runs");
      const long extract = cli_test::FindLogLine(log, "]CBriskletFilter::Run(");
      if ((runs >= 0 || extract >= 0) && cli_test::FindLogLine(log, "Vid/Ref", static_cast<size_t>(std::max(runs, extract))) >= 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // How many messages of the log begin with `prefix`.
  long LoggedCount(const std::string& prefix) const {
    const std::vector<std::string> log = m_env.LogMessages();
    return std::count_if(log.begin(), log.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }

  testing_support::IsolatedEnvironment m_env;
  fs::path m_stream;
};

}  // namespace

// Each way an RTSP source fails to open says why in its one line.
TEST_F(LiveSourceFailure, OpeningAnRtspSourceSaysWhyItFailed) {
  testing_support::FakeRtspServer silent([](const std::string&) { return std::string(); });
  testing_support::FakeRtspServer notTs([](const std::string& request) {
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=audio\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"
                            "a=control:track0\r\n";
    if (request.rfind("DESCRIBE", 0) == 0)
      return "RTSP/1.0 200 OK\r\nCSeq: " + testing_support::CSeq(request) + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return "RTSP/1.0 200 OK\r\nCSeq: " + testing_support::CSeq(request) + "\r\nPublic: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
  });
  std::unique_ptr<testing_support::RtspServer> real;
  if (HaveServer()) real = std::make_unique<testing_support::RtspServer>(std::vector<std::string>{"--file", m_stream.string()});

  struct Case {
    std::string url, reason;
  };
  std::vector<Case> cases = {
      {"rtsp://127.0.0.1:" + std::to_string(testing_support::UnusedLoopbackPort()) + "/stream", "connection refused"},
      {silent.Url("/stream"), "no answer from the server in 10 s"},
      {notTs.Url("/rec"), "no transport stream in the reply"},
  };
  if (real && real->Port() > 0) {
    cases.push_back({real->Url("/nothing-here"), "server said 404 Not Found"});
    // Answers every request and never sends a packet: given up after the
    // start-up's 5 s, within the request time-out.
    cases.push_back({real->Url("/mute"), "no data from the server in 5 s"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    const CliResult r = Brisklet("probe " + Quote(c.url), m_env.dir().path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(13));
    EXPECT_EQ(r.status, 1);
    const std::string line = LastLine(r.err);
    EXPECT_EQ(line.find("brisklet: cannot open " + c.url + ": " + c.reason), 0u) << r.err;
    EXPECT_EQ(r.err.find("0x8"), std::string::npos) << r.err;
  }
}

// A live RTSP server that dies or freezes while it plays ends the run with
// EC_ERRORABORT and the reason; a frozen one is given up well within the
// request time-out of 10 s after its stream went silent.
TEST_F(LiveSourceFailure, LiveRtspServerThatDiesOrFreezesEndsTheRun) {
  if (!HaveServer()) GTEST_SKIP() << "no RTSP test server built";
  struct Case {
    bool freeze;
    std::string reason;
  } cases[] = {{false, "the RTSP server stopped: connection refused"},
               {true, "the RTSP server stopped: no answer from the server in 2 s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    testing_support::RtspServer server({"--file", m_stream.string()});
    ASSERT_GT(server.Port(), 0);
    std::filesystem::remove(m_env.TodaysLog());
    auto run = Start("play " + Quote(server.Url("/stream")));
    ASSERT_TRUE(WaitUntilPlaying());
    const auto failedAt = std::chrono::steady_clock::now();
    if (c.freeze) server.Freeze();
    else server.Kill();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "play hangs";
    const CliResult r = run.get();
    const double afterFailure = std::chrono::duration<double>(std::chrono::steady_clock::now() - failedAt).count();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(LastLine(r.err), "brisklet: " + c.reason);
    const auto summary = nlohmann::json::parse(r.out);
    EXPECT_EQ(summary["error"], c.reason);
    EXPECT_NE(std::find(summary["events"].begin(), summary["events"].end(), "EC_ERRORABORT"), summary["events"].end());
    std::printf("  %s: ended %.1f s after the server %s\n", c.reason.c_str(), afterFailure, c.freeze ? "froze" : "died");
    server.Kill();
  }
}

// A recording over RTSP whose server dies half-way is an error, not the
// end of the recording; played to its end it is not.
TEST_F(LiveSourceFailure, RtspRecordingWhoseServerDiesIsAnError) {
  if (!HaveServer()) GTEST_SKIP() << "no RTSP test server built";
  {
    testing_support::RtspServer server({"--file", m_stream.string()});
    ASSERT_GT(server.Port(), 0);
    const CliResult whole = Brisklet("extract " + Quote(server.Url("/rec")) + " --out " + Quote(m_env.dir() / "whole"),
                                     m_env.dir().path());
    EXPECT_EQ(whole.status, 0) << whole.err;
  }
  testing_support::RtspServer server({"--file", m_stream.string()});
  ASSERT_GT(server.Port(), 0);
  std::filesystem::remove(m_env.TodaysLog());
  // Played in real time, so that the server dies while it sends.
  auto run = Start("play " + Quote(server.Url("/rec")));
  ASSERT_TRUE(WaitUntilPlaying());
  server.Kill();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "play hangs";
  const CliResult r = run.get();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastLine(r.err), "brisklet: the RTSP server stopped in the middle of the recording: connection refused");
  EXPECT_EQ(LoggedCount("source failed: "), 1);
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_NE(std::find(summary["events"].begin(), summary["events"].end(), "EC_ERRORABORT"), summary["events"].end());
}

// A recording over RTSP whose server ends the stream (with its BYE) well
// before the end of the range it announced was cut short: extract and play
// fail with where it stopped, after writing what came. The same recording
// played to the end of its range ends with exit 0, from its start and
// from a position.
TEST_F(LiveSourceFailure, RtspRecordingThatEndsBeforeItsRangeIsAnError) {
  if (!HaveServer()) GTEST_SKIP() << "no RTSP test server built";
  testing_support::RtspServer server({"--file", m_stream.string(), "--cut-at", "3"});
  ASSERT_GT(server.Port(), 0);
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"extract " + Quote(server.Url("/rec")) + " --out " + Quote(m_env.dir() / "rec"), 0},
      {"extract " + Quote(server.Url("/rec")) + " --from 8 --out " + Quote(m_env.dir() / "rec8"), 0},
      {"extract " + Quote(server.Url("/cut")) + " --out " + Quote(m_env.dir() / "cut"), 1},
      {"play " + Quote(server.Url("/cut")), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove(m_env.TodaysLog());
    const CliResult r = Brisklet(c.args, m_env.dir().path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // Told once, though both pins' threads find the end.
    EXPECT_EQ(LoggedCount(c.status == 0 ? "RTSP recording ended at " : "source failed: "), 1);
    if (c.status == 0) {
      EXPECT_GE(cli_test::FindLogLine(m_env.LogLines(), "RTSP recording ended at "), 0) << r.err;
      continue;
    }
    // The stream stopped at 3 s of the file (by its PCRs, a packet or two
    // before), of the 11.96 s the server announced.
    const std::string line = LastLine(r.err);
    EXPECT_EQ(line.find("brisklet: the RTSP server ended the stream at 2."), 0u) << r.err;
    EXPECT_NE(line.find(" s of 11.9"), std::string::npos) << r.err;
    EXPECT_TRUE(m_env.LogContains("CRTSPClient::subsessionByeHandler()"));
    if (c.args.rfind("play", 0) == 0) {
      const auto summary = nlohmann::json::parse(r.out);
      EXPECT_NE(std::find(summary["events"].begin(), summary["events"].end(), "EC_ERRORABORT"), summary["events"].end());
      EXPECT_GT(summary["pins"]["video"]["delivered"], 50);
    } else {
      // What came before the end was written.
      EXPECT_GT(fs::file_size(m_env.dir() / "cut" / "video.m2v"), 0u);
    }
  }
}

// A recording server that answers every request and sends nothing once the
// run has begun (its start-up session played) is given up after the
// request time-out of 10 s, with EC_ERRORABORT: not a recording that
// ended at once.
TEST_F(LiveSourceFailure, RtspRecordingServerSilentFromTheStartIsGivenUp) {
  if (!HaveServer()) GTEST_SKIP() << "no RTSP test server built";
  testing_support::RtspServer server({"--file", m_stream.string()});
  ASSERT_GT(server.Port(), 0);
  const auto start = std::chrono::steady_clock::now();
  const CliResult r = Brisklet("play " + Quote(server.Url("/mutelater")), m_env.dir().path());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastLine(r.err), "brisklet: no data from the server in 10 s");
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_NE(std::find(summary["events"].begin(), summary["events"].end(), "EC_ERRORABORT"), summary["events"].end());
  EXPECT_EQ(summary["pins"]["video"]["delivered"], 0);
  EXPECT_LT(took, 20.0);
  EXPECT_FALSE(m_env.LogContains("CRTSPClient::subsessionByeHandler()"));
}

// A timeshift buffer whose writer stops ends the run after 10 s of no new
// data, with EC_ERRORABORT and the reason.
TEST_F(LiveSourceFailure, TimeshiftBufferWhoseWriterStopsEndsTheRun) {
  tswriter::TsBufferWriterOptions options;
  options.index = m_env.dir() / "tv" / "live.ts.tsbuffer";
  fs::create_directories(options.index.parent_path());
  options.sources = {m_stream};
  options.loop = true;
  tswriter::TsBufferWriter writer(options);
  std::string error;
  ASSERT_TRUE(writer.Start(&error)) << error;
  writer.WriteBytes(188 * 2000);
  std::thread writing([&] { writer.Run(); });
  auto run = Start("play " + Quote(options.index));
  const bool playing = WaitUntilPlaying();
  writer.RequestStop();
  writing.join();
  ASSERT_TRUE(playing);
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "play hangs";
  const CliResult r = run.get();
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastLine(r.err), "brisklet: no new data in the timeshift buffer in 10 s");
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_GT(summary["pins"]["video"]["delivered"], 0);
  EXPECT_NE(std::find(summary["events"].begin(), summary["events"].end(), "EC_ERRORABORT"), summary["events"].end());
  std::printf("  ended %.1f s after the writer stopped\n", after);
  writer.Stop(true);
}
