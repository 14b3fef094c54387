// The "Subtitle" output pin: delivers the transport packets of the selected
// DVB subtitle stream to the subtitle renderer "Nestavo Glyphcast" only,
// stamped with plain stream-relative times (the renderer learns the
// compensation from the audio pin). It delivers only while the graph runs,
// and its own seek restarts just this pin.
#pragma once

#include <atomic>

#include "pins/OutputPin.h"

class CSubtitlePin : public CBriskletOutputPin {
 public:
  // The one downstream pin this pin connects to.
  static constexpr const wchar_t* kRendererFilterName = L"Nestavo Glyphcast";
  static constexpr const wchar_t* kRendererPinName = L"In";
  // A second seek to the same start within this time is skipped.
  static constexpr DWORD kSkipSeekMs = 5000;

  CSubtitlePin(LPUNKNOWN outer, CSource* filter, IPinHost* host, HRESULT* phr, CCritSec* seekingLock);
  ~CSubtitlePin() override;

  // The filter's graph runs (true in Run, false in Stop).
  void SetRunning(bool running) { m_bRunning = running; }

  // Transport packets: MEDIATYPE_Stream / MEDIASUBTYPE_MPEG2_TRANSPORT.
  HRESULT GetMediaType(CMediaType* pmt) override;
  using CSourceStream::GetMediaType;
  // Only the pin "In" of the filter "Nestavo Glyphcast" (both exact).
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  // 30 buffers (unless the downstream pin asks for a count) of 8192 bytes.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;

  HRESULT OnThreadStartPlay() override;
  HRESULT FillBuffer(IMediaSample* sample) override;

  // The pin's own seek: flushes and restarts this pin's delivery, or moves
  // the source itself when the pin has no streaming thread. A repeat of
  // the last seek within 5 s is skipped.
  void UpdateFromSeek();

  // Replaces the tick counter behind the skip rule (null restores
  // GetTickCount).
  void SetTickSourceForTesting(DWORD (*now)());

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  // A rate that is not above 0 is refused (E_FAIL) and reset to 1.0.
  HRESULT ChangeRate() override;

 private:
  HRESULT FillBufferLoop(IMediaSample* sample);

  // Held while a sample is taken from the demultiplexer and while the pin
  // seeks.
  CRITICAL_SECTION m_section;
  DWORD (*m_now)();
  bool m_bSeekDone = false;  // m_lastSeekTick and m_lastSeekStart are set
  DWORD m_lastSeekTick = 0;
  REFERENCE_TIME m_lastSeekStart = 0;
  std::atomic<bool> m_bInFillBuffer{false};
  std::atomic<bool> m_bRunning{false};
  // When the pin first found the source at its end with subtitles queued
  // and the run not yet compensated (0: not so).
  DWORD m_endWaitStart = 0;
};
