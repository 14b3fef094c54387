// The module entry points of the in-process server, over the template table
// that the module defines. Kept apart from the class factory so that code
// using the factory alone does not need a template table.
#include "platform/com/classfactory.h"

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return platform::GetClassObject(g_Templates, g_cTemplates, clsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return platform::CanUnloadNow(); }
