// The filter in the graph host, as the tests that play through it build it:
// a "Nestavo File Reader" in a graph, the graph's control and seeking, the
// TV host answering the filter's callbacks, and renderers that the test
// connects to the pins. Header-only: it needs the graph host, which only
// the programs that link it have.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "host/Glyphcast.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "platform/win32/strings.h"

namespace testing_support {

class GraphFixture {
 public:
  GraphFixture() {
    HRESULT hr = S_OK;
    filter = static_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    graph = host::CFilterGraph::Create();
    graph->AddFilter(filter, L"Nestavo File Reader");
    graph->NonDelegatingQueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    // The TV host answers the filter's request to choose an audio stream.
    tvHost = std::make_unique<host::CTvHost>(graph, filter);
    tvHost->Attach();
  }
  virtual ~GraphFixture() { Shutdown(); }
  GraphFixture(const GraphFixture&) = delete;
  GraphFixture& operator=(const GraphFixture&) = delete;

  // Stops the graph, lets the TV host finish, and releases the graph, the
  // renderers and the filter. A fixture whose own members watch the
  // renderers calls it first in its destructor; later calls do nothing.
  void Shutdown() {
    if (filter == nullptr) return;
    control->Stop();
    tvHost->Drain();
    control->Release();
    seeking->Release();
    graph->Release();
    for (host::CRendererFilter* r : {audio, video})
      if (r) r->Release();
    if (glyphcast) glyphcast->CRendererFilter::Release();
    filter->NonDelegatingRelease();
    filter = nullptr;
  }

  // Loads and lets the TV host finish choosing the audio stream before
  // anything is connected.
  HRESULT Load(const std::string& name) {
    const HRESULT hr = filter->Load(platform::FromUtf8(name).c_str(), nullptr);
    tvHost->Drain();
    return hr;
  }
  HRESULT Load(const std::filesystem::path& path) { return Load(path.string()); }

  // A renderer made with `options` and added to the graph (the fixture
  // does not own it until it is stored in `audio` or `video`).
  host::CRendererFilter* AddRenderer(const wchar_t* name, const host::RendererOptions& options) {
    host::CRendererFilter* renderer = host::CRendererFilter::Create(options);
    graph->AddFilter(renderer, name);
    return renderer;
  }
  HRESULT ConnectPin(int pinIndex, host::CRendererFilter* renderer) {
    return graph->ConnectDirect(filter->GetPin(pinIndex), renderer->InputPin(), nullptr);
  }
  // A renderer that keeps the bytes it receives, connected to pin
  // `pinIndex` (0 audio, 1 video); the connection is expected to succeed.
  host::CRendererFilter* Connect(int pinIndex, const wchar_t* name, host::RendererOptions options = {}) {
    options.keepBytes = true;
    host::CRendererFilter* renderer = AddRenderer(name, options);
    EXPECT_EQ(ConnectPin(pinIndex, renderer), S_OK);
    return renderer;
  }
  // The subtitle renderer stand-in on pin 2.
  HRESULT ConnectSubtitle() {
    glyphcast = host::CGlyphcastStandIn::Create();
    graph->AddFilter(static_cast<host::CRendererFilter*>(glyphcast), host::kGlyphcastName);
    return graph->ConnectDirect(filter->GetPin(2), glyphcast->InputPin(), nullptr);
  }

  CBriskletFilter* filter = nullptr;
  host::CFilterGraph* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaSeeking* seeking = nullptr;
  host::CRendererFilter* audio = nullptr;
  host::CRendererFilter* video = nullptr;
  host::CGlyphcastStandIn* glyphcast = nullptr;
  std::unique_ptr<host::CTvHost> tvHost;
};

// The samples that carry data, in the order received.
inline std::vector<host::ReceivedSample> NonEmpty(const std::vector<host::ReceivedSample>& samples) {
  std::vector<host::ReceivedSample> out;
  for (const auto& s : samples)
    if (s.size > 0) out.push_back(s);
  return out;
}

}  // namespace testing_support
