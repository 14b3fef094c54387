/*
 * Plays the downstream side of a pin connection. GetAllocator, GetAllocatorRequirements and
 * NotifyAllocator answer the connecting pin as SinkOptions says, and Receive then turns the
 * samples the base class accepts into SinkSample records. The records live in the filter, under a
 * lock of their own, so a test can copy them with Samples while another thread delivers.
 */
#include "TestSink.h"

namespace pins_test {

CCappedAllocator::CCappedAllocator(LONG maxBufferSize, HRESULT* phr)
    : CMemAllocator("capped allocator", nullptr, phr), m_maxBufferSize(maxBufferSize) {}

STDMETHODIMP CCappedAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr) return E_POINTER;
  // Capped in a copy, so the caller's request stays as it was: with a cap of 1000, a request for
  // 4000 bytes is passed on as 1000.
  ALLOCATOR_PROPERTIES granted = *request;
  if (m_maxBufferSize > 0 && granted.cbBuffer > m_maxBufferSize) granted.cbBuffer = m_maxBufferSize;
  return CMemAllocator::SetProperties(&granted, actual);
}

CTestSinkPin::CTestSinkPin(CTestSink* sink, CCritSec* lock, HRESULT* phr, const SinkOptions& options)
    : CBaseInputPin("test sink pin", sink, lock, phr, options.pinName.c_str()), m_sink(sink), m_options(options) {}

CTestSinkPin::~CTestSinkPin() {
  if (m_own) m_own->Release();
}

STDMETHODIMP CTestSinkPin::GetAllocator(IMemAllocator** allocator) {
  if (allocator == nullptr) return E_POINTER;
  // Made on first use and kept. The pin holds one reference until its destructor, and each caller
  // gets another.
  if (m_own == nullptr) {
    HRESULT hr = S_OK;
    auto* created = new CCappedAllocator(m_options.maxBufferSize, &hr);
    created->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_own));
  }
  *allocator = m_own;
  m_own->AddRef();
  return S_OK;
}

STDMETHODIMP CTestSinkPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  if (m_options.ownAllocatorOnly && allocator != m_own) return E_FAIL;
  return CBaseInputPin::NotifyAllocator(allocator, readOnly);
}

STDMETHODIMP CTestSinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (m_options.requestBuffers == 0) return E_NOTIMPL;
  props->cBuffers = m_options.requestBuffers;
  return S_OK;
}

STDMETHODIMP CTestSinkPin::Receive(IMediaSample* sample) {
  const HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE, the answer during a flush, also ends here, so only S_OK samples are recorded.
  if (hr != S_OK) return hr;
  SinkSample record;
  REFERENCE_TIME start = 0, stop = 0;
  record.hasTime = SUCCEEDED(sample->GetTime(&start, &stop));
  record.start = start;
  record.size = sample->GetActualDataLength();
  record.syncPoint = sample->IsSyncPoint() == S_OK;
  record.discontinuity = sample->IsDiscontinuity() == S_OK;
  std::lock_guard<std::mutex> guard(m_sink->m_recordLock);
  m_sink->m_samples.push_back(record);
  return S_OK;
}

CTestSink* CTestSink::Create(const SinkOptions& options) {
  HRESULT hr = S_OK;
  auto* sink = new CTestSink(options, &hr);
  // Base class objects start with a count of zero; this is the caller's reference.
  sink->AddRef();
  sink->JoinFilterGraph(nullptr, options.filterName.c_str());
  return sink;
}

CTestSink::CTestSink(const SinkOptions& options, HRESULT* phr)
    : CBaseFilter("test sink", nullptr, &m_lock, GUID_NULL, phr), m_pin(new CTestSinkPin(this, &m_lock, phr, options)) {}

CTestSink::~CTestSink() { delete m_pin; }

std::vector<SinkSample> CTestSink::Samples() const {
  std::lock_guard<std::mutex> guard(m_recordLock);
  return m_samples;
}

}  // namespace pins_test
