// Positions in a timeshift buffer that the project's writer fills: every
// command counts them from the start of what the buffer holds now, after
// the ring has dropped its oldest files and while it drops more; and a
// buffer whose clock jumps (the writer changed to a channel with an
// unrelated clock) is timed and sought along both clocks. The judge is the
// stream ffmpeg made: its elementary video with ffprobe's PTS per picture,
// and the PCRs of the ring's own files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/CliRunner.h"
#include "tools/tswriter/TsBufferWriter.h"

namespace fs = std::filesystem;
using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;
using json = nlohmann::json;

namespace {

constexpr int kPcrPid = 0x100;  // ffmpeg's first stream, which carries the PCR

// A stream of ffmpeg's: MPEG-2 video (a key frame every 12 pictures, 0.48 s)
// and MP2 audio, its clock starting near `offset` seconds.
fs::path MakeStream(const fs::path& dir, const std::string& name, const std::string& source, int seconds,
                    double offset) {
  const fs::path ts = dir / (name + ".ts");
  cli_test::Shell("ffmpeg -v error -y -bitexact -f lavfi -i " + source +
                  "=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                  std::to_string(seconds) + " -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -output_ts_offset " +
                  std::to_string(offset) + " -f mpegts " + Quote(ts));
  return ts;
}

// The stream's elementary video and the PTS (s) of each picture at its
// offset in it, as ffmpeg and ffprobe see them.
struct VideoJudge {
  std::string es;
  std::map<size_t, double> ptsAt;

  // The elementary stream is written into `scratch`, the test's own
  // folder: a stream of the corpus is read by other tests at the same time.
  VideoJudge(const fs::path& ts, const fs::path& scratch) {
    const fs::path out = scratch / (ts.stem().string() + ".m2v");
    cli_test::Shell("ffmpeg -v error -y -i " + Quote(ts) + " -map 0:v:0 -c copy -f data " + Quote(out));
    es = testing_support::ReadFile(out);
    const json packets = json::parse(cli_test::Capture(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,size -of json " + Quote(ts)));
    size_t offset = 0;
    for (const json& p : packets["packets"]) {
      ptsAt[offset] = p["pts"].get<double>() / 90000.0;
      offset += std::stoul(p["size"].get<std::string>());
    }
    const json hashed = json::parse(cli_test::Capture("ffprobe -v quiet -select_streams v:0 -show_data_hash MD5 "
                                                      "-show_entries packet=pts,data_hash -of json " + Quote(ts)));
    for (const json& p : hashed["packets"])
      if (p.contains("pts") && p.contains("data_hash"))
        ptsOfHash[p["data_hash"].get<std::string>().substr(4)] = p["pts"].get<double>() / 90000.0;
  }
  std::map<std::string, double> ptsOfHash;  // MD5 of a picture's bytes -> its PTS
  // The PTS of the picture whose bytes are `picture`; -1 when none is.
  double PtsOfPicture(const std::string& picture, const fs::path& scratch) const {
    const fs::path file = scratch / "picture.bin";
    testing_support::WriteFile(file, picture);
    const std::string sum = cli_test::Capture("md5sum " + Quote(file)).substr(0, 32);
    const auto it = ptsOfHash.find(sum);
    return it == ptsOfHash.end() ? -1 : it->second;
  }
  // The PTS of the picture whose first bytes are `head`; -1 when they are
  // not the start of exactly one picture.
  double PtsOf(const std::string& head) const {
    if (head.empty()) return -1;
    const size_t at = es.find(head);
    if (at == std::string::npos || es.find(head, at + 1) != std::string::npos) return -1;
    const auto it = ptsAt.find(at);
    return it == ptsAt.end() ? -1 : it->second;
  }
};

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The first PCR (s) of the oldest data file the ring still holds.
double RingStart(const tswriter::TsBufferWriter& writer) {
  const std::string bytes = testing_support::ReadFile(writer.DataPath(writer.FilesRemoved() + 1));
  const std::vector<cli_test::PcrAt> pcrs = cli_test::ScanPcrs(bytes, kPcrPid);
  return pcrs.empty() ? -1 : static_cast<double>(pcrs.front().base) / 90000.0;
}

// The first picture that `extract` wrote.
std::string ExtractedHead(const fs::path& out) {
  return testing_support::ReadFile(out / "video.m2v").substr(0, 64);
}

// The video files `extract` wrote, one per format in the order the formats
// came (video.<ext>, video-2.<ext>, ...), the empty ones left out.
std::vector<fs::path> ExtractedVideoFiles(const fs::path& out) {
  std::vector<std::pair<int, fs::path>> files;
  for (const fs::directory_entry& e : fs::directory_iterator(out)) {
    const std::string stem = e.path().stem().string();
    if (stem.rfind("video", 0) != 0 || e.file_size() == 0) continue;
    files.emplace_back(stem == "video" ? 1 : std::atoi(stem.c_str() + 6), e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<fs::path> paths;
  for (const auto& f : files) paths.push_back(f.second);
  return paths;
}

// The first picture that `extract` wrote: an MPEG one by its size in the
// table of samples; an H.264 one as its file (the judge takes its first
// slice).
std::string ExtractedPicture(const fs::path& out) {
  const std::vector<fs::path> files = ExtractedVideoFiles(out);
  if (files.empty()) return "";
  const std::string bytes = testing_support::ReadFile(files.front());
  if (files.front().extension() != ".m2v") return bytes;
  const std::string table = testing_support::ReadFile(out / "samples.csv");
  const size_t row = table.find("\nvideo,");
  if (row == std::string::npos) return "";
  // pin,index,start,stop,size,...
  size_t field = row + 1;
  for (int i = 0; i < 4; ++i) field = table.find(',', field) + 1;
  return bytes.substr(0, std::stoul(table.substr(field)));
}

// The PTS of the H.264 picture `picture` (its NAL units after start codes,
// or after 4-byte lengths as the pin delivers AVC): its first slice is
// looked for in ffmpeg's elementary stream, and the picture is the packet
// that holds it. -1 when the slice is not found exactly once.
double PtsOfH264Picture(const VideoJudge& judge, const std::string& picture) {
  std::vector<std::string> nals;
  if (picture.compare(0, 3, std::string("\0\0\1", 3)) == 0 || picture.compare(0, 4, std::string("\0\0\0\1", 4)) == 0) {
    const std::string startCode("\0\0\1", 3);
    for (size_t at = picture.find(startCode); at != std::string::npos;) {
      const size_t next = picture.find(startCode, at + 3);
      nals.push_back(picture.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
      at = next;
    }
  } else {
    for (size_t at = 0; at + 4 <= picture.size();) {
      const size_t size = static_cast<size_t>(static_cast<uint8_t>(picture[at])) << 24 |
                          static_cast<size_t>(static_cast<uint8_t>(picture[at + 1])) << 16 |
                          static_cast<size_t>(static_cast<uint8_t>(picture[at + 2])) << 8 |
                          static_cast<uint8_t>(picture[at + 3]);
      nals.push_back(picture.substr(at + 4, size));
      at += 4 + size;
    }
  }
  for (const std::string& nal : nals) {
    const int type = nal.empty() ? 0 : nal[0] & 0x1F;
    if (type != 1 && type != 5) continue;
    const std::string slice = nal.substr(0, 64);
    const size_t at = judge.es.find(slice);
    if (slice.size() < 64 || at == std::string::npos || judge.es.find(slice, at + 1) != std::string::npos) return -1;
    const auto it = judge.ptsAt.upper_bound(at);
    return it == judge.ptsAt.begin() ? -1 : std::prev(it)->second;
  }
  return -1;
}

// The project's writer fills a timeshift buffer in `dir` with `first`, then
// changes channel to `second` and writes it too; nullptr (and `error`) when
// it cannot start.
std::unique_ptr<tswriter::TsBufferWriter> WriteTwoChannels(const fs::path& dir, const fs::path& first,
                                                           const fs::path& second, uint64_t fileSize,
                                                           std::string* error) {
  tswriter::TsBufferWriterOptions options;
  options.index = dir / "tv" / "live.ts.tsbuffer";
  fs::create_directories(options.index.parent_path());
  options.sources = {first, second};
  options.fileSize = fileSize;
  options.fileCount = 50;
  auto writer = std::make_unique<tswriter::TsBufferWriter>(options);
  if (!writer->Start(error)) return nullptr;
  writer->WriteBytes(fs::file_size(first));
  writer->Zap();
  writer->WriteBytes(fs::file_size(second));
  return writer;
}

}  // namespace

// probe, extract --from, play --from and play --seek all count from the
// start of what the buffer holds now: the first picture each delivers for
// the same position T is the key frame before the ring's first PCR plus T;
// the seek in the middle of a play finds the ring moved on since the play
// began and counts from where it begins then.
TEST(LivePositions, EveryCommandCountsFromTheStartTheBufferHoldsNow) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream and judges it";
  testing_support::IsolatedEnvironment env;
  const fs::path stream = MakeStream(env.dir().path(), "a", "testsrc", 60, 100.0);
  const VideoJudge judge(stream, env.dir().path());
  ASSERT_FALSE(judge.es.empty());
  const uint64_t perSecond = fs::file_size(stream) / 60;

  tswriter::TsBufferWriterOptions options;
  options.index = env.dir() / "tv" / "live.ts.tsbuffer";
  fs::create_directories(options.index.parent_path());
  options.sources = {stream};
  options.fileSize = perSecond * 2;  // about two seconds a file
  options.fileCount = 5;
  tswriter::TsBufferWriter writer(options);
  std::string error;
  ASSERT_TRUE(writer.Start(&error)) << error;
  // Twenty seconds: the ring dropped the first files.
  writer.WriteBytes(perSecond * 20);
  ASSERT_GE(writer.FilesRemoved(), 3);
  const double start = RingStart(writer);
  ASSERT_GT(start, 100.0);

  const CliResult probe = Brisklet("probe --json " + Quote(options.index), env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  const json described = json::parse(probe.out);
  EXPECT_NEAR(described["start_pcr"].get<double>() / 90000.0, start, 0.001) << "probe counts from another start";

  // How far the pictures' PTS lead the clock in this stream.
  const std::vector<cli_test::PcrAt> pcrs = cli_test::ScanPcrs(testing_support::ReadFile(stream), kPcrPid);
  ASSERT_FALSE(pcrs.empty());
  const double lead = judge.ptsAt.begin()->second - static_cast<double>(pcrs.front().base) / 90000.0;

  constexpr double kAt = 4.0;
  // The key frame at or before the position, within a group of pictures.
  auto expectAt = [&](double pts, double from, const std::string& what) {
    ASSERT_GE(pts, 0) << what << ": the first picture is not one of the stream's";
    EXPECT_LE(pts - lead - from, kAt + 0.1) << what;
    EXPECT_GE(pts - lead - from, kAt - 0.6) << what;
    std::printf("  %s: first picture at %.3f s from the start\n", what.c_str(), pts - lead - from);
  };

  const fs::path out = env.dir() / "extract";
  const CliResult extract = Brisklet("extract " + Quote(options.index) + " --out " + Quote(out) + " --from " +
                                         std::to_string(kAt) + " --seconds 1",
                                     env.dir().path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  expectAt(judge.PtsOf(ExtractedHead(out)), start, "extract --from");

  const CliResult from = Brisklet("play " + Quote(options.index) + " --seconds 2 --from " + std::to_string(kAt),
                                  env.dir().path());
  ASSERT_EQ(from.status, 0) << from.err;
  expectAt(judge.PtsOf(FromHex(json::parse(from.out)["first_video_head"].get<std::string>())), start, "play --from");

  // The ring moves on by a few files after the play has begun; its seek
  // three seconds later counts from the start then.
  auto runs = [&] {
    int n = 0;
    for (const std::string& line : env.LogLines()) n += line.find("brisklet: play runs") != std::string::npos;
    return n;
  };
  const int runsBefore = runs();
  auto seeking = std::async(std::launch::async, [&] {
    return Brisklet("play " + Quote(options.index) + " --seconds 5 --seek 3:" + std::to_string(kAt),
                    env.dir().path() / "tv");
  });
  for (int i = 0; i < 200 && runs() == runsBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_GT(runs(), runsBefore) << "the play did not begin";
  const int removed = writer.FilesRemoved();
  writer.WriteBytes(perSecond * 5);
  const CliResult seek = seeking.get();
  ASSERT_EQ(seek.status, 0) << seek.err;
  ASSERT_GE(writer.FilesRemoved() - removed, 2);
  const double later = RingStart(writer);
  ASSERT_GT(later, start + 3.0);
  expectAt(judge.PtsOf(FromHex(json::parse(seek.out)["first_video_head"].get<std::string>())), later,
           "play --seek after the ring moved on");
  writer.Stop(true);
}

// The writer changed channel to one whose clock is unrelated (here 16000 s
// lower, on the same PIDs): the buffer lasts as long as both channels'
// clocks ran, and a position counts on across the change into the second
// channel's clock.
TEST(LivePositions, ABufferWhoseClockJumpsIsTimedAndSoughtAlongBothClocks) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  testing_support::IsolatedEnvironment env;
  const fs::path first = MakeStream(env.dir().path(), "first", "testsrc", 10, 19000.0);
  const fs::path second = MakeStream(env.dir().path(), "second", "smptebars", 12, 3000.0);
  const VideoJudge judgeFirst(first, env.dir().path()), judgeSecond(second, env.dir().path());
  auto span = [](const fs::path& ts, double* from) {
    const std::vector<cli_test::PcrAt> pcrs = cli_test::ScanPcrs(testing_support::ReadFile(ts), kPcrPid);
    *from = static_cast<double>(pcrs.front().base) / 90000.0;
    return static_cast<double>(pcrs.back().base - pcrs.front().base) / 90000.0;
  };
  double firstPcr = 0, secondPcr = 0;
  const double firstSpan = span(first, &firstPcr), secondSpan = span(second, &secondPcr);

  std::string error;
  const std::unique_ptr<tswriter::TsBufferWriter> writer =
      WriteTwoChannels(env.dir().path(), first, second, fs::file_size(first) / 4, &error);
  ASSERT_NE(writer, nullptr) << error;
  const fs::path index = env.dir() / "tv" / "live.ts.tsbuffer";

  const CliResult probe = Brisklet("probe --json " + Quote(index), env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  const double duration = json::parse(probe.out)["duration_ms"].get<double>() / 1000.0;
  EXPECT_NEAR(duration, firstSpan + secondSpan, 0.2) << "the channels last " << firstSpan << " and " << secondSpan << " s";
  // The clock's jump down at the change is one of its runs, no wrong start.
  for (const std::string& m : env.LogMessages())
    EXPECT_EQ(m.rfind("Abnormal start PCR", 0), std::string::npos) << m;

  const double lead = judgeFirst.ptsAt.begin()->second - firstPcr;
  struct Case {
    double at;
    const VideoJudge* judge;
    double clock;  // the first PCR of the channel the position falls in
    double into;   // seconds into that channel
  };
  for (const Case& c : {Case{5.0, &judgeFirst, firstPcr, 5.0}, Case{firstSpan + 6.0, &judgeSecond, secondPcr, 6.0}}) {
    SCOPED_TRACE(c.at);
    const fs::path out = env.dir() / ("extract-" + std::to_string(static_cast<int>(c.at)));
    const CliResult extract = Brisklet("extract " + Quote(index) + " --out " + Quote(out) + " --from " +
                                           std::to_string(c.at) + " --seconds 1",
                                       env.dir().path());
    ASSERT_EQ(extract.status, 0) << extract.err;
    const double pts = c.judge->PtsOf(ExtractedHead(out));
    ASSERT_GE(pts, 0) << "the first picture is not one of the channel's the position falls in";
    EXPECT_LE(pts - lead - c.clock, c.into + 0.1);
    EXPECT_GE(pts - lead - c.clock, c.into - 0.6);
    std::printf("  --from %.2f: first picture %.3f s into its channel\n", c.at, pts - lead - c.clock);
  }
  writer->Stop(true);
}

// Captures of two real channels, the second with its PCR on another PID
// (and a PMT that names none), written one after the other as a channel
// change does: the buffer lasts as long as both clocks ran (a start and
// end PCR of different channels made it -15321 s), and a position in the
// first channel finds its pictures.
TEST(LivePositions, ChannelsWithTheirClocksOnOtherPidsAreTimedAlongBoth) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe judges the stream";
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus beside the repository";
  const fs::path first = testing_support::CorpusDir() / "tsduck-test/test-025.ts";
  const fs::path second = testing_support::CorpusDir() / "tsduck-test/test-072.ts";
  testing_support::IsolatedEnvironment env;
  auto span = [](const fs::path& ts, int pid) {
    const std::vector<cli_test::PcrAt> pcrs = cli_test::ScanPcrs(testing_support::ReadFile(ts), pid);
    return pcrs.empty() ? 0.0 : static_cast<double>(pcrs.back().base - pcrs.front().base) / 90000.0;
  };
  const double firstSpan = span(first, 0x100), secondSpan = span(second, 0x65);
  ASSERT_GT(firstSpan, 2.0);
  ASSERT_GT(secondSpan, 10.0);

  std::string error;
  const std::unique_ptr<tswriter::TsBufferWriter> writer =
      WriteTwoChannels(env.dir().path(), first, second, 188 * 2000, &error);
  ASSERT_NE(writer, nullptr) << error;
  const fs::path index = env.dir() / "tv" / "live.ts.tsbuffer";

  const CliResult probe = Brisklet("probe --json " + Quote(index), env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NEAR(json::parse(probe.out)["duration_ms"].get<double>() / 1000.0, firstSpan + secondSpan, 0.1)
      << "the channels last " << firstSpan << " and " << secondSpan << " s";

  // Positions count from the first key frame of the buffer.
  const json packets = json::parse(cli_test::Capture(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of json " + Quote(first)));
  double firstKey = -1;
  for (const json& p : packets["packets"])
    if (p["flags"].get<std::string>().find('K') != std::string::npos) {
      firstKey = p["pts"].get<double>() / 90000.0;
      break;
    }
  ASSERT_GT(firstKey, 0);
  const VideoJudge judge(first, env.dir().path());
  constexpr double kAt = 1.0;
  const fs::path out = env.dir() / "extract";
  const CliResult extract = Brisklet("extract " + Quote(index) + " --out " + Quote(out) + " --from " +
                                         std::to_string(kAt) + " --seconds 1",
                                     env.dir().path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  const double pts = judge.PtsOfPicture(ExtractedPicture(out), env.dir().path());
  ASSERT_GE(pts, 0) << "the first picture is not one of the first channel's";
  std::printf("  --from %.1f: first picture %.3f s after the first key frame\n", kAt, pts - firstKey);
  EXPECT_LE(pts - firstKey, kAt + 0.1);
  EXPECT_GE(pts - firstKey, kAt - 0.6);
  writer->Stop(true);
}

// The same two captures, MPEG-2 with MP2 then H.264 with AAC on other PIDs
// under another PAT: the second channel's PAT and PMT come only where it
// begins. A position in the second channel lands past them, long before
// any repetition: extract and play take the program in force there (its
// tables before the landing) and deliver its pictures and sound, as
// playing on through the change does (a seek kept the first channel's
// PIDs and delivered nothing).
TEST(LivePositions, APositionPastAChannelChangePlaysTheSecondChannel) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe judges the stream";
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus beside the repository";
  const fs::path first = testing_support::CorpusDir() / "tsduck-test/test-025.ts";
  const fs::path second = testing_support::CorpusDir() / "tsduck-test/test-072.ts";
  testing_support::IsolatedEnvironment env;
  const std::vector<cli_test::PcrAt> secondPcrs = cli_test::ScanPcrs(testing_support::ReadFile(second), 0x65);
  ASSERT_FALSE(secondPcrs.empty());
  const double secondPcr = static_cast<double>(secondPcrs.front().base) / 90000.0;
  const double secondSpan = static_cast<double>(secondPcrs.back().base - secondPcrs.front().base) / 90000.0;

  std::string error;
  const std::unique_ptr<tswriter::TsBufferWriter> writer =
      WriteTwoChannels(env.dir().path(), first, second, 188 * 2000, &error);
  ASSERT_NE(writer, nullptr) << error;
  const fs::path index = env.dir() / "tv" / "live.ts.tsbuffer";

  const CliResult probe = Brisklet("probe --json " + Quote(index), env.dir().path());
  ASSERT_EQ(probe.status, 0) << probe.err;
  const double duration = json::parse(probe.out)["duration_ms"].get<double>() / 1000.0;
  // Six seconds into the second channel's clock.
  constexpr double kInto = 6.0;
  const double at = duration - secondSpan + kInto;
  const VideoJudge judge(second, env.dir().path());
  ASSERT_FALSE(judge.es.empty());

  const fs::path out = env.dir() / "extract";
  const CliResult extract = Brisklet("extract " + Quote(index) + " --out " + Quote(out) + " --from " +
                                         std::to_string(at) + " --seconds 1",
                                     env.dir().path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  const double pts = PtsOfH264Picture(judge, ExtractedPicture(out));
  ASSERT_GE(pts, 0) << "the first picture is not one of the second channel's";
  std::printf("  --from %.2f: first picture %.3f s into the second channel's clock\n", at, pts - secondPcr);
  // Video begins at the first key frame whose start comes after the
  // landing: one every 2 s, muxed up to a few hundred ms before its time.
  EXPECT_GE(pts - secondPcr, kInto - 0.6);
  EXPECT_LE(pts - secondPcr, kInto + 2.6);
  const std::string table = testing_support::ReadFile(out / "samples.csv");
  EXPECT_NE(table.find("\naudio,"), std::string::npos) << "no sound of the second channel";

  const CliResult play = Brisklet("play " + Quote(index) + " --seconds 2 --from " + std::to_string(at),
                                  env.dir().path());
  ASSERT_EQ(play.status, 0) << play.err;
  const json played = json::parse(play.out);
  EXPECT_GT(played["pins"]["video"]["delivered"].get<int>(), 0) << play.out;
  EXPECT_GT(played["pins"]["audio"]["delivered"].get<int>(), 0) << play.out;
  // The pictures are the second channel's: H.264 after the MPEG-2 the
  // pins connected with.
  EXPECT_GE(played["media_type_changes"].get<int>(), 1) << play.out;
  writer->Stop(true);
}

// A recording joined byte for byte from two of ffmpeg's streams, MPEG-2 with
// MP2 then H.264 with AAC under another PMT and service, both PATs at
// version 0: playing on through the join follows the change (the second
// PAT was taken for a repeat of the first and its H.264 was read as
// MPEG-2): the last picture delivered is the second stream's last.
TEST(LivePositions, ARecordingJoinedFromTwoStreamsFollowsTheChange) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  testing_support::IsolatedEnvironment env;
  const fs::path first = MakeStream(env.dir().path(), "first", "testsrc", 4, 0.0);
  const fs::path second = env.dir() / "second.ts";
  cli_test::Shell("ffmpeg -v error -y -bitexact -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                  "sine=frequency=880:sample_rate=48000 -t 3 -pix_fmt yuv420p -c:v libx264 -g 12 -c:a aac "
                  "-mpegts_pmt_start_pid 0x1100 -streamid 0:0x100 -streamid 1:0x120 -mpegts_service_id 2 "
                  "-output_ts_offset 20 -f mpegts " + Quote(second));
  const fs::path joined = env.dir() / "joined.ts";
  testing_support::WriteFile(joined, testing_support::ReadFile(first) + testing_support::ReadFile(second));
  const VideoJudge judge(second, env.dir().path());
  ASSERT_FALSE(judge.es.empty());

  const fs::path out = env.dir() / "extract";
  const CliResult extract = Brisklet("extract " + Quote(joined) + " --out " + Quote(out), env.dir().path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  // The last picture written: from the last slice that begins a picture
  // in the last video file (Annex B).
  const std::vector<fs::path> files = ExtractedVideoFiles(out);
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(files.back().extension(), ".h264") << files.back();
  const std::string es = testing_support::ReadFile(files.back());
  size_t last = std::string::npos;
  const std::string startCode("\0\0\1", 3);
  for (size_t at = es.find(startCode); at != std::string::npos && at + 4 < es.size(); at = es.find(startCode, at + 3)) {
    const int type = es[at + 3] & 0x1F;
    // first_mb_in_slice 0: the exp-Golomb code's first bit is 1.
    if ((type == 1 || type == 5) && (static_cast<uint8_t>(es[at + 4]) & 0x80) != 0) last = at;
  }
  ASSERT_NE(last, std::string::npos);
  const std::string picture = es.substr(last);
  const double pts = PtsOfH264Picture(judge, picture);
  ASSERT_GE(pts, 0) << "the last picture is not one of the second stream's";
  EXPECT_NEAR(pts, judge.ptsAt.rbegin()->second, 0.5) << "the second stream's pictures stop early";
}
