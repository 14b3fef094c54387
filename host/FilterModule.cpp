#include "host/FilterModule.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace host {

namespace {
#ifdef _WIN32
const char kModuleName[] = "brisklet.dll";
#else
const char kModuleName[] = "libbrisklet.so";
#endif

void* Symbol(void* handle, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
  return dlsym(handle, name);
#endif
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the module stays loaded: the leak check at exit
// must still see the module's globals, or what they hold looks leaked.
constexpr bool kUnloadModule = false;
#else
constexpr bool kUnloadModule = true;
#endif

FilterModule::~FilterModule() {
  // The module stays loaded while any of its objects may still be alive.
  if (kUnloadModule && m_handle && (m_canUnloadNow == nullptr || m_canUnloadNow() == S_OK)) {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(m_handle));
#else
    dlclose(m_handle);
#endif
  }
}

std::string FilterModule::DefaultPath() {
  std::error_code ec;
#ifdef _WIN32
  char self[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  const std::filesystem::path exe(self);
#else
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (!ec && !exe.empty()) {
    const std::filesystem::path beside = exe.parent_path() / kModuleName;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return kModuleName;
}

bool FilterModule::Load(const std::string& path) {
  m_path = path;
#ifdef _WIN32
  m_handle = LoadLibraryA(path.c_str());
  if (m_handle == nullptr) {
    m_error = "cannot load " + path;
    return false;
  }
#else
  // RTLD_NODELETE: the module's detached threads (the duration thread, the
  // RTSP thread) signal their end before they have returned through the
  // module's code, so unmapping it once DllCanUnloadNow agrees could pull
  // the code from under a thread that is still leaving (a crash at exit).
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (m_handle == nullptr) {
    const char* why = dlerror();
    m_error = why ? why : ("cannot load " + path);
    return false;
  }
#endif
  m_getClassObject = reinterpret_cast<GetClassObjectFn>(Symbol(m_handle, "DllGetClassObject"));
  m_canUnloadNow = reinterpret_cast<SimpleFn>(Symbol(m_handle, "DllCanUnloadNow"));
  m_register = reinterpret_cast<SimpleFn>(Symbol(m_handle, "DllRegisterServer"));
  m_unregister = reinterpret_cast<SimpleFn>(Symbol(m_handle, "DllUnregisterServer"));
  if (!m_getClassObject || !m_canUnloadNow || !m_register || !m_unregister) {
    m_error = path + " is not an in-process server (entry points missing)";
    return false;
  }
  return true;
}

HRESULT FilterModule::CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (m_getClassObject == nullptr) return E_UNEXPECTED;
  IClassFactory* factory = nullptr;
  HRESULT hr = m_getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(nullptr, riid, ppv);
  factory->Release();
  return hr;
}

HRESULT FilterModule::RegisterServer() { return m_register ? m_register() : E_UNEXPECTED; }
HRESULT FilterModule::UnregisterServer() { return m_unregister ? m_unregister() : E_UNEXPECTED; }
HRESULT FilterModule::CanUnloadNow() { return m_canUnloadNow ? m_canUnloadNow() : S_OK; }

}  // namespace host
