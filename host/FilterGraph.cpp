/*
 * Drives a set of DirectShow filters as one unit: it owns a reference on each, gives them a shared
 * clock and passes every state change to all of them. Stream time is derived from the clock while
 * running and from a saved value while paused, and a seek makes it start again at zero on top of a
 * new source position. One recursive mutex guards the filter list, the state and these times, so
 * public methods may call each other while holding it. Events have a mutex of their own, so a
 * filter thread can report one while another thread is inside a state change.
 */
#include "host/FilterGraph.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <new>

namespace host {

namespace {

// Start of the stream time ahead of Run, so that every filter has been
// told before the first sample is due.
constexpr REFERENCE_TIME kRunLead = 100000;

// A snapshot of the graph's filters. It holds its own reference on each, so the pointers stay
// valid even if a filter leaves the graph during the enumeration.
class CEnumFilters final : public IEnumFilters {
 public:
  CEnumFilters(std::vector<IBaseFilter*> filters, size_t position) : m_filters(std::move(filters)), m_position(position) {
    for (IBaseFilter* f : m_filters) f->AddRef();
  }
  ~CEnumFilters() {
    for (IBaseFilter* f : m_filters) f->Release();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IEnumFilters || riid == IID_IUnknown) return GetInterface(static_cast<IEnumFilters*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG count = --m_cRef;
    if (count == 0) delete this;
    return static_cast<ULONG>(count > 0 ? count : 0);
  }
  STDMETHODIMP Next(ULONG count, IBaseFilter** filters, ULONG* fetched) override {
    if (filters == nullptr) return E_POINTER;
    // With one filter asked for, the return code alone tells whether it was delivered; with more,
    // the caller needs the count to know how many references to release.
    if (fetched == nullptr && count > 1) return E_INVALIDARG;
    ULONG n = 0;
    for (; n < count && m_position < m_filters.size(); ++n) {
      filters[n] = m_filters[m_position++];
      filters[n]->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    m_position = std::min(m_filters.size(), m_position + count);
    return m_position < m_filters.size() ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    m_position = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumFilters** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumFilters(m_filters, m_position);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // Starts at one, the reference handed to whoever asked for the enumerator, so the creator must
  // not add another.
  std::atomic<LONG> m_cRef{1};
  std::vector<IBaseFilter*> m_filters;
  size_t m_position;
};

// Stops at the first output pin. A filter whose pins can't be enumerated counts as having none,
// which places it among the renderers in StateOrder.
bool HasOutputPin(IBaseFilter* filter) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return false;
  bool found = false;
  IPin* pin = nullptr;
  while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) found = true;
    pin->Release();
  }
  pins->Release();
  return found;
}

}  // namespace

// The graph's own reference on the clock, given back at the end of the destructor after the
// filters have been told to drop it.
CFilterGraph::CFilterGraph() : CUnknown("Filter graph", nullptr), m_clock(new CSystemClock) { m_clock->AddRef(); }

CFilterGraph::~CFilterGraph() {
  // Must come first: DirectShow base-class pins refuse to disconnect while their filter is active.
  Stop();
  // Filters leave the graph; their connections go with them.
  for (Entry& e : m_filters) {
    IEnumPins* pins = nullptr;
    if (SUCCEEDED(e.filter->EnumPins(&pins)) && pins) {
      IPin* pin = nullptr;
      while (pins->Next(1, &pin, nullptr) == S_OK) {
        // Disconnect clears only one end of a connection; the peer's end is cleared when the loop
        // reaches the filter that owns it.
        pin->Disconnect();
        pin->Release();
      }
      pins->Release();
    }
    // Filters keep the graph pointer without counting it, so it has to be cleared before the graph
    // is gone.
    e.filter->JoinFilterGraph(nullptr, nullptr);
    e.filter->SetSyncSource(nullptr);
    e.filter->Release();
  }
  m_filters.clear();
  m_clock->Release();
}

CFilterGraph* CFilterGraph::Create() {
  auto* graph = new CFilterGraph;
  // A CUnknown object begins with a count of zero; this is the reference the caller receives and
  // must release.
  graph->NonDelegatingAddRef();
  return graph;
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(this), ppv);
  if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (filter == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The same filter object can't be added twice, whatever name it comes with.
  for (const Entry& e : m_filters)
    if (e.filter == filter) return VFW_E_DUPLICATE_NAME;
  std::wstring unique = name ? name : L"";
  HRESULT result = S_OK;
  // Each attempt builds on the name asked for, not on the previous attempt. If "Decoder" and
  // "Decoder 0001" are taken, n = 1 gives "Decoder 0001", which is still in use, and n = 2 gives
  // "Decoder 0002".
  for (int n = 1; std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.name == unique; }); ++n) {
    wchar_t suffix[16];
    std::swprintf(suffix, 16, L" %04d", n);
    unique = std::wstring(name ? name : L"") + suffix;
    result = VFW_S_DUPLICATE_NAME;
  }
  // The filter may refuse to join. Nothing has been stored or referenced by then, so there is
  // nothing to undo.
  const HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph*>(this), unique.c_str());
  if (FAILED(hr)) return hr;
  filter->AddRef();
  filter->SetSyncSource(m_useClock ? m_clock : nullptr);
  m_filters.push_back({filter, unique});
  return result;
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter* filter) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.filter == filter; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  filter->JoinFilterGraph(nullptr, nullptr);
  filter->SetSyncSource(nullptr);
  m_filters.erase(it);
  // Comes last because this may be the final reference, after which the filter must not be
  // touched.
  filter->Release();
  return S_OK;
}

STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<IBaseFilter*> filters;
  // The enumerator takes its references in its constructor, still under the lock, so no filter can
  // be removed between the copy and the AddRef.
  for (const Entry& e : m_filters) filters.push_back(e.filter);
  *ppEnum = new (std::nothrow) CEnumFilters(std::move(filters), 0);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
  if (name == nullptr || filter == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const Entry& e : m_filters) {
    if (e.name == name) {
      *filter = e.filter;
      // The caller owns this reference; on a miss the output is set to null instead.
      e.filter->AddRef();
      return S_OK;
    }
  }
  *filter = nullptr;
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CFilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) {
  if (out == nullptr || in == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  return out->Connect(in, pmt);
}

STDMETHODIMP CFilterGraph::Reconnect(IPin*) { return E_NOTIMPL; }

STDMETHODIMP CFilterGraph::Disconnect(IPin* pin) {
  if (pin == nullptr) return E_POINTER;
  // Breaks only this pin's end; the connected pin needs a call of its own.
  return pin->Disconnect();
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
  UseClock(true);
  return S_OK;
}

void CFilterGraph::UseClock(bool use) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_useClock = use;
  for (const Entry& e : m_filters) e.filter->SetSyncSource(use ? m_clock : nullptr);
}

// Renderers go first so that they are ready to receive before anything upstream starts to deliver,
// and on Stop let go of a sample they hold before the filters feeding them are stopped. Within
// each group the order of adding is kept: source, decoder, renderer becomes renderer, source,
// decoder. The pointers carry no extra reference and are good only while m_lock is held.
std::vector<IBaseFilter*> CFilterGraph::StateOrder() const {
  std::vector<IBaseFilter*> renderers, others;
  for (const Entry& e : m_filters) (HasOutputPin(e.filter) ? others : renderers).push_back(e.filter);
  renderers.insert(renderers.end(), others.begin(), others.end());
  return renderers;
}

// Only connected output pins count. The order follows the order in which filters were added and
// then their pins, and this decides which pin is the first one that readings come from. The caller
// must release every entry.
std::vector<IMediaSeeking*> CFilterGraph::SeekingPins() const {
  std::vector<IMediaSeeking*> result;
  for (const Entry& e : m_filters) {
    IEnumPins* pins = nullptr;
    if (FAILED(e.filter->EnumPins(&pins)) || pins == nullptr) continue;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
      PIN_DIRECTION dir;
      IPin* peer = nullptr;
      if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT && SUCCEEDED(pin->ConnectedTo(&peer))) {
        // The peer was fetched only to learn whether the pin is connected.
        peer->Release();
        IMediaSeeking* seeking = nullptr;
        if (SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) && seeking)
          result.push_back(seeking);
      }
      pin->Release();
    }
    pins->Release();
  }
  return result;
}

STDMETHODIMP CFilterGraph::Pause() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state == State_Paused) return S_OK;
  // Has to be read before m_state changes, since StreamTime chooses its formula by the state.
  if (m_state == State_Running) m_pausedAt = StreamTime();
  else m_pausedAt = 0;
  HRESULT result = S_OK;
  for (IBaseFilter* f : StateOrder()) {
    const HRESULT hr = f->Pause();
    // A failing filter doesn't stop the round: the others are still paused, the graph counts as
    // paused, and the first error is returned.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_state = State_Paused;
  return result;
}

HRESULT CFilterGraph::RunFrom(REFERENCE_TIME streamTime) {
  // Chosen so that the clock minus m_start reaches streamTime once the lead has passed. In units
  // of 100 ns, resuming at 50000000 (5 s) with the clock at 200000000 gives 150100000; the
  // difference is 49900000 now and 50000000 after 10 ms.
  m_start = CSystemClock::Now() + kRunLead - streamTime;
  HRESULT result = S_OK;
  for (IBaseFilter* f : StateOrder()) {
    const HRESULT hr = f->Run(m_start);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_state = State_Running;
  return result;
}

STDMETHODIMP CFilterGraph::Run() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state == State_Running) return S_OK;
  if (m_state == State_Stopped) {
    // Filters go from stopped to running by way of paused. If one fails here the graph remains
    // paused and is not run.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  return RunFrom(m_pausedAt);
}

STDMETHODIMP CFilterGraph::Stop() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state == State_Stopped) return S_OK;
  HRESULT result = S_OK;
  for (IBaseFilter* f : StateOrder()) {
    const HRESULT hr = f->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_state = State_Stopped;
  m_pausedAt = 0;
  return result;
}

STDMETHODIMP CFilterGraph::GetState(LONG, OAFilterState* state) {
  // The timeout is unused: the answer is the graph's recorded state, given without asking the
  // filters.
  if (state == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  *state = m_state;
  return S_OK;
}

FILTER_STATE CFilterGraph::State() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_state;
}

// The lock is recursive, so the callback may call the graph's own methods on this thread,
// including ConnectDirect, which demands a stopped graph. Stop clears m_pausedAt, so a graph that
// was running comes back at stream time 0. The callback runs even if Stop reported an error, and
// that error takes precedence in the result.
HRESULT CFilterGraph::Reconfigure(const std::function<void()>& change) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const FILTER_STATE was = m_state;
  HRESULT result = Stop();
  change();
  HRESULT restored = S_OK;
  if (was == State_Running) restored = Run();
  else if (was == State_Paused) restored = Pause();
  return FAILED(result) ? result : restored;
}

REFERENCE_TIME CFilterGraph::StreamTime() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  switch (m_state) {
    // Just after a start from zero the clock is still behind m_start by up to the lead; the clamp
    // keeps the time at 0 until then.
    case State_Running: return std::max<REFERENCE_TIME>(0, CSystemClock::Now() - m_start);
    case State_Paused: return m_pausedAt;
    default: return 0;
  }
}

// ---- IMediaSeeking ----------------------------------------------------------------

#define BRISKLET_FIRST_SEEKING(call)                                    \
  std::lock_guard<std::recursive_mutex> lock(m_lock);                   \
  std::vector<IMediaSeeking*> pins = SeekingPins();                     \
  HRESULT hr = E_NOTIMPL;                                               \
  if (!pins.empty()) hr = pins.front()->call;                           \
  for (IMediaSeeking* p : pins) p->Release();                           \
  return hr;

// The macro is the whole body, return included: it takes the lock, asks the first seeking pin,
// releases them all, and yields E_NOTIMPL when there is none.
STDMETHODIMP CFilterGraph::GetCapabilities(DWORD* capabilities) { BRISKLET_FIRST_SEEKING(GetCapabilities(capabilities)) }
STDMETHODIMP CFilterGraph::CheckCapabilities(DWORD* capabilities) { BRISKLET_FIRST_SEEKING(CheckCapabilities(capabilities)) }
STDMETHODIMP CFilterGraph::GetDuration(LONGLONG* duration) { BRISKLET_FIRST_SEEKING(GetDuration(duration)) }
STDMETHODIMP CFilterGraph::GetStopPosition(LONGLONG* stop) { BRISKLET_FIRST_SEEKING(GetStopPosition(stop)) }
STDMETHODIMP CFilterGraph::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  BRISKLET_FIRST_SEEKING(GetAvailable(earliest, latest))
}
STDMETHODIMP CFilterGraph::GetRate(double* rate) { BRISKLET_FIRST_SEEKING(GetRate(rate)) }
STDMETHODIMP CFilterGraph::GetPreroll(LONGLONG* preroll) { BRISKLET_FIRST_SEEKING(GetPreroll(preroll)) }
#undef BRISKLET_FIRST_SEEKING

STDMETHODIMP CFilterGraph::IsFormatSupported(const GUID* format) {
  if (format == nullptr) return E_POINTER;
  return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}
STDMETHODIMP CFilterGraph::QueryPreferredFormat(GUID* format) {
  if (format == nullptr) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
STDMETHODIMP CFilterGraph::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }
STDMETHODIMP CFilterGraph::IsUsingTimeFormat(const GUID* format) { return IsFormatSupported(format); }
STDMETHODIMP CFilterGraph::SetTimeFormat(const GUID* format) {
  if (format == nullptr) return E_POINTER;
  return IsEqualGUID(*format, TIME_FORMAT_MEDIA_TIME) ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CFilterGraph::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                             const GUID* sourceFormat) {
  if (target == nullptr) return E_POINTER;
  // A null format means the current one, which is always media time here, so a valid conversion is
  // a plain copy.
  const bool ok = (targetFormat == nullptr || IsEqualGUID(*targetFormat, TIME_FORMAT_MEDIA_TIME)) &&
                  (sourceFormat == nullptr || IsEqualGUID(*sourceFormat, TIME_FORMAT_MEDIA_TIME));
  if (!ok) return E_INVALIDARG;
  *target = source;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetCurrentPosition(LONGLONG* current) {
  if (current == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Stays at 1.0 when no pin can report a rate.
  double rate = 1.0;
  GetRate(&rate);
  *current = m_positionBase + static_cast<LONGLONG>(static_cast<double>(StreamTime()) * rate);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetPositions(LONGLONG* current, LONGLONG* stop) {
  if (current) GetCurrentPosition(current);
  if (stop) return GetStopPosition(stop);
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<IMediaSeeking*> pins = SeekingPins();
  if (pins.empty()) return E_NOTIMPL;
  const bool moves = (currentFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning;
  // Remembered now, because Pause changes m_state and the graph must be run again only if it was
  // running. A paused or stopped graph stays as it is.
  const bool wasRunning = m_state == State_Running;
  if (moves && wasRunning) Pause();

  HRESULT result = S_OK;
  for (IMediaSeeking* p : pins) {
    // Each pin gets the caller's values, not those another pin wrote back.
    LONGLONG cur = current ? *current : 0;
    LONGLONG stp = stop ? *stop : 0;
    const HRESULT hr = p->SetPositions(current ? &cur : nullptr, currentFlags, stop ? &stp : nullptr, stopFlags);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  if (moves) {
    LONGLONG start = 0;
    // Read back from the pin, not taken from the request, which may be relative or be adjusted by
    // the source.
    pins.front()->GetPositions(&start, nullptr);
    m_positionBase = start;
    // Stream time counts from the new base, so a later Run of a paused graph must begin at zero;
    // the old value would be added on top of the new position.
    m_pausedAt = 0;
    if (current && (currentFlags & AM_SEEKING_ReturnTime)) *current = start;
  }
  for (IMediaSeeking* p : pins) p->Release();
  if (moves && wasRunning) RunFrom(0);
  return result;
}

STDMETHODIMP CFilterGraph::SetRate(double rate) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<IMediaSeeking*> pins = SeekingPins();
  if (pins.empty()) return E_NOTIMPL;
  HRESULT result = S_OK;
  for (IMediaSeeking* p : pins) {
    const HRESULT hr = p->SetRate(rate);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    p->Release();
  }
  return result;
}

// ---- Events -------------------------------------------------------------------------

STDMETHODIMP CFilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  {
    // Takes only the event lock, so a filter thread can report while Stop or Pause holds m_lock on
    // another thread.
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_events.push_back({code, param1, param2});
  }
  m_eventChanged.notify_all();
  return S_OK;
}

std::vector<GraphEvent> CFilterGraph::Events() const {
  std::lock_guard<std::mutex> lock(m_eventLock);
  return m_events;
}

// Searches the whole record, so an event that arrived before the call satisfies it at once.
// Testing under the lock also covers spurious wakeups and an event arriving just before the wait.
// Returns false on timeout.
bool CFilterGraph::WaitForEvent(LONG code, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_eventLock);
  return m_eventChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
    return std::any_of(m_events.begin(), m_events.end(), [&](const GraphEvent& e) { return e.code == code; });
  });
}

}  // namespace host
