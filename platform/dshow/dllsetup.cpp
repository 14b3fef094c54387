// The registration function of the module, over its template table. Apart
// from setup.cpp so that code registering single filters needs no table.
#include "platform/dshow/setup.h"

STDAPI AMovieDllRegisterServer2(BOOL add) {
  return platform::RegisterServer(g_Templates, g_cTemplates, add != FALSE, nullptr);
}
