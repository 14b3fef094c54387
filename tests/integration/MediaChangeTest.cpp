// A new program that changes the video codec and the audio codec at once:
// both changes reach their pins, whichever order the host takes the two
// requests in (the audio stream chosen before the pins are rebuilt for the
// video, or during that rebuild). Judged by the media type the audio pin
// ends with and by libavcodec decoding what it delivers after the change.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "filter/BriskletFilter.h"
#include "filter/ControlInterfaces.h"
#include "host/Decoder.h"
#include "host/FilterGraph.h"
#include "host/Renderers.h"
#include "host/SerialWorker.h"
#include "host/TvHost.h"
#include "platform/dshow/mediatype.h"
#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"
#include "tools/tswriter/TsBufferWriter.h"

using cli_test::HaveFfmpeg;
using cli_test::Quote;
using cli_test::Shell;
using testing_support::IsolatedEnvironment;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

constexpr WORD kWaveFormatMpeg = 0x0050;
constexpr WORD kWaveFormatAc3 = 0x2000;

// A TV front end that, like the real one may, applies the user's audio
// choice while it rebuilds the pins for a media type change: it takes the
// first stream when asked to choose, and `streamAtRebuild` between
// reconnecting the pins and telling the filter (OnGraphRebuild).
class RebuildChoosingHost final : public IBriskletGraphCallback, public IAudioChangeCallback {
 public:
  RebuildChoosingHost(host::CFilterGraph* graph, CBriskletFilter* filter, int streamAtRebuild)
      : m_graph(graph), m_filter(filter), m_streamAtRebuild(streamAtRebuild) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBriskletGraphCallback) {
      *ppv = static_cast<IBriskletGraphCallback*>(this);
      return S_OK;
    }
    if (riid == IID_IAudioChangeCallback) {
      *ppv = static_cast<IAudioChangeCallback*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP OnMediaTypeChanged(int mask) override {
    m_worker.Post([this, mask] { Rebuild(mask); });
    return S_OK;
  }
  STDMETHODIMP OnVideoFormatChanged(int, int, int, int, int, int, int) override { return S_OK; }
  STDMETHODIMP OnRequestAudioChange() override {
    m_worker.Post([this] { Choose(0); });
    return S_OK;
  }
  void Drain() { m_worker.Drain(); }

 private:
  void Choose(int index) {
    IAMStreamSelect* select = nullptr;
    if (FAILED(m_filter->QueryInterface(IID_IAMStreamSelect, reinterpret_cast<void**>(&select)))) return;
    DWORD count = 0;
    if (SUCCEEDED(select->Count(&count)) && static_cast<DWORD>(index) < count)
      select->Enable(index, AMSTREAMSELECTENABLE_ENABLE);
    select->Release();
  }
  void Rebuild(int mask) {
    m_graph->Reconfigure([&] {
      for (int index = 0; index < 2; ++index) {
        if ((mask & (1 << index)) == 0) continue;
        IPin* pin = m_filter->GetPin(index);
        IPin* peer = nullptr;
        if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
          m_graph->Disconnect(pin);
          m_graph->Disconnect(peer);
          m_graph->ConnectDirect(pin, peer, nullptr);
          peer->Release();
        }
      }
    });
    Choose(m_streamAtRebuild);
    IBrisklet* control = nullptr;
    if (SUCCEEDED(m_filter->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&control)))) {
      control->OnGraphRebuild(mask);
      control->Release();
    }
  }

  host::CFilterGraph* m_graph;
  CBriskletFilter* m_filter;
  const int m_streamAtRebuild;
  host::CSerialWorker m_worker;
};

// Channel A (MPEG-2 video, MP2) and then channel B (H.264, MP2 and AC-3)
// in one file, B's PAT and PMT versions moved on past A's as a server's
// channel change writes them.
fs::path MakeChannelChange(const fs::path& dir) {
  const fs::path a = dir / "a.ts", b = dir / "b.ts", both = dir / "ab.ts";
  if (!Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:r=48000 -t 3 "
             "-c:v mpeg2video -b:v 600k -c:a mp2 -b:a 128k -bitexact -f mpegts " + Quote(a)) ||
      !Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=660:r=48000 "
             "-f lavfi -i sine=f=880:r=48000 -t 12 -map 0:v -map 1:a -map 2:a -c:v libx264 -preset veryfast -g 25 "
             "-b:v 200k -c:a:0 mp2 -b:a:0 64k -c:a:1 ac3 -b:a:1 96k -metadata:s:a:0 language=eng "
             "-metadata:s:a:1 language=deu -bitexact -f mpegts " + Quote(b)))
    return {};
  tswriter::TsBufferWriterOptions options;
  options.index = dir / "writer" / "live.ts.tsbuffer";
  options.sources = {a, b};
  options.rate = 0;
  options.fileSize = 188 * 100000;
  options.tee = both;
  fs::create_directories(options.index.parent_path());
  tswriter::TsBufferWriter writer(options);
  std::string error;
  if (!writer.Start(&error)) return {};
  writer.WriteBytes(fs::file_size(a));
  writer.Zap();
  writer.WriteBytes(fs::file_size(b));
  writer.Stop(true);
  return both;
}

WORD FormatTag(const CMediaType& type) {
  return type.FormatLength() >= 2 ? static_cast<WORD>(type.Format()[0] | type.Format()[1] << 8) : 0;
}

struct ChangeCase {
  const char* name;
  // -1: the project's TV host, which chooses the AC-3 stream when asked,
  // before the rebuild for the new video; otherwise the stream the
  // rebuilding host chooses during that rebuild.
  int streamAtRebuild;
};

class SimultaneousChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(SimultaneousChange, BothPinsTakeTheNewTypesAndTheAudioDecodes) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg makes the streams";
  const ChangeCase& c = GetParam();
  IsolatedEnvironment env;
  TempDir dir;
  const fs::path file = MakeChannelChange(dir.path());
  ASSERT_FALSE(file.empty()) << "ffmpeg or the writer could not make the streams";

  HRESULT hr = S_OK;
  auto* filter = static_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
  filter->NonDelegatingAddRef();
  host::CFilterGraph* graph = host::CFilterGraph::Create();
  graph->AddFilter(filter, L"Nestavo File Reader");
  std::unique_ptr<host::CTvHost> tvHost;
  std::unique_ptr<RebuildChoosingHost> rebuildingHost;
  IBrisklet* control = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&control)), S_OK);
  if (c.streamAtRebuild < 0) {
    tvHost = std::make_unique<host::CTvHost>(graph, filter);
    tvHost->SetPreferredAudioStream(1);
    tvHost->Attach();
  } else {
    rebuildingHost = std::make_unique<RebuildChoosingHost>(graph, filter, c.streamAtRebuild);
    control->SetGraphCallback(rebuildingHost.get());
    control->SetRequestAudioChangeCallback(rebuildingHost.get());
  }
  const auto drain = [&] {
    if (tvHost) tvHost->Drain();
    if (rebuildingHost) rebuildingHost->Drain();
  };
  const std::string path = file.string();
  ASSERT_EQ(filter->Load(std::wstring(path.begin(), path.end()).c_str(), nullptr), S_OK);
  drain();
  host::RendererOptions options;
  options.clocked = true;
  options.queueDepth = 4;
  options.decode = true;
  options.keepRecords = false;
  host::CRendererFilter* audio = host::CRendererFilter::Create(options);
  host::CRendererFilter* video = host::CRendererFilter::Create(options);
  graph->AddFilter(audio, L"Audio Renderer");
  graph->AddFilter(video, L"Video Renderer");
  ASSERT_EQ(graph->ConnectDirect(filter->GetPin(0), audio->InputPin(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(filter->GetPin(1), video->InputPin(), nullptr), S_OK);
  EXPECT_EQ(FormatTag(audio->InputPin()->CurrentMediaType()), kWaveFormatMpeg);

  ASSERT_EQ(graph->Run(), S_OK);
  // Until the last rebuild the change needs (the audio pin's own, where the
  // rebuild for the video left it without its type), and fifteen AC-3 PES
  // after it. The decoders are looked at once the graph has stopped:
  // a rebuild replaces them.
  const std::string lastRebuild = std::string("CBriskletFilter::OnGraphRebuild ") + (c.streamAtRebuild < 0 ? "3" : "1");
  EXPECT_TRUE(env.WaitForLog(lastRebuild, 20000));
  audio->WaitForSamples(audio->SampleCount() + 15, 10000);
  graph->Stop();
  drain();

  const host::DecodeCounts audioCounts = audio->Decoder()->Counts();
  const host::DecodeCounts videoCounts = video->Decoder()->Counts();
  EXPECT_EQ(FormatTag(audio->InputPin()->CurrentMediaType()), kWaveFormatAc3);
  EXPECT_EQ(audioCounts.codec, "ac3");
  EXPECT_GE(audioCounts.decoded, 31);
  EXPECT_EQ(audioCounts.errors, 0);
  EXPECT_EQ(videoCounts.codec, "h264");
  EXPECT_GT(videoCounts.decoded, 0);
  EXPECT_EQ(videoCounts.errors, 0);
  EXPECT_TRUE(env.LogContains("SetAudioStream : Media already changing"));
  // The audio change follows the video's only where the rebuild did not
  // give the audio pin its type.
  EXPECT_EQ(env.LogContains(
                "demux: the audio pin was rebuilt without the audio type chosen meanwhile: OnMediaTypeChanged(1)"),
            c.streamAtRebuild >= 0);

  if (tvHost) tvHost->Detach();
  control->SetGraphCallback(nullptr);
  control->SetRequestAudioChangeCallback(nullptr);
  control->Release();
  graph->Release();
  audio->Release();
  video->Release();
  filter->NonDelegatingRelease();
}

INSTANTIATE_TEST_SUITE_P(Hosts, SimultaneousChange,
                         testing::Values(ChangeCase{"ChosenBeforeTheRebuild", -1},
                                         ChangeCase{"ChosenDuringTheRebuild", 1}),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
