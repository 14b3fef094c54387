/*
 * Hands media buffers to streaming code and takes them back when their last reference goes. Commit
 * has the derived allocator build the samples, GetBuffer moves one from m_lFree to the caller, and
 * the sample's final Release sends it back through ReleaseBuffer. m_all lists the samples whether
 * home or out, so comparing its size with that of m_lFree tells whether some are still out, which
 * decides when memory may be freed or resized. Lists, flags and the waiter count change under
 * m_cs.
 */
#include "platform/dshow/allocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/dshow/mediatype.h"

// ---- CMediaSample ------------------------------------------------------------

CMediaSample::CMediaSample(LPCSTR, CBaseAllocator* allocator, HRESULT*, BYTE* buffer, LONG length)
    : m_pBuffer(buffer), m_cbBuffer(length), m_pAllocator(allocator) {}

CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IMediaSample || riid == IID_IUnknown) return GetInterface(static_cast<IMediaSample*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(++m_cRef); }

// A count of zero recycles the sample instead of deleting it. Properties are cleared first because
// another thread may take the sample as soon as ReleaseBuffer lists it. That call may also free
// the sample during a pending decommit, so only the local count is used afterwards.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
  const LONG count = --m_cRef;
  if (count == 0) {
    ResetProperties();
    m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(count > 0 ? count : 0);
}

void CMediaSample::SetBuffer(BYTE* buffer, LONG length) {
  m_pBuffer = buffer;
  m_cbBuffer = length;
  m_lActual = length;
}

// Sets the data length to the full buffer size, which also gives a newly built sample its length,
// since the constructor leaves m_lActual at 0. The stored times stay in place but can't be read
// once their flags are gone.
void CMediaSample::ResetProperties() {
  m_dwFlags = 0;
  m_lActual = m_cbBuffer;
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = m_pBuffer;
  return NOERROR;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (start == nullptr || end == nullptr) return E_POINTER;
  *start = m_Start;
  if (!(m_dwFlags & Sample_StopValid)) {
    *end = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *end = m_End;
  return NOERROR;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (start == nullptr) {
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return NOERROR;
  }
  m_Start = *start;
  m_dwFlags |= Sample_TimeValid;
  if (end == nullptr) {
    m_dwFlags &= ~Sample_StopValid;
  } else {
    m_End = *end;
    m_dwFlags |= Sample_StopValid;
  }
  return NOERROR;
}

// Both answers are success codes, so callers have to compare with S_OK; SUCCEEDED would be true
// either way.
STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL syncPoint) {
  if (syncPoint) m_dwFlags |= Sample_SyncPoint;
  else m_dwFlags &= ~Sample_SyncPoint;
  return NOERROR;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL preroll) {
  if (preroll) m_dwFlags |= Sample_Preroll;
  else m_dwFlags &= ~Sample_Preroll;
  return NOERROR;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG length) {
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return NOERROR;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (!(m_dwFlags & Sample_TypeChanged) || m_pMediaType == nullptr) return S_FALSE;
  *type = CreateMediaType(m_pMediaType);
  return *type ? NOERROR : E_OUTOFMEMORY;
}

// The old copy goes before the new one is made, so a failed copy leaves the sample with no type
// and Sample_TypeChanged cleared.
STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* type) {
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  if (type == nullptr) {
    m_dwFlags &= ~Sample_TypeChanged;
    return NOERROR;
  }
  m_pMediaType = CreateMediaType(type);
  if (m_pMediaType == nullptr) {
    m_dwFlags &= ~Sample_TypeChanged;
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= Sample_TypeChanged;
  return NOERROR;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL discontinuity) {
  if (discontinuity) m_dwFlags |= Sample_Discontinuity;
  else m_dwFlags &= ~Sample_Discontinuity;
  return NOERROR;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (start == nullptr || end == nullptr) return E_POINTER;
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *start = m_MediaStart;
  *end = m_MediaStart + m_MediaEnd;
  return NOERROR;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (start == nullptr) {
    m_dwFlags &= ~Sample_MediaTimeValid;
    return NOERROR;
  }
  if (end == nullptr) return E_POINTER;
  if (*end < *start) return VFW_E_START_TIME_AFTER_END;
  m_MediaStart = *start;
  // m_MediaEnd holds the length, not the end: start 100 and end 130 store 30, and GetMediaTime
  // adds it to m_MediaStart to return 130.
  m_MediaEnd = static_cast<LONG>(*end - *start);
  m_dwFlags |= Sample_MediaTimeValid;
  return NOERROR;
}

// ---- CBaseAllocator ------------------------------------------------------------

CBaseAllocator::CBaseAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT* phr)
    : CUnknown(name, outer, phr), m_hSem(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CBaseAllocator::~CBaseAllocator() { CloseHandle(m_hSem); }

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // Samples still out after a decommit point into the block laid out with the old sizes, so those
  // sizes stay until all are back.
  if (m_lFree.size() != m_all.size()) return VFW_E_BUFFERS_OUTSTANDING;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
  m_lCount = request->cBuffers;
  m_lSize = request->cbBuffer;
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = true;
  *actual = *request;
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (props == nullptr) return E_POINTER;
  CAutoLock lock(&m_cs);
  props->cBuffers = m_lCount;
  props->cbBuffer = m_lSize;
  props->cbAlign = m_lAlignment;
  props->cbPrefix = m_lPrefix;
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return NOERROR;
  // Cancels a pending decommit, so samples that come back from now on go to the free list and no
  // longer trigger Free.
  m_bDecommitInProgress = false;
  // Memory left from a decommit that is still waiting for samples is kept
  // when the properties did not change.
  if (m_all.empty() || m_bChanged) {
    if (m_lFree.size() != m_all.size()) return VFW_E_BUFFERS_OUTSTANDING;
    const HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
    m_bChanged = false;
  }
  m_bCommitted = true;
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  CAutoLock lock(&m_cs);
  if (!m_bCommitted) return NOERROR;
  m_bCommitted = false;
  if (m_lFree.size() == m_all.size()) Free();
  else m_bDecommitInProgress = true;
  // One signal wakes one waiter, as the event resets itself; that waiter finds m_bCommitted false
  // and signals again while others remain.
  if (m_lWaiting > 0) SetEvent(m_hSem);
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** buffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = nullptr;
  for (;;) {
    {
      CAutoLock lock(&m_cs);
      if (!m_bCommitted) {
        // Pass the wake-up on to the next waiter.
        if (m_lWaiting > 0) SetEvent(m_hSem);
        return VFW_E_NOT_COMMITTED;
      }
      if (!m_lFree.empty()) {
        CMediaSample* sample = m_lFree.back();
        m_lFree.pop_back();
        sample->ResetProperties();
        sample->AddRef();
        AddRef();  // every sample out holds the allocator
        *buffer = sample;
        return NOERROR;
      }
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      // Counted before the lock is let go: a release that slips in ahead of the wait then sees a
      // waiter and sets the event, which stays set until a wait takes it.
      ++m_lWaiting;
    }
    // Waits without m_cs, which ReleaseBuffer needs to bring a sample back. Waking promises no
    // sample, since another caller may have taken it first, so the loop checks the state again.
    WaitForSingleObject(m_hSem, INFINITE);
    CAutoLock lock(&m_cs);
    --m_lWaiting;
  }
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* buffer) {
  if (buffer == nullptr) return E_POINTER;
  {
    CAutoLock lock(&m_cs);
    m_lFree.push_back(static_cast<CMediaSample*>(buffer));
    if (m_lWaiting > 0) SetEvent(m_hSem);
    if (m_bDecommitInProgress && m_lFree.size() == m_all.size()) {
      m_bDecommitInProgress = false;
      Free();
    }
  }
  // Gives up the reference GetBuffer took. It may destroy the allocator together with m_cs, so it
  // has to follow the end of the locked block.
  Release();
  return NOERROR;
}

// ---- CMemAllocator -------------------------------------------------------------

CMemAllocator::CMemAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT* phr) : CBaseAllocator(name, outer, phr) {}

// Frees here because Free is pure virtual in the base class, whose destructor can no longer reach
// this version.
CMemAllocator::~CMemAllocator() {
  CAutoLock lock(&m_cs);
  Free();
}

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  CUnknown* object = new (std::nothrow) CMemAllocator("CMemAllocator", outer, phr);
  if (object == nullptr && phr) *phr = E_OUTOFMEMORY;
  return object;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  ALLOCATOR_PROPERTIES adjusted = *request;
  if (adjusted.cbAlign == 0) adjusted.cbAlign = 1;
  if (adjusted.cbAlign < 0 || (adjusted.cbAlign & (adjusted.cbAlign - 1)) != 0) return VFW_E_BADALIGN;
  // Round the prefix plus buffer up to the alignment so that every buffer
  // after the first stays aligned.
  const LONGLONG whole = static_cast<LONGLONG>(adjusted.cbBuffer) + adjusted.cbPrefix;
  // With cbBuffer 1000, cbPrefix 10 and cbAlign 16, whole is 1010 and rounds up to 1024, so
  // cbBuffer grows to 1014. The caller learns this from actual; its request is left alone.
  const LONGLONG rounded = (whole + adjusted.cbAlign - 1) / adjusted.cbAlign * adjusted.cbAlign;
  if (rounded > 0x7FFFFFFF) return E_OUTOFMEMORY;
  adjusted.cbBuffer = static_cast<LONG>(rounded - adjusted.cbPrefix);
  return CBaseAllocator::SetProperties(&adjusted, actual);
}

HRESULT CMemAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  Free();
  const LONG align = m_lAlignment > 0 ? m_lAlignment : 1;
  const size_t stride = static_cast<size_t>(m_lSize) + static_cast<size_t>(m_lPrefix);
  // The extra align bytes leave room for moving the first buffer up by at most align - 1.
  const size_t total = stride * static_cast<size_t>(m_lCount) + static_cast<size_t>(align);
  m_pBuffer = static_cast<BYTE*>(std::malloc(total));
  if (m_pBuffer == nullptr) return E_OUTOFMEMORY;
  const uintptr_t base = reinterpret_cast<uintptr_t>(m_pBuffer) + static_cast<uintptr_t>(m_lPrefix);
  // Aligns the buffer, not its prefix, which lies just before it. With the block at 1008, prefix
  // 10 and align 16, base 1018 rounds up to 1024 and the prefix fills 1014 to 1023; a stride of
  // 1014 + 10 = 1024 puts the next buffer at 2048.
  const uintptr_t aligned = (base + static_cast<uintptr_t>(align) - 1) / static_cast<uintptr_t>(align) * align;
  BYTE* first = m_pBuffer + (aligned - reinterpret_cast<uintptr_t>(m_pBuffer));
  for (LONG i = 0; i < m_lCount; ++i) {
    auto* sample = new (std::nothrow) CMediaSample("Sample", this, nullptr, first + stride * i, m_lSize);
    if (sample == nullptr) {
      Free();
      return E_OUTOFMEMORY;
    }
    m_all.push_back(sample);
    m_lFree.push_back(sample);
  }
  return NOERROR;
}

// Deletes samples whatever their reference count, so callers first make sure that none is out.
// Emptying m_all makes the next Commit allocate again.
void CMemAllocator::Free() {
  for (CMediaSample* sample : m_all) delete sample;
  m_all.clear();
  m_lFree.clear();
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}
