// What the three output pins of the filter share: a streaming output pin
// with its own thread (CSourceStream) that is also its own IMediaSeeking
// (CSourceSeeking); the filter as its IPinHost; the connection flag;
// the duration and availability answers; and the small sample helpers.
#pragma once

#include <atomic>

#include "platform/dshow/baseclasses.h"

class CBuffer;
class IPinHost;

class CBriskletOutputPin : public CSourceStream, public CSourceSeeking {
 public:
  // Absolute, forwards and backwards seeking, stop position, duration, and
  // AM_SEEKING_Source: 0x137.
  static constexpr DWORD kSeekingCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                        AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetStopPos |
                                        AM_SEEKING_CanGetDuration | AM_SEEKING_Source;

  // `outer` is the filter's outer IUnknown; `filter` the filter as a
  // source, `host` the same filter as what the pins read and ask of it;
  // `seekingLock` the lock the filter gives its pins, which guards the
  // seeking values.
  CBriskletOutputPin(LPCSTR objectName, LPUNKNOWN outer, CSource* filter, IPinHost* host, HRESULT* phr,
                     CCritSec* seekingLock, LPCWSTR pinName);
  ~CBriskletOutputPin() override;

  // The pin is one COM object: IPin and IMediaSeeking answer each other's
  // QueryInterface (IMediaSeeking does not go to the filter, which would
  // hand out whichever pin's seeking it prefers) and count references on
  // the filter, as every pin does.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return NonDelegatingQueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return CBasePin::NonDelegatingAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CBasePin::NonDelegatingRelease(); }
  // IMediaSeeking and IMediaPosition from the seeking part, the rest from
  // the pin.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override { return CBasePin::NonDelegatingAddRef(); }
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override { return CBasePin::NonDelegatingRelease(); }

  // Hides CBasePin::IsConnected on purpose. That one says "has a peer pin",
  // which is already true while a connection is still being negotiated and
  // stays true when CompleteConnect failed halfway; the filter and the
  // demultiplexer must see only connections that were completed, so this
  // answers m_bConnected. The platform code inside CSourceStream keeps
  // calling the base version, which is what it needs.
  bool IsConnected() const { return m_bConnected; }
  // The start position, set by the filter's seek for the restart.
  virtual void SetStart(REFERENCE_TIME start);
  // The playback rate, set by the filter when another pin's rate changed.
  void SetRateValue(double rate);
  REFERENCE_TIME GetStart() { return GetSeekingValues().start; }

  // m_bConnected is cleared before the base releases the allocator.
  HRESULT BreakConnect() override;

  // Refreshes m_rtDuration from the filter (the whole buffer of a
  // timeshifting source, else the duration of the source) and answers it;
  // a null pointer only refreshes (and answers E_POINTER).
  STDMETHODIMP GetDuration(LONGLONG* duration) override;
  // The stop position lies within the duration: until the host sets a stop
  // of its own it follows the duration, also while a growing source's
  // duration moves. Both refresh the duration first.
  STDMETHODIMP GetStopPosition(LONGLONG* stop) override;
  STDMETHODIMP GetPositions(LONGLONG* current, LONGLONG* stop) override;
  // Remembers that the host set a stop, which from then on stays as set.
  STDMETHODIMP SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  // A timeshifting source answers the start and end PCR of its buffer;
  // others 0 and the duration.
  STDMETHODIMP GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;

 protected:
  struct SeekingValues {
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    // The stop a new segment carries downstream: the host's stop when it set
    // one, otherwise open, since the duration of a growing source moves on
    // and samples after an earlier duration must not fall outside the segment.
    REFERENCE_TIME segmentStop = 0;
    double rate = 1.0;
  };
  // A consistent copy of the start, stop and rate, taken under the lock
  // (the graph thread changes them while the streaming thread runs).
  SeekingValues GetSeekingValues();

  void RefreshDuration();
  // m_rtDuration, and m_rtStop with it unless the host set the stop; a
  // duration that is not known yet (0) moves no stop.
  void SetDurationValue(REFERENCE_TIME duration);
  // The base connection, logged with the pin's lines; sets m_bConnected on
  // success and the duration either way.
  HRESULT CompleteConnectLogged(IPin* receivePin, const char* failedFormat, const char* doneLine);
  // 8192-byte buffers, 30 unless the downstream pin asked for a count.
  static HRESULT DecideSmallBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request);

  // No times, no data, not a sync point.
  static void MakeEmptySample(IMediaSample* sample, bool discontinuity);
  // Copies the sample's bytes into the output buffer and sets its length;
  // false (nothing copied) when they do not fit the buffer.
  static bool CopyToSample(IMediaSample* sample, const CBuffer& buffer);

  // With a reference clock the pins pace their samples with short sleeps;
  // without one the graph runs as fast as it can and they do not.
  bool Paced() const;
  // Sleeps `pacingMs` when paced.
  void PacingSleep(DWORD pacingMs) const;
  // No sample was at hand: sleeps `pollMs` when paced; otherwise waits for
  // the next read of the source, at most as long.
  void WaitForSample(DWORD pollMs) const;
  // The other pin claimed the run's compensation: waits until it has stored
  // it; false when a seek or stop came first.
  bool WaitForOtherPinsCompensation() const;

  IPinHost* const m_pHost;
  std::atomic<bool> m_bConnected{false};
  // Mark the next delivered sample as a discontinuity.
  std::atomic<bool> m_bDiscontinuity{false};
  bool m_bPresentSample = false;  // streaming thread only
  // This run keeps a recording's timeline (IPinHost::GetTimelineOrigin);
  // known once the run is compensated. Streaming thread only.
  enum class Timeline : uint8_t { Unknown, OwnStart, Recording };
  Timeline m_timeline = Timeline::Unknown;
  bool m_bStopSetByHost = false;  // under the seeking lock
};
