// brisklet tv as a user runs it: two channels that ffmpeg made, recorded
// in-process into a timeshift buffer by the project's writer and watched
// live with zaps on a schedule. Every zap must show the new channel's
// picture and sound, and the run must keep to the clock across the zaps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/integration/CliRunner.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;

// The second channel in MPEG-2 as the first, or in H.264 with AAC: a zap
// to it and back rebuilds the pin connections while the zap's seek runs.
// (H.264 pictures under 300 lines are not taken: the second channel is
// larger.)
struct TvChannel {
  const char* name;
  const char* size;
  const char* codecs;
};
class TvCli : public ::testing::TestWithParam<TvChannel> {};

TEST_P(TvCli, ZapsBetweenChannelsShowTheNewChannelsPictureAndSound) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  testing_support::IsolatedEnvironment env;
  const auto a = env.dir() / "one.ts";
  const auto b = env.dir() / "two.ts";
  const std::string mpeg2 = "-c:v mpeg2video -g 12 -c:a mp2";
  for (const auto& [path, source, size, tone, codecs] :
       {std::tuple{a, "testsrc", "320x240", 440, mpeg2},
        std::tuple{b, "testsrc2", GetParam().size, 880, std::string(GetParam().codecs)}}) {
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -bitexact -f lavfi -i " + std::string(source) + "=size=" + size +
                                ":rate=25 -f lavfi -i sine=frequency=" + std::to_string(tone) +
                                ":sample_rate=48000 -t 20 " + codecs + " -f mpegts " + Quote(path)));
  }
  // Zaps at 4, 8 and 12 s; the last has two seconds to show the channel.
  const CliResult r = Brisklet("tv " + Quote(a) + " " + Quote(b) + " --zap-every 4 --seconds 14 --json", env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto summary = nlohmann::json::parse(r.out);
  const auto& zaps = summary["zaps"];
  ASSERT_GE(zaps.size(), 3u) << summary;
  for (size_t i = 0; i < zaps.size(); ++i) {
    SCOPED_TRACE(zaps[i].dump());
    EXPECT_EQ(zaps[i]["from"], (i % 2 == 0 ? a : b).string());
    EXPECT_EQ(zaps[i]["to"], (i % 2 == 0 ? b : a).string());
    EXPECT_TRUE(zaps[i]["video_ms"].is_number());
    EXPECT_TRUE(zaps[i]["audio_ms"].is_number());
    if (i > 0) {
      EXPECT_GT(zaps[i]["at_s"].get<double>(), zaps[i - 1]["at_s"].get<double>());
    }
  }
  for (const char* pin : {"audio", "video"}) {
    const auto& p = summary["pins"][pin];
    EXPECT_GT(p["delivered"], 0) << pin;
    // Lateness against the clock is judged in the release build only, and
    // as in play: under 10%, which a pacing fault exceeds and a busy
    // machine's scheduling does not.
    if (!testing_support::kSanitizedBuild) {
      EXPECT_LT(p["late"].get<double>() * 10, p["delivered"].get<double>()) << pin << ": " << p;
    }
  }
  std::printf("  zaps: %s\n", zaps.dump().c_str());
}

INSTANTIATE_TEST_SUITE_P(Codecs, TvCli,
                         ::testing::Values(TvChannel{"SameCodec", "320x240", "-c:v mpeg2video -g 12 -c:a mp2"},
                                           TvChannel{"CrossCodec", "640x360", "-c:v libx264 -g 25 -c:a aac"}),
                         [](const ::testing::TestParamInfo<TvChannel>& info) { return std::string(info.param.name); });

// play on a timeshift buffer whose writer runs apart: --zap asks the writer
// (SIGUSR1) for the next channel as the front end does, and each zap gets
// the new program; --pause holds the graph and plays on.
TEST(PlayCli, ZapsAWriterStartedApartAndPauses) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string writer = std::string(BRISKLET_BINARY_DIR) + "/tools/brisklet-tswriter";
  if (!std::filesystem::exists(writer)) GTEST_SKIP() << "no " << writer;
  testing_support::IsolatedEnvironment env;
  const auto a = env.dir() / "one.ts";
  const auto b = env.dir() / "two.ts";
  for (const auto& [path, source] : {std::pair{a, "testsrc"}, std::pair{b, "testsrc2"}}) {
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -bitexact -f lavfi -i " + std::string(source) +
                                "=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 20 -c:v mpeg2video -g 12 "
                                "-c:a mp2 -f mpegts " + Quote(path)));
  }
  const auto index = env.dir() / "live.ts.tsbuffer";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(writer.c_str(), writer.c_str(), "--loop", "--files", "40", "-q", "-o", index.c_str(), a.c_str(), b.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  struct StopWriter {
    pid_t pid;
    ~StopWriter() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(std::filesystem::exists(index) && std::filesystem::file_size(index) > 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const CliResult r = Brisklet("play " + Quote(index) + " --seconds 9 --pause 1:1 --zap 3 --zap 6 --writer-pid " +
                                   std::to_string(pid),
                               env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto summary = nlohmann::json::parse(r.out);
  ASSERT_EQ(summary["zaps"].size(), 2u) << summary;
  for (const auto& zap : summary["zaps"]) EXPECT_TRUE(zap["new_channel"].get<bool>()) << zap;
  ASSERT_EQ(summary["pauses"].size(), 1u) << summary;
  auto logged = [&](const std::string& text) {
    int n = 0;
    for (const std::string& m : env.LogMessages()) n += m == text || m.rfind(text, 0) == 0;
    return n;
  };
  EXPECT_EQ(logged("OnZapping 80"), 2);
  EXPECT_EQ(logged("OnZapping 1"), 2);
  EXPECT_EQ(logged("OnNewChannel pat version:0->1"), 1);
  EXPECT_EQ(logged("OnNewChannel pat version:1->2"), 1);
  // Each zap's seek comes after the new program arrived: the reader is on
  // the new channel and stays there (moving it to the end the last duration
  // tick saw would replay the old channel after the new one's samples).
  int zapSeeks = 0;
  for (const std::string& m : env.LogMessages()) {
    if (m.rfind("Zap to File Seek", 0) != 0 || m.find("LiveTv : 1") == std::string::npos) continue;
    ++zapSeeks;
    EXPECT_NE(m.find("Seek : 0"), std::string::npos) << m;
  }
  EXPECT_GE(zapSeeks, 2);
  for (const char* pin : {"audio", "video"}) EXPECT_GT(summary["pins"][pin]["delivered"], 0) << pin;
}
