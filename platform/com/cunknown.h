// The non-delegating IUnknown of the base classes: reference counting,
// QueryInterface dispatch and aggregation by an outer object.
#pragma once

#include <atomic>

#include "platform/com/unknown.h"


// The three methods of IUnknown under names that an aggregating object
// can call without being redirected to its outer object.
interface INonDelegatingUnknown {
  STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, void** ppv) PURE;
  STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
  STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

 protected:
  ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

// Hands out an interface: stores it and adds a reference. E_POINTER for a
// null out pointer.
HRESULT GetInterface(LPUNKNOWN unknown, void** ppv);

class CUnknown : public INonDelegatingUnknown {
 public:
  // `outer` is the aggregating object, or null; the object starts with no
  // reference (the class factory takes the first one).
  CUnknown(LPCSTR name, LPUNKNOWN outer, HRESULT* phr = nullptr);
  virtual ~CUnknown();
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  // IUnknown (IID_IUnknown only; derived classes add their interfaces and
  // end with this one).
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  // Deletes the object when the count reaches 0.
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // Where the IUnknown methods of the object's interfaces go: the outer
  // object when aggregated, else this object's own non-delegating side.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // This object's identity as an IUnknown whose methods are the
  // non-delegating ones (what an aggregating outer object holds).
  LPUNKNOWN GetNonDelegatingUnknown() { return &m_inner; }

  // Number of CUnknown objects alive in this module (for DllCanUnloadNow).
  static LONG ObjectsActive();

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  // An IUnknown whose methods call the non-delegating ones, so that the
  // identity can be handed out as a real IUnknown.
  class Inner final : public IUnknown {
   public:
    explicit Inner(CUnknown* owner) : m_owner(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_owner->NonDelegatingQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_owner->NonDelegatingRelease(); }

   private:
    CUnknown* m_owner;
  };

  Inner m_inner;
  LPUNKNOWN const m_pUnknown;
};

// Declares the IUnknown methods of a class derived from CUnknown: they go
// to the owner.
#define DECLARE_IUNKNOWN                                                                                 \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                                 \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
