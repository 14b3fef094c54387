// VLC as the RTSP peer, as users meet it: `cvlc FILE --sout
// '#rtp{mux=ts,sdp=rtsp://:PORT/stream1}'` serves a live stream whose SDP
// names no range, which takes a PLAY from 0 but refuses any other Range
// (456), and which refuses PAUSE (405). The filter plays it as live from
// where VLC sends; extract writes what came and says when that is not
// where --from asked.
// VLC refuses to run as root: as root it runs as the user "nobody".
// Without cvlc on the PATH the test is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/CliRunner.h"
#include "tests/support/Ports.h"

namespace {

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Each run of the program starts the day's log anew: this is the last run's.
bool Logged(const testing_support::IsolatedEnvironment& env, const std::string& text) {
  for (const std::string& m : env.LogMessages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

TEST(VlcPeer, LiveStreamWithoutRangePlaysAsLive) {
  if (!cli_test::Shell("command -v cvlc >/dev/null 2>&1")) GTEST_SKIP() << "cvlc is not installed: VLC as a peer is not checked";
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  std::string runAs;
  if (geteuid() == 0) {
    if (!cli_test::Shell("command -v runuser >/dev/null 2>&1")) GTEST_SKIP() << "VLC does not run as root and runuser is missing";
    runAs = "runuser -u nobody -- ";
  }
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "vlc.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=sample_rate=48000 -t 20 -c:v mpeg2video -g 12 -c:a mp2 -f mpegts " + Quote(ts)));
  std::filesystem::permissions(env.dir().path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::permissions(ts, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  const int port = testing_support::UnusedLoopbackPort();
  const auto pidFile = env.dir() / "vlc.pid";
  ASSERT_TRUE(cli_test::Shell(runAs + "cvlc -q --loop " + Quote(ts) + " --sout '#rtp{mux=ts,sdp=rtsp://:" +
                              std::to_string(port) + "/stream1}' >/dev/null 2>&1 & echo $! > " + Quote(pidFile)));
  struct StopVlc {
    std::filesystem::path pidFile;
    ~StopVlc() { cli_test::Shell("kill $(cat " + Quote(pidFile) + ") 2>/dev/null; true"); }
  } stop{pidFile};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!Listening(port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Listening(port)) << "VLC did not serve RTSP on port " << port;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream1";

  // A description without a range: live, without a made-up duration.
  const CliResult probe = Brisklet("probe --json " + url, env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  const auto p = nlohmann::json::parse(probe.out);
  EXPECT_EQ(p.value("duration_ms", -1), 0) << p;

  // A path VLC does not serve: its 404 (which carries no CSeq) is what
  // the failure says.
  const CliResult other = Brisklet("probe rtsp://127.0.0.1:" + std::to_string(port) + "/other", env.dir().path());
  EXPECT_NE(other.status, 0);
  EXPECT_NE(other.err.find("server said 404 Not found"), std::string::npos) << other.err;

  // From the start (VLC takes npt=0-): written, exit 0.
  const auto out = env.dir() / "out";
  const CliResult extract = Brisklet("extract " + url + " --seconds 3 --out " + Quote(out), env.dir().path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_GT(std::filesystem::file_size(out / "video.m2v"), 0u);
  EXPECT_GT(std::filesystem::file_size(out / "audio.mp2"), 0u);

  // From 30 s: VLC refuses the range (456) and plays from where it can.
  // What was written is the live stream, and extract says that it is not
  // what --from asked for.
  const auto from = env.dir() / "from";
  const CliResult refused = Brisklet("extract " + url + " --from 30 --seconds 2 --out " + Quote(from), env.dir().path());
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("cannot start at 30.000 s (server said 456"), std::string::npos) << refused.err;
  EXPECT_GT(std::filesystem::file_size(from / "video.m2v"), 0u);
  EXPECT_TRUE(Logged(env, "CRTSPClient: the server refused the range npt=40.000- (server said 456"));

  // The timeline starts where VLC plays (its live edge), not at 30 s; a
  // pause that VLC does not take (405) plays on.
  const CliResult play = Brisklet("play " + url + " --from 30 --pause 1:1 --seconds 3", env.dir().path());
  ASSERT_EQ(play.status, 0) << play.err;
  const auto j = nlohmann::json::parse(play.out);
  EXPECT_LT(j.value("position_ms", 1e9), 15000.0) << j;
  EXPECT_GT(j["pins"]["video"].value("delivered", 0), 0) << j;
  EXPECT_TRUE(Logged(env, "CRTSPClient::Pause() the server did not pause: server said 405"));
}

}  // namespace
