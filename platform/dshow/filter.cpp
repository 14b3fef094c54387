/*
 * Moves a filter between stopped, paused and running, calling its connected pins on the way, and
 * lets the graph list and find those pins. CBaseFilter reaches the pins through GetPinCount and
 * GetPin, which CSource answers from its array. AddPin and RemovePin raise the pin version when
 * they change that array, and CEnumPins compares it with its own to refuse stale positions.
 * CSource passes m_cStateLock to the base as the filter lock, so methods holding it take it again
 * inside GetPin, and the lock must allow that.
 */
#include "platform/dshow/filter.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/dshow/setup.h"
#include "platform/dshow/sourcestream.h"

// ---- CBaseFilter -----------------------------------------------------------------

CBaseFilter::CBaseFilter(LPCSTR name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid, HRESULT* phr)
    : CUnknown(name, outer, phr), m_clsid(clsid), m_pLock(lock) {}

CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = m_clsid;
  return NOERROR;
}

// Keeps going after a pin fails, so that every connected pin gets its Inactive call, and returns
// the first failure. The state becomes stopped either way, but only after those calls.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = NOERROR;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Inactive();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
  }
  m_State = State_Stopped;
  return result;
}

// Pins are activated only when coming from stopped; from running just the state changes. A failing
// pin ends the call with m_State still stopped.
STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Active();
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Paused;
  return S_OK;
}

// From stopped, each connected pin gets Active through Pause and then Run. When already running
// only m_tStart changes, which shifts what StreamTime returns.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  m_tStart = start;
  if (m_State == State_Stopped) {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Run(start);
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Running;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
  if (state == nullptr) return E_POINTER;
  *state = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(m_pLock);
  // The new clock gains its reference before the old one loses its own, so setting the same clock
  // again can't destroy it.
  if (clock) clock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = clock;
  return NOERROR;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** clock) {
  if (clock == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *clock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return NOERROR;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumPins(this);
  return *ppEnum ? NOERROR : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (id == nullptr || pin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* candidate = GetPin(i);
    if (candidate && candidate->Name() && std::wcscmp(candidate->Name(), id) == 0) {
      *pin = candidate;
      candidate->AddRef();
      return S_OK;
    }
  }
  *pin = nullptr;
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (info == nullptr) return E_POINTER;
  size_t i = 0;
  if (m_pName)
    for (; i + 1 < MAX_FILTER_NAME && m_pName[i]; ++i) info->achName[i] = m_pName[i];
  info->achName[i] = 0;
  info->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return NOERROR;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  m_pGraph = graph;
  m_pSink = nullptr;
  if (graph) {
    // The graph owns the filter, so the filter keeps no reference to it.
    IMediaEventSink* sink = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
      m_pSink = sink;
      // From here m_pSink is good only while the graph lives, so the graph has to call again with
      // null before it goes; that clears both pointers.
      sink->Release();
    }
  }
  delete[] m_pName;
  m_pName = nullptr;
  if (name) {
    const size_t n = std::wcslen(name) + 1;
    m_pName = new (std::nothrow) WCHAR[n];
    if (m_pName == nullptr) return E_OUTOFMEMORY;
    std::memcpy(m_pName, name, n * sizeof(WCHAR));
  }
  return NOERROR;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

STDMETHODIMP CBaseFilter::Register() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (setup == nullptr) return S_FALSE;
  return platform::RegisterFilter(setup, true, nullptr);
}

STDMETHODIMP CBaseFilter::Unregister() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (setup == nullptr) return S_FALSE;
  return platform::RegisterFilter(setup, false, nullptr);
}

HRESULT CBaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
  IMediaEventSink* sink = m_pSink;
  if (sink == nullptr) return E_NOTIMPL;
  // The cast to IBaseFilter comes first because that base may lie at another address than the
  // object itself, and the receiver gets only a bare number.
  if (code == EC_COMPLETE) param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(code, param1, param2);
}

// Subtracts the start time given to Run from the clock: at 50,000,000 with m_tStart 30,000,000 the
// result is 20,000,000, or two seconds in 100 ns units.
HRESULT CBaseFilter::StreamTime(REFERENCE_TIME* time) {
  if (time == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_pClock == nullptr) return VFW_E_NO_CLOCK;
  const HRESULT hr = m_pClock->GetTime(time);
  if (FAILED(hr)) return hr;
  *time -= m_tStart;
  return S_OK;
}

// ---- CEnumPins ---------------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* filter, const CEnumPins* toCopy)
    : m_pFilter(filter), m_Position(toCopy ? toCopy->m_Position : 0),
      m_Version(toCopy ? toCopy->m_Version : filter->GetPinVersion()) {
  m_pFilter->AddRef();
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IEnumPins || riid == IID_IUnknown) return GetInterface(static_cast<IEnumPins*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CEnumPins::Release() {
  const LONG count = --m_cRef;
  if (count == 0) delete this;
  return static_cast<ULONG>(count > 0 ? count : 0);
}

// Returns S_OK only when count pins were stored, each with a reference the caller must release.
// With three pins, position 2 and count 2, it stores one, sets *fetched to 1 and returns S_FALSE.
// Without fetched the caller couldn't see such a shortfall in a larger request, so count may then
// be at most 1.
STDMETHODIMP CEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
  if (pins == nullptr) return E_POINTER;
  if (fetched) *fetched = 0;
  else if (count > 1) return E_INVALIDARG;
  if (m_pFilter->GetPinVersion() != m_Version) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  const int total = m_pFilter->GetPinCount();
  // A position without a pin (one not made yet) is passed over.
  while (n < count && m_Position < total) {
    CBasePin* pin = m_pFilter->GetPin(m_Position++);
    if (pin == nullptr) continue;
    pins[n] = pin;
    pin->AddRef();
    ++n;
  }
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG count) {
  if (m_pFilter->GetPinVersion() != m_Version) return VFW_E_ENUM_OUT_OF_SYNC;
  const int total = m_pFilter->GetPinCount();
  // With total 3 and position 1, Skip(2) reaches 3 and returns S_OK, while Skip(3) exceeds the 2
  // left, stops at 3 and returns S_FALSE.
  if (static_cast<ULONG>(total - m_Position) < count) {
    m_Position = total;
    return S_FALSE;
  }
  m_Position += static_cast<int>(count);
  return S_OK;
}

// Taking over the current version is what makes an out-of-sync enumerator usable again.
STDMETHODIMP CEnumPins::Reset() {
  m_Position = 0;
  m_Version = m_pFilter->GetPinVersion();
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  if (m_pFilter->GetPinVersion() != m_Version) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
  return *ppEnum ? NOERROR : E_OUTOFMEMORY;
}

// ---- CSource -----------------------------------------------------------------------

CSource::CSource(LPCSTR name, LPUNKNOWN outer, CLSID clsid, HRESULT* phr)
    : CBaseFilter(name, outer, &m_cStateLock, clsid, phr) {}

// The pins have to go in this body, while m_paStreams and m_cStateLock still exist for RemovePin.
// The loop ends only because each deletion shortens the array.
CSource::~CSource() {
  // Each pin removes itself from the array as it is deleted.
  while (!m_paStreams.empty()) delete m_paStreams.back();
}

int CSource::GetPinCount() {
  CAutoLock lock(&m_cStateLock);
  return static_cast<int>(m_paStreams.size());
}

// The pointer comes without a reference; callers that give it out, such as FindPin and
// CEnumPins::Next, add one.
CBasePin* CSource::GetPin(int n) {
  CAutoLock lock(&m_cStateLock);
  if (n < 0 || n >= static_cast<int>(m_paStreams.size())) return nullptr;
  return m_paStreams[static_cast<size_t>(n)];
}

// The array takes the pin over, since the destructor deletes what is left in it. The version rises
// only once the pin is in.
HRESULT CSource::AddPin(CSourceStream* pin) {
  CAutoLock lock(&m_cStateLock);
  try {
    m_paStreams.push_back(pin);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  IncrementPinVersion();
  return S_OK;
}

// Takes the pin out without deleting it, as the pin calls this during its own destruction. An
// unknown pin gives S_FALSE and leaves enumerators in sync.
HRESULT CSource::RemovePin(CSourceStream* pin) {
  CAutoLock lock(&m_cStateLock);
  auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pin);
  if (it == m_paStreams.end()) return S_FALSE;
  m_paStreams.erase(it);
  IncrementPinVersion();
  return S_OK;
}

int CSource::FindPinNumber(IPin* pin) {
  CAutoLock lock(&m_cStateLock);
  // Compares as IPin pointers, because a CSourceStream and its IPin base may have different
  // addresses.
  for (size_t i = 0; i < m_paStreams.size(); ++i)
    if (static_cast<IPin*>(m_paStreams[i]) == pin) return static_cast<int>(i);
  return -1;
}
