// A seek after a recording has played to its end, in the graph host with
// renderers that offer no allocator (as Wine's Sample Grabber and Null
// Renderer do, so the pins use an allocator of their own): the source is
// moved and plays again from the new position to its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "tests/support/TestEnv.h"

namespace {

using testing_support::IsolatedEnvironment;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The bytes of the samples received after the renderer's last flush.
std::string LastSegmentBytes(const host::CRendererFilter& renderer) {
  const std::vector<host::ReceivedSample> samples = renderer.Samples();
  const std::string bytes = renderer.Bytes();
  if (samples.empty()) return bytes;
  size_t before = 0;
  for (const host::ReceivedSample& s : samples)
    if (s.segment != samples.back().segment) before += static_cast<size_t>(s.size);
  return before <= bytes.size() ? bytes.substr(before) : std::string();
}

TEST(SeekAfterEnd, PlaysAgainFromTheNewPosition) {
  if (!Shell("ffmpeg -version >/dev/null 2>&1")) GTEST_SKIP() << "ffmpeg not installed";
  IsolatedEnvironment env;
  const std::filesystem::path ts = env.dir() / "rec.ts";
  const std::filesystem::path m2v = env.dir() / "rec.m2v";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                    "'aevalsrc=sin(2*PI*(300+400*t)*t):s=48000:d=4' -t 4 -fflags +bitexact -flags:v +bitexact "
                    "-flags:a +bitexact -c:v mpeg2video -g 12 -c:a mp2 -f mpegts '" +
                    ts.string() + "' && ffmpeg -v error -y -i '" + ts.string() + "' -map 0:v:0 -c copy -f data '" +
                    m2v.string() + "'"));
  const std::string video = testing_support::ReadFile(m2v);
  ASSERT_FALSE(video.empty());

  HRESULT hr = S_OK;
  auto* filter = static_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
  filter->NonDelegatingAddRef();
  host::CFilterGraph* graph = host::CFilterGraph::Create();
  graph->AddFilter(filter, L"Nestavo File Reader");
  IMediaControl* control = nullptr;
  IMediaSeeking* seeking = nullptr;
  graph->NonDelegatingQueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  auto tvHost = std::make_unique<host::CTvHost>(graph, filter);
  tvHost->Attach();
  const std::string name = ts.string();
  ASSERT_EQ(filter->Load(std::wstring(name.begin(), name.end()).c_str(), nullptr), S_OK);
  tvHost->Drain();

  host::RendererOptions options;
  options.keepBytes = true;
  options.offerAllocator = false;
  host::CRendererFilter* renderers[2] = {host::CRendererFilter::Create(options), host::CRendererFilter::Create(options)};
  graph->AddFilter(renderers[0], L"Audio Renderer");
  graph->AddFilter(renderers[1], L"Video Renderer");
  EXPECT_EQ(graph->ConnectDirect(filter->GetPin(0), renderers[0]->InputPin(), nullptr), S_OK);
  EXPECT_EQ(graph->ConnectDirect(filter->GetPin(1), renderers[1]->InputPin(), nullptr), S_OK);

  ASSERT_EQ(control->Run(), S_OK);
  EXPECT_TRUE(renderers[0]->WaitForEndOfStream(20000));
  EXPECT_TRUE(renderers[1]->WaitForEndOfStream(20000));
  EXPECT_EQ(video.compare(0, renderers[1]->Bytes().size(), renderers[1]->Bytes()), 0);

  // Still running, at the end: back to 1.5 s.
  for (host::CRendererFilter* r : renderers) r->ClearRecord();
  LONGLONG position = 15000000;
  EXPECT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  EXPECT_TRUE(renderers[0]->WaitForEndOfStream(20000)) << "audio does not play again";
  EXPECT_TRUE(renderers[1]->WaitForEndOfStream(20000)) << "video does not play again";
  // The graph passes the seek to each pin, and each restarts the source: what
  // the pins delivered before the last flush is not what plays.
  const std::string again = LastSegmentBytes(*renderers[1]);
  ASSERT_GT(again.size(), video.size() / 4) << "too little video after the seek";
  const size_t at = video.find(again);
  ASSERT_NE(at, std::string::npos) << "the video after the seek is not a run of the stream";
  EXPECT_GT(at, video.size() / 5);
  EXPECT_LT(at, video.size() * 3 / 4);
  EXPECT_FALSE(renderers[0]->Bytes().empty());

  // Stopped at the end, then back to 0 (the position asked for when the
  // graph first ran) and run again: the whole recording plays once more.
  control->Stop();
  for (host::CRendererFilter* r : renderers) r->ClearRecord();
  position = 0;
  EXPECT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  EXPECT_TRUE(renderers[1]->WaitForEndOfStream(20000)) << "video does not replay after Stop";
  const std::string replay = renderers[1]->Bytes();
  ASSERT_GT(replay.size(), video.size() / 2) << "too little video on the replay";
  EXPECT_EQ(video.find(replay.substr(0, 4096)), 0u) << "the replay does not start at the beginning";

  control->Stop();
  tvHost->Drain();
  control->Release();
  seeking->Release();
  graph->Release();
  for (host::CRendererFilter* r : renderers) r->Release();
  filter->NonDelegatingRelease();
}

}  // namespace
