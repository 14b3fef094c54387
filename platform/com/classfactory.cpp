/*
 * Creates COM objects from a template table: GetClassObject finds the entry for a class ID and
 * wraps it in a factory, whose CreateInstance calls that entry's creation function. A factory
 * keeps only a pointer to its entry, so the table must outlive it. The lock count is shared by all
 * factories and, together with the live object count, decides CanUnloadNow.
 */
#include "platform/com/classfactory.h"

#include <new>

namespace {
std::atomic<LONG> g_serverLocks{0};
}

CClassFactory::CClassFactory(const CFactoryTemplate* templ) : CUnknown("Class factory", nullptr), m_pTemplate(templ) {}

STDMETHODIMP CClassFactory::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IClassFactory || riid == IID_IUnknown) return GetInterface(static_cast<IClassFactory*>(this), ppv);
  return E_NOINTERFACE;
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // An aggregating outer object must first receive the non-delegating IUnknown, so a request for
  // another interface is refused before anything is created.
  if (outer != nullptr && riid != IID_IUnknown) return E_NOINTERFACE;

  HRESULT hr = NOERROR;
  CUnknown* object = m_pTemplate->CreateInstance(outer, &hr);
  if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // The factory has taken no reference yet, so the object is deleted directly.
    delete object;
    return hr;
  }
  // Hold one reference across the query so that a failed query frees the
  // object and a successful one leaves exactly the caller's reference.
  object->NonDelegatingAddRef();
  hr = object->NonDelegatingQueryInterface(riid, ppv);
  object->NonDelegatingRelease();
  return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
  if (lock) ++g_serverLocks;
  else --g_serverLocks;
  return NOERROR;
}

LONG CClassFactory::ServerLocks() { return g_serverLocks.load(); }

namespace platform {

HRESULT GetClassObject(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    if (!templates[i].IsClassID(clsid)) continue;
    CClassFactory* factory = new (std::nothrow) CClassFactory(&templates[i]);
    if (factory == nullptr) return E_OUTOFMEMORY;
    // The new factory starts at count 0; the reference added here is the caller's, and releasing
    // it deletes the factory.
    return GetInterface(static_cast<IClassFactory*>(factory), ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() {
  return (CUnknown::ObjectsActive() == 0 && CClassFactory::ServerLocks() == 0) ? S_OK : S_FALSE;
}

}  // namespace platform
