// The stream builder judged by ffprobe: streams it writes must be read by
// FFmpeg's demultiplexer with the PIDs, types and languages as built, and
// the payload it splits over packets must reassemble into decodable
// elementary streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "tools/tsbuilder/TsBuilder.h"

using nlohmann::json;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using tsbuilder::Bytes;
using tsbuilder::TsBuilder;

namespace {

using testing_support::HaveTool;
using testing_support::Quote;
using testing_support::Capture;

// ffprobe's stderr is dropped and parsing runs without exceptions, so empty or broken output comes
// back as a discarded value. is_object() is false for it, which is why the tests assert that
// before they index the result.
json Probe(const std::filesystem::path& file) {
  const std::string out = Capture("ffprobe -v error -show_programs -show_streams -of json " + Quote(file) + " 2>/dev/null");
  return json::parse(out, nullptr, false);
}

// An elementary stream made by ffmpeg (small, deterministic).
Bytes Encode(const TempDir& dir, const std::string& name, const std::string& args) {
  const auto path = dir / name;
  // What ffmpeg prints is captured but not looked at here; the caller notices a failed encode by
  // asserting that the returned bytes are not empty.
  Capture("ffmpeg -v error -y -bitexact " + args + " " + Quote(path) + " 2>&1");
  const std::string bytes = ReadFile(path);
  return Bytes(bytes.begin(), bytes.end());
}

// Writes `es` as PES packets of `chunk` bytes, the first with `pts`.
void PutEs(TsBuilder& ts, uint16_t pid, uint8_t streamId, const Bytes& es, size_t chunk, uint64_t pts,
           std::optional<uint64_t> pcr = {}) {
  // With a chunk of 3000, 7000 bytes become payloads of 3000, 3000 and 1000. An empty stream
  // writes nothing, and a chunk of 0 would never advance.
  for (size_t pos = 0; pos < es.size(); pos += chunk) {
    tsbuilder::PesSpec pes;
    pes.streamId = streamId;
    if (pos == 0) pes.pts = pts;
    pes.payload.assign(es.begin() + static_cast<long>(pos), es.begin() + static_cast<long>(std::min(es.size(), pos + chunk)));
    // The PCR goes into the adaptation field of the first PES only, along with the random access
    // flag; later chunks carry neither PTS nor PCR.
    if (pcr && pos == 0) {
      tsbuilder::AdaptationSpec a;
      a.pcrBase = *pcr;
      a.randomAccess = true;
      pes.firstAdaptation = a;
    }
    ts.Pes(pid, pes);
  }
}

// Keys are ffprobe's own id strings, such as "0x100". Streams sharing an id, or lacking one,
// collapse into a single entry, so the map's size counts distinct ids.
std::map<std::string, json> StreamsById(const json& program) {
  std::map<std::string, json> byId;
  if (!program.contains("streams")) return byId;
  for (const json& s : program["streams"]) byId[s.value("id", "")] = s;
  return byId;
}

// The const operator[] must not be used with a missing key, hence the check for "tags" first; a
// stream without a language gives an empty string.
std::string Language(const json& stream) {
  return stream.contains("tags") ? stream["tags"].value("language", "") : "";
}

}  // namespace

TEST(TsBuilderFfprobe, ProgramStreamsAndLanguagesAsBuilt) {
  if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  TempDir dir;
  const Bytes video = Encode(dir, "v.m2v", "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v mpeg2video -f mpeg2video");
  const Bytes mp2 = Encode(dir, "a.mp2", "-f lavfi -i sine=f=440:r=48000 -t 0.5 -c:a mp2 -b:a 128k -f mp2");
  const Bytes ac3 = Encode(dir, "a.ac3", "-f lavfi -i sine=f=440:r=48000 -t 0.5 -c:a ac3 -b:a 96k -f ac3");
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(mp2.empty());
  ASSERT_FALSE(ac3.empty());

  using namespace tsbuilder;
  TsBuilder ts;
  // Four streams share type 0x06, private data in PES packets, so only their descriptors can tell
  // AC-3, subtitles, teletext and E-AC-3 apart.
  const PmtSpec pmt{
      .programNumber = 0x77,
      .pcrPid = 0x100,
      .streams = {{0x02, 0x100},
                  {0x03, 0x101, {Iso639("deu")}},
                  {0x06, 0x102, {Iso639("eng"), Ac3Descriptor()}},
                  {0x81, 0x103, {Registration("AC-3"), Iso639("fra")}},
                  {0x06, 0x104, {Subtitling("fin")}},
                  {0x06, 0x105, {Teletext({{"nor", 0x02, 1, 0x50}})}},
                  {0x06, 0x106, {Eac3Descriptor(), Iso639("spa")}}}};
  ts.Pat({{0x77, 0x1000}}, 3, 0x4242).Pmt(0x1000, pmt);
  // In 90 kHz ticks the PCR is 891000, the audio PTS 900000 and the video PTS 903600: audio is due
  // 100 ms after the PCR and video 140 ms after it.
  PutEs(ts, 0x100, 0xE0, video, 3000, 900000 + 3600, 900000 - 9000);
  // Passing the full size as the chunk puts the whole stream in one PES packet. Half a second at
  // 128 kbit/s is about 8000 bytes, well within the 16-bit PES length.
  PutEs(ts, 0x101, 0xC0, mp2, mp2.size(), 900000);
  PutEs(ts, 0x102, 0xBD, ac3, ac3.size(), 900000);
  PutEs(ts, 0x103, 0xBD, ac3, ac3.size(), 900000);
  ts.Pat({{0x77, 0x1000}}, 3, 0x4242).Pmt(0x1000, pmt).Null(2);
  ASSERT_EQ(ts.Size() % 188, 0u);
  WriteFile(dir / "built.ts", ts.Str());

  const json probe = Probe(dir / "built.ts");
  ASSERT_TRUE(probe.is_object() && probe.contains("programs"));
  ASSERT_EQ(probe["programs"].size(), 1u);
  const json& program = probe["programs"][0];
  EXPECT_EQ(program["program_num"], 0x77);
  EXPECT_EQ(program["pmt_pid"], 0x1000);
  EXPECT_EQ(program["pcr_pid"], 0x100);
  auto streams = StreamsById(program);
  // PIDs 0x104 to 0x106 got no PES packets, so they are listed on the strength of the PMT alone.
  ASSERT_EQ(streams.size(), 7u);

  EXPECT_EQ(streams["0x100"]["codec_name"], "mpeg2video");
  EXPECT_EQ(streams["0x100"]["width"], 64);  // decoded: the payload was reassembled intact
  EXPECT_EQ(streams["0x100"]["height"], 48);
  EXPECT_EQ(streams["0x101"]["codec_name"], "mp2");
  EXPECT_EQ(Language(streams["0x101"]), "deu");
  EXPECT_EQ(streams["0x101"]["start_pts"], 900000);
  // ffprobe prints the sample rate as a JSON string but width and start_pts as numbers, so the
  // expected types differ.
  EXPECT_EQ(streams["0x101"]["sample_rate"], "48000");
  EXPECT_EQ(streams["0x102"]["codec_name"], "ac3");
  EXPECT_EQ(Language(streams["0x102"]), "eng");
  EXPECT_EQ(streams["0x103"]["codec_name"], "ac3");
  // The tag comes from the registration descriptor, which 0x102 lacks although it carries the same
  // AC-3 bytes.
  EXPECT_EQ(streams["0x103"]["codec_tag_string"], "AC-3");
  EXPECT_EQ(Language(streams["0x103"]), "fra");
  EXPECT_EQ(streams["0x104"]["codec_name"], "dvb_subtitle");
  EXPECT_EQ(Language(streams["0x104"]), "fin");
  EXPECT_EQ(streams["0x105"]["codec_name"], "dvb_teletext");
  EXPECT_EQ(Language(streams["0x105"]), "nor");
  EXPECT_EQ(streams["0x106"]["codec_name"], "eac3");
  EXPECT_EQ(Language(streams["0x106"]), "spa");
}

TEST(TsBuilderFfprobe, HdmvLpcmAndACorruptPmtCrc) {
  if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  using namespace tsbuilder;
  TempDir dir;
  {
    // Blu-ray style: HDMV registration on the program and on the LPCM
    // stream (stream type 0x80).
    TsBuilder ts;
    // No PES packets are written, so both codec names must follow from the PMT. Type 0x80 lies in
    // the user private range and means LPCM only under the HDMV registration.
    ts.Pat({{1, 0x100}})
        .Pmt(0x100, {.pcrPid = 0x1011,
                     .programDescriptors = {Registration("HDMV")},
                     .streams = {{0x1B, 0x1011}, {0x80, 0x1100, {Registration("HDMV")}}}})
        .Null(4);
    WriteFile(dir / "hdmv.ts", ts.Str());
    const json probe = Probe(dir / "hdmv.ts");
    ASSERT_TRUE(probe.is_object() && probe.contains("programs"));
    ASSERT_EQ(probe["programs"].size(), 1u);
    auto streams = StreamsById(probe["programs"][0]);
    EXPECT_EQ(streams["0x1011"]["codec_name"], "h264");
    EXPECT_EQ(streams["0x1100"]["codec_name"], "pcm_bluray");
  }
  {
    // A PMT whose CRC_32 is spoiled is refused where the intact one is
    // taken, so the CRC that the builder writes is the one FFmpeg checks.
    for (bool spoil : {false, true}) {
      // Both passes build the same section, so the CRC is the only difference between them.
      const Bytes pmt = PmtSection({.pcrPid = 0x101, .streams = {{0x02, 0x101}}});
      TsBuilder ts;
      ts.Pat({{1, 0x100}}).Section(0x100, spoil ? WithBadCrc(pmt) : pmt).Null(4);
      WriteFile(dir / "crc.ts", ts.Str());
      const json probe = Probe(dir / "crc.ts");
      ASSERT_TRUE(probe.is_object());
      // Counting over all programs gives 0 both when no program is listed and when one is listed
      // without streams.
      size_t streams = 0;
      if (probe.contains("programs")) {
        for (const json& p : probe["programs"]) streams += StreamsById(p).size();
      }
      EXPECT_EQ(streams, spoil ? 0u : 1u) << (spoil ? "spoilt CRC" : "intact CRC");
    }
  }
}
