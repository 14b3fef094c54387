// The graph host: a test source pin with seeking connected to each
// renderer, run, stopped and seeked through the graph; the event sink; the
// subtitle renderer stand-in; the TV host's callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "host/Glyphcast.h"
#include "host/Renderers.h"
#include "host/TvHost.h"
#include "tests/support/TestEnv.h"

using namespace host;

namespace {

constexpr REFERENCE_TIME kFrame = 200000;  // 20 ms

// Declared ahead because the filter holds a pointer to the stream, while the stream's constructor
// takes the filter.
class SeekingStream;

class TestSourceFilter final : public CSource {
 public:
  explicit TestSourceFilter(const GUID& major);
  // Not deleted here: the CSourceStream constructor adds the stream to the filter's pins, and
  // CSource deletes its pins when it is destroyed.
  SeekingStream* stream;
};

// Delivers 20 ms samples numbered from the seek position; a seek flushes
// and restarts the streaming loop, as the filter's pins do.
class SeekingStream final : public CSourceStream, public CSourceSeeking {
 public:
  // CSourceSeeking gets just the address of m_seekLock, since members are constructed after the
  // base classes.
  SeekingStream(TestSourceFilter* filter, const GUID& major, HRESULT* phr)
      : CSourceStream("stream", phr, filter, L"Out"), CSourceSeeking("seek", nullptr, phr, &m_seekLock),
        m_major(major) {
    // 100 frames of 200000 units are 20000000 units, or 2 s.
    m_rtDuration = m_rtStop = 100 * kFrame;
  }
  // Both base classes bring their own IUnknown. Sending these three calls to the pin's owner gives
  // the object one identity and one reference count, whichever interface the caller holds.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return CSourceStream::GetOwner()->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return CSourceStream::GetOwner()->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CSourceStream::GetOwner()->Release(); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaSeeking) return CSourceSeeking::NonDelegatingQueryInterface(riid, ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetMediaType(CMediaType* pmt) override {
    pmt->InitMediaType();
    pmt->SetType(&m_major);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    pmt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    // A count set by the renderer is kept, and 4 is used when it asked for none. The size of 188
    // bytes matches the length FillBuffer sets on each sample.
    if (request->cBuffers == 0) request->cBuffers = 4;
    request->cbBuffer = 188;
    ALLOCATOR_PROPERTIES actual{};
    return alloc->SetProperties(request, &actual);
  }
  HRESULT OnThreadStartPlay() override {
    // Runs on the streaming thread before its first sample. Taking m_next from m_rtStart here is
    // what makes a restarted loop continue at the seek target, so ChangeStart need not touch
    // m_next.
    CAutoLock lock(&m_seekLock);
    m_next = m_rtStart;
    return DeliverNewSegment(m_rtStart, m_rtStop, m_dRateSeeking);
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    REFERENCE_TIME start, stop;
    {
      CAutoLock lock(&m_seekLock);
      // S_FALSE makes the base class's loop deliver the end of the stream and stop filling. From
      // position 0 that happens after 100 samples, when m_next reaches 20000000.
      if (m_next >= m_rtStop) return S_FALSE;
      // Sample times count from the segment's start, not from the start of the stream. After a
      // seek to 10000000 the first sample has 10000000 - 10000000 = 0.
      start = m_next - m_rtStart;
      stop = start + kFrame;
      m_next += kFrame;
    }
    sample->SetTime(&start, &stop);
    sample->SetActualDataLength(188);
    return S_OK;
  }
  HRESULT ChangeStart() override {
    ++seeks;
    // The order matters. The flush begins first, because the streaming thread may be blocked in
    // the renderer and Stop would wait for it. The flush ends before Run, so that the new samples
    // are not refused. With no thread there is nothing to restart, and the next start picks up
    // m_rtStart.
    if (ThreadExists()) {
      DeliverBeginFlush();
      Stop();
      DeliverEndFlush();
      Run();
    }
    return S_OK;
  }
  // A new stop position needs no restart, as FillBuffer compares with m_rtStop for each sample.
  HRESULT ChangeStop() override { return S_OK; }
  HRESULT ChangeRate() override { return S_OK; }
  std::atomic<int> seeks{0};

 private:
  // Shared with CSourceSeeking: it guards the start and stop positions and m_next between the
  // seeking caller and the streaming thread.
  CCritSec m_seekLock;
  GUID m_major;
  REFERENCE_TIME m_next = 0;
};

TestSourceFilter::TestSourceFilter(const GUID& major) : CSource("test source", nullptr, GUID_NULL) {
  HRESULT hr = S_OK;
  stream = new SeekingStream(this, major, &hr);
}

struct Fixture {
  explicit Fixture(CRendererFilter* r, const GUID& major = MEDIATYPE_Video)
      : graph(CFilterGraph::Create()), source(new TestSourceFilter(major)), renderer(r) {
    // A new CSource has a count of zero, so the fixture takes its own reference. The renderer
    // arrives with one, which the destructor gives back.
    source->NonDelegatingAddRef();
    EXPECT_EQ(S_OK, graph->AddFilter(source, L"Source"));
  }
  ~Fixture() {
    // Stopped before anything is released, so that no samples are still on their way to the
    // renderer.
    graph->Stop();
    graph->Release();
    source->Release();
    renderer->Release();
  }
  CFilterGraph* graph;
  TestSourceFilter* source;
  CRendererFilter* renderer;
};

}  // namespace

TEST(GraphHost, ClockedRendererHoldsSamplesUntilTheirTimeAndTheGraphSeeks) {
  RendererOptions options;
  options.clocked = true;
  Fixture f(CRendererFilter::Create(options));
  ASSERT_EQ(S_OK, f.graph->AddFilter(f.renderer, L"Clocked"));
  ASSERT_EQ(S_OK, f.graph->ConnectDirect(f.source->stream, f.renderer->InputPin(), nullptr));
  ASSERT_EQ(S_OK, f.graph->Run());
  ASSERT_TRUE(f.renderer->WaitForSamples(5, 3000));
  // Each sample came at (or a little after) its start time, never before.
  for (const ReceivedSample& s : f.renderer->Samples()) {
    EXPECT_GE(s.lateness, 0);
    EXPECT_LT(s.lateness, 1000000);  // within 100 ms on a loaded machine
  }
  LONGLONG duration = 0;
  EXPECT_EQ(S_OK, f.graph->GetDuration(&duration));
  EXPECT_EQ(100 * kFrame, duration);

  // A seek while running: flushed, new segment, numbering from the target.
  LONGLONG target = 50 * kFrame;
  // The target is 50 * 200000 = 10000000, or 1 s. SetPositions reaches the stream's ChangeStart,
  // which flushes the renderer and restarts the loop.
  ASSERT_EQ(S_OK, f.graph->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning));
  EXPECT_EQ(1, f.source->stream->seeks);
  EXPECT_GE(f.renderer->FlushCount(), 1);
  f.renderer->ClearRecord();
  ASSERT_TRUE(f.renderer->WaitForSamples(2, 3000));
  EXPECT_EQ(0, f.renderer->Samples().front().start);
  LONGLONG position = 0;
  f.graph->GetCurrentPosition(&position);
  // Unlike the sample times, the graph's position counts from the start of the stream, so it must
  // lie from 1 s to below 3 s.
  EXPECT_GE(position, target);
  EXPECT_LT(position, target + 20000000);

  ASSERT_EQ(S_OK, f.graph->Stop());
  EXPECT_EQ(State_Stopped, f.graph->State());
  const size_t stoppedAt = f.renderer->Samples().size();
  // Three frame lengths, time enough for a stream still running to add samples to the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(stoppedAt, f.renderer->Samples().size());
}

TEST(GraphHost, FastRendererTakesEverythingAndTheEndReachesTheEventSink) {
  RendererOptions options;
  options.requestBuffers = 3;  // asks for buffers
  Fixture f(CRendererFilter::Create(options));
  ASSERT_EQ(S_OK, f.graph->AddFilter(f.renderer, L"Fast"));
  ASSERT_EQ(S_OK, f.graph->ConnectDirect(f.source->stream, f.renderer->InputPin(), nullptr));
  ALLOCATOR_PROPERTIES props{};
  f.source->stream->Allocator()->GetProperties(&props);
  // The renderer's count reaches DecideBufferSize before the stream's default of 4 could apply.
  EXPECT_EQ(3, props.cBuffers);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(S_OK, f.graph->Run());
  ASSERT_TRUE(f.graph->WaitForEvent(EC_COMPLETE, 3000));
  // 100 samples of 20 ms arrive well before their 2 s of stream time.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_EQ(100u, f.renderer->Samples().size());
  EXPECT_EQ(1, f.renderer->EndOfStreamCount());
  ASSERT_EQ(S_OK, f.graph->Stop());
  // Run again after the end: the stream plays again from the start.
  f.renderer->ClearRecord();
  LONGLONG zero = 0;
  // The graph is stopped, so ChangeStart finds no thread and just counts the seek. The new start
  // takes effect when Run starts the streaming thread.
  f.graph->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  ASSERT_EQ(S_OK, f.graph->Run());
  ASSERT_TRUE(f.renderer->WaitForEndOfStream(3000));
  EXPECT_EQ(100u, f.renderer->Samples().size());
}

TEST(GraphHost, GlyphcastStandInTakesTransportStreamOnPinInAndRecordsCalls) {
  Fixture f(CGlyphcastStandIn::Create(), MEDIATYPE_Stream);
  auto* glyphcast = static_cast<CGlyphcastStandIn*>(f.renderer);
  ASSERT_EQ(S_OK, f.graph->AddFilter(glyphcast, kGlyphcastName));
  IBaseFilter* found = nullptr;
  ASSERT_EQ(S_OK, f.graph->FindFilterByName(L"Nestavo Glyphcast", &found));
  FILTER_INFO info{};
  found->QueryFilterInfo(&info);
  EXPECT_STREQ(L"Nestavo Glyphcast", info.achName);
  // QueryFilterInfo adds a reference to the graph, which the caller must give back.
  info.pGraph->Release();
  IPin* in = nullptr;
  ASSERT_EQ(S_OK, found->FindPin(L"In", &in));
  IGlyphcast* control = nullptr;
  ASSERT_EQ(S_OK, found->QueryInterface(IID_IGlyphcast, reinterpret_cast<void**>(&control)));
  control->SetSourceActive(1);
  REFERENCE_TIME t = 1234;
  control->NotifySeek(&t);
  EXPECT_EQ((std::vector<std::string>{"SetSourceActive(1)", "NotifySeek(1234)"}), glyphcast->Calls());
  control->Release();
  ASSERT_EQ(S_OK, f.graph->ConnectDirect(f.source->stream, in, nullptr));
  ASSERT_EQ(S_OK, f.graph->Run());
  EXPECT_TRUE(glyphcast->WaitForSamples(3, 3000));
  in->Release();
  found->Release();
  // A second filter of the same name is renamed.
  CRendererFilter* other = CRendererFilter::Create(RendererOptions{});
  // This is a success code: the filter joins the graph, but under a changed name.
  EXPECT_EQ(VFW_S_DUPLICATE_NAME, f.graph->AddFilter(other, kGlyphcastName));
  other->Release();
}

TEST(GraphHost, RendererRefusesAnotherMajorType) {
  RendererOptions options;
  options.majorType = MEDIATYPE_Audio;
  Fixture f(CRendererFilter::Create(options));
  ASSERT_EQ(S_OK, f.graph->AddFilter(f.renderer, L"Audio renderer"));
  // The source offers the fixture's default, video, while this renderer wants audio.
  EXPECT_TRUE(FAILED(f.graph->ConnectDirect(f.source->stream, f.renderer->InputPin(), nullptr)));
  EXPECT_FALSE(f.source->stream->IsConnected());
}

TEST(TvHostTest, RegistersBothCallbacksAndRebuildsOnAMediaTypeChange) {
  testing_support::IsolatedEnvironment env;
  CFilterGraph* graph = CFilterGraph::Create();
  HRESULT hr = S_OK;
  auto* filter = dynamic_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
  ASSERT_NE(nullptr, filter);
  // CreateInstance hands the filter over with a count of zero. This reference keeps it alive past
  // the graph's release at the end of the test.
  filter->NonDelegatingAddRef();
  ASSERT_EQ(S_OK, graph->AddFilter(filter, L"Nestavo File Reader"));
  {
    CTvHost tv(graph, filter, "deu");
    ASSERT_EQ(S_OK, tv.Attach());
    EXPECT_TRUE(env.LogContains("CALLBACK SET"));
    EXPECT_TRUE(env.LogContains("SetRequestAudioChangeCallback SET"));
    // What the demultiplexer calls, through the filter's forwarders.
    filter->OnVideoFormatChanged(2, 720, 576, 16, 9, 15000000, 1);
    filter->OnMediaTypeChanged(kMediaTypeChangedAudio);
    tv.Drain();
    EXPECT_EQ(1, tv.MediaTypeChanges());
    EXPECT_EQ(1, tv.Rebuilds());
    ASSERT_EQ(1u, tv.VideoFormats().size());
    EXPECT_EQ(576, tv.VideoFormats()[0].height);
    IBrisklet* control = nullptr;
    filter->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&control));
    // The filter outlives tv and its forwarders are called again below, so both callbacks are
    // cleared before tv goes out of scope.
    control->SetGraphCallback(nullptr);
    control->SetRequestAudioChangeCallback(nullptr);
    control->Release();
  }
  // Without callbacks the forwarders do nothing.
  filter->OnMediaTypeChanged(kMediaTypeChangedAudioVideo);
  filter->OnRequestAudioChange();
  graph->Release();
  filter->NonDelegatingRelease();
}
