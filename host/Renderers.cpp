/*
 * Takes samples on one input pin, optionally holds each for its time, and then hands it to the
 * callback, the decoder, the file and the records. The pin forwards Receive to the filter's
 * Render, which runs on the sender's thread, so a held sample also holds back the sender.
 * m_recordLock guards the records, the pending start times and m_interrupt. m_recordChanged serves
 * both the held samples and the threads in the WaitFor methods, so changes are announced with
 * notify_all. Stop and BeginFlush raise m_interrupt to free a held sample; Pause and EndFlush
 * lower it.
 */
#include "host/Renderers.h"

#include <algorithm>
#include <chrono>

#include "base/Log.h"

namespace host {

// ---- CRendererInputPin --------------------------------------------------------------

CRendererInputPin::CRendererInputPin(CRendererFilter* filter, CCritSec* lock, HRESULT* phr,
                                     const RendererOptions& options)
    : CBaseInputPin("Renderer input", filter, lock, phr, options.pinName.c_str()), m_renderer(filter),
      m_options(options) {}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  if (IsEqualGUID(m_options.majorType, GUID_NULL) || IsEqualGUID(*pmt->Type(), m_options.majorType)) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CRendererInputPin::GetMediaType(int position, CMediaType*) {
  // The pin proposes no type of its own, so a connection has to come from a type the output pin
  // offers.
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt) {
  const HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  // m_decoder exists from the constructor on when decoding was asked for, so a null one means a
  // renderer that does not decode.
  if (FAILED(hr) || !m_renderer->m_decoder) return hr;
  // A new type (a reconnection): what the decoder of the type before has
  // decoded is kept for the report, its last frames taken out first.
  if (m_renderer->m_decoder->IsOpen()) {
    // Draining comes before Counts, or the frames still inside the decoder would be missing from
    // the kept counts.
    m_renderer->m_decoder->Drain();
    DecodeCounts counts = m_renderer->m_decoder->Counts();
    if (counts.samples > 0) {
      std::lock_guard<std::mutex> lock(m_renderer->m_recordLock);
      m_renderer->m_earlierDecodes.push_back(std::move(counts));
    }
  }
  // A decoder knows the stream from the connection's type alone.
  m_renderer->m_decoder = std::make_unique<CMediaDecoder>();
  // The decoder before this one is gone by now, so a pointer taken from Decoder() earlier must not
  // be used after a type change.
  if (!m_renderer->m_decoder->Open(*pmt)) {
    WriteLog("Renderer: the decoder does not take the media type: %s", m_renderer->m_decoder->Error().c_str());
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return hr;
}

STDMETHODIMP CRendererInputPin::GetAllocator(IMemAllocator** allocator) {
  if (allocator == nullptr) return E_POINTER;
  if (!m_options.offerAllocator) {
    *allocator = nullptr;
    // The sending side then has to bring the allocator.
    return VFW_E_NO_ALLOCATOR;
  }
  return CBaseInputPin::GetAllocator(allocator);
}

STDMETHODIMP CRendererInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (props == nullptr) return E_POINTER;
  if (m_options.requestBuffers == 0) return E_NOTIMPL;
  props->cBuffers = m_options.requestBuffers;
  props->cbBuffer = m_options.requestBufferSize;
  props->cbAlign = 1;
  props->cbPrefix = 0;
  return S_OK;
}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample* sample) {
  const HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE, the base class's answer during a flush, also ends here, so such a sample is neither
  // rendered nor counted.
  if (hr != S_OK) return hr;
  return m_renderer->Render(sample);
}

STDMETHODIMP CRendererInputPin::EndOfStream() {
  // Drained first, so that whoever wakes from WaitForEndOfStream finds the last frames decoded.
  if (m_renderer->m_decoder) m_renderer->m_decoder->Drain();
  m_renderer->RecordEndOfStream();
  return S_OK;
}

STDMETHODIMP CRendererInputPin::BeginFlush() {
  // The base class goes first, so that it refuses new samples before the held one is let go.
  CBaseInputPin::BeginFlush();
  if (m_renderer->m_decoder) m_renderer->m_decoder->Flush();
  {
    std::lock_guard<std::mutex> lock(m_renderer->m_recordLock);
    ++m_renderer->m_flushes;
    m_renderer->m_interrupt = true;
    m_renderer->m_pending.clear();
  }
  m_renderer->m_recordChanged.notify_all();
  return S_OK;
}

STDMETHODIMP CRendererInputPin::EndFlush() {
  {
    std::lock_guard<std::mutex> lock(m_renderer->m_recordLock);
    m_renderer->m_interrupt = false;
  }
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CRendererInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  {
    std::lock_guard<std::mutex> lock(m_renderer->m_recordLock);
    ++m_renderer->m_newSegments;
    m_renderer->m_segmentStart = start;
    m_renderer->m_segmentStop = stop;
  }
  return CBaseInputPin::NewSegment(start, stop, rate);
}

// ---- CRendererFilter -----------------------------------------------------------------

CRendererFilter::CRendererFilter(const RendererOptions& options, HRESULT* phr)
    : CBaseFilter("Renderer", nullptr, &m_filterLock, CLSID_NULL, phr), m_options(options),
      m_pin(this, &m_filterLock, phr, m_options) {
  if (!m_options.outputPath.empty()) m_output = std::fopen(m_options.outputPath.c_str(), "wb");
  if (m_options.decode) m_decoder = std::make_unique<CMediaDecoder>();
}

CRendererFilter::~CRendererFilter() {
  if (m_output) std::fclose(m_output);
}

CRendererFilter* CRendererFilter::Create(const RendererOptions& options) {
  HRESULT hr = S_OK;
  auto* renderer = new CRendererFilter(options, &hr);
  renderer->NonDelegatingAddRef();
  return renderer;
}

STDMETHODIMP CRendererFilter::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    // Set before the base class stops, since a sample held in Render would otherwise keep the
    // sender's thread waiting for a time that may not come.
    m_interrupt = true;
    m_pending.clear();
  }
  m_recordChanged.notify_all();
  return CBaseFilter::Stop();
}

STDMETHODIMP CRendererFilter::Pause() {
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    // Without this, a clocked renderer would drop each timed sample after a Stop.
    m_interrupt = false;
  }
  return CBaseFilter::Pause();
}

STDMETHODIMP CRendererFilter::Run(REFERENCE_TIME start) {
  const HRESULT hr = CBaseFilter::Run(start);
  // Wakes samples held during the pause. The base class has the new state and start time by now,
  // so they can read the stream time at once.
  m_recordChanged.notify_all();
  return hr;
}

HRESULT CRendererFilter::Render(IMediaSample* sample) {
  ReceivedSample record;
  REFERENCE_TIME stop = 0;
  const HRESULT timeResult = sample->GetTime(&record.start, &stop);
  record.hasTime = SUCCEEDED(timeResult);
  record.stop = record.hasTime ? stop : 0;
  record.size = sample->GetActualDataLength();
  record.syncPoint = sample->IsSyncPoint() == S_OK;
  record.discontinuity = sample->IsDiscontinuity() == S_OK;
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    // Taken on entry: 0 before the first flush, 1 after it.
    record.segment = m_flushes;
  }
  REFERENCE_TIME arrival = 0;
  if (m_State == State_Running && SUCCEEDED(StreamTime(&arrival))) {
    record.arrival = arrival;
    record.arrivalValid = true;
  }

  if (m_options.clocked && record.hasTime) {
    // Hold the sample until the graph runs and no more than queueDepth
    // samples wait for their start time (without a queue: until its own
    // start time has come).
    std::unique_lock<std::mutex> lock(m_recordLock);
    const size_t depth = static_cast<size_t>(std::max(0, m_options.queueDepth));
    // A multiset, because two samples may carry the same start time and each counts towards the
    // depth.
    m_pending.insert(record.start);
    for (;;) {
      if (m_interrupt) {
        m_pending.clear();
        // The sample is dropped here: it reaches neither the callback nor the decoder, and it is
        // not counted.
        return S_FALSE;
      }
      REFERENCE_TIME now = 0;
      if (m_State == State_Running && SUCCEEDED(StreamTime(&now))) {
        if (!record.arrivalValid) {
          record.arrival = now;
          record.arrivalValid = true;
        }
        while (!m_pending.empty() && *m_pending.begin() <= now) m_pending.erase(m_pending.begin());
        // With a depth of 2 and pending starts 400, 300 and 500, the sample for 500 waits until
        // 300 is due. Two are then left, and it goes on with a lateness of 300 - 500 = -200. At
        // depth 0 its own start must be due as well.
        if (m_pending.size() <= depth) {
          record.lateness = now - record.start;
          break;
        }
        // Ten 100 ns units make a microsecond, so 30,000 units give 3,000. The difference is
        // positive, since the starts already due were erased above.
        const auto wait = std::chrono::microseconds((*m_pending.begin() - now) / 10);
        // Capped at 5 ms, so the state and the clock are looked at again even when no notification
        // comes.
        m_recordChanged.wait_for(lock, std::min(wait, std::chrono::microseconds(5000)));
      } else {
        m_recordChanged.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
  }

  // Runs without m_recordLock, so the callback may call Samples or SampleCount; this sample is not
  // in them yet.
  if (onSample) onSample(sample);
  if (m_decoder) m_decoder->Decode(sample);
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    if (data && record.size > 0) {
      if (m_output) std::fwrite(data, 1, static_cast<size_t>(record.size), m_output);
      if (m_options.keepBytes) m_bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(record.size));
    }
    if (m_options.keepRecords) m_samples.push_back(record);
    // Counted even when keepRecords is off, so WaitForSamples works without records.
    ++m_sampleCount;
  }
  m_recordChanged.notify_all();
  return S_OK;
}

void CRendererFilter::RecordEndOfStream() {
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    ++m_endOfStream;
    if (m_output) std::fflush(m_output);
  }
  m_recordChanged.notify_all();
  // Called outside the lock, so the callback can query the renderer, and before EC_COMPLETE tells
  // the graph.
  if (onEndOfStream) onEndOfStream();
  NotifyEvent(EC_COMPLETE, S_OK, 0);
}

std::vector<ReceivedSample> CRendererFilter::Samples() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_samples;
}

std::vector<DecodeCounts> CRendererFilter::EarlierDecodes() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_earlierDecodes;
}

size_t CRendererFilter::SampleCount() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_sampleCount;
}

std::string CRendererFilter::Bytes() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_bytes;
}

int CRendererFilter::EndOfStreamCount() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_endOfStream;
}

int CRendererFilter::FlushCount() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_flushes;
}

int CRendererFilter::NewSegmentCount() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_newSegments;
}

REFERENCE_TIME CRendererFilter::SegmentStart() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_segmentStart;
}

REFERENCE_TIME CRendererFilter::SegmentStop() const {
  std::lock_guard<std::mutex> lock(m_recordLock);
  return m_segmentStop;
}

bool CRendererFilter::WaitForSamples(size_t count, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_recordLock);
  // Returns at once when the count has been reached already, and false when the time runs out
  // first. ClearRecord starts the count again at 0.
  return m_recordChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return m_sampleCount >= count; });
}

bool CRendererFilter::WaitForEndOfStream(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_recordLock);
  return m_recordChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_endOfStream > 0; });
}

void CRendererFilter::ClearRecord() {
  std::lock_guard<std::mutex> lock(m_recordLock);
  m_samples.clear();
  m_sampleCount = 0;
  m_bytes.clear();
  // Segment numbers start again at 0 too, as Render takes them from m_flushes. The last segment's
  // times, the earlier decode counts and the output file stay as they are.
  m_endOfStream = m_flushes = m_newSegments = 0;
}

}  // namespace host
