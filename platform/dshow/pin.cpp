/*
 * Connects DirectShow pins and moves samples between them. Connect searches for a media type, and
 * AttemptConnection runs the hooks for one type: CheckConnect, CheckMediaType, SetMediaType, the
 * peer's ReceiveConnection, then CompleteConnect, with BreakConnect undoing a failure. An output
 * pin takes the peer's IMemInputPin in CheckConnect and agrees an allocator in CompleteConnect, so
 * buffers and delivery depend on a finished connection, and Active commits the allocator for
 * streaming. Enumerators read types from their pin by position and compare a version number.
 * Connect, ReceiveConnection and Disconnect hold the lock passed to the constructor.
 */
#include "platform/dshow/pin.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "platform/dshow/filter.h"

namespace {

// A null name and a failed allocation both give null, so a caller that must tell them apart has to
// test the name too. The caller frees the array with delete[].
WCHAR* CopyName(LPCWSTR name) {
  if (name == nullptr) return nullptr;
  const size_t n = std::wcslen(name) + 1;
  auto* copy = new (std::nothrow) WCHAR[n];
  if (copy) std::memcpy(copy, name, n * sizeof(WCHAR));
  return copy;
}

// Copies a name into a fixed array, cut to fit with its terminator.
void CopyFixed(WCHAR* target, size_t size, LPCWSTR name) {
  // The bound i + 1 < size keeps one element for the terminator: with size 4, "video" is stored as
  // "vid" plus 0. A null name gives an empty string. size must be at least 1, since the terminator
  // is written in any case.
  size_t i = 0;
  if (name)
    for (; i + 1 < size && name[i]; ++i) target[i] = name[i];
  target[i] = 0;
}

}  // namespace

// ---- CBasePin -------------------------------------------------------------------

CBasePin::CBasePin(LPCSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName,
                   PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr), m_pName(CopyName(pinName)), m_dir(dir), m_pLock(lock), m_pFilter(filter) {
  // A pin may have no name, so a null m_pName counts as a failure only when a name was given.
  if (pinName != nullptr && m_pName == nullptr && phr) *phr = E_OUTOFMEMORY;
}

CBasePin::~CBasePin() {
  // The connected pin's reference goes with us (the filter is being torn
  // down; a graph disconnects first in normal use).
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Because the count is the filter's, a reference held on a pin by its peer or by an enumerator
// keeps the whole filter alive. Two connected pins of this kind hold each other's filters until
// they disconnect.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

bool CBasePin::IsStopped() const { return m_pFilter->IsStopped(); }

HRESULT CBasePin::Run(REFERENCE_TIME) { return NOERROR; }

// A null pmt asks for a search through both pins' types; a partially specified one filters that
// search. The lock is held across the whole negotiation, including the calls into the other pin.
STDMETHODIMP CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) {
  if (receivePin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  const CMediaType* type = nullptr;
  CMediaType given;
  if (pmt) {
    given = *pmt;
    type = &given;
  }
  const HRESULT hr = AgreeMediaType(receivePin, type);
  if (FAILED(hr)) return hr;
  return NOERROR;
}

HRESULT CBasePin::AgreeMediaType(IPin* receivePin, const CMediaType* pmt) {
  // A complete type is tried alone.
  if (pmt != nullptr && !pmt->IsPartiallySpecified()) return AttemptConnection(receivePin, pmt);

  // The three codes excluded below leave this value as it was, so when both passes end in one of
  // them the caller sees VFW_E_NO_ACCEPTABLE_TYPES.
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  // With the flag set it converts to 1, so pass 0 lists this pin's own types and pass 1 the other
  // pin's.
  for (int i = 0; i < 2; ++i) {
    IEnumMediaTypes* types = nullptr;
    HRESULT hr;
    // With m_bTryMyTypesFirst clear the other pin's types come first.
    if (i == static_cast<int>(m_bTryMyTypesFirst)) hr = receivePin->EnumMediaTypes(&types);
    else hr = EnumMediaTypes(&types);
    if (SUCCEEDED(hr) && types) {
      hr = TryMediaTypes(receivePin, pmt, types);
      types->Release();
      if (SUCCEEDED(hr)) return NOERROR;
      // Remember the most telling failure: a refusal of our own beats "no types".
      if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) failure = hr;
    }
  }
  return failure;
}

// Walks the list until one type connects. After refusals the error of the last attempt is
// returned; when no type matched pmt, the initial code is.
HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const CMediaType* pmt, IEnumMediaTypes* types) {
  HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* candidate = nullptr;
    ULONG fetched = 0;
    // Any result but S_OK ends the walk, so an enumerator that has gone out of sync is treated
    // like one at its end.
    if (types->Next(1, &candidate, &fetched) != S_OK || fetched != 1) break;
    CMediaType type(*candidate);
    // The enumerator's block is freed as soon as it is copied, so no later way out of the loop has
    // to release it.
    DeleteMediaType(candidate);
    if (pmt == nullptr || type.MatchesPartial(pmt)) {
      const HRESULT hr = AttemptConnection(receivePin, &type);
      if (SUCCEEDED(hr)) return NOERROR;
      result = hr;
    }
  }
  return result;
}

HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(receivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  // Only NOERROR accepts. S_FALSE is a success code but still a refusal, so it is turned into an
  // error; otherwise a caller's SUCCEEDED test would report a connection that was never made.
  if (hr != NOERROR) {
    // An output pin already holds the peer's IMemInputPin from CheckConnect, and the next
    // candidate type calls CheckConnect again, which overwrites that pointer. The reference has to
    // be dropped first.
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  // Set before SetMediaType and CompleteConnect, so overrides of those hooks can reach the peer
  // through GetConnected.
  m_Connected = receivePin;
  m_Connected->AddRef();
  hr = SetMediaType(pmt);
  if (SUCCEEDED(hr)) {
    hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
    if (SUCCEEDED(hr)) {
      hr = CompleteConnect(receivePin);
      if (SUCCEEDED(hr)) return hr;
      // The peer has accepted by now and recorded this pin, so it must be told to let go before
      // our own side is undone.
      receivePin->Disconnect();
    }
  }
  // Undo the half-made connection.
  BreakConnect();
  m_Connected->Release();
  m_Connected = nullptr;
  return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
}

// The answering half of the handshake: the same hooks in the same order as AttemptConnection,
// without a call back into the connector's ReceiveConnection. On failure only this side is undone,
// since the connector cleans up its own when it gets the error.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) {
  if (connector == nullptr || pmt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType type(*pmt);
  hr = CheckMediaType(&type);
  if (hr != NOERROR) {
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = connector;
  m_Connected->AddRef();
  hr = SetMediaType(&type);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(connector);
    if (SUCCEEDED(hr)) return NOERROR;
  }
  BreakConnect();
  m_Connected->Release();
  m_Connected = nullptr;
  return hr;
}

// The filter must be stopped even when m_bCanReconnectWhenActive is set; only Connect and
// ReceiveConnection consult that flag.
STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Leaves the lock and the state check to the caller. S_FALSE means there was nothing to
// disconnect. If BreakConnect fails, as when an output pin's allocator refuses to decommit,
// m_Connected is kept and the pin still counts as connected.
HRESULT CBasePin::DisconnectInternal() {
  if (m_Connected == nullptr) return S_FALSE;
  const HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pin) {
  if (pin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pin = m_Connected;
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  m_Connected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // m_mt keeps its last type after a disconnect, so m_Connected decides whether there is a type to
  // report.
  if (m_Connected == nullptr) {
    std::memset(pmt, 0, sizeof(*pmt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* info) {
  if (info == nullptr) return E_POINTER;
  info->pFilter = m_pFilter;
  // The caller receives a counted reference to the filter and must release it.
  if (m_pFilter) m_pFilter->AddRef();
  CopyFixed(info->achName, MAX_PIN_NAME, m_pName);
  info->dir = m_dir;
  return NOERROR;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* dir) {
  if (dir == nullptr) return E_POINTER;
  *dir = m_dir;
  return NOERROR;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* id) {
  if (id == nullptr) return E_POINTER;
  // The length includes the terminator: "Out" needs 4 characters. The caller frees the block with
  // CoTaskMemFree.
  const size_t n = (m_pName ? std::wcslen(m_pName) : 0) + 1;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  if (*id == nullptr) return E_OUTOFMEMORY;
  if (m_pName) std::memcpy(*id, m_pName, n * sizeof(WCHAR));
  else (*id)[0] = 0;
  return NOERROR;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CMediaType type(*pmt);
  const HRESULT hr = CheckMediaType(&type);
  return hr == NOERROR ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this);
  return *ppEnum ? NOERROR : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

HRESULT CBasePin::CheckConnect(IPin* pin) {
  PIN_DIRECTION dir;
  const HRESULT hr = pin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : NOERROR;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }
HRESULT CBasePin::CompleteConnect(IPin*) { return NOERROR; }
HRESULT CBasePin::BreakConnect() { return NOERROR; }

// VFW_S_NO_MORE_ITEMS is a success code, so callers must compare with S_OK, as the enumerator
// does. A SUCCEEDED test would never see the end of the list.
HRESULT CBasePin::GetMediaType(int position, CMediaType*) {
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// ---- CEnumMediaTypes -------------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, const CEnumMediaTypes* toCopy)
    : m_pPin(pin), m_Position(toCopy ? toCopy->m_Position : 0),
      m_Version(toCopy ? toCopy->m_Version : pin->GetMediaTypeVersion()) {
  m_pPin->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown)
    return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
  // The count is kept in a local because the members are gone after delete this.
  const LONG count = --m_cRef;
  if (count == 0) delete this;
  return static_cast<ULONG>(count > 0 ? count : 0);
}

// S_OK means a full batch: asked for 3 with 2 types left, it hands out 2, sets *fetched to 2 and
// returns S_FALSE. Without fetched a short batch would go unnoticed, so null is refused for a
// count above 1. m_Position moves only after a type has been created, and the caller frees each
// type, as TryMediaTypes does.
STDMETHODIMP CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (types == nullptr) return E_POINTER;
  if (fetched) *fetched = 0;
  else if (count > 1) return E_INVALIDARG;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  while (n < count) {
    CMediaType type;
    const HRESULT hr = m_pPin->GetMediaType(m_Position, &type);
    if (hr != S_OK) break;
    types[n] = CreateMediaType(&type);
    if (types[n] == nullptr) break;
    ++m_Position;
    ++n;
  }
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

// Stops at the end of the list: with 2 types, Skip(3) from the start leaves m_Position at 2 and
// returns S_FALSE.
STDMETHODIMP CEnumMediaTypes::Skip(ULONG count) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  for (ULONG i = 0; i < count; ++i) {
    CMediaType type;
    if (m_pPin->GetMediaType(m_Position, &type) != S_OK) return S_FALSE;
    ++m_Position;
  }
  return S_OK;
}

// Taking the pin's present version makes an out-of-sync enumerator usable again; Next, Skip and
// Clone refuse until then.
STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  m_Version = m_pPin->GetMediaTypeVersion();
  return NOERROR;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  return *ppEnum ? NOERROR : E_OUTOFMEMORY;
}

// ---- CBaseOutputPin --------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(LPCSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                               LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_OUTPUT) {}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  // The query's reference is kept in m_pInputPin until BreakConnect releases it.
  hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr)) {
    m_pInputPin = nullptr;
    return VFW_E_NO_TRANSPORT;
  }
  return NOERROR;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

// Decommit comes before Release, and its failure returns early with both references still held.
// Clearing the pointers makes a second call harmless, and the null tests matter because
// AttemptConnection also calls this when CompleteConnect never ran.
HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    const HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return NOERROR;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** alloc) {
  *alloc = nullptr;
  ALLOCATOR_PROPERTIES request;
  std::memset(&request, 0, sizeof(request));
  // What the downstream pin wants, if it says (failures mean no wishes).
  pin->GetAllocatorRequirements(&request);
  // A pin that answers E_NOTIMPL, as CBaseInputPin does, leaves the request all zero. An alignment
  // of 1 puts no constraint on the buffers.
  if (request.cbAlign == 0) request.cbAlign = 1;

  HRESULT hr = pin->GetAllocator(alloc);
  if (SUCCEEDED(hr) && *alloc) {
    hr = DecideBufferSize(*alloc, &request);
    if (SUCCEEDED(hr)) {
      // Notifying comes after sizing, so the downstream pin hears of an allocator whose buffers
      // are already decided.
      hr = pin->NotifyAllocator(*alloc, FALSE);
      if (SUCCEEDED(hr)) return NOERROR;
    }
  }
  if (*alloc) {
    (*alloc)->Release();
    *alloc = nullptr;
  }

  // The downstream pin offers no allocator, or it did not suit: our own.
  hr = InitAllocator(alloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*alloc, &request);
    if (SUCCEEDED(hr)) {
      hr = pin->NotifyAllocator(*alloc, FALSE);
      if (SUCCEEDED(hr)) return NOERROR;
    }
  }
  if (*alloc) {
    (*alloc)->Release();
    *alloc = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** alloc) {
#ifdef _WIN32
  // As DirectShow's own output pins do: the system's memory allocator,
  // whose samples carry the IMediaSample2 that decoders may ask for.
  if (SUCCEEDED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                 reinterpret_cast<void**>(alloc))) &&
      *alloc != nullptr)
    return S_OK;
  *alloc = nullptr;
#endif
  HRESULT hr = S_OK;
  auto* allocator = new (std::nothrow) CMemAllocator("Output pin allocator", nullptr, &hr);
  if (allocator == nullptr) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete allocator;
    return hr;
  }
  // No Release follows, because the query supplies the reference that goes to the caller.
  return allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(alloc));
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                          DWORD flags) {
  if (m_pAllocator == nullptr) return E_NOINTERFACE;
  return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

// Samples travel through IMemInputPin, while end of stream, flush and segment calls go to the
// peer's IPin. Hence the test of m_pInputPin here and of m_Connected in the methods below.
HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
  if (m_pInputPin == nullptr) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(start, stop, rate);
}

HRESULT CBaseOutputPin::Active() {
  // An unconnected pin has no allocator, so a filter that activates all its pins gets this code
  // from it.
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  // Cleared before the allocator test, so the error is reset on an unconnected pin too.
  m_bRunTimeError = false;
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// ---- CBaseInputPin ---------------------------------------------------------------

CBaseInputPin::CBaseInputPin(LPCSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                             LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) {
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (allocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Created on the first request and kept, so later calls return the same allocator until
  // NotifyAllocator replaces it or BreakConnect drops it.
  if (m_pAllocator == nullptr) {
    HRESULT hr = S_OK;
    auto* created = new (std::nothrow) CMemAllocator("Input pin allocator", nullptr, &hr);
    if (created == nullptr) return E_OUTOFMEMORY;
    hr = created->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
    if (FAILED(hr)) return hr;
  }
  *allocator = m_pAllocator;
  m_pAllocator->AddRef();
  return NOERROR;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  if (allocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // AddRef must precede the Release: an output pin often passes back the allocator it got from
  // GetAllocator, and releasing first could destroy it.
  allocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = allocator;
  m_bReadOnly = readOnly != FALSE;
  return NOERROR;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

// Only decides whether a sample may be processed and does not touch its data. Flushing is tested
// before the runtime error, so S_FALSE is the answer when both flags are set.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// *processed counts the accepted samples and also indexes the next one. If the second of 3 samples
// gets S_FALSE, *processed is 1, the third is not tried and S_FALSE is returned. A count of 0
// gives S_OK.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (samples == nullptr || processed == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  *processed = 0;
  while (count-- > 0) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

STDMETHODIMP CBaseInputPin::BeginFlush() {
  m_bFlushing = true;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  m_bFlushing = false;
  // Lets Receive accept samples again once a flush has followed an error.
  m_bRunTimeError = false;
  return S_OK;
}

// Unlike the output pin's version this ignores the result of Decommit, so the reference is dropped
// in any case and the hook does not fail.
HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return NOERROR;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  // A pin stopped in the middle of a flush would otherwise still refuse samples in the next run.
  m_bFlushing = false;
  return NOERROR;
}
