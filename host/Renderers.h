// Renderers for the graph host: a clocked renderer that holds each sample
// until its start time on the graph clock and records how late it was, and
// a fast renderer that takes samples as they come. Both record what they
// receive and can write the sample bytes to a file.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/Decoder.h"
#include "platform/dshow/baseclasses.h"

namespace host {

struct ReceivedSample {
  bool hasTime = false;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  LONG size = 0;
  bool syncPoint = false;
  bool discontinuity = false;
  // Clocked renderer: stream time when the sample was passed on minus its
  // start time (without a queue a held sample is passed on at its time, so
  // this is at least 0).
  REFERENCE_TIME lateness = 0;
  // Stream time at which the sample reached the renderer. A clocked
  // renderer that received it before the graph ran counts the moment the
  // graph began to run; a fast renderer that received it while the graph
  // was not running has no arrival time.
  REFERENCE_TIME arrival = 0;
  bool arrivalValid = false;
  // Flushes the renderer had seen before the sample came: the samples of
  // one segment share the number.
  int segment = 0;
};

// What a renderer accepts and asks of the allocator.
struct RendererOptions {
  bool clocked = false;
  // Clocked renderer: how many received samples may wait for their start
  // time while the next is taken, as a decoder's picture queue lets
  // pictures that arrive in decoding order be shown in presentation order.
  // 0 holds each sample until its own time.
  int queueDepth = 0;
  // Accepted major type; GUID_NULL accepts any type.
  GUID majorType = GUID_NULL;
  // Buffers asked for in GetAllocatorRequirements; 0 asks nothing (E_NOTIMPL).
  LONG requestBuffers = 0;
  LONG requestBufferSize = 0;
  // Whether GetAllocator offers an allocator of the renderer's own.
  bool offerAllocator = true;
  // Name of the input pin.
  std::wstring pinName = L"In";
  // File the sample bytes are appended to (empty: none).
  std::string outputPath;
  bool keepBytes = false;
  // Whether a record of every sample is kept for Samples(); a long run that
  // only writes the samples out leaves it off, so memory stays flat.
  bool keepRecords = true;
  // Whether the renderer decodes what it receives with a libavcodec decoder
  // set up from the connection's media type (a type it cannot set up from
  // does not connect).
  bool decode = false;
};

class CRendererFilter;

class CRendererInputPin final : public CBaseInputPin {
 public:
  CRendererInputPin(CRendererFilter* filter, CCritSec* lock, HRESULT* phr, const RendererOptions& options);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int position, CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  STDMETHODIMP GetAllocator(IMemAllocator** allocator) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  CRendererFilter* m_renderer;
  const RendererOptions& m_options;
};

class CRendererFilter : public CBaseFilter {
 public:
  // A new renderer with one reference.
  static CRendererFilter* Create(const RendererOptions& options);
  ~CRendererFilter() override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  CRendererInputPin* InputPin() { return &m_pin; }
  // The decoder of a decoding renderer (null otherwise).
  CMediaDecoder* Decoder() const { return m_decoder.get(); }
  // The counts of the decoders of the connections before the current one
  // (a pin whose media type changed), oldest first.
  std::vector<DecodeCounts> EarlierDecodes() const;
  std::vector<ReceivedSample> Samples() const;
  // Samples received since the last ClearRecord, recorded or not.
  size_t SampleCount() const;
  std::string Bytes() const;
  int EndOfStreamCount() const;
  int FlushCount() const;
  int NewSegmentCount() const;
  // The start of the last new segment (0 before the first).
  REFERENCE_TIME SegmentStart() const;
  // The stop of the last new segment (0 before the first).
  REFERENCE_TIME SegmentStop() const;
  // Waits until `count` samples have arrived.
  bool WaitForSamples(size_t count, DWORD milliseconds);
  bool WaitForEndOfStream(DWORD milliseconds);
  void ClearRecord();
  // Called with each sample before it is recorded (the stand-ins use it).
  std::function<void(IMediaSample*)> onSample;
  // Called after an end of stream is recorded. Both are set while the
  // graph is stopped.
  std::function<void()> onEndOfStream;

 protected:
  explicit CRendererFilter(const RendererOptions& options, HRESULT* phr);
  friend class CRendererInputPin;
  HRESULT Render(IMediaSample* sample);
  void RecordEndOfStream();

  RendererOptions m_options;
  CCritSec m_filterLock;
  CRendererInputPin m_pin;
  mutable std::mutex m_recordLock;
  std::condition_variable m_recordChanged;
  std::vector<ReceivedSample> m_samples;
  size_t m_sampleCount = 0;
  std::string m_bytes;
  int m_endOfStream = 0;
  int m_flushes = 0;
  int m_newSegments = 0;
  REFERENCE_TIME m_segmentStart = 0;
  REFERENCE_TIME m_segmentStop = 0;
  bool m_interrupt = false;  // stop or flush ends a wait for a sample's time
  std::multiset<REFERENCE_TIME> m_pending;  // start times not yet due (clocked)
  FILE* m_output = nullptr;
  std::unique_ptr<CMediaDecoder> m_decoder;
  std::vector<DecodeCounts> m_earlierDecodes;  // under m_recordLock
};

}  // namespace host
