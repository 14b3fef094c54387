// Registry key and value names, arbitrary, through the registry stand-in:
// create, set, query, delete a value and delete a tree. Whatever the names,
// nothing outside the registry folder is made or removed, and a key made
// beforehand stays unless a call names it.
//
// Input: names separated by 0 bytes, each as UTF-8 (invalid bytes too).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "platform/win32/strings.h"

namespace fs = std::filesystem;

namespace {

std::string g_dir;

size_t CountOutside() {
  // Entries of the config home and of the folder of roots, beside the
  // registry's own.
  std::error_code ec;
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(g_dir, ec)) count += e.path().filename() == "brisklet" ? 0 : 1;
  for (const auto& e : fs::directory_iterator(g_dir + "/brisklet", ec)) count += e.path().filename() == "registry" ? 0 : 1;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/brisklet-fuzz-registry-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  g_dir = pattern;
  setenv("XDG_CONFIG_HOME", g_dir.c_str(), 1);
  fs::create_directories(g_dir + "/brisklet/registry");
  fs::create_directories(g_dir + "/sentinel");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::wstring> names(1);
  for (size_t i = 0; i < size && names.size() < 8; ++i) {
    if (data[i] == 0) names.emplace_back();
    else names.back() += static_cast<wchar_t>(data[i]);
  }
  for (std::wstring& name : names) {
    std::string bytes(name.begin(), name.end());
    name = platform::FromUtf8(bytes);
  }
  const size_t before = CountOutside();
  HKEY kept = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &kept, nullptr) !=
      ERROR_SUCCESS)
    std::abort();
  const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, kept};
  bool keptNamed = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const HKEY root = roots[i % 3];
    const wchar_t* name = names[i].c_str();
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      const BYTE value[4] = {1, 2, 3, 4};
      RegSetValueExW(key, name, 0, REG_BINARY, value, sizeof(value));
      BYTE back[8];
      DWORD length = sizeof(back), type = 0;
      RegQueryValueExW(key, name, nullptr, &type, back, &length);
      RegDeleteValueW(key, name);
      RegCloseKey(key);
    }
    keptNamed |= names[i].find(L"Kept") != std::wstring::npos;
    RegDeleteTreeW(root, name);
    std::error_code ec;
    if (!keptNamed && !fs::is_directory(g_dir + "/brisklet/registry/HKEY_CURRENT_USER/Kept", ec))
      std::abort();
    if (!fs::is_directory(g_dir + "/sentinel", ec) || CountOutside() != before) std::abort();
  }
  RegCloseKey(kept);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Kept");
  return 0;
}
