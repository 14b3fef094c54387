/*
 * Streams numbered samples from a source filter to a sink that records them, so tests can check
 * what arrived and in which order. FillBuffer writes a running number into each sample on the
 * worker thread, and the sink pin's Receive reads it back into `values` under `recordLock`. Tests
 * steer the worker through the gate and `remaining`, and wait on condition variables for its
 * progress. Both filters come from Create with one reference, which the caller must release.
 */
#include "DShowTestGraph.h"

#include <chrono>
#include <cstring>

namespace dshow_test {

TestStream::TestStream(TestSource* filter, HRESULT* phr) : CSourceStream("Test stream", phr, filter, L"Out") {}

HRESULT TestStream::GetMediaType(CMediaType* pmt) {
  pmt->InitMediaType();
  pmt->SetType(&kTestMajor);
  pmt->SetSubtype(&GUID_NULL);
  pmt->SetFormatType(&FORMAT_None);
  return S_OK;
}

HRESULT TestStream::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  // Copied before the changes below, so tests see what downstream asked for.
  requestSeen = *request;
  if (request->cBuffers == 0) request->cBuffers = 2;
  request->cbBuffer = bufferSize;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = alloc->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < bufferSize ? E_FAIL : S_OK;
}

HRESULT TestStream::FillBuffer(IMediaSample* sample) {
  {
    // Held is set under the gate's lock while the closed gate holds this
    // call, so a test that closed it knows the call cannot return before
    // the gate opens (a call that had passed the open gate is not held).
    std::unique_lock<std::mutex> lock(m_gateLock);
    if (!m_gateOpen) {
      inFill = true;
      // Wakes WaitUntilInFill, which shares this condition variable with the gate.
      m_gateChanged.notify_all();
      m_gateChanged.wait(lock, [&] { return m_gateOpen; });
      inFill = false;
    }
  }
  // A count of -1 never reaches 0, so the stream has no end. With 5, samples 0 to 4 are filled and
  // the sixth call returns `endResult`.
  if (remaining == 0) return endResult;
  if (remaining > 0) --remaining;
  // Never reset, so the numbering runs on across restarts.
  const LONG n = fills++;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  std::memcpy(data, &n, sizeof(n));
  sample->SetActualDataLength(sizeof(n));
  // Times are in 100 ns units, so each sample lasts 1 ms: number 3 runs from 30000 to 40000.
  REFERENCE_TIME start = n * 10000;
  REFERENCE_TIME stop = start + 10000;
  sample->SetTime(&start, &stop);
  return S_OK;
}

HRESULT TestStream::OnThreadStartPlay() {
  ++starts;
  return DeliverNewSegment(m_tStart, m_tStop, 1.0);
}

void TestStream::CloseGate() {
  std::lock_guard<std::mutex> lock(m_gateLock);
  m_gateOpen = false;
}

void TestStream::OpenGate() {
  {
    std::lock_guard<std::mutex> lock(m_gateLock);
    m_gateOpen = true;
  }
  m_gateChanged.notify_all();
}

bool TestStream::WaitUntilInFill(int ms) {
  std::unique_lock<std::mutex> lock(m_gateLock);
  // Returns at once if a call is already held, and false on timeout.
  return m_gateChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return inFill.load(); });
}

TestSource::TestSource() : CSource("Test source", nullptr, GUID_NULL) {
  HRESULT hr = S_OK;
  stream = new TestStream(this, &hr);
}

TestSource* TestSource::Create() {
  auto* s = new TestSource;
  s->NonDelegatingAddRef();
  return s;
}

TestInputPin::TestInputPin(TestSink* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Test input", filter, lock, phr, L"In"), m_sink(filter) {}

HRESULT TestInputPin::CheckMediaType(const CMediaType* pmt) {
  // S_FALSE is no failure code, but the base class takes anything except S_OK as a refusal.
  return IsEqualGUID(*pmt->Type(), accepted) ? S_OK : S_FALSE;
}

STDMETHODIMP TestInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!offerAllocator) return VFW_E_NO_ALLOCATOR;
  return CBaseInputPin::GetAllocator(allocator);
}

STDMETHODIMP TestInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  // Stands for a sink without wishes, which leaves the source its default of 2 buffers.
  if (requestBuffers == 0) return E_NOTIMPL;
  props->cBuffers = requestBuffers;
  props->cbBuffer = 0;
  props->cbAlign = 1;
  props->cbPrefix = 0;
  return S_OK;
}

STDMETHODIMP TestInputPin::Receive(IMediaSample* sample) {
  // The base class turns samples away while flushing or stopped; those are not recorded.
  const HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  LONG value = -1;
  if (sample->GetActualDataLength() >= 4) std::memcpy(&value, data, 4);
  {
    std::lock_guard<std::mutex> lock(m_sink->recordLock);
    m_sink->values.push_back(value);
  }
  m_sink->recordChanged.notify_all();
  return S_OK;
}

STDMETHODIMP TestInputPin::EndOfStream() {
  {
    std::lock_guard<std::mutex> lock(m_sink->recordLock);
    ++m_sink->endOfStream;
  }
  m_sink->recordChanged.notify_all();
  return S_OK;
}

TestSink::TestSink() : CBaseFilter("Test sink", nullptr, &lock, GUID_NULL), pin(this, &lock, nullptr) {}

TestSink* TestSink::Create() {
  auto* s = new TestSink;
  s->NonDelegatingAddRef();
  return s;
}

bool TestSink::WaitForSamples(size_t n, int ms) {
  std::unique_lock<std::mutex> l(recordLock);
  // Counts all samples since the sink was made, not since this call.
  return recordChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return values.size() >= n; });
}

std::vector<LONG> TestSink::Received() {
  std::lock_guard<std::mutex> l(recordLock);
  return values;
}

}  // namespace dshow_test
