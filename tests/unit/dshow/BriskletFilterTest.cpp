// The filter object through the module's class factory: its interface
// table and reference counts, pins, flags, construction log and
// registration.
#include <gtest/gtest.h>

#include <filesystem>

#include "filter/BriskletFilter.h"
#include "platform/win32/registry.h"
#include "platform/win32/strings.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;

namespace {

// Passes its single reference on to the caller, who must release it. The factory's own reference
// is given up first, so later counts see the filter alone.
IBaseFilter* CreateFilter() {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(S_OK, DllGetClassObject(CLSID_BriskletFilter, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  IBaseFilter* filter = nullptr;
  EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)));
  factory->Release();
  return filter;
}

// True when `wanted` appear in `lines` in this order (other lines between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  // Index of the wanted line still looked for. It moves on at most once per log line: with {a, b}
  // wanted, the lines b, a, b skip the first b and end at 2.
  size_t next = 0;
  for (const std::string& line : lines)
    if (next < wanted.size() && line == wanted[next]) ++next;
  return next == wanted.size();
}

}  // namespace

TEST(BriskletFilterFactory, OnlyTheFilterClassIsAvailable) {
  IsolatedEnvironment env;
  void* ppv = nullptr;
  const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(other, IID_IClassFactory, &ppv));
  EXPECT_EQ(nullptr, ppv);
  // The class is right but the interface is not one the factory has, so the refusal differs from
  // the one for an unknown class.
  EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(CLSID_BriskletFilter, IID_IBaseFilter, &ppv));
  IUnknown* unknown = nullptr;
  ASSERT_EQ(S_OK, DllGetClassObject(CLSID_BriskletFilter, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  unknown->Release();
  // S_OK means that no object keeps the module loaded, so a factory left over from the calls above
  // would show here.
  EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST(BriskletFilterObject, HandsOutEveryInterfaceOfItsTableWithOneIdentity) {
  IsolatedEnvironment env;
  IBaseFilter* filter = CreateFilter();
  ASSERT_NE(nullptr, filter);
  // COM's identity rule: asking for IUnknown through whichever interface of an object must give
  // the same pointer. This one is the reference for the comparisons in the loop.
  IUnknown* identity = nullptr;
  ASSERT_EQ(S_OK, filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
  const IID table[] = {IID_IBaseFilter,    IID_IMediaFilter,       IID_IPersist,         IID_IAMovieSetup,
                       IID_IFileSourceFilter, IID_IAMFilterMiscFlags, IID_IAMStreamSelect, IID_ITeletextSource,
                       IID_ISubtitleStream, IID_IBrisklet,          IID_IAudioStream};
  // AddRef returns the count after adding, so one is taken off to get the count before: 3 - 1 = 2.
  // The Release that follows restores it.
  ULONG count = filter->AddRef() - 1;
  filter->Release();
  EXPECT_EQ(2u, count);  // the filter and the identity
  for (const IID& iid : table) {
    IUnknown* i = nullptr;
    ASSERT_EQ(S_OK, filter->QueryInterface(iid, reinterpret_cast<void**>(&i))) << platform::ToUtf8(platform::GuidString(iid));
    IUnknown* same = nullptr;
    ASSERT_EQ(S_OK, i->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&same)));
    EXPECT_EQ(identity, same);
    // Each hand-out added exactly one reference.
    EXPECT_EQ(count + 1, same->Release());
    // Releasing `same` left 3, the base count of 2 plus `i`. This release returns to 2, so each
    // round starts from the same count.
    EXPECT_EQ(count, i->Release());
  }
  // A non-null start value, so that the null check below proves that a refused QueryInterface
  // clears the pointer.
  void* ppv = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, filter->QueryInterface(IID_IPin, &ppv));
  EXPECT_EQ(nullptr, ppv);
  EXPECT_EQ(E_POINTER, filter->QueryInterface(IID_IBaseFilter, nullptr));
  // With no pin connected there is no IMediaSeeking.
  EXPECT_EQ(E_NOINTERFACE, filter->QueryInterface(IID_IMediaSeeking, &ppv));
  EXPECT_TRUE(env.LogContains("filt:IID_IMediaSeeking()"));
  EXPECT_TRUE(env.LogContains("SUCCESS"));  // the ISubtitleStream hand-out

  CLSID clsid{};
  filter->GetClassID(&clsid);
  EXPECT_TRUE(clsid == CLSID_BriskletFilter);
  // The identity goes first, which makes the filter's release the last one. It must reach 0 and
  // run the destructor, whose log line is checked next.
  identity->Release();
  EXPECT_EQ(0u, filter->Release());
  EXPECT_TRUE(env.LogContains("CBriskletFilter::dtor"));
  EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST(BriskletFilterObject, HasThreePinPlacesAndIsASource) {
  IsolatedEnvironment env;
  HRESULT hr = S_OK;
  // Goes past the class factory to get the concrete class, since the getters below belong to no
  // COM interface.
  auto* filter = dynamic_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
  ASSERT_NE(nullptr, filter);
  ASSERT_EQ(S_OK, hr);
  // A new base-class object starts without a reference. This one is taken by hand, and the
  // NonDelegatingRelease at the end gives it back and destroys the filter.
  filter->NonDelegatingAddRef();
  EXPECT_EQ(3, filter->GetPinCount());
  // Valid indexes are 0 to 2. The places just outside at both ends must give null rather than a
  // pin.
  EXPECT_EQ(nullptr, filter->GetPin(3));
  EXPECT_EQ(nullptr, filter->GetPin(-1));
  EXPECT_EQ(static_cast<CBasePin*>(filter->GetAudioPin()), filter->GetPin(0));
  EXPECT_EQ(static_cast<CBasePin*>(filter->GetVideoPin()), filter->GetPin(1));
  EXPECT_EQ(static_cast<CBasePin*>(filter->GetSubtitlePin()), filter->GetPin(2));
  EXPECT_EQ(static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE), filter->GetMiscFlags());
  EXPECT_FALSE(filter->IsSeeking());
  EXPECT_FALSE(filter->IsStopping());
  EXPECT_EQ(nullptr, filter->GetSubtitleRenderer());
  // Starts at -1 so that the 0 expected below can only have been written by GetPlayClock.
  REFERENCE_TIME clock = -1;
  filter->GetPlayClock(&clock);
  EXPECT_EQ(0, clock);  // stopped
  filter->NonDelegatingRelease();
}

TEST(BriskletFilterObject, ConstructionStartsTheDaysLogAfreshInOrder) {
  IsolatedEnvironment env;
  IBaseFilter* first = CreateFilter();
  first->Release();
  IBaseFilter* second = CreateFilter();
  // Read while `second` is still alive, so a destructor line could only come from `first`, which
  // was destroyed before `second` was built.
  const std::vector<std::string> lines = env.LogMessages();
  EXPECT_TRUE(InOrder(lines, {"--------- Fast forward debug ---------", "-------------- v0.4.6 ----------------",
                              "-------------- seeking accuracy ", "CBriskletFilter::ctor",
                              "Slow motion video allowed during zapping",
                              "Wait for seeking to eof - false - constructor"}));
  // The second construction deleted the first one's lines.
  EXPECT_FALSE(env.LogContains("CBriskletFilter::dtor"));
  EXPECT_EQ("--------- Fast forward debug ---------", lines.front());
  second->Release();
  // The settings key exists.
  EXPECT_TRUE(std::filesystem::is_directory(platform::RegistryFolder("HKEY_CURRENT_USER", "Software\\Nestavo\\Brisklet")));

  const auto marker = env.DataDir() / "Team Nestavo" / "Nestavo" / "debug";
  std::filesystem::create_directories(marker);
  // The file is empty: its presence alone switches the behaviour. A third filter is needed because
  // the choice is logged during construction, and the earlier two were built without the file.
  testing_support::WriteFile(marker / "DoNotAllowSlowMotionDuringZapping.txt", "");
  IBaseFilter* third = CreateFilter();
  EXPECT_TRUE(env.LogContains("No slow motion video allowed during zapping"));
  third->Release();
}

namespace {

// Reads a string below HKEY_CLASSES_ROOT; a null `value` reads the key's default value. Failures
// come back as marker texts, so a mismatch shows whether the key or the value was absent.
std::string ReadString(const std::string& key, const wchar_t* value) {
  HKEY k = nullptr;
  const std::wstring path = platform::FromUtf8(key);
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  WCHAR data[300] = {0};
  // The registry call counts in bytes, not characters, hence the size of the whole array. A value
  // too long for it fails the query and comes back as "<no value>".
  DWORD size = sizeof(data);
  DWORD type = 0;
  const LSTATUS s = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  return s == ERROR_SUCCESS && type == REG_SZ ? platform::ToUtf8(data) : "<no value>";
}

// Both failure results differ from every number the test expects. As a missing value does not read
// as 0, the checks for 0 below also prove that the value exists.
DWORD ReadDword(const std::string& key, const wchar_t* value) {
  HKEY k = nullptr;
  const std::wstring path = platform::FromUtf8(key);
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0xFFFFFFFF;
  DWORD data = 0, size = sizeof(data), type = 0;
  const LSTATUS s = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(k);
  return s == ERROR_SUCCESS && type == REG_DWORD ? data : 0xFFFFFFFE;
}

}  // namespace

TEST(BriskletRegistration, RegisterWritesClassMeritAndPinsAndUnregisterRemovesThem) {
  IsolatedEnvironment env;
  const std::string clsid = platform::ToUtf8(platform::GuidString(CLSID_BriskletFilter));
  const std::string classKey = "CLSID\\" + clsid;
  // This entry lies under another class's key, outside `classKey`, so removing the class key would
  // not remove it. Both are therefore checked after unregistering.
  const std::string instanceKey = "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + clsid;
  ASSERT_EQ(S_OK, DllRegisterServer());
  EXPECT_EQ("Nestavo File Reader", ReadString(classKey, nullptr));
  EXPECT_EQ(0x6003E8u, ReadDword(classKey, L"Merit"));
  EXPECT_EQ("Both", ReadString(classKey + "\\InprocServer32", L"ThreadingModel"));
  // The module's path depends on where it was built, so only its presence is checked. The
  // ThreadingModel check above has already shown that the key opens.
  EXPECT_NE("<no value>", ReadString(classKey + "\\InprocServer32", nullptr));
  EXPECT_EQ("Nestavo File Reader", ReadString(instanceKey, L"FriendlyName"));
  EXPECT_EQ(clsid, ReadString(instanceKey, L"CLSID"));
  struct PinCase {
    const char* name;
    const GUID* major;
    const GUID* minor;
  } pins[] = {{"Audio", &MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Audio},
              {"Video", &MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
              {"Subtitle", &MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT}};
  for (const PinCase& pin : pins) {
    const std::string pinKey = classKey + "\\Pins\\" + pin.name;
    // Direction 1 is PINDIR_OUTPUT: all three pins deliver data.
    EXPECT_EQ(1u, ReadDword(pinKey, L"Direction")) << pin.name;
    EXPECT_EQ(0u, ReadDword(pinKey, L"IsRendered"));
    EXPECT_EQ(0u, ReadDword(pinKey, L"AllowedZero"));
    EXPECT_EQ(0u, ReadDword(pinKey, L"AllowedMany"));
    EXPECT_EQ(platform::ToUtf8(platform::GuidString(CLSID_NULL)), ReadString(pinKey, L"ConnectsToFilter"));
    // A media type is registered as nested keys, the major type's GUID above the subtype's. There
    // is no value to read, so the test looks for the key's folder.
    const std::string typeKey = pinKey + "\\Types\\" + platform::ToUtf8(platform::GuidString(*pin.major)) + "\\" +
                                platform::ToUtf8(platform::GuidString(*pin.minor));
    EXPECT_TRUE(std::filesystem::is_directory(platform::RegistryFolder("HKEY_CLASSES_ROOT", typeKey))) << typeKey;
  }
  // Registering again is idempotent; unregistering removes everything, twice is fine.
  ASSERT_EQ(S_OK, DllRegisterServer());
  // One call must undo both registrations, as registering keeps no count.
  ASSERT_EQ(S_OK, DllUnregisterServer());
  EXPECT_FALSE(std::filesystem::exists(platform::RegistryFolder("HKEY_CLASSES_ROOT", classKey)));
  EXPECT_FALSE(std::filesystem::exists(platform::RegistryFolder("HKEY_CLASSES_ROOT", instanceKey)));
  EXPECT_EQ(S_OK, DllUnregisterServer());
}
