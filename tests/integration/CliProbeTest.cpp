// `brisklet probe` as a user runs it, judged by ffprobe's view of the same
// file and by an independent scan of its PCRs: the corpus, the demo
// stream, and the sources that must fail with one clear line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host/DemoStream.h"
#include "tests/integration/CliRunner.h"
#include "tools/tsbuilder/TsBuilder.h"

using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;
using nlohmann::json;

namespace {

struct FfStream {
  int pid = 0;
  int streamType = -1;  // from ffprobe's trace of the PMT
  std::string codec;
  std::string language;  // the first one
  int width = 0, height = 0;
  int sampleRate = 0;  // 0: ffprobe read no audio frame of the stream
  std::string displayAspect;  // "16:9"; "N/A" when the stream gives no sample aspect
  bool supplementaryAudio = false;  // a DVB extension descriptor follows the entry
};

constexpr int kExtensionDescriptor = 0x7F;

struct FfProgram {
  int number = -1, pmtPid = -1, pcrPid = -1;
  std::vector<FfStream> streams;
};

std::vector<FfProgram> FfprobePrograms(const std::filesystem::path& file) {
  // Stream types are not in ffprobe's JSON; its trace of each PMT entry
  // has them (a type 0 is a stream it made up before the PMT came), and the
  // descriptor tags traced after an entry are that entry's.
  const std::string trace = cli_test::Capture("ffprobe -v trace -show_programs -of json " + Quote(file) + " 2>&1 >/dev/null");
  std::map<int, int> types;
  std::map<int, std::set<int>> tags;
  const std::regex entry(R"(stream=\d+ stream_type=([0-9a-f]+) pid=([0-9a-f]+))");
  const std::regex tag(R"(tag: 0x([0-9a-f]+) len=)");
  std::istringstream lines(trace);
  std::string line;
  int current = -1;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.find("PMT: len") != std::string::npos) {
      current = -1;
    } else if (std::regex_search(line, m, entry)) {
      current = std::stoi(m[2], nullptr, 16);
      const int type = std::stoi(m[1], nullptr, 16);
      if (type != 0) types[current] = type;
    } else if (current >= 0 && std::regex_search(line, m, tag)) {
      tags[current].insert(std::stoi(m[1], nullptr, 16));
    }
  }

  std::vector<FfProgram> programs;
  const json out =
      json::parse(cli_test::Capture("ffprobe -v quiet -show_programs -of json " + Quote(file)), nullptr, false);
  if (!out.is_object() || !out.contains("programs")) return programs;
  for (const json& p : out["programs"]) {
    FfProgram program{p.value("program_num", -1), p.value("pmt_pid", -1), p.value("pcr_pid", -1), {}};
    for (const json& s : p.value("streams", json::array())) {
      FfStream stream;
      stream.pid = std::stoi(s.value("id", "0x0"), nullptr, 16);
      stream.streamType = types.count(stream.pid) ? types[stream.pid] : -1;
      stream.supplementaryAudio = tags[stream.pid].count(kExtensionDescriptor) > 0;
      stream.codec = s.value("codec_name", "");
      stream.width = s.value("width", 0);
      stream.height = s.value("height", 0);
      stream.sampleRate = std::atoi(s.value("sample_rate", "0").c_str());
      stream.displayAspect = s.value("display_aspect_ratio", "N/A");  // left out when unknown
      if (s.contains("tags")) {
        const std::string languages = s["tags"].value("language", "");
        stream.language = languages.substr(0, languages.find(','));
      }
      program.streams.push_back(stream);
    }
    programs.push_back(program);
  }
  return programs;
}

// The type the filter keeps a stream as, from its stream type and, for
// private data and the types that mean more than one thing, the codec
// ffprobe found; 0 when the filter does not keep it (HEVC, SCTE-35, data,
// ...).
enum class Kind { None, Video, Audio, Subtitle, Teletext };
std::pair<Kind, int> Kept(const FfStream& s) {
  const int t = s.streamType;
  if (t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24) return {Kind::Video, t};
  if (t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == 0x81 || t == 0x84) return {Kind::Audio, t};
  if (t == 0x87) return {Kind::Audio, 0x84};
  if ((t == 0x82 || t == 0x86 || t == 0x06) && s.codec == "dts") return {Kind::Audio, 0x82};
  if (t == 0x06 && s.codec == "ac3") return {Kind::Audio, 0x81};
  if (t == 0x06 && s.codec == "eac3") return {Kind::Audio, 0x84};
  if (t == 0x06 && s.codec == "dvb_subtitle") return {Kind::Subtitle, 0};
  if (t == 0x06 && s.codec == "dvb_teletext") return {Kind::Teletext, 0};
  return {Kind::None, 0};
}

std::string Language(const std::string& probe) {
  const std::string first = probe.substr(0, probe.find(','));
  return first == "UNK" ? "" : first;
}

// The probe's program and streams against ffprobe's program of the same
// PMT PID. `damaged`: no copy of the PMT passes its CRC_32, and the filter
// took the section its damaged copies vote for, while FFmpeg takes the
// damaged copies as they are and lists the streams of all of them: its
// lists then hold the probe's.
void ExpectAgreesWithFfprobe(const json& probe, const std::vector<FfProgram>& programs, bool damaged) {
  const int pmtPid = probe["program"]["pmt_pid"];
  const auto program =
      std::find_if(programs.begin(), programs.end(), [&](const FfProgram& p) { return p.pmtPid == pmtPid; });
  ASSERT_NE(program, programs.end()) << "PMT PID " << pmtPid << " is none of ffprobe's programs";
  EXPECT_EQ(probe["program"]["service_id"], program->number);
  EXPECT_EQ(probe["program"]["pcr_pid"], program->pcrPid);

  std::set<std::pair<int, int>> wantVideo, gotVideo, wantAudio, gotAudio;
  std::map<int, std::string> wantAudioLanguage, gotAudioLanguage, wantSubtitles, gotSubtitles;
  std::set<int> teletext;
  const FfStream* firstVideo = nullptr;
  for (const FfStream& s : program->streams) {
    const auto [kind, type] = Kept(s);
    if (kind == Kind::Video) {
      wantVideo.insert({s.pid, type});
      if (!firstVideo) firstVideo = &s;
    }
    if (kind == Kind::Audio) {
      wantAudio.insert({s.pid, type});
      // FFmpeg takes the language of a supplementary audio descriptor over
      // the ISO 639 one, which is the only one the filter reads.
      if (!s.supplementaryAudio) wantAudioLanguage[s.pid] = s.language;
    }
    if (kind == Kind::Subtitle) wantSubtitles[s.pid] = s.language;
    if (kind == Kind::Teletext) teletext.insert(s.pid);
  }
  for (const json& v : probe["video"]) gotVideo.insert({v["pid"].get<int>(), v["stream_type"].get<int>()});
  for (const json& a : probe["audio"]) {
    gotAudio.insert({a["pid"].get<int>(), a["stream_type"].get<int>()});
    if (wantAudioLanguage.count(a["pid"].get<int>())) gotAudioLanguage[a["pid"].get<int>()] = Language(a.value("language", ""));
  }
  for (const json& s : probe["subtitles"]) gotSubtitles[s["pid"].get<int>()] = Language(s.value("language", ""));
  // Every other stream of the PMT is listed as not delivered.
  std::set<int> wantOther, gotOther;
  for (const FfStream& s : program->streams)
    if ((s.streamType > 0 || s.codec == "scte_35") && Kept(s).first == Kind::None) wantOther.insert(s.pid);
  for (const json& o : probe["other"]) {
    EXPECT_FALSE(o["supported"].get<bool>());
    gotOther.insert(o["pid"].get<int>());
  }
  // Each of the probe's entries among ffprobe's, for a damaged PMT.
  const auto within = [](const auto& got, const auto& want) {
    return std::all_of(got.begin(), got.end(),
                       [&](const auto& entry) { return std::find(want.begin(), want.end(), entry) != want.end(); });
  };
  if (damaged) {
    EXPECT_TRUE(within(gotOther, wantOther));
    EXPECT_TRUE(within(gotVideo, wantVideo));
    EXPECT_TRUE(within(gotAudio, wantAudio));
    EXPECT_TRUE(within(gotSubtitles, wantSubtitles));
    EXPECT_FALSE(gotVideo.empty() && gotAudio.empty());
    return;
  }
  EXPECT_EQ(gotOther, wantOther);
  // The audio codecs by ffprobe's names, where ffprobe found one. Both
  // name MPEG audio by what its frames are (AAC behind a type 0x04 in one
  // capture); for a stream with no frame in the file ffprobe guesses mp3
  // and the probe mp2.
  for (const json& a : probe["audio"]) {
    const auto s = std::find_if(program->streams.begin(), program->streams.end(),
                                [&](const FfStream& f) { return f.pid == a["pid"].get<int>(); });
    if (s == program->streams.end() || s->codec.empty()) continue;
    if (s->sampleRate == 0 && s->codec == "mp3" && a["codec"] == "mp2") continue;
    EXPECT_EQ(a["codec"], s->codec) << s->pid;
  }
  EXPECT_EQ(gotVideo, wantVideo);
  EXPECT_EQ(gotAudio, wantAudio);
  EXPECT_EQ(gotAudioLanguage, wantAudioLanguage);
  EXPECT_EQ(gotSubtitles, wantSubtitles);
  if (teletext.empty()) {
    EXPECT_TRUE(probe["teletext"]["pid"].is_null());
  } else {
    EXPECT_TRUE(teletext.count(probe["teletext"]["pid"].get<int>())) << probe["teletext"];
  }

  const json& format = probe["video_format"];
  if (!format.is_null() && firstVideo && firstVideo->width > 0) {
    const std::map<std::string, std::string> codecs = {
        {"mpeg1video", "mpeg1"}, {"mpeg2video", "mpeg2"}, {"h264", "h264"}, {"hevc", "hevc"}};
    EXPECT_EQ(format["codec"], codecs.count(firstVideo->codec) ? codecs.at(firstVideo->codec) : firstVideo->codec);
    EXPECT_EQ(format["width"], firstVideo->width);
    // A coded height of 1088 is reported as the 1080 lines shown.
    EXPECT_EQ(format["height"], firstVideo->height == 1088 ? 1080 : firstVideo->height);
    // The display aspect; where the stream gives none (ffprobe: N/A) the
    // picture's proportions, as square pixels show it.
    if (firstVideo->displayAspect == "N/A") {
      EXPECT_EQ(format["aspect_x"], 0);
      EXPECT_EQ(format.value("aspect_assumed", ""), std::to_string(firstVideo->width / std::gcd(firstVideo->width, firstVideo->height)) + ":" +
                                                        std::to_string(firstVideo->height / std::gcd(firstVideo->width, firstVideo->height)));
    } else if (!firstVideo->displayAspect.empty()) {
      EXPECT_EQ(std::to_string(format["aspect_x"].get<int>()) + ":" + std::to_string(format["aspect_y"].get<int>()),
                firstVideo->displayAspect);
      EXPECT_FALSE(format.contains("aspect_assumed"));
    }
  }
}

// duration_ms and the PCRs against an independent scan of the file. The
// duration counts from the first PCR to the last; across a wrap of the
// 33-bit clock it counts up to the highest PCR before the wrap and on from
// zero after it, so the exact modular span is longer by the step from that
// PCR to the wrap, which is less than the largest step between two PCRs.
void ExpectDurationIsThePcrSpan(const json& probe, const std::string& bytes, double ffprobeSeconds) {
  int pid = probe["program"]["pcr_pid"];
  if (pid <= 1 && !probe["video"].empty()) pid = probe["video"][0]["pid"];
  const std::vector<cli_test::PcrAt> pcrs = cli_test::ScanPcrs(bytes, pid);
  const long long duration = probe["duration_ms"];
  if (pcrs.empty()) {
    // Without PCRs the program is timed by its PES timestamps: the span of
    // those is ffprobe's duration.
    if (duration != 0) {
      EXPECT_NEAR(static_cast<double>(duration) / 1000.0, ffprobeSeconds, 0.1);
    }
    return;
  }
  constexpr uint64_t kWrap = uint64_t{1} << 33;
  const uint64_t first = pcrs.front().base, last = pcrs.back().base;
  EXPECT_EQ(probe["start_pcr"], first);
  EXPECT_EQ(probe["end_pcr"], last);
  if (last >= first) {
    EXPECT_NEAR(duration, static_cast<double>(last - first) / 90.0, 1.0);
    return;
  }
  uint64_t highest = first, largestStep = 0;
  bool wrapped = false;
  for (size_t i = 1; i < pcrs.size(); ++i) {
    largestStep = std::max(largestStep, (pcrs[i].base - pcrs[i - 1].base + kWrap) % kWrap);
    if (pcrs[i].base < pcrs[i - 1].base) wrapped = true;
    if (!wrapped) highest = std::max(highest, pcrs[i].base);
  }
  const double convention = static_cast<double>((highest - first) + last) / 90.0;
  const double modular = static_cast<double>((last + kWrap - first) % kWrap) / 90.0;
  EXPECT_NEAR(duration, convention, 1.0);
  EXPECT_LT(modular - duration, static_cast<double>(largestStep) / 90.0 + 1.0);
  std::printf("  wrap: duration %lld ms, highest PCR before the wrap %llu, modular span %.1f ms, largest PCR step %.1f ms\n",
              duration, static_cast<unsigned long long>(highest), modular, static_cast<double>(largestStep) / 90.0);
}

// Whether a PMT section on `pid` passes its CRC_32 (the first section that
// begins in a packet, assembled plainly and checked with the stream
// builder's bitwise CRC).
bool IntactPmt(const std::filesystem::path& file, int pid) {
  const std::string bytes = testing_support::ReadFile(file);
  const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
  std::vector<uint8_t> section;
  size_t wanted = 0;
  for (size_t p = 0; p + 188 <= bytes.size(); p += 188) {
    const uint8_t* k = d + p;
    if (k[0] != 0x47 || (((k[1] & 0x1F) << 8) | k[2]) != pid || !(k[3] & 0x10)) continue;
    size_t at = (k[3] & 0x20) ? 5 + k[4] : 4;
    if (k[1] & 0x40) {
      if (at >= 188) continue;
      at += 1 + k[at];
      if (at + 3 > 188) continue;
      section.clear();
      wanted = (((k[at + 1] & 0x0F) << 8) | k[at + 2]) + 3;
    } else if (wanted == 0 || at >= 188) {
      continue;
    }
    section.insert(section.end(), k + at, k + 188);
    if (section.size() >= wanted) {
      if (tsbuilder::Crc32Mpeg2(section.data(), wanted) == 0) return true;
      wanted = 0;
    }
  }
  return false;
}

bool OneErrorLine(const CliResult& r) {
  return r.status != 0 && r.out.empty() && r.err.rfind("brisklet: ", 0) == 0 &&
         std::count(r.err.begin(), r.err.end(), '\n') == 1;
}

// The program probes every corpus file once, several at a time: a source
// without a video format keeps Load in the demultiplexer's start-up for
// its full 5 seconds.
class CliProbeCorpus : public ::testing::TestWithParam<std::string> {
 public:
  static void SetUpTestSuite() {
    s_env = new testing_support::IsolatedEnvironment;
    const std::vector<std::string> files = testing_support::CorpusStreamNames();
    std::vector<CliResult> results(files.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    constexpr int kWorkers = 12;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < files.size(); i = next++) {
          const auto scratch = s_env->dir() / std::to_string(i);
          std::filesystem::create_directories(scratch);
          results[i] = Brisklet("probe --json " + Quote(testing_support::CorpusDir() / files[i]), scratch);
        }
      });
    }
    for (std::thread& t : workers) t.join();
    for (size_t i = 0; i < files.size(); ++i) s_results[files[i]] = results[i];
  }
  static void TearDownTestSuite() {
    delete s_env;
    s_env = nullptr;
    s_results.clear();
  }

 protected:
  static testing_support::IsolatedEnvironment* s_env;
  static std::map<std::string, CliResult> s_results;
};
testing_support::IsolatedEnvironment* CliProbeCorpus::s_env = nullptr;
std::map<std::string, CliResult> CliProbeCorpus::s_results;

}  // namespace

TEST_P(CliProbeCorpus, AgreesWithFfprobeAndThePcrSpan) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe is the judge";
  const std::filesystem::path file = testing_support::CorpusFile(GetParam());
  if (file.empty()) GTEST_SKIP() << "corpus file " << GetParam() << " not found";
  const CliResult r = s_results[GetParam()];
  const std::string format = cli_test::Capture("ffprobe -v quiet -show_entries format=format_name -of csv=p=0 " + Quote(file));
  const std::string ffprobeDuration =
      cli_test::Capture("ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + Quote(file));
  const double ffprobeSeconds = std::isdigit(static_cast<unsigned char>(ffprobeDuration[0])) ? std::stod(ffprobeDuration) : 0.0;
  if (format != "mpegts\n") {
    // FFmpeg reads the file as something else (junk before the first
    // packet makes it an MPEG program stream): only the PCR scan judges.
    ASSERT_EQ(r.status, 0) << r.err;
    std::printf("  %s: ffprobe reads %s", GetParam().c_str(), format.c_str());
    ExpectDurationIsThePcrSpan(json::parse(r.out), testing_support::ReadFile(file), ffprobeSeconds);
    return;
  }
  const std::vector<FfProgram> programs = FfprobePrograms(file);
  const bool ffprobeHasPmt =
      std::any_of(programs.begin(), programs.end(), [](const FfProgram& p) { return !p.streams.empty(); });
  // The section decoder takes no section that fails its CRC_32 (a damaged
  // PMT only as its copies vote for one that passes); FFmpeg takes them as
  // they are.
  const bool crcFailures = r.err.find("no program found") != std::string::npos &&
                           std::none_of(programs.begin(), programs.end(), [&](const FfProgram& p) {
                             return !p.streams.empty() && IntactPmt(file, p.pmtPid);
                           });
  if (!ffprobeHasPmt || crcFailures) {
    // No program for anyone: one clear line and a failure.
    EXPECT_TRUE(OneErrorLine(r)) << r.status << " " << r.out << r.err;
    std::printf("  %s: %s", GetParam().c_str(), r.err.c_str());
    return;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  const json probe = json::parse(r.out);  // one JSON object and nothing else
  EXPECT_EQ(probe["kind"], "file");
  const bool damaged = !IntactPmt(file, probe["program"]["pmt_pid"].get<int>());
  ExpectAgreesWithFfprobe(probe, programs, damaged);
  if (damaged) {
    // The capture's PCRs carry the bit errors too (jumps of hours either
    // way): no span of them is the duration.
    std::printf("  %s: PMT voted from damaged copies; duration %lld ms not judged\n", GetParam().c_str(),
                probe["duration_ms"].get<long long>());
    return;
  }
  ExpectDurationIsThePcrSpan(probe, testing_support::ReadFile(file), ffprobeSeconds);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CliProbeCorpus, ::testing::ValuesIn(testing_support::CorpusStreamNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CliProbeCorpus);

TEST(CliProbe, TheWrappingRecordingIsInTheCorpus) {
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus beside the repository";
  EXPECT_TRUE(std::filesystem::exists(testing_support::CorpusDir() / "ExoPlayer/sample_ac3.ts"));
}

// Without a source the program probes its demo stream; ffprobe reads the
// same stream as one program of MPEG-2 video, MPEG audio and DVB
// subtitles, and ffmpeg decodes it without an error.
TEST(CliProbe, DemoStream) {
  testing_support::IsolatedEnvironment env;
  const CliResult r = Brisklet("probe --json", env.dir().path());
  ASSERT_EQ(r.status, 0) << r.err;
  const json probe = json::parse(r.out);
  using L = host::DemoStreamLayout;
  EXPECT_EQ(probe["program"], json({{"service_id", L::kServiceId}, {"pmt_pid", L::kPmtPid}, {"pcr_pid", L::kVideoPid}}));
  EXPECT_EQ(probe["video_format"], json({{"codec", "mpeg2"}, {"width", 320}, {"height", 240}, {"aspect_x", 4},
                                          {"aspect_y", 3}, {"fps", 25}, {"interlaced", false},
                                          {"frame_rate", "25/1"}, {"frame_rate_value", 25.0}}));
  EXPECT_EQ(probe["duration_ms"], 20000);
  EXPECT_EQ(probe["start_pcr"], L::kFirstPcr);
  EXPECT_EQ(probe["end_pcr"], L::kFirstPcr + 20 * 90000);

  const CliResult text = Brisklet("probe", env.dir().path());
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("video format: mpeg2 320x240, aspect 4:3, 25 fps, progressive"), std::string::npos) << text.out;
  // The temporary demo file goes with the program.
  std::smatch source;
  const std::string firstLine = text.out.substr(0, text.out.find('\n'));
  ASSERT_TRUE(std::regex_match(firstLine, source, std::regex("source: (.*) \\(file\\)"))) << firstLine;
  EXPECT_FALSE(std::filesystem::exists(source[1].str()));

  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe is the judge of the demo stream";
  const auto demo = env.dir() / "demo.ts";
  testing_support::WriteFile(demo, host::BuildDemoStream());
  ExpectAgreesWithFfprobe(probe, FfprobePrograms(demo), false);
  const json streams = json::parse(cli_test::Capture("ffprobe -v error -show_streams -of json " + Quote(demo)));
  std::vector<std::string> codecs;
  for (const json& s : streams["streams"]) codecs.push_back(s["codec_name"]);
  EXPECT_EQ(codecs, (std::vector<std::string>{"mpeg2video", "mp2", "dvb_subtitle"}));
  EXPECT_EQ(cli_test::Capture("ffmpeg -v error -i " + Quote(demo) + " -f null - 2>&1"), "");
  const json frames = json::parse(cli_test::Capture(
      "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of json " + Quote(demo)));
  EXPECT_EQ(frames["streams"][0]["nb_read_frames"], "500");
}

// MPEG audio stream types carry layer II and layer III alike: the codec is
// named by the frames, as ffprobe names it.
TEST(CliProbe, MpegAudioIsNamedByItsFrames) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and ffprobe judges them";
  testing_support::IsolatedEnvironment env;
  for (const char* encoder : {"mp2", "libmp3lame"}) {
    SCOPED_TRACE(encoder);
    const auto ts = env.dir() / "audio.ts";
    if (!cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
                         "-t 1 -c:v mpeg2video -c:a " + std::string(encoder) + " -f mpegts " + Quote(ts)))
      continue;  // an encoder this ffmpeg lacks
    const CliResult r = Brisklet("probe --json " + Quote(ts), env.dir().path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want =
        cli_test::Capture("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " + Quote(ts));
    want = want.substr(0, want.find_first_of(",\n"));
    EXPECT_EQ(json::parse(r.out)["audio"][0]["codec"], want);
  }
}

// Frame rates as ffmpeg writes them, against ffprobe's r_frame_rate: the
// fraction, the rate a viewer reads (29.97) and the text line.
TEST(CliProbe, FrameRatesAsFractions) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and ffprobe judges them";
  testing_support::IsolatedEnvironment env;
  struct Case {
    std::string rate, codec;
    double value;
    const char* text;
  } cases[] = {
      {"30000/1001", "-c:v libx264 -pix_fmt yuv420p", 29.97, "29.97 fps"},
      {"24000/1001", "-c:v mpeg2video", 23.98, "23.98 fps"},
      {"25", "-c:v libx264 -pix_fmt yuv420p", 25, "25 fps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate + " " + c.codec);
    const auto ts = env.dir() / "rate.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=720x480:rate=" + c.rate +
                                " -f lavfi -i sine=sample_rate=48000 -t 2 " + c.codec + " -c:a mp2 -f mpegts " + Quote(ts)));
    const CliResult r = Brisklet("probe --json " + Quote(ts), env.dir().path());
    ASSERT_EQ(r.status, 0) << r.err;
    const json format = json::parse(r.out)["video_format"];
    std::string want = cli_test::Capture(
        "ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 " + Quote(ts));
    want = want.substr(0, want.find_first_of(",\n"));
    EXPECT_EQ(format["frame_rate"], want);
    EXPECT_EQ(format["frame_rate_value"], c.value);
    const CliResult text = Brisklet("probe " + Quote(ts), env.dir().path());
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
  }
}

// Sources that cannot be played: one line on standard error, nothing on
// standard output, a failure status, and the details in the day's log.
// A program of one audio stream with the given language bytes, under the
// given service id.
std::string AudioProgram(uint16_t serviceId, const std::string& language) {
  tsbuilder::TsBuilder ts;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 0) {
      ts.Pat({{serviceId, 0x100}});
      ts.Pmt(0x100, {.programNumber = serviceId, .pcrPid = 0x102,
                     .streams = {{0x03, 0x102, {tsbuilder::Iso639(language)}}}});
    }
    ts.Pcr(0x102, 90000 + 3600 * static_cast<uint64_t>(i));
    ts.Pes(0x102, {.streamId = 0xC0, .pts = 90000 + 3600 * static_cast<uint64_t>(i),
                   .payload = tsbuilder::Bytes(300, static_cast<uint8_t>(i))});
  }
  return ts.Str();
}

bool IsValidUtf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Text and names from outside are taken as they are: language bytes that
// are not UTF-8 become U+FFFD in the JSON and the log, a file name that is
// not UTF-8 opens as its bytes, and a long path opens that file, not the
// one its first 259 characters name.
TEST(CliProbe, NamesAndTextAreTakenAsTheyAre) {
  testing_support::IsolatedEnvironment env;
  const auto dir = env.dir().path();

  testing_support::WriteFile(dir / "badlang.ts", AudioProgram(1, "\xff\xfe\x80"));
  const CliResult bad = Brisklet("probe --json " + Quote(dir / "badlang.ts"), dir);
  ASSERT_EQ(bad.status, 0) << bad.err;
  const json report = json::parse(bad.out);
  EXPECT_EQ(report["audio"][0]["language"], "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  for (const auto& entry : std::filesystem::directory_iterator(env.LogDir()))
    EXPECT_TRUE(IsValidUtf8(testing_support::ReadFile(entry.path()))) << entry.path();

  const std::string rawName = "caf\xe9-\xff.ts";
  testing_support::WriteFile(dir / rawName, AudioProgram(7, "deu"));
  const CliResult raw = Brisklet("probe --json " + Quote(dir / rawName), dir);
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(json::parse(raw.out)["program"]["service_id"], 7);

  // The cut name is a file of its own, with another program.
  const auto deep = dir / std::string(200, 'd');
  std::filesystem::create_directories(deep);
  const std::string longPath = (deep / (std::string(120, 'n') + ".ts")).string();
  ASSERT_GT(longPath.size(), 259u);
  testing_support::WriteFile(longPath, AudioProgram(9, "eng"));
  testing_support::WriteFile(longPath.substr(0, 259), AudioProgram(3, "eng"));
  const CliResult lengthy = Brisklet("probe --json " + Quote(longPath), dir);
  ASSERT_EQ(lengthy.status, 0) << lengthy.err;
  EXPECT_EQ(json::parse(lengthy.out)["program"]["service_id"], 9);
}

TEST(CliProbe, SourcesThatFailSayWhyInOneLine) {
  testing_support::IsolatedEnvironment env;
  const auto dir = env.dir().path();
  testing_support::WriteFile(dir / "empty.ts", "");
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>((i * 7919 + i / 13) % 251);
  testing_support::WriteFile(dir / "noise.ts", noise);
  // Packets with PCRs but no PAT.
  tsbuilder::TsBuilder noPat;
  for (int i = 0; i < 50; ++i) noPat.Pcr(0x100, 90000 + 3600 * i);
  testing_support::WriteFile(dir / "nopat.ts", noPat.Str());

  struct Case {
    std::string command, says;
  };
  const std::vector<Case> cases = {
      {"probe " + Quote(dir / "missing.ts"), "cannot open " + (dir / "missing.ts").string() + ": no such file"},
      {"play " + Quote(dir / "missing.ts"), "no such file"},
      {"extract " + Quote(dir / "missing.ts") + " --out " + Quote(dir / "x"), "no such file"},
      {"probe " + Quote(dir), "it is a folder"},
      {"probe " + Quote(dir / "empty.ts"), "is empty"},
      {"probe " + Quote(dir / "noise.ts"), "is not an MPEG transport stream"},
      {"probe " + Quote(dir / "nopat.ts"), "no program found"},
  };
  for (const Case& c : cases) {
    const CliResult r = Brisklet(c.command, dir);
    EXPECT_TRUE(OneErrorLine(r)) << c.command << ": " << r.status << " [" << r.out << "] [" << r.err << "]";
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.command << ": " << r.err;
    // The day's log holds the line, with the system's reason where there is one.
    const std::string line = r.err.substr(0, r.err.find('\n'));
    const std::vector<std::string> log = env.LogMessages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& m) { return m.rfind(line, 0) == 0; }))
        << c.command << ": " << line;
  }
  // Usage errors are the option parser's: a failure status and a hint.
  const CliResult noOut = Brisklet("extract " + Quote(dir / "nopat.ts"), dir);
  EXPECT_NE(noOut.status, 0);
  EXPECT_NE(noOut.err.find("--out"), std::string::npos) << noOut.err;
}
