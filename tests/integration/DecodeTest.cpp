// The decoding renderers behind the filter's pins: libavcodec decoders set
// up from nothing but the media type each pin connected with. Judged by
// ffmpeg's decode of the same stretch (the elementary streams extract
// writes) and of the source, over ffmpeg-made streams and the corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "filter/BriskletFilter.h"
#include "host/Decoder.h"
#include "host/FilterGraph.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "platform/dshow/mediatype.h"
#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"

using cli_test::Brisklet;
using cli_test::Capture;
using cli_test::HaveFfmpeg;
using cli_test::Quote;
using cli_test::Shell;
using testing_support::IsolatedEnvironment;
using testing_support::TempDir;

namespace {

constexpr REFERENCE_TIME kSecond = 10000000;

// Frames ffmpeg decodes from the first stream of a file (-1: none).
long long FfmpegFrames(const std::filesystem::path& file, const char* streams = "v:0") {
  const std::string out = Capture("ffprobe -v error -select_streams " + std::string(streams) +
                                  " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(file) +
                                  " 2>/dev/null");
  return out.empty() || !std::isdigit(static_cast<unsigned char>(out[0])) ? -1 : std::atoll(out.c_str());
}

struct Decoded {
  bool present = false;
  std::string codec;
  long long frames = 0, errors = 0;
};

// The "decoded PIN (CODEC): N pictures|frames, E errors" line of extract.
Decoded ParseDecoded(const std::string& out, const std::string& pin) {
  Decoded d;
  const std::string head = "decoded " + pin + " (";
  const size_t at = out.find(head);
  if (at == std::string::npos) return d;
  char codec[32] = {}, unit[16] = {};
  d.present = std::sscanf(out.c_str() + at + head.size(), "%31[a-z0-9_]): %lld %15[a-z], %lld errors", codec,
                          &d.frames, unit, &d.errors) == 4;
  d.codec = codec;
  return d;
}

std::filesystem::path FileIn(const std::filesystem::path& dir, const std::string& stem) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().stem() == stem) return e.path();
  return {};
}

struct MadeStream {
  const char* name;
  const char* ffmpegArgs;  // codecs and their settings
  const char* videoCodec;
  const char* audioCodec;
};

class DecodeMadeStreams : public testing::TestWithParam<MadeStream> {};

// Every picture and audio frame the pins deliver decodes, with no error,
// as many as ffmpeg decodes from the elementary streams extract wrote, and
// no fewer than ffmpeg decodes from the source but the one picture the
// pins hold back at the end at most.
TEST_P(DecodeMadeStreams, DecodedCountsEqualFfmpegs) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "in.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                    "sine=f=440:r=48000 -t 6 " + std::string(GetParam().ffmpegArgs) + " -f mpegts " + Quote(ts)));
  const auto result = Brisklet("extract " + Quote(ts) + " --out " + Quote(dir / "out") + " --decode", dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const Decoded video = ParseDecoded(result.out, "video");
  const Decoded audio = ParseDecoded(result.out, "audio");
  ASSERT_TRUE(video.present && audio.present) << result.out;
  EXPECT_EQ(video.codec, GetParam().videoCodec);
  EXPECT_EQ(audio.codec, GetParam().audioCodec);
  EXPECT_EQ(video.errors, 0);
  EXPECT_EQ(audio.errors, 0);
  EXPECT_EQ(video.frames, FfmpegFrames(FileIn(dir / "out", "video"), "v:0"));
  const auto audioFile = FileIn(dir / "out", "audio");
  if (audioFile.extension() == ".lpcm") {
    // Raw LPCM frames have no file format ffmpeg reads: the source's
    // frames judge, of which the pins deliver those from the first picture on.
    const long long frames = FfmpegFrames(ts, "a:0");
    EXPECT_LE(audio.frames, frames);
    EXPECT_GE(audio.frames, frames * 95 / 100);
  } else {
    EXPECT_EQ(audio.frames, FfmpegFrames(audioFile, "a:0"));
  }
  const long long source = FfmpegFrames(ts, "v:0");
  EXPECT_GE(video.frames, source - 1);
  EXPECT_LE(video.frames, source);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeMadeStreams,
    testing::Values(
        MadeStream{"Mpeg2Mp2", "-c:v mpeg2video -b:v 3M -g 12 -bf 2 -c:a mp2 -b:a 192k", "mpeg2video", "mp2"},
        MadeStream{"H264Aac", "-c:v libx264 -preset veryfast -g 25 -bf 3 -c:a aac", "h264", "aac"},
        MadeStream{"H264Ac3", "-c:v libx264 -preset veryfast -g 50 -bf 0 -c:a ac3", "h264", "ac3"},
        // E-AC-3 as ffmpeg writes it: stream type 0x87 with an "EAC3" registration.
        MadeStream{"HevcEac3", "-c:v libx265 -x265-params log-level=error:keyint=25 -c:a eac3", "hevc", "eac3"},
        // DTS as stream type 0x82.
        MadeStream{"H264Dts", "-c:v libx264 -preset veryfast -g 25 -c:a dca -strict -2", "h264", "dca"},
        // A Blu-ray file: 192-byte packets, LPCM under the HDMV registration.
        MadeStream{"M2tsH264Lpcm", "-c:v libx264 -preset veryfast -g 25 -c:a pcm_bluray -mpegts_m2ts_mode 1", "h264",
                   "pcm_bluray"}),
    [](const testing::TestParamInfo<MadeStream>& info) { return std::string(info.param.name); });

// Every corpus file whose pins deliver pictures decodes them: as many as
// ffmpeg decodes from the same stretch, up to the pictures the decoder
// flags as damaged (where the capture itself is cut or broken).
TEST(DecodeCorpus, PicturesOfEveryPlayableFileDecode) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe judges the decode";
  const std::filesystem::path corpus = testing_support::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(corpus, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".ts") files.push_back(it->path());
  if (files.empty()) GTEST_SKIP() << "no recordings in " << corpus;
  IsolatedEnvironment env;
  TempDir dir;
  int decodedFiles = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const auto out = dir / file.stem();
    const auto result = Brisklet("extract " + Quote(file) + " --out " + Quote(out) + " --decode", dir.path());
    const Decoded video = ParseDecoded(result.out, "video");
    const auto es = std::filesystem::exists(out) ? FileIn(out, "video") : std::filesystem::path();
    if (!video.present || es.empty() || std::filesystem::file_size(es) == 0) continue;
    const long long judged = FfmpegFrames(es);
    if (judged <= 0) continue;
    // Where ffmpeg itself fails on macroblocks of the stream (a broken
    // capture such as test-026), the two decoders' counts of what they
    // salvage need not agree.
    if (std::llabs(video.frames - judged) > video.errors &&
        Capture("ffmpeg -v error -i " + Quote(es) + " -f null - 2>&1").find("error while decoding") != std::string::npos) {
      std::printf("  %s: ffmpeg fails to decode parts of it; counts not compared\n", file.filename().c_str());
      continue;
    }
    ++decodedFiles;
    EXPECT_GT(video.frames, 0);
    EXPECT_LE(std::llabs(video.frames - judged), video.errors) << video.frames << " decoded, ffmpeg " << judged;
  }
  EXPECT_GE(decodedFiles, 1);
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The filter in a graph with decoding renderers on its audio and video pins.
class DecodingGraph {
 public:
  explicit DecodingGraph(bool clocked) {
    HRESULT hr = S_OK;
    filter = static_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    graph = host::CFilterGraph::Create();
    graph->AddFilter(filter, L"Nestavo File Reader");
    tvHost = std::make_unique<host::CTvHost>(graph, filter);
    tvHost->Attach();
    options.clocked = clocked;
    options.queueDepth = clocked ? 4 : 0;
    options.decode = true;
    options.keepRecords = false;
  }
  ~DecodingGraph() {
    graph->Stop();
    tvHost->Drain();
    graph->Release();
    for (host::CRendererFilter* r : {audio, video})
      if (r) r->Release();
    filter->NonDelegatingRelease();
  }
  bool Load(const std::filesystem::path& path) {
    const HRESULT hr = filter->Load(Wide(path.string()).c_str(), nullptr);
    tvHost->Drain();
    if (FAILED(hr)) return false;
    audio = host::CRendererFilter::Create(options);
    video = host::CRendererFilter::Create(options);
    graph->AddFilter(audio, L"Audio Renderer");
    graph->AddFilter(video, L"Video Renderer");
    return graph->ConnectDirect(filter->GetPin(0), audio->InputPin(), nullptr) == S_OK &&
           graph->ConnectDirect(filter->GetPin(1), video->InputPin(), nullptr) == S_OK;
  }
  HRESULT Seek(REFERENCE_TIME position) {
    return graph->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }

  host::RendererOptions options;
  CBriskletFilter* filter = nullptr;
  host::CFilterGraph* graph = nullptr;
  host::CRendererFilter* audio = nullptr;
  host::CRendererFilter* video = nullptr;
  std::unique_ptr<host::CTvHost> tvHost;
};

// The decoder knows the stream from the format block alone: the same
// samples fed to a decoder set up from a copy whose NAL length size lies
// (2 where the samples carry 4-byte lengths) decode to nothing, or close.
TEST(DecodeFormatBlock, ALyingNalLengthSizeFailsToDecode) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "h264.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=r=48000 -t 4 "
                    "-c:v libx264 -preset veryfast -g 25 -c:a aac -f mpegts " + Quote(ts)));
  DecodingGraph g(false);
  ASSERT_TRUE(g.Load(ts));
  AM_MEDIA_TYPE type{};
  ASSERT_EQ(g.filter->GetPin(1)->ConnectionMediaType(&type), S_OK);
  ASSERT_GE(type.cbFormat, sizeof(MPEG2VIDEOINFO));
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(type.pbFormat);
  ASSERT_EQ(info->dwFlags, 4u);
  info->dwFlags = 2;
  host::CMediaDecoder liar;
  ASSERT_TRUE(liar.Open(type)) << liar.Error();
  FreeMediaType(type);
  g.video->onSample = [&liar](IMediaSample* s) { liar.Decode(s); };
  ASSERT_EQ(g.graph->Run(), S_OK);
  ASSERT_TRUE(g.video->WaitForEndOfStream(30000));
  g.graph->Stop();
  liar.Drain();
  const host::DecodeCounts truth = g.video->Decoder()->Counts();
  const host::DecodeCounts lie = liar.Counts();
  EXPECT_GE(truth.decoded, 95);
  EXPECT_EQ(truth.errors, 0);
  EXPECT_EQ(truth.width, 640);
  EXPECT_LT(lie.decoded, truth.decoded / 4);
  EXPECT_GT(lie.errors, 0);
}

// Blu-ray LPCM as ffmpeg writes it: the audio pin's format block names the
// channels, rate and depth that ffprobe reads from the frame headers, and
// the decoder set up from it decodes every frame without an error.
TEST(DecodeFormatBlock, BluRayLpcmBlockIsTheLayoutFfprobeReads) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams and judges them";
  IsolatedEnvironment env;
  TempDir dir;
  for (const char* layout : {"-ac 6 -ar 96000 -sample_fmt s32", "-ac 2 -ar 48000 -sample_fmt s16",
                             "-ac 1 -ar 192000 -sample_fmt s16", "-channel_layout 7.1 -ar 48000 -sample_fmt s32"}) {
    SCOPED_TRACE(layout);
    const auto m2ts = dir / "lpcm.m2ts";
    ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=440:r=48000 "
                      "-t 2 -c:v libx264 -preset veryfast -g 25 -c:a pcm_bluray " + std::string(layout) +
                      " -f mpegts -mpegts_m2ts_mode 1 " + Quote(m2ts)));
    // ffprobe gives the depth of 20 and 24 bits (decoded to s32) and none
    // for 16 (s16).
    const std::string probed = Capture("ffprobe -v error -select_streams a:0 -show_entries "
                                       "stream=sample_fmt,sample_rate,channels,bits_per_raw_sample -of csv=p=0 " +
                                       Quote(m2ts));
    int rate = 0, channels = 0, bits = 0;
    char format[8] = {};
    ASSERT_GE(std::sscanf(probed.c_str(), "%7[a-z0-9],%d,%d,%d", format, &rate, &channels, &bits), 3) << probed;
    if (std::string(format) == "s16") bits = 16;
    DecodingGraph g(false);
    ASSERT_TRUE(g.Load(m2ts));
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(g.filter->GetPin(0)->ConnectionMediaType(&type), S_OK);
    EXPECT_TRUE(IsEqualGUID(type.subtype, BRISKLET_MEDIASUBTYPE_HDMV_LPCM_AUDIO));
    ASSERT_EQ(type.cbFormat, sizeof(WAVEFORMATEX));
    const WAVEFORMATEX wfx = *reinterpret_cast<const WAVEFORMATEX*>(type.pbFormat);
    FreeMediaType(type);
    EXPECT_EQ(wfx.nChannels, channels);
    EXPECT_EQ(static_cast<int>(wfx.nSamplesPerSec), rate);
    EXPECT_EQ(wfx.wBitsPerSample, bits);
    g.graph->UseClock(false);  // as fast as the source is read
    ASSERT_EQ(g.graph->Run(), S_OK);
    ASSERT_TRUE(g.audio->WaitForEndOfStream(30000));
    g.graph->Stop();
    const host::DecodeCounts counts = g.audio->Decoder()->Counts();
    EXPECT_GT(counts.decoded, 0);
    EXPECT_EQ(counts.errors, 0);
  }
}

// A format block the decoder cannot take does not connect.
TEST(DecodeFormatBlock, ABlockTooShortForItsSequenceHeaderIsRefused) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the stream";
  IsolatedEnvironment env;
  TempDir dir;
  const auto ts = dir / "m2.ts";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v mpeg2video -f mpegts " +
                    Quote(ts)));
  DecodingGraph g(false);
  g.Load(ts);
  AM_MEDIA_TYPE type{};
  ASSERT_EQ(g.filter->GetPin(1)->ConnectionMediaType(&type), S_OK);
  host::CMediaDecoder decoder;
  type.cbFormat -= 4;  // the sequence header's count now runs past the block
  EXPECT_FALSE(decoder.Open(type));
  EXPECT_NE(decoder.Error().find("sequence header"), std::string::npos) << decoder.Error();
  type.cbFormat += 4;
  host::CMediaDecoder good;
  EXPECT_TRUE(good.Open(type)) << good.Error();
  FreeMediaType(type);
}

// After every seek of a playing graph the first picture decodes, and it is
// the first picture the pin delivered after the seek.
TEST(DecodeSeek, TheFirstPictureAfterEverySeekDecodes) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams";
  IsolatedEnvironment env;
  TempDir dir;
  for (const char* codec : {"-c:v mpeg2video -g 12 -bf 2 -c:a mp2", "-c:v libx264 -preset veryfast -g 25 -c:a aac"}) {
    SCOPED_TRACE(codec);
    const auto ts = dir / "seek.ts";
    ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=r=48000 -t 10 " +
                      std::string(codec) + " -f mpegts " + Quote(ts)));
    DecodingGraph g(true);
    ASSERT_TRUE(g.Load(ts)) << [&] { std::string all; for (auto& m : env.LogMessages()) all += m + "\n"; return all; }();
    ASSERT_EQ(g.graph->Run(), S_OK);
    size_t want = 10;
    ASSERT_TRUE(g.video->WaitForSamples(want, 10000));
    for (REFERENCE_TIME target : {6 * kSecond, 2 * kSecond, 8 * kSecond + kSecond / 2}) {
      const size_t before = g.video->SampleCount();
      ASSERT_EQ(g.Seek(target), S_OK);
      ASSERT_TRUE(g.video->WaitForSamples(before + 10, 10000));
    }
    g.graph->Stop();
    const host::DecodeCounts counts = g.video->Decoder()->Counts();
    ASSERT_GE(counts.segments.size(), 4u);
    int seeksChecked = 0;
    for (const auto& segment : counts.segments) {
      if (!segment.hasFirstSample) continue;
      ++seeksChecked;
      EXPECT_TRUE(segment.hasFirstFrame) << "segment " << segment.index;
      EXPECT_EQ(segment.firstFrameTime, segment.firstSampleTime) << "segment " << segment.index;
    }
    EXPECT_GE(seeksChecked, 4);
    EXPECT_EQ(counts.errors, 0);
  }
}

}  // namespace
