// A minimal filter graph: filters by name, direct connections with media
// type negotiation, Run/Pause/Stop over all filters (renderers first), the
// graph's IMediaSeeking forwarded to the source's seeking pins, a reference
// clock and an event sink that records what the filters notify.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/ReferenceClock.h"
#include "platform/dshow/baseclasses.h"

namespace host {

struct GraphEvent {
  LONG code;
  LONG_PTR param1;
  LONG_PTR param2;
};

class CFilterGraph final : public CUnknown,
                           public IFilterGraph,
                           public IMediaControl,
                           public IMediaSeeking,
                           public IMediaEventSink {
 public:
  CFilterGraph();
  ~CFilterGraph() override;
  // A new graph with one reference.
  static CFilterGraph* Create();

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFilterGraph. A name already in use gets a " 0001"-style suffix
  // (VFW_S_DUPLICATE_NAME).
  STDMETHODIMP AddFilter(IBaseFilter* filter, LPCWSTR name) override;
  STDMETHODIMP RemoveFilter(IBaseFilter* filter) override;
  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR name, IBaseFilter** filter) override;
  STDMETHODIMP ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Reconnect(IPin* pin) override;
  STDMETHODIMP Disconnect(IPin* pin) override;
  STDMETHODIMP SetDefaultSyncSource() override;

  // IDispatch: not offered.
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // IMediaControl. Run starts the stream time 10 ms ahead on the clock.
  STDMETHODIMP Run() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(LONG msTimeout, OAFilterState* state) override;
  STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(BSTR, IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_FilterCollection(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_RegFilterCollection(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP StopWhenReady() override { return Stop(); }

  // IMediaSeeking: positions and rates go to every output pin that offers
  // IMediaSeeking; readings come from the first. A change of position
  // while running pauses the graph, passes the change on and runs it again
  // from the new position; the current position is that position plus the
  // stream time since.
  STDMETHODIMP GetCapabilities(DWORD* capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD* capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID* format) override;
  STDMETHODIMP QueryPreferredFormat(GUID* format) override;
  STDMETHODIMP GetTimeFormat(GUID* format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* format) override;
  STDMETHODIMP SetTimeFormat(const GUID* format) override;
  STDMETHODIMP GetDuration(LONGLONG* duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG* current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                 const GUID* sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* current, LONGLONG* stop) override;
  STDMETHODIMP GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double* rate) override;
  STDMETHODIMP GetPreroll(LONGLONG* preroll) override;

  // IMediaEventSink: records the event.
  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  // The events so far; waits up to `milliseconds` for an event with `code`.
  std::vector<GraphEvent> Events() const;
  bool WaitForEvent(LONG code, DWORD milliseconds);
  // Stream time of the running graph (0 while stopped).
  REFERENCE_TIME StreamTime() const;
  FILTER_STATE State() const;
  // Changes the graph while no one else can, as IGraphConfig::Reconfigure
  // does: under the graph's lock it stops the graph, calls `change` and
  // brings the graph back to the state it was in. A seek or a state change
  // asked for on another thread meanwhile waits and sees the graph as it
  // was before or after, never the stop in between.
  HRESULT Reconfigure(const std::function<void()>& change);
  IReferenceClock* Clock() const { return m_clock; }
  // Gives the filters the graph's clock (the default) or none, as a
  // DirectShow graph's SetSyncSource(NULL) does: without a clock the graph
  // runs as fast as its filters go. Takes effect for the filters in the
  // graph and those added later.
  void UseClock(bool use);

 private:
  struct Entry {
    IBaseFilter* filter;
    std::wstring name;
  };
  // Renderers (filters without output pins) first, then the others.
  std::vector<IBaseFilter*> StateOrder() const;
  // Output pins of the graph's filters that offer IMediaSeeking (referenced).
  std::vector<IMediaSeeking*> SeekingPins() const;
  HRESULT RunFrom(REFERENCE_TIME position);

  mutable std::recursive_mutex m_lock;
  std::vector<Entry> m_filters;
  CSystemClock* m_clock;
  bool m_useClock = true;
  FILTER_STATE m_state = State_Stopped;
  REFERENCE_TIME m_start = 0;           // clock time of stream time 0
  REFERENCE_TIME m_pausedAt = 0;        // stream time when last paused
  REFERENCE_TIME m_positionBase = 0;    // source position at stream time 0
  mutable std::mutex m_eventLock;
  std::condition_variable m_eventChanged;
  std::vector<GraphEvent> m_events;
};

}  // namespace host
