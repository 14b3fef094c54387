// A small downstream filter for the pin tests: one input pin that accepts
// any media type and records what arrives, with a name of the test's
// choosing for the pin and the filter, and an allocator of its own that
// can grant less than asked and can insist on being used.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/baseclasses.h"

namespace pins_test {

// Grants at most `maxBufferSize` bytes per buffer.
class CCappedAllocator : public CMemAllocator {
 public:
  CCappedAllocator(LONG maxBufferSize, HRESULT* phr);
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;

 private:
  LONG m_maxBufferSize;
};

struct SinkOptions {
  std::wstring filterName = L"Sink";
  std::wstring pinName = L"In";
  // Buffers asked for through GetAllocatorRequirements (0: no wishes).
  LONG requestBuffers = 0;
  // The pin's own allocator grants at most this (0: anything).
  LONG maxBufferSize = 0;
  // Refuse every allocator but the pin's own (as some renderers do).
  bool ownAllocatorOnly = false;
};

struct SinkSample {
  bool hasTime = false;
  REFERENCE_TIME start = 0;
  LONG size = 0;
  bool syncPoint = false;
  bool discontinuity = false;
};

class CTestSink;

class CTestSinkPin : public CBaseInputPin {
 public:
  CTestSinkPin(CTestSink* sink, CCritSec* lock, HRESULT* phr, const SinkOptions& options);
  ~CTestSinkPin() override;
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  STDMETHODIMP GetAllocator(IMemAllocator** allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;

 private:
  CTestSink* m_sink;
  SinkOptions m_options;
  IMemAllocator* m_own = nullptr;
};

class CTestSink : public CBaseFilter {
 public:
  // A new sink with one reference, named by joining no graph.
  static CTestSink* Create(const SinkOptions& options);
  ~CTestSink() override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
  IPin* InputPin() { return m_pin; }
  std::vector<SinkSample> Samples() const;

 private:
  explicit CTestSink(const SinkOptions& options, HRESULT* phr);
  friend class CTestSinkPin;
  CCritSec m_lock;
  CTestSinkPin* m_pin;
  mutable std::mutex m_recordLock;
  std::vector<SinkSample> m_samples;
};

}  // namespace pins_test
