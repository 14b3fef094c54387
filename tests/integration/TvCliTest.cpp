// brisklet tv as a user runs it: two channels that ffmpeg made, recorded
// in-process into a timeshift buffer by the project's writer and watched
// live with zaps on a schedule. Every zap must show the new channel's
// picture and sound, and the run must keep to the clock across the zaps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/integration/CliRunner.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;

TEST(TvCli, ZapsBetweenChannelsShowTheNewChannelsPictureAndSound) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  testing_support::IsolatedEnvironment env;
  const auto a = env.dir() / "one.ts";
  const auto b = env.dir() / "two.ts";
  for (const auto& [path, source, tone] : {std::tuple{a, "testsrc", 440}, std::tuple{b, "testsrc2", 880}}) {
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -bitexact -f lavfi -i " + std::string(source) +
                                "=size=320x240:rate=25 -f lavfi -i sine=frequency=" + std::to_string(tone) +
                                ":sample_rate=48000 -t 20 -c:v mpeg2video -g 12 -c:a mp2 -f mpegts " + Quote(path)));
  }
  const CliResult r = Brisklet("tv " + Quote(a) + " " + Quote(b) + " --zap-every 4 --seconds 13 --json", env.dir().path());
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
