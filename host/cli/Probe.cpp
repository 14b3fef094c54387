// brisklet probe: loads the source and reports what the filter found.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <nlohmann/json.hpp>

#include "filter/SourceKind.h"
#include "host/cli/Commands.h"
#include "host/cli/ProbeAudio.h"
#include "host/cli/Session.h"
#include "host/cli/TeletextOutput.h"
#include "platform/win32/strings.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

// "deu" or, for a stream with two languages, "deu,eng" (as ffprobe joins
// them); "" when the stream names none (the tables keep "UNK" then).
std::string Language(const char* text) {
  std::string_view bytes(text, strnlen(text, 7));
  if (bytes.compare(0, 3, "UNK") == 0) bytes.remove_prefix(3);
  if (bytes.size() <= 3) return platform::ValidUtf8(bytes);
  return platform::ValidUtf8(bytes.substr(0, 3)) + "," + platform::ValidUtf8(bytes.substr(3));
}

// Adds "language" when the stream names one.
void PutLanguage(Json& j, const char* text) {
  const std::string language = Language(text);
  if (!language.empty()) j["language"] = language;
}

// libavcodec's names of the codecs of the stream types the filter plays.
std::string VideoCodecName(int streamType) {
  switch (streamType) {
    case 0x01: return "mpeg1video";
    case 0x02: return "mpeg2video";
    case 0x1B: return "h264";
    case 0x24: return "hevc";
    default: return "";
  }
}

std::string AudioCodecName(int streamType) {
  switch (streamType) {
    case 0x03:
    case 0x04: return "mp2";
    case 0x0F: return "aac";
    case 0x11: return "aac_latm";
    case 0x80: return "pcm_bluray";
    case 0x81: return "ac3";
    case 0x82: return "dts";
    case 0x84:
    case 0x87: return "eac3";
    default: return "";
  }
}

// A codec name or, for a stream type without one, null.
Json Codec(const std::string& name) { return name.empty() ? Json(nullptr) : Json(name); }

Json Pcr(int64_t base) { return base < 0 ? Json(nullptr) : Json(base); }

// The MPEG audio stream types, which other formats are carried under too.
bool IsMpegAudioType(int streamType) { return streamType == 0x03 || streamType == 0x04; }

// Codecs found in the audio frames, by PID.
using SniffedCodecs = std::map<int, std::string>;

// The streams of a program: "video", "audio", "other", "subtitles" and
// "teletext" of `j`. An MPEG audio stream is named by what its frames are
// where `sniffed` knows them.
void PutStreams(Json& j, const BriskletProgramInfo& info, const SniffedCodecs& sniffed) {
  j["video"] = Json::array();
  for (int i = 0; i < info.videoCount; ++i)
    j["video"].push_back({{"pid", info.video[i].pid},
                          {"stream_type", info.video[i].streamType},
                          {"codec", Codec(VideoCodecName(info.video[i].streamType))}});
  j["audio"] = Json::array();
  for (int i = 0; i < info.audioCount; ++i) {
    std::string codec = AudioCodecName(info.audio[i].streamType);
    const auto found = sniffed.find(info.audio[i].pid);
    if (IsMpegAudioType(info.audio[i].streamType) && found != sniffed.end()) codec = found->second;
    Json a = {{"pid", info.audio[i].pid},
              {"stream_type", info.audio[i].streamType},
              {"codec", Codec(codec)},
              {"supported", true}};
    PutLanguage(a, info.audio[i].language);
    j["audio"].push_back(a);
  }
  // Streams the filter does not deliver, never silently left out.
  j["other"] = Json::array();
  for (int i = 0; i < info.otherCount; ++i) {
    Json o = {{"pid", info.other[i].pid},
              {"stream_type", info.other[i].streamType},
              {"codec", std::string(info.other[i].codec, strnlen(info.other[i].codec, sizeof(info.other[i].codec)))},
              {"supported", false}};
    PutLanguage(o, info.other[i].language);
    j["other"].push_back(o);
  }
  j["subtitles"] = Json::array();
  for (int i = 0; i < info.subtitleCount; ++i) {
    Json sub = {{"pid", info.subtitles[i].pid}, {"codec", "dvb_subtitle"}};
    PutLanguage(sub, info.subtitles[i].language);
    j["subtitles"].push_back(sub);
  }
  Json pages = Json::array();
  for (int i = 0; i < info.teletextPageCount; ++i) {
    Json page = {{"page", DialledTeletextPage(info.teletext[i].page)}, {"type", info.teletext[i].type}};
    PutLanguage(page, info.teletext[i].language);
    pages.push_back(page);
  }
  j["teletext"] = {{"pid", info.teletextPid > 0 ? Json(info.teletextPid) : Json(nullptr)}, {"pages", pages}};
}

Json Describe(const std::string& source, const Session& session) {
  const BriskletProgramInfo info = session.ProgramInfo();
  const std::vector<Session::Program> programs = session.Programs();
  // A recording's MPEG audio streams are looked at: AAC and others come
  // under those stream types too.
  SniffedCodecs sniffed;
  if (brisklet::ClassifySource(source) == brisklet::SourceKind::File) {
    std::set<int> pids;
    auto add = [&pids](const BriskletProgramInfo& p) {
      for (int i = 0; i < p.audioCount; ++i)
        if (IsMpegAudioType(p.audio[i].streamType)) pids.insert(p.audio[i].pid);
    };
    add(info);
    for (const Session::Program& p : programs) add(p.info);
    sniffed = SniffAudioCodecs(source, pids);
  }
  Json j;
  j["source"] = source;
  j["kind"] = brisklet::SourceKindName(brisklet::ClassifySource(source));
  j["program"] = {{"service_id", info.serviceId}, {"pmt_pid", info.pmtPid}, {"pcr_pid", info.pcrPid}};
  PutStreams(j, info, sniffed);
  if (info.videoFormatValid) {
    std::string codec = session.VideoCodec();
    if (codec.empty()) codec = info.videoFormatType == 3 ? "hevc" : info.videoFormatType == 2 ? "h264" : "mpeg2";
    j["video_format"] = {{"codec", codec},           {"width", info.width},          {"height", info.height},
                         {"aspect_x", info.aspectX}, {"aspect_y", info.aspectY},     {"fps", info.fps},
                         {"interlaced", info.interlaced != 0}};
    // A stream that gives no sample aspect (H.264 without it in the VUI)
    // leaves the display aspect unknown (0:0); a player shows square
    // pixels then, so the picture's own proportions are given beside it.
    if ((info.aspectX == 0 || info.aspectY == 0) && info.width > 0 && info.height > 0) {
      const int divisor = std::gcd(info.width, info.height);
      j["video_format"]["aspect_assumed"] =
          std::to_string(info.width / divisor) + ":" + std::to_string(info.height / divisor);
    }
    // The exact rate: "30000/1001", and as a viewer reads it, 29.97.
    if (info.frameRateDen != 0) {
      const double rate = static_cast<double>(info.frameRateNum) / info.frameRateDen;
      j["video_format"]["frame_rate"] = std::to_string(info.frameRateNum) + "/" + std::to_string(info.frameRateDen);
      j["video_format"]["frame_rate_value"] = std::round(rate * 100) / 100;
    }
  } else {
    j["video_format"] = nullptr;
  }
  j["duration_ms"] = info.durationMs;
  j["start_pcr"] = Pcr(info.startPcr);
  j["end_pcr"] = Pcr(info.endPcr);
  // Every program of the PAT, in its order; "chosen" marks the one above.
  j["programs"] = Json::array();
  for (const Session::Program& p : programs) {
    Json program = {{"service_id", p.info.serviceId},
                    {"pmt_pid", p.info.pmtPid},
                    {"pcr_pid", p.pmtSeen ? Json(p.info.pcrPid) : Json(nullptr)},
                    {"chosen", p.chosen},
                    {"pmt_found", p.pmtSeen}};
    PutStreams(program, p.info, sniffed);
    j["programs"].push_back(program);
  }
  return j;
}

// 25, 29.97, 23.98: the exact rate to two places where known, else the
// whole frames.
std::string Rate(const Json& format) {
  if (!format.contains("frame_rate_value")) return format["fps"].dump();
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", format["frame_rate_value"].get<double>());
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string Pid(const Json& pid) {
  char text[32];
  std::snprintf(text, sizeof(text), "%d (0x%X)", pid.get<int>(), pid.get<unsigned>());
  return text;
}

// ", codec NAME" when the stream has a codec name.
std::string CodecText(const Json& stream) {
  return stream["codec"].is_null() ? "" : ", codec " + stream["codec"].get<std::string>();
}
// ", language XXX" when the stream names one.
std::string LanguageText(const Json& stream) {
  return stream.contains("language") ? ", language " + stream["language"].get<std::string>() : "";
}

// The stream lines of a program, each after `indent`.
void PrintStreams(const Json& j, const char* indent) {
  for (const Json& v : j["video"])
    std::cout << indent << "video: PID " << Pid(v["pid"]) << ", stream type " << v["stream_type"] << CodecText(v) << "\n";
  for (const Json& a : j["audio"])
    std::cout << indent << "audio: PID " << Pid(a["pid"]) << ", stream type " << a["stream_type"] << CodecText(a)
              << LanguageText(a) << "\n";
  for (const Json& o : j["other"])
    std::cout << indent << "not delivered: PID " << Pid(o["pid"]) << ", stream type " << o["stream_type"] << CodecText(o) << "\n";
  for (const Json& s : j["subtitles"]) std::cout << indent << "subtitles: PID " << Pid(s["pid"]) << LanguageText(s) << "\n";
  if (!j["teletext"]["pid"].is_null()) {
    std::cout << indent << "teletext: PID " << Pid(j["teletext"]["pid"]);
    for (const Json& page : j["teletext"]["pages"])
      std::cout << ", page " << page["page"] << " (type " << page["type"] << LanguageText(page) << ")";
    std::cout << "\n";
  }
}

void PrintText(const std::string& source, const Json& j) {
  std::cout << "source: " << source << " (" << j["kind"].get<std::string>() << ")\n";
  const Json& p = j["program"];
  std::cout << "program: service " << p["service_id"] << ", PMT PID " << Pid(p["pmt_pid"]) << ", PCR PID "
            << Pid(p["pcr_pid"]) << "\n";
  PrintStreams(j, "");
  const Json& f = j["video_format"];
  if (!f.is_null()) {
    std::cout << "video format: " << f["codec"].get<std::string>() << " " << f["width"] << "x" << f["height"] << ", aspect ";
    if (f.contains("aspect_assumed"))
      std::cout << f["aspect_assumed"].get<std::string>() << " (the stream gives no sample aspect: square pixels assumed)";
    else
      std::cout << f["aspect_x"] << ":" << f["aspect_y"];
    std::cout << ", " << Rate(f) << " fps, " << (f["interlaced"].get<bool>() ? "interlaced" : "progressive") << "\n";
  }
  char duration[64];
  std::snprintf(duration, sizeof(duration), "%.3f s", j["duration_ms"].get<double>() / 1000.0);
  std::cout << "duration: " << duration << " (" << j["duration_ms"] << " ms)";
  if (!j["start_pcr"].is_null() && !j["end_pcr"].is_null())
    std::cout << ", PCR " << j["start_pcr"] << " to " << j["end_pcr"];
  std::cout << "\n";
  // With several programs, each with its streams; "*" marks the chosen one.
  if (j["programs"].size() < 2) return;
  std::cout << "programs: " << j["programs"].size() << " (* chosen)\n";
  for (const Json& program : j["programs"]) {
    std::cout << (program["chosen"].get<bool>() ? "* " : "  ") << "service " << program["service_id"] << ", PMT PID "
              << Pid(program["pmt_pid"]);
    if (!program["pmt_found"].get<bool>()) {
      std::cout << ": no PMT in the stream\n";
      continue;
    }
    std::cout << ", PCR PID " << Pid(program["pcr_pid"]) << "\n";
    PrintStreams(program, "    ");
  }
}

}  // namespace

int Probe(host::FilterModule& module, const std::string& source, bool json, int program) {
  std::unique_ptr<DemoFile> demo;
  std::string name = source;
  if (name.empty()) {
    demo = std::make_unique<DemoFile>();
    if (!demo->ok()) return Fail("cannot write the demo stream to the temporary folder");
    name = demo->path();
  }
  Session session(module);
  session.SetProgram(program);
  if (!session.Create() || !session.Open(name, false)) return Fail(session.Error());
  const Json j = Describe(name, session);
  if (json) std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  else PrintText(name, j);
  return 0;
}

}  // namespace cli
