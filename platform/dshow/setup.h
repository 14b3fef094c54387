// Filter registration: the setup records that describe a filter and its
// pins, and the function that writes them into the registry (or removes
// them), with the class's in-process server entry.
#pragma once

#include <string>

#include "platform/com/classfactory.h"
#include "platform/dshow/interfaces.h"

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};

// Registry layout, below HKEY_CLASSES_ROOT. On Windows the class entries
// are written here and the filter category entry (merit, pins and types in
// the system's binary form) by the system's IFilterMapper2; elsewhere all
// of it is written here:
//   CLSID\{class}                      default = name, Merit = DWORD
//   CLSID\{class}\InprocServer32       default = module path, ThreadingModel = "Both"
//   CLSID\{class}\Pins\<pin>           Direction (1 output), IsRendered, AllowedZero,
//                                      AllowedMany (DWORDs), ConnectsToFilter,
//                                      ConnectsToPin (strings)
//   CLSID\{class}\Pins\<pin>\Types\{major}\{minor}
//   CLSID\{083863F1-70DE-11D0-BD40-00A0C911CE86}\Instance\{class}
//                                      FriendlyName, CLSID, Merit
namespace platform {

// Writes (or, with `add` false, removes) one filter's registration.
// `modulePath` names the server module; null means the module holding this
// code. Removing what is not there succeeds.
HRESULT RegisterFilter(const AMOVIESETUP_FILTER* setup, bool add, const WCHAR* modulePath);
// The same for every template of a table (templates without a setup record
// get the class and server entries only).
HRESULT RegisterServer(const CFactoryTemplate* templates, int count, bool add, const WCHAR* modulePath);
// Path of the module (shared library or executable) that holds this code.
std::wstring ModulePath();
// The "{...}" form of a GUID.
std::wstring GuidString(REFGUID guid);

}  // namespace platform

// Registers or unregisters every class of the module's template table.
STDAPI AMovieDllRegisterServer2(BOOL add);
