// Transport packets in 192-byte frames (a 4-byte arrival time code in
// front, as in M2TS/AVCHD files) and in 204-byte frames (16 parity bytes
// after): probe, extract and a seek read them as the same stream in plain
// 188-byte packets, and ffmpeg's copy of the elementary streams judges
// an ffmpeg-made M2TS with Blu-ray LPCM.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>

#include "host/DemoStream.h"
#include "tests/integration/CliRunner.h"
#include "tests/support/AnnexB.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;
using nlohmann::json;

namespace {

// `plain` (188-byte packets) in frames of `size`: random time codes before
// or random parity after each packet.
std::string Framed(const std::string& plain, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (size_t p = 0; p + 188 <= plain.size(); p += 188) {
    std::string extra(size - 188, '\0');
    for (char& c : extra) c = static_cast<char>(rng());
    if (size == 192) out += extra + plain.substr(p, 188);
    else out += plain.substr(p, 188) + extra;
  }
  return out;
}

using testing_support::AnnexBNals;

json Probe(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  const CliResult r = Brisklet("probe --json " + Quote(file), scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return json();
  json j = json::parse(r.out);
  j.erase("source");  // the file's own name
  return j;
}

}  // namespace

// probe, extract and extract --from (a seek) on the same stream as 188-,
// 192- and 204-byte packets give the same report and the same bytes.
TEST(CliFramedPackets, ReadAsThePlainStream) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  testing_support::IsolatedEnvironment env;
  const auto plain = env.dir() / "plain.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 12 -fflags +bitexact -c:v mpeg2video -g 12 "
                              "-c:a mp2 -f mpegts " + Quote(plain)));
  const std::string bytes = testing_support::ReadFile(plain);
  const json want = Probe(plain, env.dir().path());
  ASSERT_FALSE(want.is_null());
  const auto extract = [&](const std::filesystem::path& file, const std::string& name, const std::string& args) {
    const auto out = env.dir() / name;
    const CliResult r = Brisklet("extract " + Quote(file) + " --out " + Quote(out) + args, env.dir().path());
    EXPECT_EQ(r.status, 0) << r.err;
    return std::pair{testing_support::ReadFile(out / "video.m2v"), testing_support::ReadFile(out / "audio.mp2")};
  };
  const auto whole = extract(plain, "plain", "");
  const auto after = extract(plain, "plain-from", " --from 7");
  ASSERT_FALSE(whole.first.empty());
  ASSERT_FALSE(after.first.empty());
  ASSERT_LT(after.first.size(), whole.first.size());
  for (const size_t size : {size_t{192}, size_t{204}}) {
    SCOPED_TRACE(std::to_string(size) + "-byte packets");
    const auto file = env.dir() / ("framed-" + std::to_string(size) + ".ts");
    testing_support::WriteFile(file, Framed(bytes, size, static_cast<uint32_t>(size)));
    EXPECT_EQ(Probe(file, env.dir().path()), want);
    EXPECT_TRUE(extract(file, "whole-" + std::to_string(size), "") == whole);
    EXPECT_TRUE(extract(file, "from-" + std::to_string(size), " --from 7") == after);
  }
}

// An M2TS as ffmpeg writes it: H.264 and Blu-ray LPCM (stream type 0x80)
// in 192-byte packets, the HDMV registration at program level only. The
// video is ffmpeg's copy but for the last access unit, the audio a run of
// ffmpeg's copy of the LPCM frames up to the last PES.
TEST(CliFramedPackets, FfmpegM2tsWithLpcmPlaysVideoAndAudio) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges it";
  testing_support::IsolatedEnvironment env;
  const auto m2ts = env.dir() / "disc.m2ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 4 -fflags +bitexact -c:v libx264 "
                              "-pix_fmt yuv420p -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 " + Quote(m2ts)));
  const json probe = Probe(m2ts, env.dir().path());
  ASSERT_EQ(probe["audio"].size(), 1u);
  EXPECT_EQ(probe["audio"][0]["stream_type"], 0x80);
  EXPECT_EQ(probe["audio"][0]["codec"], "pcm_bluray");
  EXPECT_EQ(probe["video_format"]["codec"], "h264");
  EXPECT_NEAR(probe["duration_ms"].get<double>(), 3920, 40);

  const auto out = env.dir() / "out";
  const CliResult r = Brisklet("extract " + Quote(m2ts) + " --out " + Quote(out), env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto copy = [&](const std::string& map, const std::string& format) {
    const auto file = env.dir() / ("ffmpeg." + format);
    cli_test::Shell("ffmpeg -v error -y -i " + Quote(m2ts) + " -map 0:" + map + " -c copy -f " + format + " " +
                    Quote(file));
    return testing_support::ReadFile(file);
  };
  const std::string video = testing_support::ReadFile(out / "video.h264");
  const std::string audio = testing_support::ReadFile(out / "audio.lpcm");
  const std::string videoEs = copy("v", "h264"), audioEs = copy("a", "data");
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  const std::vector<std::string> got = AnnexBNals(video), want = AnnexBNals(videoEs);
  ASSERT_LE(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "the video is ffmpeg's from its start";
  EXPECT_GT(got.size(), want.size() * 9 / 10);
  const size_t at = audioEs.find(audio);
  EXPECT_NE(at, std::string::npos) << "the audio is a run of ffmpeg's LPCM frames";
  EXPECT_GT(audio.size(), audioEs.size() * 9 / 10);
}

// The corpus's 192- and 204-byte captures: probe and extract read them as
// their own packets cut out into a plain file, and probe finds the program
// ffprobe sees.
TEST(CliFramedPackets, CorpusCapturesReadAsTheirPlainPackets) {
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus beside the repository";
  testing_support::IsolatedEnvironment env;
  struct Case {
    const char* file;
    size_t size, syncOffset;
    int video, audio, subtitles;
    bool extract;  // the M2TS files are a few packets, too few for a picture
  } cases[] = {
      {"GStreamer/623663.mts", 192, 4, 0x1011, 0x1100, -1, false},
      {"exiftool/M2TS.mts", 192, 4, 0x1011, 0x1100, -1, false},
      {"SubtitleEdit/sample_TS_dvbsub_rs204.ts", 204, 0, 0x100, -1, 0x101, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = testing_support::CorpusDir() / c.file;
    if (!std::filesystem::exists(file)) continue;
    const std::string framed = testing_support::ReadFile(file);
    std::string plain;
    for (size_t p = c.syncOffset; p + 188 <= framed.size(); p += c.size) plain += framed.substr(p, 188);
    const auto plainFile = env.dir() / "plain.ts";
    testing_support::WriteFile(plainFile, plain);

    const json probe = Probe(file, env.dir().path());
    EXPECT_EQ(probe, Probe(plainFile, env.dir().path()));
    ASSERT_EQ(probe["video"].size(), 1u);
    EXPECT_EQ(probe["video"][0]["pid"], c.video);
    EXPECT_EQ(probe["audio"].size(), c.audio < 0 ? 0u : 1u);
    if (c.audio >= 0) {
      EXPECT_EQ(probe["audio"][0]["codec"], "ac3");
    }
    EXPECT_EQ(probe["subtitles"].size(), c.subtitles < 0 ? 0u : 1u);
    if (!c.extract) continue;

    const auto out = env.dir() / "framed", plainOut = env.dir() / "plain";
    // The same outcome and the same files.
    EXPECT_EQ(Brisklet("extract " + Quote(file) + " --out " + Quote(out), env.dir().path()).status,
              Brisklet("extract " + Quote(plainFile) + " --out " + Quote(plainOut), env.dir().path()).status);
    // The table is left out: the empty samples a pin sends while it waits
    // for data come as the threads run.
    for (const auto& entry : std::filesystem::directory_iterator(plainOut))
      if (entry.path().filename() != "samples.csv") {
        EXPECT_EQ(testing_support::ReadFile(out / entry.path().filename()), testing_support::ReadFile(entry.path()))
          << entry.path().filename();
      }
    if (c.subtitles >= 0) {
      // Every packet of the subtitle PID, the ones read while the graph
      // pauses before it runs and the last ones at the end included.
      std::string packets;
      for (size_t p = 0; p + 188 <= plain.size(); p += 188)
        if (((static_cast<uint8_t>(plain[p + 1]) & 0x1F) << 8 | static_cast<uint8_t>(plain[p + 2])) == c.subtitles)
          packets += plain.substr(p, 188);
      ASSERT_FALSE(packets.empty());
      const std::string delivered = testing_support::ReadFile(out / "subtitle.ts");
      EXPECT_EQ(delivered.size() / 188, packets.size() / 188) << "packets of PID " << c.subtitles;
      EXPECT_TRUE(delivered == packets) << "the capture's own packets of PID " << c.subtitles;
    }
    std::filesystem::remove_all(out);
    std::filesystem::remove_all(plainOut);
  }
}
