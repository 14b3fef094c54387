/*
 * Counts references per object and live objects per module; the release that brings an object's
 * count to 0 deletes it, which lowers the module's count too.
 */
#include "platform/com/cunknown.h"

namespace {
std::atomic<LONG> g_objectsActive{0};
}

HRESULT GetInterface(LPUNKNOWN unknown, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = unknown;
  unknown->AddRef();
  return NOERROR;
}

// The outer object gets no AddRef here, because a counted reference back to it would form a cycle.
CUnknown::CUnknown(LPCSTR, LPUNKNOWN outer, HRESULT*) : m_inner(this), m_pUnknown(outer ? outer : &m_inner) {
  ++g_objectsActive;
}

CUnknown::~CUnknown() { --g_objectsActive; }

LONG CUnknown::ObjectsActive() { return g_objectsActive.load(); }

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // Handing out the inner IUnknown keeps the caller's references on this object's own count even
  // when it is aggregated.
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(++m_cRef); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  const LONG count = --m_cRef;
  if (count == 0) {
    // Guard against the destructor's own AddRef/Release pairs deleting the
    // object a second time.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count > 0 ? count : 0);
}
