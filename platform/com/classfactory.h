// The class factory of an in-process server: one template per class that
// the module can create, and the DLL entry points over the module's
// template table.
#pragma once

#include "platform/com/cunknown.h"

struct AMOVIESETUP_FILTER;

typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN outer, HRESULT* phr);
typedef void (*LPFNInitRoutine)(BOOL loading, const CLSID* clsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  bool IsClassID(REFCLSID clsid) const { return IsEqualCLSID(*m_ClsID, clsid); }
  CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr) const { return m_lpfnNew(outer, phr); }
};

// The module's templates; the module that holds the classes defines them.
extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;

class CClassFactory final : public IClassFactory, public CUnknown {
 public:
  explicit CClassFactory(const CFactoryTemplate* templ);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Creates one object of the template's class and asks it for `riid`.
  // Aggregation is allowed only when IID_IUnknown is asked for.
  STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override;
  // Keeps the module loaded while locked.
  STDMETHODIMP LockServer(BOOL lock) override;

  static LONG ServerLocks();

 private:
  const CFactoryTemplate* m_pTemplate;
};

namespace platform {
// DllGetClassObject over any template table: a class factory for the class
// reached through IID_IClassFactory or IID_IUnknown; CLASS_E_CLASSNOTAVAILABLE
// for a class that the table does not hold.
HRESULT GetClassObject(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid, void** ppv);
// S_OK when no object of the module is alive and no lock is held.
HRESULT CanUnloadNow();
}  // namespace platform

// The module entry points: the first two over g_Templates; the module
// defines the registration pair.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
