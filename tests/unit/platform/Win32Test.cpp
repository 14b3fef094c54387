/*
 * Checks the Win32 calls and text helpers of the platform layer by their visible results: return
 * codes, last errors, converted strings and what is left on disk. Each test stands alone, and
 * those that touch files or the registry work in a temporary folder or an isolated environment.
 * Several checks depend on the state left by the lines before them, such as an event already
 * consumed or a handle still open, so their order matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/win32/win32.h"
#include "tests/support/TestEnv.h"

using std::chrono::milliseconds;

TEST(Win32, StatusCodesHaveThePlatformValues) {
  EXPECT_EQ(S_OK, 0);
  EXPECT_EQ(S_FALSE, 1);
  EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
  EXPECT_EQ(static_cast<uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
  EXPECT_EQ(static_cast<uint32_t>(E_POINTER), 0x80004003u);
  EXPECT_EQ(static_cast<uint32_t>(E_INVALIDARG), 0x80070057u);
  // Only the low 16 bits of the error survive under the 0x8007 prefix, so 0x12345 gives
  // 0x80072345. Zero is passed through, as it means success.
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(2)), 0x80070002u);
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(0x12345)), 0x80072345u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Win32, EventsAndWaits) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE autoReset = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(manual, 50), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(50));

  // The delay gives the main thread time to block first, so the wait is normally ended by the
  // signal and not by a state it finds already set.
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    SetEvent(autoReset);
  });
  HANDLE both[2] = {manual, autoReset};
  // The result carries the index of the signalled handle: autoReset is at index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 2000), WAIT_OBJECT_0 + 1);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);  // consumed

  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // Waiting for all needs both events. The manual one is still set, but the auto-reset one was
  // consumed above, so this times out.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(autoReset);
}

TEST(Win32, TickCountAdvances) {
  const DWORD a = GetTickCount();
  Sleep(20);
  // Unsigned subtraction stays right when the 32-bit counter wraps between the two readings. The
  // limit is 19 and not 20 to allow for a tick of rounding.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - a), 19u);
}

TEST(Win32, TextConversions) {
  const std::wstring wide = L"Caf\u00e9 \u4e2d\U0001F600";
  EXPECT_EQ(platform::FromUtf8(platform::ToUtf8(wide)), wide);
  const std::string le = platform::ToUtf16Le(wide);
  // Five units for the word and its space, one for the Chinese character and two for the emoji
  // make 8 units of 2 bytes, 16 in all.
  EXPECT_EQ(le.size(), 2u * 8u);  // the emoji takes a surrogate pair
  EXPECT_EQ(platform::FromUtf16Le(le.data(), le.size()), wide);
  // Three UTF-16LE units: 'a', zero and 'b'. The conversion ends at the zero unit although the
  // given length reaches past it.
  const char stopsAtNul[] = {'a', 0, 0, 0, 'b', 0};
  EXPECT_EQ(platform::FromUtf16Le(stopsAtNul, sizeof(stopsAtNul)), L"a");
  // The literal is split because a hex escape takes every hex digit that follows, and 'a' is one.
  EXPECT_EQ(platform::FromUtf8("\xff" "a"), L"\ufffd" L"a");

  // One rule for bytes that are not UTF-8: each becomes U+FFFD, in wide
  // strings and in the text kept narrow alike. File names keep theirs.
  struct Case {
    std::string bytes;
    std::wstring wide;
  };
  const Case cases[] = {
      {"deu", L"deu"},
      {"\xff\xfe", L"\ufffd\ufffd"},
      {"a\xc3", L"a\ufffd"},                     // cut sequence
      {"\xc0\xaf", L"\ufffd\ufffd"},             // overlong '/'
      {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},   // a surrogate
      {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xe2\x82\xac\x80", L"\u20ac\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(platform::FromUtf8(c.bytes), c.wide);
    EXPECT_EQ(platform::ValidUtf8(c.bytes), platform::ToUtf8(c.wide));
    // A path must come back byte for byte, or a file whose name is not UTF-8 could no longer be
    // opened. The replacement characters appear only when the path is turned into text, as the
    // next check shows.
    EXPECT_EQ(platform::ToNativePath(platform::FromNativePath(c.bytes)), c.bytes);
    EXPECT_EQ(platform::ToUtf8(platform::FromNativePath(c.bytes)), platform::ToUtf8(c.wide));
  }

  wchar_t out[8];
  // A length of -1 means the input ends at its terminator, which is converted and counted too: 3 +
  // 1 = 4. Below, "abcd" needs 5 bytes and has 3, so the result is 0.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, out, 8), 4);
  EXPECT_STREQ(out, L"abc");
  char narrow[3];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"abcd", -1, narrow, 3, nullptr, nullptr), 0);  // no room
}

TEST(Win32, ShareReadOnlyOpenFailsWhileWritten) {
  testing_support::TempDir dir;
  const auto path = dir / "f.ts";
  testing_support::WriteFile(path, "data");
  const std::wstring name = platform::FromUtf8(path.string());
  HANDLE exclusive = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  // Closed before the writer opens, since this handle shares reading only and would stand in its
  // way.
  CloseHandle(exclusive);

  HANDLE writer = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // Sharing works both ways: the writer allows readers, but this open does not allow the writer
  // that is already there. The same open with FILE_SHARE_WRITE added succeeds below.
  EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE shared = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);

  // Position and size are 64-bit.
  LARGE_INTEGER far, now;
  // 5 GiB does not fit in 32 bits. A position past the end is allowed and does not grow the file,
  // which still has 4 bytes below; a position before the beginning is refused.
  far.QuadPart = 5LL * 1024 * 1024 * 1024;
  EXPECT_TRUE(SetFilePointerEx(shared, far, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, far.QuadPart);
  far.QuadPart = -10;
  EXPECT_FALSE(SetFilePointerEx(shared, far, &now, FILE_BEGIN));
  LARGE_INTEGER size;
  EXPECT_TRUE(GetFileSizeEx(shared, &size));
  EXPECT_EQ(size.QuadPart, 4);
  CloseHandle(shared);
  CloseHandle(writer);

  EXPECT_EQ(CreateFileW(L"/nonexistent/x", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32, RegistryKeysAndValuesRoundTrip) {
  testing_support::IsolatedEnvironment env;
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{X}\\InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const std::wstring model = L"Both";
  // The size is in bytes and includes the terminator, so it is (4 + 1) * sizeof(wchar_t), and the
  // value read back is a complete string.
  ASSERT_EQ(RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model.c_str()),
                           static_cast<DWORD>((model.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  wchar_t back[16];
  DWORD size = sizeof(back), type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"ThreadingModel", nullptr, &type, reinterpret_cast<BYTE*>(back), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(back, L"Both");
  RegCloseKey(key);

  HKEY open = nullptr;
  // Only the deeper InprocServer32 key was asked for, so this shows that its parent was created
  // along with it. Deleting the parent's tree then takes both.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{X}", 0, KEY_READ, &open), ERROR_SUCCESS);
  RegCloseKey(open);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{X}"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{X}", 0, KEY_READ, &open), ERROR_FILE_NOT_FOUND);
  // Key names cannot climb out of the registry folder, nor name a key
  // itself or a whole root: each such call is refused and nothing is
  // created or deleted.
  const auto user = env.dir() / "config" / "brisklet" / "registry" / "HKEY_CURRENT_USER";
  // The key that the bad names could damage. It stays open through the loop because each name is
  // also tried relative to it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const wchar_t* name : {L"..", L".", L"\\", L"/", L"..\\..", L"..\\..\\escape", L"Kept\\..", L"Kept\\.\\x"}) {
    SCOPED_TRACE(platform::ToUtf8(name));
    EXPECT_NE(RegDeleteTreeW(HKEY_CURRENT_USER, name), ERROR_SUCCESS);
    EXPECT_NE(RegDeleteTreeW(key, name), ERROR_SUCCESS);
    HKEY made = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr) ==
        ERROR_SUCCESS) {
      // Only the separators alone may stand for the root itself.
      EXPECT_TRUE(std::wstring(name) == L"\\" || std::wstring(name) == L"/");
      RegCloseKey(made);
    }
    EXPECT_TRUE(std::filesystem::is_directory(user / "Kept"));
  }
  RegCloseKey(key);
  // Two levels up from the HKEY_CURRENT_USER folder is the parent of the registry folder, where
  // "..\\..\\escape" would land if the dots were followed. The next check covers the dots being
  // dropped, which would put it directly under the root.
  EXPECT_FALSE(std::filesystem::exists(env.dir() / "config" / "brisklet" / "escape"));
  EXPECT_FALSE(std::filesystem::exists(user / "escape"));
}
