// A test source filter with one streaming pin whose FillBuffer the test
// steers, and a sink filter whose input pin records what it receives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/dshow/baseclasses.h"

namespace dshow_test {

inline constexpr GUID kTestMajor = {0x5a5a5a5a, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

class TestSource;

class TestStream final : public CSourceStream {
 public:
  TestStream(TestSource* filter, HRESULT* phr);

  HRESULT GetMediaType(CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadStartPlay() override;

  // Steering: the number of samples to fill before ending the stream (-1
  // for no end), the result to give after them, and a gate that holds
  // FillBuffer while closed.
  std::atomic<int> remaining{-1};
  std::atomic<HRESULT> endResult{S_FALSE};
  void CloseGate();
  void OpenGate();
  // Waits until a FillBuffer is held by the closed gate.
  bool WaitUntilInFill(int ms);

  std::atomic<int> fills{0};
  std::atomic<int> starts{0};
  std::atomic<bool> inFill{false};
  ALLOCATOR_PROPERTIES requestSeen{};
  LONG bufferSize = 1000;

 private:
  std::mutex m_gateLock;
  std::condition_variable m_gateChanged;
  bool m_gateOpen = true;
};

class TestSource final : public CSource {
 public:
  TestSource();
  static TestSource* Create();
  TestStream* stream = nullptr;
};

class TestSink;

class TestInputPin final : public CBaseInputPin {
 public:
  TestInputPin(TestSink* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  STDMETHODIMP GetAllocator(IMemAllocator** allocator) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;

  bool offerAllocator = true;
  LONG requestBuffers = 0;
  GUID accepted = kTestMajor;
  IMemAllocator* OfferedAllocator() const { return m_pAllocator; }

 private:
  TestSink* m_sink;
};

class TestSink final : public CBaseFilter {
 public:
  TestSink();
  static TestSink* Create();
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

  bool WaitForSamples(size_t n, int ms);
  std::vector<LONG> Received();
  std::atomic<int> endOfStream{0};

  CCritSec lock;
  TestInputPin pin;
  std::mutex recordLock;
  std::condition_variable recordChanged;
  std::vector<LONG> values;  // the first four bytes of each sample
};

}  // namespace dshow_test
