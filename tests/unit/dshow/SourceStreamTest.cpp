// The streaming output pin as the filter's pins use it: connection with
// type negotiation and allocator agreement, the worker's command loop, a
// stop while FillBuffer runs, and a flush with a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "DShowTestGraph.h"

using namespace dshow_test;

namespace {

struct Graph {
  Graph() : source(TestSource::Create()), sink(TestSink::Create()) {}
  ~Graph() {
    source->Stop();
    sink->Stop();
    source->stream->Disconnect();
    sink->pin.Disconnect();
    source->Release();
    sink->Release();
  }
  HRESULT Connect() { return source->stream->Connect(&sink->pin, nullptr); }
  void Run() {
    ASSERT_EQ(S_OK, sink->Run(0));
    ASSERT_EQ(S_OK, source->Run(0));
  }
  TestSource* source;
  TestSink* sink;
};

}  // namespace

TEST(SourceStreamConnect, AgreesTheTypeAndTheDownstreamAllocatorWithItsRequest) {
  Graph g;
  g.sink->pin.requestBuffers = 4;
  ASSERT_EQ(S_OK, g.Connect());
  EXPECT_TRUE(g.source->stream->IsConnected());
  EXPECT_EQ(static_cast<IPin*>(g.source->stream), g.sink->pin.GetConnected());
  EXPECT_TRUE(IsEqualGUID(kTestMajor, *g.sink->pin.CurrentMediaType().Type()));
  // The downstream request reaches DecideBufferSize and the sink's
  // allocator is the one used.
  EXPECT_EQ(4, g.source->stream->requestSeen.cBuffers);
  ASSERT_NE(nullptr, g.sink->pin.OfferedAllocator());
  EXPECT_EQ(g.sink->pin.OfferedAllocator(), g.source->stream->Allocator());
  ALLOCATOR_PROPERTIES props{};
  g.source->stream->Allocator()->GetProperties(&props);
  EXPECT_EQ(4, props.cBuffers);
  EXPECT_EQ(1000, props.cbBuffer);
  EXPECT_EQ(VFW_E_ALREADY_CONNECTED, g.Connect());
}

TEST(SourceStreamConnect, MakesItsOwnAllocatorWhenDownstreamOffersNoneOrAsksNothing) {
  Graph g;
  g.sink->pin.offerAllocator = false;
  ASSERT_EQ(S_OK, g.Connect());
  EXPECT_EQ(0, g.source->stream->requestSeen.cBuffers);
  ASSERT_NE(nullptr, g.source->stream->Allocator());
  ALLOCATOR_PROPERTIES props{};
  g.source->stream->Allocator()->GetProperties(&props);
  EXPECT_EQ(2, props.cBuffers);
  // The sink was told which allocator the samples come from.
  EXPECT_EQ(g.source->stream->Allocator(), g.sink->pin.OfferedAllocator());
  g.Run();
  EXPECT_TRUE(g.sink->WaitForSamples(3, 2000));
}

TEST(SourceStreamConnect, RefusalsLeaveBothPinsUnconnected) {
  Graph g;
  g.sink->pin.accepted = MEDIATYPE_Audio;
  EXPECT_TRUE(FAILED(g.Connect()));
  EXPECT_FALSE(g.source->stream->IsConnected());
  EXPECT_FALSE(g.sink->pin.IsConnected());
  // A complete type the source does not offer is refused by the source.
  CMediaType audio(&MEDIATYPE_Audio);
  audio.SetSubtype(&MEDIASUBTYPE_MPEG1Audio);
  audio.SetFormatType(&FORMAT_None);
  EXPECT_TRUE(FAILED(g.source->stream->Connect(&g.sink->pin, &audio)));
  // Two output pins cannot connect.
  TestSource* other = TestSource::Create();
  EXPECT_EQ(VFW_E_INVALID_DIRECTION, g.source->stream->Connect(other->stream, nullptr));
  other->Release();
  g.sink->pin.accepted = kTestMajor;
  EXPECT_EQ(S_OK, g.Connect());
}

TEST(SourceStreamThread, DeliversUntilStoppedAndEndsTheStreamOnSFalse) {
  Graph g;
  ASSERT_EQ(S_OK, g.Connect());
  g.source->stream->remaining = 5;
  g.Run();
  ASSERT_TRUE(g.sink->WaitForSamples(5, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((std::vector<LONG>{0, 1, 2, 3, 4}), g.sink->Received());
  EXPECT_EQ(1, g.sink->endOfStream);
  EXPECT_EQ(1, g.source->stream->starts);
  // The worker idles after the end until the filter stops it.
  EXPECT_EQ(S_OK, g.source->Stop());
  EXPECT_FALSE(g.source->stream->ThreadExists());
}

TEST(SourceStreamThread, AnswersCommandsWhileStreaming) {
  Graph g;
  ASSERT_EQ(S_OK, g.Connect());
  g.Run();
  ASSERT_TRUE(g.sink->WaitForSamples(2, 2000));
  TestStream* s = g.source->stream;
  EXPECT_EQ(NOERROR, s->Pause());
  EXPECT_EQ(NOERROR, s->Run());
  EXPECT_EQ(E_UNEXPECTED, static_cast<HRESULT>(s->CallWorker(77)));
  // Still streaming, and never restarted by those commands.
  const size_t before = g.sink->Received().size();
  EXPECT_TRUE(g.sink->WaitForSamples(before + 2, 2000));
  EXPECT_EQ(1, s->starts);
}

TEST(SourceStreamThread, StopWaitsForARunningFillBufferAndNothingIsDeliveredAfter) {
  Graph g;
  ASSERT_EQ(S_OK, g.Connect());
  g.Run();
  ASSERT_TRUE(g.sink->WaitForSamples(1, 2000));
  TestStream* s = g.source->stream;
  s->CloseGate();
  ASSERT_TRUE(s->WaitUntilInFill(2000));
  auto stopped = std::async(std::launch::async, [&] { return g.source->Stop(); });
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(100)));
  s->OpenGate();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(S_OK, stopped.get());
  EXPECT_FALSE(s->ThreadExists());
  const size_t after = g.sink->Received().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(after, g.sink->Received().size());
  // A new run starts a new thread that starts playing afresh.
  g.Run();
  EXPECT_TRUE(g.sink->WaitForSamples(after + 2, 2000));
  EXPECT_EQ(2, s->starts);
}

TEST(SourceStreamThread, FlushStopsDeliveryAndARestartPlaysFromTheStart) {
  Graph g;
  ASSERT_EQ(S_OK, g.Connect());
  g.Run();
  ASSERT_TRUE(g.sink->WaitForSamples(2, 2000));
  TestStream* s = g.source->stream;
  // The seek pattern: begin-flush downstream, stop the thread's loop, end
  // the flush and run again.
  EXPECT_EQ(S_OK, s->DeliverBeginFlush());
  EXPECT_EQ(NOERROR, s->Stop());
  EXPECT_TRUE(s->ThreadExists());
  const size_t flushedAt = g.sink->Received().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(flushedAt, g.sink->Received().size());
  EXPECT_EQ(S_OK, s->DeliverEndFlush());
  EXPECT_EQ(NOERROR, s->Run());
  EXPECT_TRUE(g.sink->WaitForSamples(flushedAt + 2, 2000));
  EXPECT_EQ(2, s->starts);
}

TEST(SourceStreamThread, AFailedFillEndsTheStream) {
  Graph g;
  ASSERT_EQ(S_OK, g.Connect());
  g.source->stream->remaining = 1;
  g.source->stream->endResult = E_FAIL;
  g.Run();
  ASSERT_TRUE(g.sink->WaitForSamples(1, 2000));
  for (int i = 0; i < 200 && g.sink->endOfStream == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, g.sink->endOfStream);
}
