// The pins as the host connects them: buffer sizes agreed with the
// downstream allocator, the subtitle pin's renderer check, the media types
// offered, the seeking interface each pin gives and the rates it accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "TestSink.h"
#include "filter/BriskletFilter.h"
#include "tests/support/PinTestHost.h"
#include "tests/support/TestEnv.h"

using namespace pins_test;
using testing_support::IsolatedEnvironment;
using testing_support::PinTestHost;

namespace {

// The pins and the sinks they connect to; `Filter` is the small test host
// for what the pins decide alone, the whole filter for what it decides.
template <class Filter>
class PinFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    filter = Make();
    ASSERT_NE(filter, nullptr);
  }
  void TearDown() override {
    // Disconnect clears just the side it is called on, so the sinks' pins and the filter's three
    // pins are each disconnected. This comes before the releases, so that no pin is left pointing
    // at a destroyed partner.
    for (CTestSink* sink : sinks) {
      sink->InputPin()->Disconnect();
    }
    for (int i = 0; i < 3; ++i) filter->GetPin(i)->Disconnect();
    for (CTestSink* sink : sinks) sink->Release();
    filter->NonDelegatingRelease();
  }
  // Specialised below for each filter type, because the two are created in different ways. Both
  // return a filter with one reference, which TearDown gives back.
  static Filter* Make();
  CTestSink* Sink(const SinkOptions& options) {
    // The fixture owns the sink and releases it in TearDown; a test just borrows the pointer.
    sinks.push_back(CTestSink::Create(options));
    return sinks.back();
  }
  HRESULT ConnectPin(int index, CTestSink* sink) {
    // No media type is given, so the two pins settle on one themselves.
    return filter->GetPin(index)->Connect(sink->InputPin(), nullptr);
  }
  ALLOCATOR_PROPERTIES Granted(int index) {
    // These are the sizes the allocator really holds, not the ones the pin asked for. Without an
    // allocator they stay zero and the caller's checks fail too.
    ALLOCATOR_PROPERTIES props = {};
    auto* pin = static_cast<CBaseOutputPin*>(filter->GetPin(index));
    EXPECT_NE(pin->Allocator(), nullptr);
    if (pin->Allocator()) pin->Allocator()->GetProperties(&props);
    return props;
  }
  bool Logged(const std::string& line) { return env.LogContains(line); }

  IsolatedEnvironment env;
  Filter* filter = nullptr;
  std::vector<CTestSink*> sinks;
};

template <>
PinTestHost* PinFixture<PinTestHost>::Make() {
  return PinTestHost::Create();
}

template <>
CBriskletFilter* PinFixture<CBriskletFilter>::Make() {
  HRESULT hr = S_OK;
  auto* made = static_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
  EXPECT_EQ(hr, S_OK);
  // CreateInstance returns the filter with a count of zero, so the reference TearDown releases
  // must be taken here.
  if (made) made->NonDelegatingAddRef();
  return made;
}

using PinConnect = PinFixture<PinTestHost>;
using PinConnectFilter = PinFixture<CBriskletFilter>;

TEST_F(PinConnect, AudioAsksThirtyBuffersOfEightKilobytesUnlessACountIsRequested) {
  ASSERT_EQ(ConnectPin(0, Sink({})), S_OK);
  EXPECT_TRUE(filter->GetAudioPin()->IsConnected());
  ALLOCATOR_PROPERTIES props = Granted(0);
  EXPECT_EQ(props.cBuffers, 30);
  EXPECT_EQ(props.cbBuffer, 8192);
  EXPECT_TRUE(Logged("aud:CompleteConnect()"));
  EXPECT_TRUE(Logged("aud:CompleteConnect() done"));

  // The subtitle pin accepts no other filter name. The sink's count of 4 replaces the default,
  // while the buffer size stays at 8192.
  ASSERT_EQ(ConnectPin(2, Sink({.filterName = L"Nestavo Glyphcast", .requestBuffers = 4})), S_OK);
  props = Granted(2);
  EXPECT_EQ(props.cBuffers, 4);
  EXPECT_EQ(props.cbBuffer, 8192);
}

TEST_F(PinConnect, AudioRefusesAnAllocatorThatGrantsLessThanASample) {
  // 4096 bytes is half of the 8192 the pin needs for one buffer, so the connection must fail.
  ASSERT_FALSE(SUCCEEDED(ConnectPin(0, Sink({.maxBufferSize = 4096, .ownAllocatorOnly = true}))));
  EXPECT_FALSE(filter->GetAudioPin()->IsConnected());
  // The pin has its own IsConnected beside the base class's, and a failed connection must leave
  // both saying no.
  EXPECT_FALSE(filter->GetAudioPin()->CBasePin::IsConnected());
}

TEST_F(PinConnect, VideoAsksOneSixteenMebibyteBufferAndFailsWithLess) {
  ASSERT_EQ(ConnectPin(1, Sink({})), S_OK);
  EXPECT_TRUE(filter->GetVideoPin()->IsConnected());
  ALLOCATOR_PROPERTIES props = Granted(1);
  EXPECT_EQ(props.cBuffers, 1);
  EXPECT_EQ(props.cbBuffer, 0x1000000);
  EXPECT_TRUE(Logged("vid:CompleteConnect() done"));
  // Checked before the failing connection below, which writes this very line to the same log.
  EXPECT_FALSE(Logged("vid:DecideBufferSize - failed to get buffer"));
  // A connected pin refuses another connection, so it is freed before the second sink is tried.
  filter->GetPin(1)->Disconnect();
  EXPECT_FALSE(filter->GetVideoPin()->IsConnected());

  // One byte short of 16777216 is already too little: the pin does not settle for a smaller
  // buffer.
  ASSERT_FALSE(SUCCEEDED(ConnectPin(1, Sink({.maxBufferSize = 0x1000000 - 1, .ownAllocatorOnly = true}))));
  EXPECT_FALSE(filter->GetVideoPin()->IsConnected());
  EXPECT_TRUE(Logged("vid:DecideBufferSize - failed to get buffer"));
  // 80004005 is E_FAIL, as the log prints it.
  EXPECT_TRUE(Logged("vid:CompleteConnect() failed:80004005"));
}

TEST_F(PinConnect, DecideBufferSizeRefusesNullArguments) {
  ALLOCATOR_PROPERTIES props = {};
  HRESULT hr = S_OK;
  auto* allocator = new CCappedAllocator(0, &hr);
  // The allocator too starts with a count of zero; this reference is given back at the end of the
  // test.
  allocator->NonDelegatingAddRef();
  EXPECT_EQ(filter->GetAudioPin()->DecideBufferSize(nullptr, &props), E_POINTER);
  EXPECT_EQ(filter->GetVideoPin()->DecideBufferSize(allocator, nullptr), E_POINTER);
  EXPECT_EQ(filter->GetSubtitlePin()->DecideBufferSize(nullptr, nullptr), E_POINTER);
  allocator->NonDelegatingRelease();
}

// The subtitle pin connects only to the renderer's "In" pin, both names
// exact.
TEST_F(PinConnect, SubtitlePinConnectsOnlyToTheRenderersInPin) {
  struct Row {
    const wchar_t* filterName;
    const wchar_t* pinName;
    bool connects;
  };
  const Row rows[] = {
      {L"Nestavo Glyphcast", L"In", true},
      {L"Nestavo Glyphcast", L"in", false},
      {L"Nestavo Glyphcast", L"IN", false},
      {L"Nestavo Glyphcast", L"Input", false},
      {L"nestavo glyphcast", L"In", false},
      {L"Nestavo Glyphcast ", L"In", false},
      {L"Some Renderer", L"In", false},
  };
  for (const Row& row : rows) {
    // The wide names are narrowed character by character, which is enough because the names in the
    // table are plain ASCII.
    SCOPED_TRACE(std::string(row.filterName, row.filterName + std::wcslen(row.filterName)) + " / " +
                 std::string(row.pinName, row.pinName + std::wcslen(row.pinName)));
    CTestSink* sink = Sink({.filterName = row.filterName, .pinName = row.pinName});
    CSubtitlePin* pin = filter->GetSubtitlePin();
    EXPECT_EQ(pin->CheckConnect(sink->InputPin()), row.connects ? S_OK : E_FAIL);
    // A successful CheckConnect keeps hold of the sink's memory input interface. BreakConnect lets
    // it go, so that the real connection below starts from a clean pin.
    pin->BreakConnect();
    const HRESULT hr = ConnectPin(2, sink);
    EXPECT_EQ(SUCCEEDED(hr), row.connects);
    EXPECT_EQ(pin->IsConnected(), row.connects);
    // A row that connected has to free both ends, or the next row would fail because the pin is in
    // use and not because of its names.
    if (row.connects) {
      sink->InputPin()->Disconnect();
      filter->GetPin(2)->Disconnect();
    }
  }
  EXPECT_TRUE(Logged("sub:CompleteConnect() ok"));
}

TEST_F(PinConnect, SubtitleMediaTypeIsTransportPacketsOfVariableSize) {
  CMediaType type;
  ASSERT_EQ(filter->GetSubtitlePin()->GetMediaType(&type), S_OK);
  EXPECT_TRUE(IsEqualGUID(type.majortype, MEDIATYPE_Stream));
  EXPECT_TRUE(IsEqualGUID(type.subtype, MEDIASUBTYPE_MPEG2_TRANSPORT));
  EXPECT_FALSE(type.bFixedSizeSamples);
  EXPECT_FALSE(type.bTemporalCompression);
  // InitMediaType sets this 1 by default. With bFixedSizeSamples false it promises no sample size.
  EXPECT_EQ(type.lSampleSize, 1u);
  EXPECT_EQ(type.cbFormat, 0u);
  // A single type: position 1 is past the end.
  CMediaType second;
  // The end of the list is a success code, so a check with SUCCEEDED would not tell it from a
  // second type.
  EXPECT_EQ(filter->GetSubtitlePin()->GetMediaType(1, &second), VFW_S_NO_MORE_ITEMS);
}

TEST_F(PinConnect, EachPinIsItsOwnSeekingInterface) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    IPin* pin = filter->GetPin(i);
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    DWORD caps = 0;
    EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x137u);
    // Starts at -1 so that the 0 below shows the call has written the position.
    LONGLONG position = -1;
    EXPECT_EQ(seeking->GetPositions(&position, nullptr), S_OK);
    EXPECT_EQ(position, 0);
    // Back from the seeking interface to the same pin.
    IPin* back = nullptr;
    // Both ways must lead to one object: a caller holding the seeking interface has to get back
    // the very pin it came from.
    ASSERT_EQ(seeking->QueryInterface(IID_IPin, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, pin);
    back->Release();
    seeking->Release();
  }
}

TEST_F(PinConnectFilter, FilterHandsOutTheSeekingOfAConnectedPinOnly) {
  IMediaSeeking* seeking = nullptr;
  EXPECT_EQ(filter->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)),
            E_NOINTERFACE);
  // The video pin is the one connected here, so the filter must now answer with that pin's
  // interface, which the pointer comparison below proves.
  ASSERT_EQ(ConnectPin(1, Sink({})), S_OK);
  ASSERT_EQ(filter->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  IMediaSeeking* videoSeeking = nullptr;
  filter->GetPin(1)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&videoSeeking));
  EXPECT_EQ(seeking, videoSeeking);
  videoSeeking->Release();
  seeking->Release();
}

TEST_F(PinConnect, VideoAndSubtitleRefuseRatesNotAboveZero) {
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(filter->GetPin(i)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    for (double rate : {0.0, -1.0}) {
      EXPECT_EQ(seeking->SetRate(rate), E_FAIL);
      double now = 0;
      seeking->GetRate(&now);
      // A refused rate must not stick: after both 0.0 and -1.0 the pin still reports normal speed.
      EXPECT_EQ(now, 1.0);
    }
    seeking->Release();
  }
}

}  // namespace
