// The program tables of every real recording in the corpus, as the PAT and
// PMT parsers report them, compared with FFmpeg's view of the same file:
// PMT PID, PCR PID, video PIDs and types, audio PIDs, types and languages,
// DVB subtitle PIDs and languages, and the teletext PID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tables/PatParser.h"
#include "tools/tsbuilder/TsBuilder.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "transport/PacketSync.h"

using nlohmann::json;

namespace {

bool HaveFfprobe() { return testing_support::HaveTool("ffprobe"); }
using testing_support::Capture;
using testing_support::Quote;

// Keeps the last report of the program the PAT parser chose (the tables as
// they stand at the end of the file).
class FirstReport : public IPatParserCallback {
 public:
  void OnNewChannel(CChannelInfo& info) override { first = info; }
  std::optional<CChannelInfo> first;
};

class Reader : public CPacketSync {
 public:
  explicit Reader(IPatParserCallback* callback) { pat.SetCallback(callback); }
  void OnTsPacket(const uint8_t* packet) override { pat.OnTsPacket(packet); }
  CPatParser pat;
};

// Packet size of the file: plain 188-byte packets, or 192 (a 4-byte time
// code before each packet, as on Blu-ray/AVCHD) or 204 (16 bytes of
// Reed-Solomon parity after each).
struct Framing {
  size_t size;
  size_t syncOffset;
};
std::optional<Framing> DetectFraming(const std::string& bytes) {
  for (Framing f : {Framing{188, 0}, Framing{192, 4}, Framing{204, 0}}) {
    bool ok = bytes.size() >= f.size * 5 + f.syncOffset;
    for (size_t i = 0; ok && i < 5; ++i) ok = static_cast<uint8_t>(bytes[f.syncOffset + i * f.size]) == 0x47;
    if (ok) return f;
  }
  return std::nullopt;
}

std::optional<CChannelInfo> ParseTables(const std::string& bytes) {
  FirstReport report;
  Reader reader(&report);
  // As the filter reads a file: blocks of 39480 bytes through packet sync,
  // which takes packets in 192- and 204-byte frames too.
  if (DetectFraming(bytes)) {
    constexpr size_t kBlock = 39480;
    for (size_t pos = 0; pos < bytes.size(); pos += kBlock)
      reader.FeedData(reinterpret_cast<const uint8_t*>(bytes.data()) + pos,
                      static_cast<int>(std::min(kBlock, bytes.size() - pos)));
  }
  // As the filter does at the end of the data: the program is chosen among
  // the PMTs that came.
  reader.pat.ChooseAtEnd();
  return report.first;
}

// Counts the sections on `pid` that begin at a pointer_field and pass the
// CRC_32, reassembled plainly and checked with the stream builder's own
// bitwise CRC, apart from the code under test.
int IntactSections(const std::string& bytes, uint16_t pid) {
  const std::optional<Framing> framing = DetectFraming(bytes);
  if (!framing) return 0;
  int intact = 0;
  std::vector<uint8_t> section;
  size_t wanted = 0;
  for (size_t pos = framing->syncOffset; pos + 188 <= bytes.size(); pos += framing->size) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
    if (p[0] != 0x47 || (p[1] & 0x80) || ((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[3] & 0x10)) continue;
    size_t start = (p[3] & 0x20) ? 5 + p[4] : 4;
    if (start >= 188) continue;
    if (p[1] & 0x40) {
      start += 1 + p[start];
      section.clear();
      wanted = 0;
      if (start + 3 > 188) continue;
      wanted = (((p[start + 1] & 0x0F) << 8) | p[start + 2]) + 3;
    } else if (wanted == 0) {
      continue;
    }
    section.insert(section.end(), p + start, p + 188);
    if (section.size() >= wanted) {
      if (tsbuilder::Crc32Mpeg2(section.data(), wanted) == 0) ++intact;
      wanted = 0;
    }
  }
  return intact;
}

struct FfStream {
  uint16_t pid;
  int streamType;  // from the demultiplexer's trace of the PMT
  std::set<int> descriptorTags;  // likewise
  std::string codec;
  std::vector<std::string> languages;
};

struct FfProgram {
  int number, pmtPid, pcrPid;
  std::vector<FfStream> streams;
};

std::vector<std::string> SplitCodes(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string code;
  while (std::getline(in, code, ',')) out.push_back(code);
  return out;
}

std::vector<FfProgram> Probe(const std::filesystem::path& file, std::string& error) {
  // Stream types are not in ffprobe's JSON (codec_tag holds a registration
  // code where there is one); its trace of each PMT entry has them.
  // The descriptor tags traced after an entry belong to it.
  const std::string trace = Capture("ffprobe -v trace -show_programs -of json " + Quote(file) + " 2>&1 >/dev/null");
  std::map<uint16_t, int> types;
  std::map<uint16_t, std::set<int>> tags;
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
      // A PID that several PMTs list keeps the first real type found
      // (another program's trace may show it as type 0).
      const int type = std::stoi(m[1], nullptr, 16);
      const auto pid = static_cast<uint16_t>(current);
      if (!types.count(pid) || types[pid] == 0) types[pid] = type;
    } else if (current >= 0 && std::regex_search(line, m, tag)) {
      tags[static_cast<uint16_t>(current)].insert(std::stoi(m[1], nullptr, 16));
    }
  }

  const json out = json::parse(Capture("ffprobe -v quiet -show_programs -of json " + Quote(file)), nullptr, false);
  std::vector<FfProgram> programs;
  if (!out.is_object()) {
    error = "ffprobe gave no JSON";
    return programs;
  }
  if (!out.contains("programs")) return programs;
  for (const json& p : out["programs"]) {
    FfProgram program{p.value("program_num", -1), p.value("pmt_pid", -1), p.value("pcr_pid", -1), {}};
    if (p.contains("streams")) {
      for (const json& s : p["streams"]) {
        FfStream stream;
        stream.pid = static_cast<uint16_t>(std::stoi(s.value("id", "0x0"), nullptr, 16));
        stream.streamType = types.count(stream.pid) ? types[stream.pid] : -1;
        stream.descriptorTags = tags[stream.pid];
        stream.codec = s.value("codec_name", "");
        if (s.contains("tags")) stream.languages = SplitCodes(s["tags"].value("language", ""));
        program.streams.push_back(stream);
      }
    }
    programs.push_back(program);
  }
  return programs;
}

// The PIDs of the streams that ffprobe finds packets of.
std::set<int> PidsWithPackets(const std::filesystem::path& file) {
  const json out = json::parse(
      Capture("ffprobe -v quiet -show_entries stream=index,id:packet=stream_index -of json " + Quote(file)), nullptr,
      false);
  std::set<int> pids;
  if (!out.is_object() || !out.contains("streams") || !out.contains("packets")) return pids;
  std::map<int, int> pidOf;
  for (const json& s : out["streams"]) pidOf[s.value("index", -1)] = std::stoi(s.value("id", "0x0"), nullptr, 16);
  for (const json& p : out["packets"])
    if (pidOf.count(p.value("stream_index", -1))) pids.insert(pidOf[p.value("stream_index", -1)]);
  return pids;
}

std::string Hex(int v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%x", v);
  return b;
}

// What the PMT parser keeps of one of ffprobe's streams.
enum class Kind { Video, Audio, Subtitle, Teletext, NotKept };
struct Expectation {
  Kind kind;
  int type = 0;
  std::string why = {};  // for NotKept
};

Expectation Expect(const FfStream& s) {
  const int t = s.streamType;
  if (t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24) return {Kind::Video, t};
  if (t == 0x80) return s.codec == "pcm_bluray" ? Expectation{Kind::Audio, 0x80} : Expectation{Kind::Video, 0x02};
  if (t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == 0x81 || t == 0x84) return {Kind::Audio, t};
  // E-AC-3 and DTS are kept as one type each, whatever type carried them.
  if (t == 0x87) return {Kind::Audio, 0x84};
  if ((t == 0x82 || t == 0x86) && s.codec == "dts") return {Kind::Audio, 0x82};
  if (t == 0x06) {
    if (s.codec == "ac3") return {Kind::Audio, 0x81};
    if (s.codec == "eac3") return {Kind::Audio, 0x84};
    if (s.codec == "dts") return {Kind::Audio, 0x82};
    if (s.codec == "dvb_subtitle") return {Kind::Subtitle};
    if (s.codec == "dvb_teletext") return {Kind::Teletext};
    return {Kind::NotKept, 0, "private data identified by a descriptor the PMT parser does not interpret"};
  }
  if (t == 0x83 || t == 0x85 || t == 0x86)
    return {Kind::NotKept, 0, "stream type " + Hex(t) + " (" + s.codec + ") is not among the audio types the PMT parser maps"};
  return {Kind::NotKept, 0, "stream type " + Hex(t) + " carries no video, audio or subtitles for the filter"};
}

constexpr int kTagExtension = 0x7F;

class CorpusTables : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(CorpusTables, FirstReportedProgramAgreesWithFfprobe) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe is not installed; the corpus comparison needs it as its judge";
  const std::filesystem::path file = testing_support::CorpusFile(GetParam());
  if (file.empty()) GTEST_SKIP() << "corpus file " << GetParam() << " not found";
  const std::string bytes = testing_support::ReadFile(file);
  ASSERT_FALSE(bytes.empty()) << file;

  std::string error;
  const std::vector<FfProgram> programs = Probe(file, error);
  ASSERT_TRUE(error.empty()) << error;
  bool ffprobeHasPmt = false;
  for (const FfProgram& p : programs) ffprobeHasPmt |= !p.streams.empty();

  const std::optional<CChannelInfo> report = ParseTables(bytes);
  if (!ffprobeHasPmt) {
    // No PAT with a PMT behind it in FFmpeg's view either.
    EXPECT_FALSE(report.has_value()) << "a program reported where ffprobe finds none";
    GTEST_SKIP() << "no PAT and PMT in this file";
  }
  if (!report) {
    // FFmpeg takes sections with a bad CRC_32 as they are; the section
    // decoder takes only one that passes it (as sent, or voted from damaged
    // copies, or repeated unchanged). A PMT with no such section is the
    // only reason allowed for reporting no program here.
    for (const FfProgram& p : programs) {
      if (!p.streams.empty()) {
        EXPECT_EQ(IntactSections(bytes, static_cast<uint16_t>(p.pmtPid)), 0)
            << "PMT PID " << Hex(p.pmtPid) << " has intact sections, yet no program was reported";
      }
    }
    std::printf("  %s: no program reported: every PMT section fails its CRC_32 (ffprobe accepts them anyway)\n",
                GetParam().c_str());
    RecordProperty("not_kept_by_design", "PMT sections with a bad CRC_32");
    return;
  }
  const CPidTable& t = report->PidTable;

  const FfProgram* program = nullptr;
  for (const FfProgram& p : programs) {
    if (p.pmtPid == t.PmtPid) program = &p;
  }
  ASSERT_NE(program, nullptr) << "PMT PID " << Hex(t.PmtPid) << " is none of ffprobe's programs";
  // Where no copy of the PMT passes its CRC_32 (the plain reassembly finds
  // none), the section decoder took the one the damaged copies vote for;
  // FFmpeg takes the damaged copies as they are and lists the streams of
  // all of them, so its list holds the report's, and every stream it finds
  // packets of must be in the report.
  const bool voted = IntactSections(bytes, static_cast<uint16_t>(t.PmtPid)) == 0;
  const std::set<int> withPackets = voted ? PidsWithPackets(file) : std::set<int>{};
  EXPECT_EQ(t.ServiceId, program->number);
  EXPECT_EQ(t.PcrPid, program->pcrPid);
  EXPECT_GE(report->PatVersion, 0);

  std::set<std::pair<int, int>> wantVideo, gotVideo, wantAudio, gotAudio;
  std::map<int, std::string> wantSubtitle, gotSubtitle;
  std::set<int> teletext;
  std::vector<std::string> notKept;
  for (const FfStream& s : program->streams) {
    const Expectation e = Expect(s);
    switch (e.kind) {
      case Kind::Video:
        wantVideo.insert({s.pid, e.type});
        break;
      case Kind::Audio: {
        wantAudio.insert({s.pid, e.type});
        // The first language of the ISO 639 descriptor, and a second one
        // where the parser keeps two.
        for (const AudioPidInfo& a : t.audioPids) {
          if (a.Pid != s.pid) continue;
          const std::string lang(a.Lang);
          if (s.descriptorTags.count(kTagExtension) && !s.languages.empty() && lang.substr(0, 3) != s.languages[0]) {
            // FFmpeg takes the language of a supplementary audio descriptor
            // (DVB extension descriptor) over the ISO 639 one; the PMT parser
            // reads ISO 639 only.
            notKept.push_back(Hex(s.pid) + ": language " + s.languages[0] +
                              " of the supplementary audio descriptor, not read (ISO 639 gives " + lang + ")");
          } else if (s.languages.empty()) {
            EXPECT_EQ(lang, "UNK") << "audio " << Hex(s.pid);
          } else {
            EXPECT_EQ(lang.substr(0, 3), s.languages[0]) << "audio " << Hex(s.pid);
            if (lang.size() == 6 && s.languages.size() > 1) {
              EXPECT_EQ(lang.substr(3), s.languages[1]) << Hex(s.pid);
            }
          }
        }
        break;
      }
      case Kind::Subtitle:
        wantSubtitle[s.pid] = s.languages.empty() ? "" : s.languages[0];
        break;
      case Kind::Teletext:
        teletext.insert(s.pid);
        break;
      case Kind::NotKept:
        notKept.push_back(Hex(s.pid) + ": " + e.why);
        break;
    }
  }
  for (const VideoPidInfo& v : t.videoPids) gotVideo.insert({v.Pid, v.StreamType});
  for (const AudioPidInfo& a : t.audioPids) gotAudio.insert({a.Pid, a.AudioServiceType});
  for (const SubtitlePidInfo& s : t.subtitlePids) gotSubtitle[s.Pid] = s.Lang;

  if (voted) {
    const auto heldBy = [&withPackets](const auto& want, const auto& got, const char* what) {
      const auto holds = [](const auto& list, const auto& entry) {
        return std::find(list.begin(), list.end(), entry) != list.end();
      };
      for (const auto& entry : got) EXPECT_TRUE(holds(want, entry)) << what << " " << Hex(entry.first) << " not ffprobe's";
      for (const auto& entry : want) {
        if (withPackets.count(entry.first)) {
          EXPECT_TRUE(holds(got, entry)) << what << " " << Hex(entry.first) << " carries packets";
        }
      }
    };
    heldBy(wantVideo, gotVideo, "video");
    heldBy(wantAudio, gotAudio, "audio");
    heldBy(wantSubtitle, gotSubtitle, "subtitle");
    EXPECT_FALSE(gotVideo.empty() && gotAudio.empty());
    RecordProperty("pmt", "voted from damaged copies");
  } else {
    EXPECT_EQ(gotVideo, wantVideo);
    EXPECT_EQ(gotAudio, wantAudio);
    EXPECT_EQ(gotSubtitle, wantSubtitle);
  }
  if (teletext.empty()) {
    EXPECT_EQ(t.TeletextPid, 0);
  } else {
    EXPECT_TRUE(teletext.count(t.TeletextPid)) << "teletext PID " << Hex(t.TeletextPid);
  }

  std::string note;
  for (const std::string& n : notKept) note += (note.empty() ? "" : "; ") + n;
  if (!note.empty()) RecordProperty("not_kept_by_design", note);
  std::printf("  %s: PMT %s, %zu video, %zu audio, %zu subtitle%s%s\n", GetParam().c_str(), Hex(t.PmtPid).c_str(),
              t.videoPids.size(), t.audioPids.size(), t.subtitlePids.size(), note.empty() ? "" : "; not kept: ",
              note.c_str());
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTables, ::testing::ValuesIn(testing_support::CorpusStreamNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusTables);

TEST(CorpusTablesSetup, CorpusAndJudgeArePresent) {
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "the corpus (../shared/corpus) is not beside the repository";
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe is not installed; the corpus comparison needs it as its judge";
  EXPECT_FALSE(testing_support::CorpusStreamNames().empty());
}
