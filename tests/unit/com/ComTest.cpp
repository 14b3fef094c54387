// GUIDs, the non-delegating IUnknown with aggregation, task memory and the
// class factory with its errors.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/classfactory.h"

namespace {

constexpr GUID kClassA = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};
// Differs from kClassA in the last byte alone (0xbc against 0xbb), so a comparison that stops
// early would take the two for equal. Whether it can be found depends on the template count a test
// passes: with 1 it is unknown, with 2 it reaches CreateNothing.
constexpr GUID kClassMissing = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbc}};
constexpr IID kIidThing = {0xabcdef01, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

interface IThing : public IUnknown {
  STDMETHOD_(int, Value)() PURE;
};

// The constructor and destructor of CThing keep this balance. It is shared by the tests, so an
// object left over in one also upsets the checks for 0 in those after it.
int g_alive = 0;

class CThing : public CUnknown, public IThing {
 public:
  CThing(LPUNKNOWN outer, HRESULT* phr) : CUnknown("Thing", outer, phr) { ++g_alive; }
  ~CThing() override { --g_alive; }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The cast picks the IThing base: CThing has two bases, and callers use the returned pointer
    // through IThing's table.
    if (riid == kIidThing) return GetInterface(static_cast<IThing*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(int) Value() override { return 42; }
  LONG Count() const { return m_cRef; }
};

HRESULT g_createResult = S_OK;
// Returns an object even when *phr holds a failure, which lets a test check that the factory frees
// it.
CUnknown* CreateThing(LPUNKNOWN outer, HRESULT* phr) {
  *phr = g_createResult;
  return new CThing(outer, phr);
}
CUnknown* CreateNothing(LPUNKNOWN, HRESULT* phr) {
  *phr = E_OUTOFMEMORY;
  return nullptr;
}

const CFactoryTemplate kTemplates[] = {
    {L"Thing", &kClassA, CreateThing, nullptr, nullptr},
    {L"Nothing", &kClassMissing, CreateNothing, nullptr, nullptr},
};

// The caller owns the returned reference and must release it. A failed lookup is only recorded by
// EXPECT_EQ and does not end the test.
IClassFactory* Factory(REFCLSID clsid) {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(S_OK, platform::GetClassObject(kTemplates, 2, clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  return factory;
}

}  // namespace

TEST(Guid, RegistryFormRoundTripsAndComparesByValue) {
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters; the terminator makes 39.
  WCHAR text[39];
  ASSERT_EQ(39, StringFromGUID2(kClassA, text, 39));
  EXPECT_STREQ(L"{11111111-2222-3333-4455-66778899AABB}", text);
  // One element too few gives 0. The text from the call before must survive this, as it is parsed
  // next.
  EXPECT_EQ(0, StringFromGUID2(kClassA, text, 38));
  GUID back{};
  ASSERT_EQ(S_OK, CLSIDFromString(text, &back));
  EXPECT_TRUE(back == kClassA);
  EXPECT_TRUE(kClassA != kClassMissing);
  EXPECT_EQ(E_INVALIDARG, CLSIDFromString(L"11111111-2222-3333-4455-66778899AABB", &back));
  EXPECT_EQ(E_INVALIDARG, CLSIDFromString(L"{11111111-2222-3333-4455-66778899AABG}", &back));
}

TEST(CUnknownTest, QueryInterfaceCountsReferencesAndTheLastReleaseDeletes) {
  HRESULT hr = S_OK;
  auto* thing = new CThing(nullptr, &hr);
  // A new object starts with a count of 0, so this takes the first reference; the query below
  // makes it 2.
  thing->NonDelegatingAddRef();
  IThing* i = nullptr;
  ASSERT_EQ(S_OK, thing->QueryInterface(kIidThing, reinterpret_cast<void**>(&i)));
  EXPECT_EQ(2, thing->Count());
  // IUnknown identity: the same pointer from any interface.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(S_OK, i->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)));
  ASSERT_EQ(S_OK, thing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  // Starts non-null so that the check below proves a failed query clears the pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, i->QueryInterface(IID_IClassFactory, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(E_POINTER, i->QueryInterface(kIidThing, nullptr));
  EXPECT_EQ(1u, i->Release());
  EXPECT_EQ(1, g_alive);
  EXPECT_EQ(0u, thing->Release());
  EXPECT_EQ(0, g_alive);
}

TEST(CUnknownTest, AnAggregatedObjectDelegatesToItsOuterObject) {
  HRESULT hr = S_OK;
  auto* outer = new CThing(nullptr, &hr);
  outer->NonDelegatingAddRef();
  // With an outer object given, AddRef and Release on inner go to outer, while the NonDelegating
  // calls change inner's own count. Hence outer stands at 1 + 1 = 2 and inner stays at 1.
  auto* inner = new CThing(outer->GetNonDelegatingUnknown(), &hr);
  inner->NonDelegatingAddRef();
  inner->AddRef();  // counts on the outer object
  EXPECT_EQ(2, outer->Count());
  EXPECT_EQ(1, inner->Count());
  inner->Release();
  // Takes inner's own count from 1 to 0 and frees it while outer still exists.
  inner->NonDelegatingRelease();
  outer->Release();
  EXPECT_EQ(0, g_alive);
}

TEST(TaskMemory, AllocatesReallocatesAndFrees) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(8));
  ASSERT_NE(nullptr, p);
  // The 8 bytes include the terminator, which the string comparison after the reallocation relies
  // on.
  std::memcpy(p, "abcdefg", 8);
  p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("abcdefg", p);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
}

TEST(ClassFactory, CreatesTheClassAndReportsEachFailure) {
  void* ppv = nullptr;
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            platform::GetClassObject(kTemplates, 1, kClassMissing, IID_IClassFactory, &ppv));
  EXPECT_EQ(nullptr, ppv);
  EXPECT_EQ(E_NOINTERFACE, platform::GetClassObject(kTemplates, 2, kClassA, kIidThing, &ppv));
  EXPECT_EQ(E_POINTER, platform::GetClassObject(kTemplates, 2, kClassA, IID_IClassFactory, nullptr));
  IUnknown* unknown = nullptr;
  ASSERT_EQ(S_OK, platform::GetClassObject(kTemplates, 2, kClassA, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  unknown->Release();

  IClassFactory* factory = Factory(kClassA);
  IThing* thing = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, kIidThing, reinterpret_cast<void**>(&thing)));
  EXPECT_EQ(42, thing->Value());
  EXPECT_EQ(S_FALSE, platform::CanUnloadNow());
  EXPECT_EQ(0u, thing->Release());

  // An interface the object lacks frees the object; aggregation only for IUnknown.
  EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &ppv));
  EXPECT_EQ(0, g_alive);
  // The factory merely serves as a non-null outer pointer; the request fails because it asks for
  // kIidThing rather than IID_IUnknown.
  EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), kIidThing, &ppv));
  // A creation function's failure is passed on and the object freed.
  g_createResult = E_ACCESSDENIED;
  EXPECT_EQ(E_ACCESSDENIED, factory->CreateInstance(nullptr, kIidThing, &ppv));
  // CreateThing reads this global on each call, so the failure must not stay set.
  g_createResult = S_OK;
  EXPECT_EQ(0, g_alive);

  // The lock outlives the factory it was taken through: the module stays in use after the Release
  // below, and a different factory later gives the lock back.
  factory->LockServer(TRUE);
  factory->Release();
  EXPECT_EQ(S_FALSE, platform::CanUnloadNow());
  IClassFactory* nothing = Factory(kClassMissing);
  EXPECT_EQ(E_OUTOFMEMORY, nothing->CreateInstance(nullptr, IID_IUnknown, &ppv));
  nothing->LockServer(FALSE);
  nothing->Release();
  EXPECT_EQ(S_OK, platform::CanUnloadNow());
}
