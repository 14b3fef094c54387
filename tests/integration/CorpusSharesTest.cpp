// Every corpus capture whose program ffprobe sees, extracted through the
// filter and judged by ffprobe's packet list of the same PIDs: the share of
// the video bytes delivered from the first key frame on, and of the audio
// bytes from 0.1 s before that frame. Each file prints one "SHARE" line
// (scripts/corpus-shares.sh collects them into a table); where the program's
// video or audio is a format the filter plays, the share must reach 97 % of
// the video and 90 % of the audio from the frame that the key frame's time
// falls into.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using cli_test::Quote;

const std::set<std::string> kPlayedVideo = {"mpeg1video", "mpeg2video", "h264", "hevc"};
const std::set<std::string> kPlayedAudio = {"mp1", "mp2", "mp3", "aac", "aac_latm", "ac3", "eac3", "dts", "pcm_bluray"};

struct Reference {
  int videoPid = -1, audioPid = -1;
  std::string videoCodec, audioCodec;
  long long videoBytes = 0, audioBytes = 0;  // ffprobe's bytes from the first key frame on
  // Audio from the frame that the first key frame's time falls into, where
  // the filter starts audio.
  long long audioBytesFromKey = 0;
};

struct Packet {
  double pts = -1;  // seconds, -1 when ffprobe has none
  double duration = 0;
  long long size = 0;
  bool key = false;
};

std::vector<Packet> FfprobePackets(const fs::path& file, int pid) {
  std::vector<Packet> packets;
  std::istringstream lines(cli_test::Capture("ffprobe -v quiet -select_streams i:" + std::to_string(pid) +
                                             " -show_entries packet=pts_time,duration_time,size,flags -of csv=p=0 " + Quote(file)));
  for (std::string line; std::getline(lines, line);) {
    // pts_time,duration_time,size,flags
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ',');) f.push_back(field);
    if (f.size() < 4) continue;
    Packet p;
    p.pts = f[0] == "N/A" ? -1 : std::stod(f[0]);
    p.duration = f[1] == "N/A" ? 0 : std::stod(f[1]);
    p.size = std::stoll(f[2]);
    p.key = f[3].find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

// The presentation time of the first picture ffprobe's decoder flags as a
// key frame; -1 when none is. Used where no packet carries the key flag.
double FirstKeyFrame(const fs::path& file, int pid) {
  std::istringstream lines(cli_test::Capture("ffprobe -v quiet -select_streams i:" + std::to_string(pid) +
                                             " -show_entries frame=key_frame,pts_time -of csv=p=0 " + Quote(file)));
  for (std::string line; std::getline(lines, line);) {
    // key_frame,pts_time
    if (line.size() > 2 && line[0] == '1' && line[1] == ',' && line.compare(2, 3, "N/A") != 0) return std::stod(line.substr(2));
  }
  return -1;
}

// The first program in ffprobe's order with video the filter plays, else the
// first with audio it plays; its first such streams. A stream the PMT lists
// but that carries no packet in the capture does not count: the program is
// played without it.
Reference ReferenceOf(const fs::path& file) {
  Reference ref;
  const json programs = json::parse(cli_test::Capture("ffprobe -v quiet -show_programs -of json " + Quote(file)),
                                    nullptr, false);
  if (!programs.is_object() || !programs.contains("programs")) return ref;
  std::map<int, std::vector<Packet>> packetsOf;
  auto packets = [&](int pid) -> const std::vector<Packet>& {
    if (!packetsOf.count(pid)) packetsOf[pid] = FfprobePackets(file, pid);
    return packetsOf[pid];
  };
  auto firstOf = [&](const json& program, const std::string& type, const std::set<std::string>& codecs,
                     std::string& codec) {
    for (const json& s : program.value("streams", json::array()))
      if (s.value("codec_type", "") == type && codecs.count(s.value("codec_name", ""))) {
        const int pid = std::stoi(s.value("id", "0"), nullptr, 16);
        if (packets(pid).empty()) continue;
        codec = s.value("codec_name", "");
        return pid;
      }
    return -1;
  };
  const json* chosen = nullptr;
  for (const json& p : programs["programs"]) {
    std::string codec;
    if (firstOf(p, "video", kPlayedVideo, codec) >= 0) { chosen = &p; break; }
  }
  if (chosen == nullptr)
    for (const json& p : programs["programs"]) {
      std::string codec;
      if (firstOf(p, "audio", kPlayedAudio, codec) >= 0) { chosen = &p; break; }
    }
  if (chosen == nullptr) return ref;
  ref.videoPid = firstOf(*chosen, "video", kPlayedVideo, ref.videoCodec);
  ref.audioPid = firstOf(*chosen, "audio", kPlayedAudio, ref.audioCodec);

  double keyPts = -1;
  if (ref.videoPid >= 0) {
    const std::vector<Packet>& video = packets(ref.videoPid);
    bool flagged = false;
    for (const Packet& p : video) flagged |= p.key;
    // Some captures flag no packet; the decoder's view of the pictures
    // tells where a picture that decodes on its own is.
    const double decodedKey = flagged ? -1 : FirstKeyFrame(file, ref.videoPid);
    bool started = false;
    for (const Packet& p : video) {
      if (!started && (flagged ? p.key : decodedKey >= 0 && p.pts >= 0 && p.pts >= decodedKey - 0.0005)) {
        started = true;
        keyPts = p.pts;
      }
      if (started) ref.videoBytes += p.size;
    }
  }
  if (ref.audioPid >= 0) {
    // A program whose video has no picture to start from plays its audio
    // alone, from its start.
    bool started = ref.videoPid < 0 || keyPts < 0;
    bool reached = started;
    for (const Packet& p : packets(ref.audioPid)) {
      if (!started && p.pts >= 0 && p.pts >= keyPts - 0.1) started = true;
      if (started) ref.audioBytes += p.size;
      if (!reached && p.pts >= 0 && p.pts + p.duration > keyPts) reached = true;
      if (reached) ref.audioBytesFromKey += p.size;
    }
  }
  return ref;
}

std::vector<std::string> CorpusStreams() {
  std::vector<std::string> files;
  const fs::path corpus = testing_support::CorpusDir();
  if (corpus.empty()) return {"(no corpus)"};
  std::ifstream manifest(corpus / "MANIFEST.tsv");
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string path = line.substr(0, line.find('\t'));
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".srt") == 0) continue;
    files.push_back(path);
  }
  return files;
}

// Captures that do not reach the shares yet, and why; their line is printed
// and their shares are not asserted.
const std::map<std::string, std::string> kNotYet = {
    {"tsduck-test/test-143.ts",
     "bit errors everywhere: its PMT is voted from damaged copies, but its PCRs and PTSs jump by hours, and the "
     "pictures and audio that the jumps fall in are dropped"},
    {"tsduck-test/reference/test-011.ts",
     "its first program (8801) is scrambled, and the filter plays the first clear one (8802), which holds no key "
     "frame in the 0.1 s captured"},
    // Its one picture (a CRA, 0.2 s) refers to an SPS whose 16x16 scaling
    // list 1 is predicted from matrix -2 (scaling_list_pred_matrix_id_delta 3):
    // libavcodec and libde265 decode nothing of it either.
    {"tsduck-test/test-146.ts", "its HEVC SPS is invalid (a scaling list predicted from no matrix): no decoder starts"},
};

// Captures with lost packets whose video falls short of the share by the
// pictures the losses fell in, which are left out (a damaged key picture is
// kept): the share they must reach instead.
const std::map<std::string, double> kLossyVideo = {
    {"tsduck-test/reference/test-059.2.ts", 90.0},       // 84 of ffprobe's 88 pictures: the others hold lost packets
    {"tsduck-test/reference/test-089.000000.ts", 88.0},  // 87 of ffprobe's 95 pictures: the others hold lost packets
};

class CorpusShares : public testing::TestWithParam<std::string> {};

TEST_P(CorpusShares, PlaysFromTheFirstKeyFrameToTheLastSample) {
  const fs::path corpus = testing_support::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe is the judge";
  const fs::path file = corpus / GetParam();
  const Reference ref = ReferenceOf(file);
  if (ref.videoPid < 0 && ref.audioPid < 0) {
    std::printf("SHARE %s\tvideo -\taudio -\tffprobe sees no program whose video or audio we play carries packets\n", GetParam().c_str());
    GTEST_SKIP() << "ffprobe sees no packet of a program's video or audio that we play";
  }

  testing_support::IsolatedEnvironment env;
  const fs::path out = env.dir() / "out";
  const auto run = cli_test::Brisklet("extract " + Quote(file) + " --out " + Quote(out), env.dir().path());

  // What each pin delivered, from samples.csv; which PIDs, from probe.
  std::map<std::string, long long> delivered;
  long long largestAudio = 0;
  std::ifstream csv(out / "samples.csv");
  std::string line;
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ',');) f.push_back(field);
    if (f.size() < 5) continue;
    delivered[f[0]] += std::stoll(f[4]);
    if (f[0] == "audio") largestAudio = std::max(largestAudio, std::stoll(f[4]));
  }
  const json probe = json::parse(cli_test::Brisklet("probe --json " + Quote(file), env.dir().path()).out, nullptr, false);
  // The stream the filter plays: the first it lists that carries packets (a
  // listed stream that never comes gives way).
  auto firstPid = [&](const char* kind) {
    if (!probe.is_object() || !probe.contains(kind)) return -1;
    for (const json& stream : probe[kind]) {
      const int pid = stream.value("pid", -1);
      if (pid >= 0 && !FfprobePackets(file, pid).empty()) return pid;
    }
    return -1;
  };
  const bool videoPidRight = firstPid("video") == ref.videoPid;
  const bool audioPidRight = firstPid("audio") == ref.audioPid;

  auto share = [](long long got, long long want) { return want > 0 ? 100.0 * got / want : 0.0; };
  const double video = videoPidRight ? share(delivered["video"], ref.videoBytes) : 0;
  const double audio = audioPidRight ? share(delivered["audio"], ref.audioBytes) : 0;
  const double audioFromKey = audioPidRight ? share(delivered["audio"], ref.audioBytesFromKey) : 0;
  auto cell = [](int pid, const std::string& codec, double s, bool right, long long want) {
    if (pid < 0) return std::string("-");
    if (want == 0) return codec + " (no packets from the first key frame)";
    char text[96];
    std::snprintf(text, sizeof(text), "%s 0x%x %.1f%%%s", codec.c_str(), pid, s, right ? "" : " (other PID chosen)");
    return std::string(text);
  };
  char fromKey[48] = "";
  if (ref.audioPid >= 0 && ref.audioBytesFromKey > 0)
    std::snprintf(fromKey, sizeof(fromKey), " (%.1f%% from the key frame)", audioFromKey);
  std::printf("SHARE %s\tvideo %s\taudio %s%s\texit %d\n", GetParam().c_str(),
              cell(ref.videoPid, ref.videoCodec, video, videoPidRight, ref.videoBytes).c_str(),
              cell(ref.audioPid, ref.audioCodec, audio, audioPidRight, ref.audioBytes).c_str(), fromKey, run.status);

  // Packets of 192 or 204 bytes are not read by the filter.
  if (run.err.find("-byte packets") != std::string::npos) return;
  if (kNotYet.count(GetParam())) {
    std::printf("  not asserted: %s\n", kNotYet.at(GetParam()).c_str());
    return;
  }
  if (ref.videoPid >= 0 && ref.videoBytes > 0) {
    const auto lossy = kLossyVideo.find(GetParam());
    EXPECT_GE(video, lossy == kLossyVideo.end() ? 97.0 : lossy->second) << "video of " << GetParam();
  }
  // Audio starts with the PES that the key frame's time falls into: judged
  // from the frame that time falls into (0.1 s before the key frame would
  // ask for more than a capture holds whose audio after its only key frame
  // is shorter than that), and it goes back no further than that PES.
  if (ref.audioPid >= 0 && ref.audioBytesFromKey > 0) {
    EXPECT_GE(audioFromKey, 90.0) << "audio of " << GetParam() << " (" << audio << " % from 0.1 s before)";
  }
  if (audioPidRight && ref.audioBytes > 0) {
    EXPECT_LE(delivered["audio"], ref.audioBytes + largestAudio) << "audio of " << GetParam();
  }
  // Nothing beyond what the stream holds.
  EXPECT_LE(video, 100.5) << "video of " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusShares, testing::ValuesIn(CorpusStreams()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
