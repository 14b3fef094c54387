// Loads the filter's module (libbrisklet.so, brisklet.dll) as a COM host
// does and creates objects through its class factory.
#pragma once

#include <string>

#include "platform/dshow/interfaces.h"

namespace host {

class FilterModule {
 public:
  FilterModule() = default;
  ~FilterModule();
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  // Loads the module and finds its four entry points; false with Error()
  // set otherwise.
  bool Load(const std::string& path);
  const std::string& Error() const { return m_error; }
  const std::string& Path() const { return m_path; }

  // DllGetClassObject for the class, then IClassFactory::CreateInstance
  // for `riid`.
  HRESULT CreateInstance(REFCLSID clsid, REFIID riid, void** ppv);
  HRESULT RegisterServer();
  HRESULT UnregisterServer();
  HRESULT CanUnloadNow();

  // The module beside the running program, else the loader's search.
  static std::string DefaultPath();

 private:
  typedef HRESULT(STDMETHODCALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
  typedef HRESULT(STDMETHODCALLTYPE* SimpleFn)();
  void* m_handle = nullptr;
  std::string m_path;
  std::string m_error;
  GetClassObjectFn m_getClassObject = nullptr;
  SimpleFn m_canUnloadNow = nullptr;
  SimpleFn m_register = nullptr;
  SimpleFn m_unregister = nullptr;
};

}  // namespace host
