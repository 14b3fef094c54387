// Filters: state and state lock, graph membership, the reference clock and
// event notification (CBaseFilter); a source filter with an array of
// streaming output pins (CSource).
#pragma once

#include <atomic>
#include <vector>

#include "platform/com/cunknown.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/pin.h"
#include "platform/win32/sync.h"

class CSourceStream;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  // `lock` is the filter's state lock, owned by the derived class.
  CBaseFilter(LPCSTR name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid, HRESULT* phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  // IBaseFilter, IMediaFilter, IPersist and IAMovieSetup.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetClassID(CLSID* clsid) override;
  // Stop and Pause activate or deactivate the connected pins; Run pauses
  // first when stopped and then runs them.
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD milliseconds, FILTER_STATE* state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock** clock) override;

  STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
  STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override;
  // The name given by the graph, and the graph with a reference.
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override;
  // The graph is held without a reference (the graph holds the filter);
  // the event sink is the graph's IMediaEventSink, also unreferenced.
  STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* info) override;

  // IAMovieSetup: registration of the filter's setup record alone.
  STDMETHODIMP Register() override;
  STDMETHODIMP Unregister() override;
  virtual const struct AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;

  // Sends an event to the graph's sink; E_NOTIMPL outside a graph. For
  // EC_COMPLETE the second parameter becomes this filter.
  HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
  // Time since the run started on the filter's clock (VFW_E_NO_CLOCK).
  HRESULT StreamTime(REFERENCE_TIME* time);

  bool IsActive() const {
    CAutoLock lock(m_pLock);
    return m_State != State_Stopped;
  }
  bool IsStopped() const { return m_State == State_Stopped; }
  FILTER_STATE State() const { return m_State; }
  IFilterGraph* GetFilterGraph() const { return m_pGraph; }
  LPCWSTR Name() const { return m_pName; }
  LONG GetPinVersion() const { return m_PinVersion; }
  void IncrementPinVersion() { ++m_PinVersion; }

 protected:
  // Changed under the filter lock; read without it by the streaming threads
  // (a pin's Receive, the source's own threads).
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec* m_pLock;
  WCHAR* m_pName = nullptr;
  IFilterGraph* m_pGraph = nullptr;
  IMediaEventSink* m_pSink = nullptr;
  LONG m_PinVersion = 1;
};

// The pins of a filter by GetPin position; out of sync when the filter's
// pin version changes.
class CEnumPins final : public IEnumPins {
 public:
  explicit CEnumPins(CBaseFilter* filter, const CEnumPins* toCopy = nullptr);
  ~CEnumPins();
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins** ppEnum) override;

 private:
  std::atomic<LONG> m_cRef{1};
  CBaseFilter* m_pFilter;
  int m_Position = 0;
  LONG m_Version;
};

class CSource : public CBaseFilter {
 public:
  CSource(LPCSTR name, LPUNKNOWN outer, CLSID clsid, HRESULT* phr = nullptr);
  // Deletes the pins that are still in the array.
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  // Streaming pins add themselves on construction and remove themselves on
  // destruction.
  HRESULT AddPin(CSourceStream* pin);
  HRESULT RemovePin(CSourceStream* pin);
  // Position of the pin in the array, or -1.
  int FindPinNumber(IPin* pin);

  CCritSec* pStateLock() { return &m_cStateLock; }

 protected:
  std::vector<CSourceStream*> m_paStreams;
  CCritSec m_cStateLock;
};
