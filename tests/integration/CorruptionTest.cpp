// Damaged streams through the whole filter in the graph host: bit flips,
// lost and repeated packets, zero-filled runs, 192- and 204-byte packets
// inside a stretch of the file, a garbage prefix, and a file cut in the
// middle of a packet. Every run must load, reach the end of the stream on
// each connected renderer in bounded time without a crash and with bounded
// memory, and the clean part after the damage must come out exactly as a
// clean run of the same file delivers it.
//
// To look into a failure: CORRUPTION_TEST_ONLY=<corpus source name> and
// CORRUPTION_TEST_DAMAGE=<index> narrow the run, CORRUPTION_TEST_DUMP_LOG=1
// prints the filter's log of the last run, CORRUPTION_TEST_DUMP_DIR=<dir>
// keeps the damaged file, the bytes and the sample timelines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "host/Glyphcast.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "tests/support/GraphFixture.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

constexpr size_t kPacket = 188;

constexpr bool kSanitized = testing_support::kSanitizedBuild;

// A run that does not end within this is a hang.
constexpr DWORD kEndOfStreamWaitMs = kSanitized ? 120000 : 30000;
// Growth of the peak resident memory over one run. The streams are a few
// megabytes; the sanitizers keep freed memory in quarantine.
constexpr long kPeakGrowthLimitKiB = (kSanitized ? 640 : 160) * 1024;

using testing_support::HaveFfmpeg;
using testing_support::ProcessStatusKiB;
using testing_support::ResetPeakMemory;
using testing_support::Shell;

// ---- The filter in a graph -----------------------------------------------------------

struct Playback {
  HRESULT loaded = E_FAIL;
  bool audioConnected = false, videoConnected = false, subtitleConnected = false;
  bool audioEnded = false, videoEnded = false;
  std::string audio, video;
  size_t audioSamples = 0, videoSamples = 0;
  std::string timeline;  // one line per delivered sample (for a dump)
  long peakGrowthKiB = 0;
  double seconds = 0;
};

class Graph : public testing_support::GraphFixture {
 public:
  // A renderer on the pin when the pin offers a type (a stream without
  // audio or video leaves that pin unconnected).
  host::CRendererFilter* Connect(int pin, const wchar_t* name) {
    host::RendererOptions options;
    options.keepBytes = true;
    host::CRendererFilter* renderer = AddRenderer(name, options);
    if (ConnectPin(pin, renderer) == S_OK) return renderer;
    graph->RemoveFilter(renderer);
    renderer->Release();
    return nullptr;
  }
  bool ConnectSubtitle() { return GraphFixture::ConnectSubtitle() == S_OK; }
};

// With `withVideo` false the video pin stays unconnected: the audio pin then
// reads the whole file itself and plays its audio to the end (with both pins
// connected the video pin, which does not wait between samples, reaches the
// end of the file first, and audio still queued then is not delivered).
Playback Play(const std::filesystem::path& file, bool withVideo) {
  Playback result;
  ResetPeakMemory();
  const long residentBefore = ProcessStatusKiB("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  {
    Graph g;
    result.loaded = g.filter->Load(platform::FromUtf8(file.string()).c_str(), nullptr);
    if (FAILED(result.loaded)) return result;
    g.audio = g.Connect(0, L"Audio Renderer");
    if (withVideo) g.video = g.Connect(1, L"Video Renderer");
    result.audioConnected = g.audio != nullptr;
    result.videoConnected = g.video != nullptr;
    result.subtitleConnected = g.ConnectSubtitle();
    // The TV host answers the audio selection of Load on its own thread and
    // may rebuild the audio connection: let it finish before the run (its
    // rebuild stops and restarts the graph, which is not atomic with a Run
    // from here).
    g.tvHost->Drain();
    if (g.control->Run() != S_OK) return result;
    // The video pin waits for the audio pin's compensation, so without
    // audio nothing is expected on video.
    result.audioEnded = !result.audioConnected || g.audio->WaitForEndOfStream(kEndOfStreamWaitMs);
    result.videoEnded = !result.videoConnected || g.video->WaitForEndOfStream(kEndOfStreamWaitMs);
    for (auto* r : {g.audio, g.video}) {
      if (r == nullptr) continue;
      for (const auto& sample : r->Samples())
        result.timeline += std::string(r == g.audio ? "a " : "v ") + std::to_string(sample.start / 10000) + " " +
                           std::to_string(sample.size) + (sample.discontinuity ? " d" : "") + "\n";
    }
    if (g.audio) {
      result.audio = g.audio->Bytes();
      result.audioSamples = g.audio->Samples().size();
    }
    if (g.video) {
      result.video = g.video->Bytes();
      result.videoSamples = g.video->Samples().size();
    }
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.peakGrowthKiB = ProcessStatusKiB("VmHWM") - residentBefore;
  return result;
}

std::string Describe(const Playback& p) {
  char text[256];
  std::snprintf(text, sizeof text,
                "run: load 0x%08x, audio %s %zu samples %zu bytes%s, video %s %zu samples %zu bytes%s, %.1f s, peak +%ld KiB",
                static_cast<unsigned>(p.loaded), p.audioConnected ? "connected" : "unconnected", p.audioSamples,
                p.audio.size(), p.audioEnded ? "" : " (no end)", p.videoConnected ? "connected" : "unconnected",
                p.videoSamples, p.video.size(), p.videoEnded ? "" : " (no end)", p.seconds, p.peakGrowthKiB);
  return text;
}

// ---- Damage -----------------------------------------------------------------------

using Bytes = std::string;

// The damaged stretch: from 15 % to 40 % of the file, on packet boundaries.
struct Stretch {
  size_t begin, end;
};
Stretch DamagedStretch(const Bytes& s) {
  const size_t packets = s.size() / kPacket;
  return {packets * 15 / 100 * kPacket, packets * 40 / 100 * kPacket};
}

Bytes FlipBits(const Bytes& s, double rate, uint32_t seed) {
  Bytes out = s;
  const Stretch d = DamagedStretch(s);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  for (size_t i = d.begin; i < d.end; ++i)
    if (chance(rng) < rate) out[i] = static_cast<char>(out[i] ^ (1 << (rng() % 8)));
  return out;
}

// Each packet of the stretch is kept, dropped or repeated.
Bytes EditPackets(const Bytes& s, int dropEvery, int repeatEvery, uint32_t seed) {
  const Stretch d = DamagedStretch(s);
  Bytes out = s.substr(0, d.begin);
  std::mt19937 rng(seed);
  for (size_t at = d.begin; at < d.end; at += kPacket) {
    if (dropEvery > 0 && rng() % dropEvery == 0) continue;
    out.append(s, at, kPacket);
    if (repeatEvery > 0 && rng() % repeatEvery == 0) out.append(s, at, kPacket);
  }
  out.append(s, d.end, std::string::npos);
  return out;
}

// Runs of zero bytes, 1000 to 5000 long, every 64 KiB or so.
Bytes ZeroRuns(const Bytes& s, uint32_t seed) {
  Bytes out = s;
  const Stretch d = DamagedStretch(s);
  std::mt19937 rng(seed);
  for (size_t at = d.begin + rng() % 65536; at < d.end; at += 32768 + rng() % 65536) {
    const size_t run = std::min<size_t>(1000 + rng() % 4000, d.end - at);
    std::fill(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + run), '\0');
  }
  return out;
}

// The stretch as 192-byte packets (a 4-byte time code before each sync
// byte, as in M2TS) or as 204-byte packets (16 bytes of parity after each).
Bytes WidenPackets(const Bytes& s, size_t width, uint32_t seed) {
  const Stretch d = DamagedStretch(s);
  Bytes out = s.substr(0, d.begin);
  std::mt19937 rng(seed);
  auto noise = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(rng()));
  };
  for (size_t at = d.begin; at < d.end; at += kPacket) {
    if (width == 192) noise(4);
    out.append(s, at, kPacket);
    if (width == 204) noise(16);
  }
  out.append(s, d.end, std::string::npos);
  return out;
}

Bytes GarbagePrefix(const Bytes& s, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  for (int i = 0; i < 5000; ++i) out.push_back(static_cast<char>(rng()));
  // A few stray sync bytes, one of them 188 bytes before another.
  out[100] = out[288] = out[4000] = 0x47;
  return out + s;
}

// Cut 93 bytes into the packet at 70 % of the file.
Bytes TruncateMidPacket(const Bytes& s) { return s.substr(0, (s.size() / kPacket) * 70 / 100 * kPacket + 93); }

enum class Expect {
  kTailPlays,    // what follows the damaged stretch comes out as in the clean run
  kAllPlays,     // damage before the stream: everything plays
  kStartPlays,   // the file ends early: what comes before the cut plays
};

struct Damage {
  const char* name;
  std::function<Bytes(const Bytes&)> apply;
  Expect expect;
};

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages = {
      {"bit flips 1/1000", [](const Bytes& s) { return FlipBits(s, 0.001, 1); }, Expect::kTailPlays},
      {"bit flips 1/100", [](const Bytes& s) { return FlipBits(s, 0.01, 2); }, Expect::kTailPlays},
      {"dropped packets", [](const Bytes& s) { return EditPackets(s, 20, 0, 3); }, Expect::kTailPlays},
      {"repeated packets", [](const Bytes& s) { return EditPackets(s, 0, 20, 4); }, Expect::kTailPlays},
      {"zero-filled runs", [](const Bytes& s) { return ZeroRuns(s, 5); }, Expect::kTailPlays},
      {"192-byte packets", [](const Bytes& s) { return WidenPackets(s, 192, 6); }, Expect::kTailPlays},
      {"204-byte packets", [](const Bytes& s) { return WidenPackets(s, 204, 7); }, Expect::kTailPlays},
      {"garbage prefix", [](const Bytes& s) { return GarbagePrefix(s, 8); }, Expect::kAllPlays},
      {"truncated mid-packet", [](const Bytes& s) { return TruncateMidPacket(s); }, Expect::kStartPlays},
  };
  return damages;
}

// The part of a clean run's bytes that the damaged run must contain
// unchanged, as fractions of the clean bytes. The end of a run is left out:
// samples still queued when the file ends need not all be delivered.
std::string Expected(const std::string& clean, Expect expect) {
  double from = 0.55, to = 0.75;
  if (expect == Expect::kAllPlays) from = 0.02;
  if (expect == Expect::kStartPlays) from = 0.02, to = 0.12;
  return clean.substr(static_cast<size_t>(clean.size() * from),
                      static_cast<size_t>(clean.size() * (to - from)));
}

// ---- Streams ---------------------------------------------------------------------

struct Source {
  std::string name;
  std::filesystem::path path;
  // Which damages it gets (indexes into Damages()); empty: all.
  std::vector<size_t> damages;
};

class Corruption : public ::testing::Test {
 protected:
  // Two passes per file: audio and video pins (robustness, and the video
  // after the damage), then the audio pin alone (the audio after it).
  void CheckSource(const Source& source) {
    SCOPED_TRACE(source.name);
    const Bytes original = ReadFile(source.path);
    ASSERT_GT(original.size(), 100 * kPacket);
    Playback clean[2];
    for (int pass = 0; pass < 2; ++pass) {
      clean[pass] = Play(source.path, pass == 0);
      SCOPED_TRACE(Describe(clean[pass]));
      ASSERT_EQ(clean[pass].loaded, S_OK);
      ASSERT_TRUE(clean[pass].audioEnded && clean[pass].videoEnded) << "the clean stream does not end";
      ASSERT_FALSE(clean[pass].audio.empty() && clean[pass].video.empty()) << "the clean stream plays nothing";
    }

    const char* onlyDamage = std::getenv("CORRUPTION_TEST_DAMAGE");
    for (size_t i = 0; i < Damages().size(); ++i) {
      if (onlyDamage != nullptr && std::to_string(i) != onlyDamage) continue;
      if (!source.damages.empty() && std::find(source.damages.begin(), source.damages.end(), i) == source.damages.end())
        continue;
      const Damage& damage = Damages()[i];
      SCOPED_TRACE(damage.name);
      const auto path = dir / (source.name + "-damaged.ts");
      WriteFile(path, damage.apply(original));
      for (int pass = 0; pass < 2; ++pass) {
        const Playback run = Play(path, pass == 0);
        SCOPED_TRACE(Describe(run));
        ASSERT_EQ(run.loaded, S_OK);
        EXPECT_EQ(run.audioConnected, clean[pass].audioConnected);
        EXPECT_EQ(run.videoConnected, clean[pass].videoConnected);
        EXPECT_TRUE(run.audioEnded) << "no end of stream on audio within " << kEndOfStreamWaitMs << " ms";
        EXPECT_TRUE(run.videoEnded) << "no end of stream on video within " << kEndOfStreamWaitMs << " ms";
        EXPECT_LT(run.peakGrowthKiB, kPeakGrowthLimitKiB);
        // What follows the damage plays as it does undamaged: video from the
        // first pass, audio from the second.
        const std::string& cleanBytes = pass == 0 ? clean[0].video : clean[1].audio;
        const std::string& damagedBytes = pass == 0 ? run.video : run.audio;
        if (cleanBytes.size() >= 10000) {
          const std::string expected = Expected(cleanBytes, damage.expect);
          EXPECT_NE(damagedBytes.find(expected), std::string::npos)
              << (pass == 0 ? "video" : "audio") << ": " << damagedBytes.size() << " bytes delivered against "
              << cleanBytes.size() << " clean; the stretch of " << expected.size() << " bytes is missing";
        }
        if (const char* dump = std::getenv("CORRUPTION_TEST_DUMP_DIR")) {
          const std::string base = std::string(dump) + "/" + source.name + "-" + std::to_string(i) + "-" +
                                   std::to_string(pass);
          WriteFile(base + "-clean.bytes", cleanBytes);
          WriteFile(base + "-damaged.bytes", damagedBytes);
          WriteFile(base + "-clean.timeline", clean[pass].timeline);
          WriteFile(base + "-damaged.timeline", run.timeline);
          std::filesystem::copy_file(path, base + ".ts", std::filesystem::copy_options::overwrite_existing);
        }
      }
      std::filesystem::remove(path);
    }
  }

  std::filesystem::path Ffmpeg(const std::string& name, const std::string& codecs) {
    const auto path = dir / name;
    const std::string cmd = "ffmpeg -v error -y -bitexact -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                            "sine=frequency=1000:sample_rate=48000 -t 8 " + codecs + " -f mpegts '" +
                            path.string() + "'";
    EXPECT_TRUE(Shell(cmd));
    return path;
  }

  void TearDown() override {
    if (HasFailure() && std::getenv("CORRUPTION_TEST_DUMP_LOG"))
      for (const std::string& line : env.LogLines()) std::fprintf(stderr, "%s\n", line.c_str());
  }

  IsolatedEnvironment env;
  TempDir dir;
};

TEST_F(Corruption, FfmpegMpeg2AndMp2SurvivesEveryDamage) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  CheckSource({"mpeg2", Ffmpeg("mpeg2.ts", "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 128k"), {}});
}

TEST_F(Corruption, FfmpegH264AndAacSurvivesEveryDamage) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  CheckSource({"h264", Ffmpeg("h264.ts", "-s 640x480 -pix_fmt yuv420p -c:v libx264 -g 25 -c:a aac -b:a 96k"), {}});
}

// A recording of the corpus and its share of the damages, so that every
// kind meets MPEG-2 and H.264 recordings across the set.
struct CorpusRecording {
  const char* name;
  const char* file;
  std::vector<size_t> damages;
};

class CorpusRecordings : public Corruption, public ::testing::WithParamInterface<CorpusRecording> {};

TEST_P(CorpusRecordings, SurviveDamage) {
  const CorpusRecording& recording = GetParam();
  const char* only = std::getenv("CORRUPTION_TEST_ONLY");
  if (only != nullptr && recording.name != std::string(only)) GTEST_SKIP() << "CORRUPTION_TEST_ONLY=" << only;
  const auto path = testing_support::CorpusFile(recording.file);
  if (path.empty()) GTEST_SKIP() << "corpus stream " << recording.file << " not found";
  CheckSource({recording.name, path, recording.damages});
}

INSTANTIATE_TEST_SUITE_P(
    Corruption, CorpusRecordings,
    ::testing::Values(
        // MPEG-2, MP2
        CorpusRecording{"test-025", "tsduck-test/test-025.ts", {0, 3, 6, 7}},
        // H.264, MP2
        CorpusRecording{"test-064", "tsduck-test/test-064.ts", {1, 4, 7, 8}},
        // H.264, AC-3, DVB subtitles
        CorpusRecording{"test-009", "tsduck-test/reference/test-009.ts", {0, 2, 5, 8}},
        // MPEG-2, MP2, DVB subtitles
        CorpusRecording{"test-206", "tsduck-test/reference/test-206.1.ts", {1, 3, 5, 6}}),
    [](const ::testing::TestParamInfo<CorpusRecording>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

}  // namespace
