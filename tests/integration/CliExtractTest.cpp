// `brisklet extract` on streams that ffmpeg makes, judged by ffmpeg's own
// copy of the elementary streams and ffprobe's packet timestamps: what
// the real pins deliver through the graph, the samples table, the start
// after --from, and the subtitle packets of the demo stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/DemoStream.h"
#include "tests/integration/CliRunner.h"
#include "tests/support/AnnexB.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;
using nlohmann::json;

namespace {

struct Row {
  std::string pin;
  long long index = 0;
  bool timed = false;
  long long start = 0, stop = 0;
  long long size = 0;
  int sync = 0, discontinuity = 0;
};

std::vector<Row> ReadTable(const std::filesystem::path& csv, std::string* header) {
  std::ifstream in(csv);
  std::vector<Row> rows;
  std::getline(in, *header);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) f.push_back(field);
    if (line.back() == ',') f.push_back("");
    if (f.size() != 7) {
      ADD_FAILURE() << "row " << line;
      continue;
    }
    Row r;
    r.pin = f[0];
    r.index = std::stoll(f[1]);
    r.timed = !f[2].empty();
    if (r.timed) r.start = std::stoll(f[2]);
    if (!f[3].empty()) r.stop = std::stoll(f[3]);
    r.size = std::stoll(f[4]);
    r.sync = std::stoi(f[5]);
    r.discontinuity = std::stoi(f[6]);
    rows.push_back(r);
  }
  return rows;
}

// ffmpeg's copy of one elementary stream of `ts`.
std::string FfmpegCopy(const std::filesystem::path& ts, const std::string& map, const std::string& format) {
  const auto out = ts.parent_path() / ("ffmpeg-" + map.substr(0, 1) + "." + format);
  cli_test::Shell("ffmpeg -v error -y -i " + Quote(ts) + " -map 0:" + map + " -c copy -f " + format + " " + Quote(out));
  return testing_support::ReadFile(out);
}

using testing_support::AnnexBNals;


struct Encoder {
  const char* name;
  std::string args;
  bool h264;
  std::string audioFile;
};

class CliExtract : public ::testing::TestWithParam<Encoder> {};

}  // namespace

// Every picture, the last included, and a contiguous run of the audio
// stream to its end, byte for byte as ffmpeg copies them;
// the table has a row per delivered sample with its size.
TEST_P(CliExtract, DeliversTheElementaryStreams) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  const Encoder& e = GetParam();
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "stream.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 4 -fflags +bitexact -flags:v +bitexact "
                              "-flags:a +bitexact " + e.args + " " + Quote(ts)));
  const auto out = env.dir() / "out";
  const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;

  std::string header;
  const std::vector<Row> rows = ReadTable(out / "samples.csv", &header);
  EXPECT_EQ(header, "pin,index,start,stop,size,sync,discontinuity");
  long long videoBytes = 0, audioBytes = 0, pictures = 0;
  std::map<std::string, long long> nextIndex;
  for (const Row& row : rows) {
    EXPECT_EQ(row.index, nextIndex[row.pin]++) << row.pin;
    if (row.size == 0) continue;
    if (row.pin == "video") {
      videoBytes += row.size;
      ++pictures;
    }
    if (row.pin == "audio") audioBytes += row.size;
    if (row.timed) {
      EXPECT_EQ(row.sync, 1);
    }
  }
  const auto firstOf = [&](const std::string& pin) {
    return *std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.pin == pin && r.size > 0; });
  };
  EXPECT_EQ(firstOf("video").discontinuity, 1);
  EXPECT_EQ(firstOf("audio").discontinuity, 1);

  const std::string video = testing_support::ReadFile(out / (e.h264 ? "video.h264" : "video.m2v"));
  const std::string audio = testing_support::ReadFile(out / e.audioFile);
  EXPECT_FALSE(std::filesystem::exists(out / "subtitle.ts"));
  const std::string videoEs = FfmpegCopy(ts, "v:0", e.h264 ? "h264" : "data");
  const int framesInStream = std::stoi(cli_test::Capture(
      "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
      Quote(ts)));
  EXPECT_EQ(pictures, framesInStream) << "the last picture too";
  if (e.h264) {
    const std::vector<std::string> got = AnnexBNals(video), want = AnnexBNals(videoEs);
    EXPECT_EQ(got, want);
  } else {
    EXPECT_EQ(static_cast<long long>(video.size()), videoBytes);
    EXPECT_EQ(video, videoEs);
  }
  EXPECT_EQ(static_cast<long long>(audio.size()), audioBytes);
  const std::string audioEs = FfmpegCopy(ts, "a:0", "data");
  ASSERT_FALSE(audio.empty());
  const size_t at = audioEs.find(audio);
  EXPECT_NE(at, std::string::npos) << "the audio is a contiguous run of the stream";
  // The run goes on to the end of the stream, the last PES included.
  EXPECT_EQ(at + audio.size(), audioEs.size()) << "audio still queued at the end was lost";
  std::printf("  %s: %lld of %d pictures, audio bytes %zu..%zu of %zu\n", e.name, pictures, framesInStream, at,
              at + audio.size(), audioEs.size());
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, CliExtract,
    ::testing::Values(
        Encoder{"Mpeg2Mp2", "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 128k -f mpegts", false, "audio.mp2"},
        Encoder{"H264Aac", "-pix_fmt yuv420p -c:v libx264 -c:a aac -f mpegts", true, "audio.aac"},
        Encoder{"Mpeg2Ac3", "-c:v mpeg2video -c:a ac3 -f mpegts", false, "audio.ac3"},
        Encoder{"H264Eac3", "-pix_fmt yuv420p -c:v libx264 -c:a eac3 -mpegts_flags system_b -f mpegts", true,
                "audio.eac3"},
        Encoder{"Mpeg2Latm", "-c:v mpeg2video -c:a aac -mpegts_flags latm -f mpegts", false, "audio.latm"},
        // ffmpeg's own E-AC-3: stream type 0x87 with an "EAC3" registration.
        Encoder{"H264Eac3Atsc", "-pix_fmt yuv420p -c:v libx264 -c:a eac3 -f mpegts", true, "audio.eac3"},
        Encoder{"Mpeg2Dts", "-c:v mpeg2video -c:a dca -strict -2 -f mpegts", false, "audio.dts"}),
    [](const ::testing::TestParamInfo<Encoder>& info) { return std::string(info.param.name); });

// After --from T on a two-minute recording (12-picture groups, PTS 0.7 s
// ahead of the PCR as ffmpeg muxes), the first picture delivered is one
// whose PTS, counted from the first PCR, lies within T - 0.2 s and
// T + 1.5 s. The picture is found by its bytes in ffmpeg's copy of the
// stream and its PTS is ffprobe's; --seconds N ends after N seconds.
// A longer recording, where the video pin reaches the end of the file
// before the audio pin has taken its queue: the audio still queued then is
// delivered all the same.
TEST(CliExtractEnd, AudioStillQueuedAtTheEndIsDelivered) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges it";
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "long.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "'anoisesrc=seed=7:sample_rate=48000:amplitude=0.3' -t 20 -fflags +bitexact "
                              "-flags:v +bitexact -flags:a +bitexact -c:v mpeg2video -g 12 -c:a mp2 -f mpegts " +
                              Quote(ts)));
  const auto out = env.dir() / "out";
  const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string audio = testing_support::ReadFile(out / "audio.mp2");
  const std::string audioEs = FfmpegCopy(ts, "a:0", "data");
  ASSERT_FALSE(audio.empty());
  const size_t at = audioEs.find(audio);
  ASSERT_NE(at, std::string::npos) << "the audio is a contiguous run of the stream";
  // Only the PES before the compensated start and the last one, which no
  // following PES completes, may be missing.
  long long largest = 0;
  std::string header;
  for (const Row& row : ReadTable(out / "samples.csv", &header))
    if (row.pin == "audio") largest = std::max(largest, row.size);
  EXPECT_GE(static_cast<long long>(audio.size()) + 2 * largest, static_cast<long long>(audioEs.size()))
      << "audio bytes " << at << ".." << at + audio.size() << " of " << audioEs.size();
}

// Nothing paces the pins in extract, and the two go at rates of their own
// (audio PES of 0.1 s with MP2 at 25 pictures a second, of about 0.3 s with
// AAC at 50). Either way extract keeps the two renderers within 2 s of
// stream of each other, as clocked renderers would, so that neither queue
// fills up:
// in the order the samples were written, the last audio and the last video
// time never lie further apart than that (and one sample).
TEST(CliExtractPacing, AudioAndVideoStayWithinTwoSecondsOfEachOther) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  const std::pair<int, std::string> cases[] = {{25, "mp2"}, {50, "aac"}};
  for (const auto& [rate, audioCodec] : cases) {
    SCOPED_TRACE(audioCodec);
    testing_support::IsolatedEnvironment env;
    const auto ts = env.dir() / "paced.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=" + std::to_string(rate) +
                                " -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 40 -c:v mpeg2video -g 12 "
                                "-c:a " + audioCodec + " -f mpegts " + Quote(ts)));
    const auto out = env.dir() / "out";
    const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    const std::vector<Row> rows = ReadTable(out / "samples.csv", &header);
    long long lastOf[2] = {-1, -1}, endOf[2] = {-1, -1};
    for (const Row& row : rows)
      if (row.timed) endOf[row.pin == "video"] = std::max(endOf[row.pin == "video"], row.start);
    double widest = 0;
    for (const Row& row : rows) {
      if (!row.timed || (row.pin != "audio" && row.pin != "video")) continue;
      lastOf[row.pin == "video"] = row.start;
      // Until either pin has delivered its last sample.
      if (lastOf[0] < 0 || lastOf[1] < 0 || lastOf[0] >= endOf[0] || lastOf[1] >= endOf[1]) continue;
      widest = std::max(widest, std::abs(static_cast<double>(lastOf[0] - lastOf[1])) / 1e7);
    }
    EXPECT_LT(widest, 2.5);
    std::printf("  %d pictures a second, %s: the pins at most %.2f s apart\n", rate, audioCodec.c_str(), widest);
  }
}

TEST(CliExtractFrom, StartsAtThePositionAsked) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges it";
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "two-minutes.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 120 -fflags +bitexact -flags:v +bitexact "
                              "-flags:a +bitexact -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpegts " + Quote(ts)));
  const std::string es = FfmpegCopy(ts, "v:0", "data");
  const json packets = json::parse(cli_test::Capture(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,size -of json " + Quote(ts)));
  const int pcrPid = json::parse(cli_test::Capture("ffprobe -v error -show_programs -of json " + Quote(ts)))["programs"][0]["pcr_pid"];
  const std::vector<cli_test::PcrAt> pcrs = cli_test::ScanPcrs(testing_support::ReadFile(ts), pcrPid);
  ASSERT_FALSE(pcrs.empty());
  const double firstPcr = static_cast<double>(pcrs.front().base) / 90000.0;

  for (const double from : {10.0, 33.3, 60.0, 101.7}) {
    const auto out = env.dir() / ("from-" + std::to_string(static_cast<int>(from * 10)));
    const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out) + " --from " + std::to_string(from) +
                                     " --seconds 2",
                                 env.dir().path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    const std::vector<Row> rows = ReadTable(out / "samples.csv", &header);
    const auto first = std::find_if(rows.begin(), rows.end(), [](const Row& w) { return w.pin == "video" && w.size > 0; });
    ASSERT_NE(first, rows.end());
    const std::string video = testing_support::ReadFile(out / "video.m2v");
    const size_t at = es.find(video.substr(0, static_cast<size_t>(first->size)));
    ASSERT_NE(at, std::string::npos);
    // The packet that begins at that offset of the elementary stream.
    size_t offset = 0;
    double pts = -1;
    for (const json& p : packets["packets"]) {
      if (offset == at) {
        pts = p["pts"].get<double>() / 90000.0 - firstPcr;
        break;
      }
      offset += std::stoul(p["size"].get<std::string>());
    }
    ASSERT_GE(pts, 0) << "no picture begins at offset " << at;
    EXPECT_GE(pts, from - 0.2) << "--from " << from;
    EXPECT_LE(pts, from + 1.5) << "--from " << from;
    // Two seconds of stream from the position asked (the pictures from the
    // key frame before it come first, with times before 0), less at most
    // the two B pictures that follow the first picture past the cut.
    long long lo = LLONG_MAX, hi = LLONG_MIN;
    for (const Row& w : rows)
      if (w.pin == "video" && w.timed && w.size > 0) lo = std::min(lo, w.start), hi = std::max(hi, w.start);
    lo = std::max(lo, 0LL);
    EXPECT_LE(hi - lo, 20000000 + 1000000) << "--seconds 2";
    EXPECT_GE(hi - lo, 20000000 - 1000000 - 800000) << "--seconds 2";
    std::printf("  --from %.1f: first picture at %.3f s\n", from, pts);
  }
}

// --seconds N cuts audio and video at one stream time, N s after the
// earliest first sample: nothing that starts later is written, and each
// pin reaches the cut (its last sample ends there, within one of its
// samples: a picture, or an audio PES; video within the two B pictures
// that may follow the first picture past the cut in decode order, and
// need it, besides). The AAC PES of ffmpeg's H.264
// stream hold 0.32 s, so audio that began a PES before the video ended that
// much earlier when each pin got N s of its own.
TEST(CliExtractSeconds, AudioAndVideoAreCutAtTheSameStreamTime) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams";
  struct Case {
    const char* name;
    std::string codecs;
  };
  for (const Case& c : {Case{"mpeg2-mp2", "-c:v mpeg2video -g 12 -bf 2 -c:a mp2"},
                        Case{"h264-aac", "-pix_fmt yuv420p -c:v libx264 -g 50 -c:a aac"}}) {
    testing_support::IsolatedEnvironment env;
    const auto ts = env.dir() / "stream.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i "
                                "sine=frequency=1000:sample_rate=48000 -t 20 -fflags +bitexact -flags:v +bitexact "
                                "-flags:a +bitexact " + c.codecs + " -f mpegts " + Quote(ts)));
    for (const std::string& from : {std::string(), std::string(" --from 8")}) {
      SCOPED_TRACE(std::string(c.name) + from);
      const auto out = env.dir() / ("out" + std::to_string(from.size()));
      const CliResult r = Brisklet("extract " + Quote(ts) + from + " --seconds 5 --out " + Quote(out), env.dir().path());
      ASSERT_EQ(r.status, 0) << r.err;
      std::string header;
      std::map<std::string, std::vector<long long>> starts;
      for (const Row& row : ReadTable(out / "samples.csv", &header))
        if (row.timed && row.size > 0) starts[row.pin].push_back(row.start);
      ASSERT_FALSE(starts["audio"].empty());
      ASSERT_FALSE(starts["video"].empty());
      // Five seconds from the first sample, or from the segment's start when
      // the pictures of the key frame before the --from target come first.
      const long long cut =
          std::max(0LL, std::min(starts["audio"].front(), *std::min_element(starts["video"].begin(), starts["video"].end()))) +
          50000000;
      // A sample's span: the step to the next in time.
      auto ends = [](std::vector<long long> t) {
        std::sort(t.begin(), t.end());
        long long step = 0;
        for (size_t i = 1; i < t.size(); ++i) step = std::max(step, t[i] - t[i - 1]);
        return std::pair<long long, long long>{t.back(), step};
      };
      const auto [audioLast, audioStep] = ends(starts["audio"]);
      const auto [videoLast, videoStep] = ends(starts["video"]);
      EXPECT_LT(audioLast, cut);
      EXPECT_LT(videoLast, cut);
      EXPECT_GE(audioLast + audioStep, cut) << "audio ends early";
      EXPECT_GE(videoLast + 3 * videoStep, cut) << "video ends early";
      std::printf("  %s%s: cut at %.3f s, audio ends %.3f s, video %.3f s\n", c.name, from.c_str(), cut / 1e7,
                  (audioLast + audioStep) / 1e7, (videoLast + videoStep) / 1e7);
    }
  }
}

// Video comes in decode order, so a cut that falls among B pictures ends
// the video at the first picture past it: the file stays one unbroken run
// of ffmpeg's copy from its start (the B pictures after that picture need
// it), and no written picture starts at the cut or later. Cuts a frame
// apart land both between and inside the groups of B pictures.
TEST(CliExtractSeconds, VideoCutAmongBPicturesIsARunOfTheStream) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams";
  struct Case {
    const char* name;
    std::string codec, format, file;
  };
  std::vector<Case> cases = {{"mpeg2", "-c:v mpeg2video -g 12 -bf 2", "data", "video.m2v"}};
  if (cli_test::Shell("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265"))
    cases.push_back({"hevc", "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=error:keyint=25", "hevc", "video.hevc"});
  for (const Case& c : cases) {
    testing_support::IsolatedEnvironment env;
    const auto ts = env.dir() / "stream.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 3 -fflags +bitexact "
                                "-flags:v +bitexact " + c.codec + " -f mpegts " + Quote(ts)));
    const std::string es = FfmpegCopy(ts, "v:0", c.format);
    ASSERT_FALSE(es.empty());
    for (const char* seconds : {"1.02", "1.06", "1.10"}) {
      SCOPED_TRACE(std::string(c.name) + " --seconds " + seconds);
      const auto out = env.dir() / (std::string("out") + seconds);
      const CliResult r = Brisklet("extract " + Quote(ts) + " --seconds " + seconds + " --out " + Quote(out),
                                   env.dir().path());
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string video = testing_support::ReadFile(out / c.file);
      ASSERT_FALSE(video.empty());
      EXPECT_TRUE(video.size() <= es.size() && es.compare(0, video.size(), video) == 0)
          << "the video is not ffmpeg's copy from its start (" << video.size() << " bytes)";
      std::string header;
      long long first = -1, last = 0;
      for (const Row& row : ReadTable(out / "samples.csv", &header)) {
        if (row.pin != "video" || !row.timed || row.size == 0) continue;
        if (first < 0) first = row.start;
        last = std::max(last, row.start);
      }
      EXPECT_LT(last - first, std::llround(std::stod(seconds) * 1e7));
      EXPECT_GE(last - first, std::llround(std::stod(seconds) * 1e7) - 4 * 400000) << "video ends too early";
    }
  }
}

// --from past the end of a recording says so in one line and exits 1,
// for extract and play alike.
TEST(CliExtractFrom, BeyondTheEndSaysSo) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "short.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 3 -c:v mpeg2video -c:a mp2 -f mpegts " +
                              Quote(ts)));
  for (const std::string& command : {"extract --out " + Quote(env.dir() / "out"), std::string("play")}) {
    const CliResult r = Brisklet(command + " " + Quote(ts) + " --from 9", env.dir().path());
    EXPECT_EQ(r.status, 1) << command;
    const std::string prefix = "brisklet: --from 9 s is beyond the end of " + ts.string() + " (2.";
    EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << command;
  }
}

// An output that cannot be written in full (here the video file is the
// full device) fails the run with the file and the reason, rather than
// reporting a short file as written.
TEST(CliExtractEnd, AFileThatCannotBeWrittenFailsTheRun) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "stream.ts";
  ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -t 3 -c:v mpeg2video -c:a mp2 -f mpegts " +
                              Quote(ts)));
  const auto out = env.dir() / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_symlink("/dev/full", out / "video.m2v");
  const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("brisklet: cannot write " + (out / "video.m2v").string() + ": No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out.find("wrote " + (out / "video.m2v").string()), std::string::npos) << r.out;
}

// The subtitle pin's packets reach the subtitle renderer whole: a
// contiguous run of the demo stream's subtitle PID, byte for byte.
TEST(CliExtractFrom, SubtitlePacketsOfTheDemoStream) {
  testing_support::IsolatedEnvironment env;
  const auto ts = env.dir() / "demo.ts";
  const std::string demo = host::BuildDemoStream();
  testing_support::WriteFile(ts, demo);
  const auto out = env.dir() / "out";
  const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out) + " --subtitle 0", env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string subtitles = testing_support::ReadFile(out / "subtitle.ts");
  std::string source;
  for (size_t p = 0; p + 188 <= demo.size(); p += 188)
    if (((demo[p + 1] & 0x1F) << 8 | static_cast<uint8_t>(demo[p + 2])) == host::DemoStreamLayout::kSubtitlePid)
      source += demo.substr(p, 188);
  ASSERT_FALSE(subtitles.empty());
  EXPECT_EQ(subtitles.size() % 188, 0u);
  EXPECT_NE(source.find(subtitles), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(out / "audio.mp2"));
  std::printf("  %zu of %zu subtitle packets\n", subtitles.size() / 188, source.size() / 188);

  const CliResult wrong = Brisklet("extract " + Quote(ts) + " --out " + Quote(out) + " --audio 3", env.dir().path());
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "brisklet: no audio stream 3 in " + ts.string() + " (it has 1)\n");
}

// HEVC as libx265 writes it: probe reads the format; extract's video.hevc
// is ffmpeg's Annex B copy from the first random access picture on, all
// but the last access unit, which no following one completes.
TEST(CliExtractHevc, VideoIsFfmpegsCopyFromTheFirstRandomAccessPicture) {
  if (!cli_test::Shell("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265")) GTEST_SKIP() << "needs libx265";
  struct Case {
    const char* name;
    std::string source, args;
    int width, height, fps;
    bool interlaced;
  } cases[] = {
      {"1080p25", "1920x1080:rate=25", "-pix_fmt yuv420p -x265-params log-level=error", 1920, 1080, 25, false},
      {"720p50 10-bit", "1280x720:rate=50", "-pix_fmt yuv420p10le -x265-params log-level=error", 1280, 720, 50, false},
      {"1080i field pictures", "1920x1080:rate=25",
       "-vf separatefields -pix_fmt yuv420p -x265-params log-level=error:interlace=tff", 1920, 1080, 25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::IsolatedEnvironment env;
    const auto ts = env.dir() / "stream.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + c.source +
                                " -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -c:v libx265 " + c.args +
                                " -c:a mp2 -f mpegts " + Quote(ts)));
    const CliResult probe = Brisklet("probe --json " + Quote(ts), env.dir().path());
    ASSERT_EQ(probe.status, 0) << probe.err;
    const json format = json::parse(probe.out)["video_format"];
    EXPECT_EQ(format["codec"], "hevc");
    EXPECT_EQ(format["width"], c.width);
    EXPECT_EQ(format["height"], c.height);
    EXPECT_EQ(format["fps"], c.fps);
    EXPECT_EQ(format["interlaced"], c.interlaced);

    const auto out = env.dir() / "out";
    const CliResult r = Brisklet("extract " + Quote(ts) + " --out " + Quote(out), env.dir().path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string video = testing_support::ReadFile(out / "video.hevc");
    const std::string es = FfmpegCopy(ts, "v:0", "hevc");
    ASSERT_FALSE(video.empty());
    // The stream starts on a random access picture and the last access unit
    // is delivered at the end of the file: the whole of ffmpeg's copy.
    EXPECT_EQ(video.size(), es.size());
    EXPECT_TRUE(video == es) << "not ffmpeg's copy byte for byte";
    std::string header;
    const std::vector<Row> rows = ReadTable(out / "samples.csv", &header);
    const auto first =
        std::find_if(rows.begin(), rows.end(), [](const Row& row) { return row.pin == "video" && row.size > 0; });
    ASSERT_NE(first, rows.end());
    EXPECT_EQ(first->sync, 1);
  }
}

// While the video format is unknown (no SPS read yet) the pin's media type
// names no codec: the video file is named by the stream type, and H.264
// still goes out in Annex B form, ffmpeg's copy of the PID byte for byte.
TEST(CliExtractNames, VideoOfAnUnknownFormatIsNamedByItsStreamType) {
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus beside the repository";
  struct Case {
    const char* file;
    std::string options, video, ffmpegMap;
  } cases[] = {
      {"tsduck-test/test-146.ts", "", "video.hevc", ""},
      {"Cinegy-TsDecoder/cut-2ts.ts", " --program 20019", "video.h264", "i:0x88f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto ts = testing_support::CorpusDir() / c.file;
    if (!std::filesystem::exists(ts)) GTEST_SKIP() << "corpus file missing";
    testing_support::IsolatedEnvironment env;
    const auto out = env.dir() / "out";
    Brisklet("extract " + Quote(ts) + c.options + " --out " + Quote(out), env.dir().path());
    EXPECT_TRUE(std::filesystem::exists(out / c.video));
    EXPECT_FALSE(std::filesystem::exists(out / "video.m2v"));
    if (c.ffmpegMap.empty() || !cli_test::HaveFfmpeg()) continue;
    const std::string video = testing_support::ReadFile(out / c.video);
    ASSERT_FALSE(video.empty());
    const auto copy = env.dir() / "ffmpeg.h264";
    cli_test::Shell("ffmpeg -v quiet -y -i " + Quote(ts) + " -map 0:" + c.ffmpegMap + " -c copy -f h264 " + Quote(copy));
    EXPECT_TRUE(video == testing_support::ReadFile(copy)) << "not ffmpeg's copy of the PID";
  }
}

// Teletext out: teletext.ts holds the teletext PID's packets as the filter
// hands them on (those with a payload, from the first PCR on, unchanged and
// in order: an independent scan of the capture judges), teletext.json the
// pages of the PMT's teletext descriptor; pages of magazine 0 are shown as
// dialled (888, not 88) by probe and in the JSON.
TEST(CliExtractTeletext, PacketsAndPagesOfTheCorpusCaptures) {
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus beside the repository";
  const auto capture = testing_support::CorpusDir() / "tsduck-test/reference/test-202.ts";
  const auto zeroMagazine = testing_support::CorpusDir() / "tsduck-test/test-012.ts";
  if (!std::filesystem::exists(capture) || !std::filesystem::exists(zeroMagazine)) GTEST_SKIP() << "corpus files missing";
  testing_support::IsolatedEnvironment env;

  const CliResult probe = Brisklet("probe --json " + Quote(zeroMagazine), env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(json::parse(probe.out)["teletext"]["pages"],
            json::parse(R"([{"page": 888, "type": 5, "language": "fra"}, {"page": 889, "type": 2, "language": "fra"}])"));

  const auto out = env.dir() / "out";
  // The capture's 1.2 s hold no whole picture: extract says so, and still
  // writes the teletext.
  Brisklet("extract " + Quote(capture) + " --out " + Quote(out), env.dir().path());
  const json info = json::parse(testing_support::ReadFile(out / "teletext.json"));
  EXPECT_EQ(info["pid"], 0x90C);
  EXPECT_EQ(info["pages"], json::parse(R"([{"page": 801, "type": 2, "language": "eng"}])"));

  const std::string bytes = testing_support::ReadFile(capture);
  std::vector<std::string> withPayload;
  for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
    const auto* k = reinterpret_cast<const uint8_t*>(bytes.data() + p);
    if (k[0] == 0x47 && ((k[1] & 0x1F) << 8 | k[2]) == 0x90C && (k[3] & 0x10)) withPayload.push_back(bytes.substr(p, 188));
  }
  const std::string ours = testing_support::ReadFile(out / "teletext.ts");
  ASSERT_EQ(ours.size() % 188, 0u);
  const size_t count = ours.size() / 188;
  EXPECT_EQ(info["packets"], count);
  ASSERT_GT(count, withPayload.size() * 9 / 10);
  ASSERT_LE(count, withPayload.size());
  // The run ends with the capture's last teletext packet.
  const size_t skipped = withPayload.size() - count;
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(ours.substr(i * 188, 188), withPayload[skipped + i]) << i;
}
