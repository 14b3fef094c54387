// The module's class table, registration data and the registration entry
// points of the in-process server.
#include "filter/BriskletFilter.h"

namespace {

const AMOVIESETUP_MEDIATYPE kAudioPinTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Audio}};
const AMOVIESETUP_MEDIATYPE kVideoPinTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
const AMOVIESETUP_MEDIATYPE kSubtitlePinTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};

// Output, not rendered, not zero, not many, connects to any filter.
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(L"Audio"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAudioPinTypes},
    {const_cast<LPWSTR>(L"Video"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kVideoPinTypes},
    {const_cast<LPWSTR>(L"Subtitle"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kSubtitlePinTypes},
};

}  // namespace

// MERIT_NORMAL + 1000.
const AMOVIESETUP_FILTER g_BriskletFilterSetup = {&CLSID_BriskletFilter, L"Nestavo File Reader", 0x6003E8, 3, kPins};

const CFactoryTemplate g_Templates[] = {
    {L"Nestavo File Reader", &CLSID_BriskletFilter, CBriskletFilter::CreateInstance, nullptr, &g_BriskletFilterSetup},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
