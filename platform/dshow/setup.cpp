/*
 * Writes and removes the registry entries by which COM creates a class and DirectShow finds it as
 * a filter. RegisterServer walks a template table and hands each entry to RegisterFilter or,
 * lacking a setup record, straight to RegisterComClass. RegisterFilter pairs RegisterComClass,
 * which owns the class key, with MapFilter, which makes the category entry through the system's
 * mapper on Windows and by hand elsewhere. On adding, the class key comes first, and it is taken
 * back if the category step fails.
 */
#include "platform/dshow/setup.h"

#include <string>

#include "platform/win32/registry.h"
#include "platform/win32/strings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace platform {

namespace {

// REG_SZ data is sized in bytes and includes the terminator: "Both" has 4 characters, so 5 units
// are written, 10 bytes where WCHAR takes 2.
LSTATUS SetString(HKEY key, LPCWSTR name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

#ifndef _WIN32
const wchar_t kFilterCategoryInstance[] = L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\";

LSTATUS SetDword(HKEY key, LPCWSTR name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}
#endif

// Creates the key and runs `fill` on it; the first failure wins.
template <class Fill>
HRESULT WithKey(const std::wstring& path, Fill fill) {
  HKEY key = nullptr;
  // An existing key is opened and missing parents are created, so registering twice overwrites
  // values and a pin's key needs no separate step for "Pins" above it.
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
  status = fill(key);
  // Closed before the status is looked at, so a failing `fill` leaks no handle; values it wrote
  // before failing stay in the key.
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

// Takes the whole subtree, so deleting the class key also removes InprocServer32 below it. A key
// that is already gone counts as deleted, which lets an unregistration be repeated.
HRESULT DeleteKey(const std::wstring& path) {
  const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return S_OK;
  return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

// On removal only `clsid` matters. On adding, a null name becomes an empty default value and a
// null `modulePath` the module that holds this code.
HRESULT RegisterComClass(REFCLSID clsid, const WCHAR* name, bool add, const WCHAR* modulePath) {
  const std::wstring classKey = L"CLSID\\" + GuidString(clsid);
  if (!add) return DeleteKey(classKey);
  HRESULT hr = WithKey(classKey, [&](HKEY key) { return SetString(key, nullptr, name ? name : L""); });
  if (FAILED(hr)) return hr;
  const std::wstring module = modulePath ? std::wstring(modulePath) : ModulePath();
  return WithKey(classKey + L"\\InprocServer32", [&](HKEY key) {
    LSTATUS s = SetString(key, nullptr, module);
    if (s == ERROR_SUCCESS) s = SetString(key, L"ThreadingModel", L"Both");
    return s;
  });
}

}  // namespace

// The text form takes 38 characters and a terminator, 39 in all, so a buffer of 40 holds every
// GUID.
std::wstring GuidString(REFGUID guid) {
  WCHAR text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

std::wstring ModulePath() {
#ifdef _WIN32
  HMODULE module = nullptr;
  // The address of a function in this code picks out the DLL it was linked into, where a null
  // module would give the host executable. With the unchanged-refcount flag there is no reference
  // to release afterwards.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ModulePath), &module);
  WCHAR path[MAX_PATH] = {0};
  GetModuleFileNameW(module, path, MAX_PATH);
  return path;
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr) return L"";
  return FromUtf8(info.dli_fname);
#endif
}

namespace {

#ifdef _WIN32
// The filter's entry in the DirectShow filter category goes through the
// system's filter mapper, which writes the pins and merit in its own
// format. COM is started here for the call when the caller has not.
HRESULT MapFilter(const AMOVIESETUP_FILTER* setup, bool add) {
  const HRESULT init = CoInitialize(nullptr);
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  if (SUCCEEDED(hr)) {
    if (add) {
      REGFILTER2 filter{};
      filter.dwVersion = 1;
      filter.dwMerit = setup->dwMerit;
      filter.cPins = setup->nPins;
      filter.rgPins = setup->lpPin;
      hr = mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                  &filter);
    } else {
      hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup->clsID);
      // Removing what is not there succeeds.
      if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) hr = S_OK;
    }
    mapper->Release();
  }
  // S_FALSE, COM already started on this thread, also counts as a start and must be balanced.
  // RPC_E_CHANGED_MODE is a failure that added no start, so the caller's own must not be ended
  // here.
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}
#else
// No filter mapper here: the pins and merit go under the class key and the
// category entry is written directly, in the layout described in setup.h.
HRESULT MapFilter(const AMOVIESETUP_FILTER* setup, bool add) {
  const std::wstring clsid = GuidString(*setup->clsID);
  const std::wstring classKey = L"CLSID\\" + clsid;
  const std::wstring instanceKey = std::wstring(kFilterCategoryInstance) + clsid;
  // Merit and Pins below the class key are left to RegisterComClass, whose removal deletes that
  // key whole.
  if (!add) return DeleteKey(instanceKey);

  HRESULT hr = WithKey(classKey, [&](HKEY key) { return SetDword(key, L"Merit", setup->dwMerit); });
  if (FAILED(hr)) return hr;

  // Pins from a previous registration are replaced, not merged.
  DeleteKey(classKey + L"\\Pins");
  for (UINT i = 0; i < setup->nPins; ++i) {
    const AMOVIESETUP_PIN& pin = setup->lpPin[i];
    const std::wstring pinKey = classKey + L"\\Pins\\" + (pin.strName ? pin.strName : L"");
    hr = WithKey(pinKey, [&](HKEY key) {
      LSTATUS s = SetDword(key, L"Direction", pin.bOutput ? 1 : 0);
      if (s == ERROR_SUCCESS) s = SetDword(key, L"IsRendered", pin.bRendered ? 1 : 0);
      if (s == ERROR_SUCCESS) s = SetDword(key, L"AllowedZero", pin.bZero ? 1 : 0);
      if (s == ERROR_SUCCESS) s = SetDword(key, L"AllowedMany", pin.bMany ? 1 : 0);
      if (s == ERROR_SUCCESS)
        s = SetString(key, L"ConnectsToFilter", GuidString(pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : GUID_NULL));
      if (s == ERROR_SUCCESS) s = SetString(key, L"ConnectsToPin", pin.strConnectsToPin ? pin.strConnectsToPin : L"");
      return s;
    });
    if (FAILED(hr)) return hr;
    for (UINT t = 0; t < pin.nMediaTypes; ++t) {
      const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[t];
      // The path itself is the record: the key holds no values, hence the `fill` that does
      // nothing. A null type pointer is written as GUID_NULL.
      const std::wstring typeKey = pinKey + L"\\Types\\" + GuidString(type.clsMajorType ? *type.clsMajorType : GUID_NULL) +
                                   L"\\" + GuidString(type.clsMinorType ? *type.clsMinorType : GUID_NULL);
      hr = WithKey(typeKey, [](HKEY) { return static_cast<LSTATUS>(ERROR_SUCCESS); });
      if (FAILED(hr)) return hr;
    }
  }

  // Written last, so on a first registration the filter appears in the category only once its pins
  // are complete.
  return WithKey(instanceKey, [&](HKEY key) {
    LSTATUS s = SetString(key, L"FriendlyName", setup->strName ? setup->strName : L"");
    if (s == ERROR_SUCCESS) s = SetString(key, L"CLSID", clsid);
    if (s == ERROR_SUCCESS) s = SetDword(key, L"Merit", setup->dwMerit);
    return s;
  });
}
#endif

}  // namespace

HRESULT RegisterFilter(const AMOVIESETUP_FILTER* setup, bool add, const WCHAR* modulePath) {
  if (setup == nullptr || setup->clsID == nullptr) return E_POINTER;
  if (!add) {
    // Both removals run even if the first fails, so one stuck key does not keep the other; the
    // caller sees the first failure.
    const HRESULT first = MapFilter(setup, false);
    const HRESULT second = RegisterComClass(*setup->clsID, setup->strName, false, modulePath);
    return FAILED(first) ? first : second;
  }

  HRESULT hr = RegisterComClass(*setup->clsID, setup->strName, true, modulePath);
  if (FAILED(hr)) return hr;
  hr = MapFilter(setup, true);
  // A class that the filter category does not know is not left behind.
  if (FAILED(hr)) RegisterComClass(*setup->clsID, setup->strName, false, modulePath);
  return hr;
}

HRESULT RegisterServer(const CFactoryTemplate* templates, int count, bool add, const WCHAR* modulePath) {
  HRESULT result = S_OK;
  for (int i = 0; i < count; ++i) {
    const CFactoryTemplate& t = templates[i];
    // A setup record brings its own CLSID and name; the template's m_ClsID and m_Name are used
    // only without one.
    const HRESULT hr = t.m_pAMovieSetup_Filter ? RegisterFilter(t.m_pAMovieSetup_Filter, add, modulePath)
                                               : RegisterComClass(*t.m_ClsID, t.m_Name, add, modulePath);
    // Keeps the first failure: if removals give S_OK, E_FAIL and E_ACCESSDENIED, the result is
    // E_FAIL.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    // Registration stops at the first failure; removal goes on regardless.
    if (FAILED(hr) && add) break;
  }
  return result;
}

}  // namespace platform
