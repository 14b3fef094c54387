// VLC as the RTSP peer, as users meet it: `cvlc FILE --sout
// '#rtp{mux=ts,sdp=rtsp://:PORT/stream1}'` serves a live stream whose SDP
// names no range and which refuses a Range in PLAY (456). The filter
// plays it as live from where VLC sends, and extract writes what came.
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
  EXPECT_LT(p.value("duration_ms", 0), 60 * 60 * 1000) << p;

  const auto out = env.dir() / "out";
  const CliResult extract = Brisklet("extract " + url + " --seconds 3 --out " + Quote(out), env.dir().path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_GT(std::filesystem::file_size(out / "video.m2v"), 0u);
  EXPECT_GT(std::filesystem::file_size(out / "audio.mp2"), 0u);
}

}  // namespace
