/*
 * Stores registry keys as folders and values as files, and off Windows offers the registry calls
 * on top. An open key is a heap object that holds just a root name and a key path, so each call
 * works out the folder or file anew and sees what is on disk at that moment. Creating, opening and
 * deleting a tree go through Resolve, which takes predefined roots as well as opened keys; the
 * value calls and RegCloseKey accept opened keys only. Each successful create or open needs one
 * RegCloseKey.
 */
#include "platform/win32/registry.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/win32/strings.h"

namespace fs = std::filesystem;

namespace platform {

// Empty, "." and ".." parts of keyPath are dropped, so it cannot lead out of the root's folder:
// "A\..\B/C" ends in A/B/C.
std::string RegistryFolder(const std::string& root, const std::string& keyPath) {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.config";
  else base = ".config";
  std::string path = base + "/brisklet/registry/" + root;
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != "." && part != "..") path += "/" + part;
    part.clear();
  };
  for (char c : keyPath) {
    if (c == '\\' || c == '/') flush();
    else part += c;
  }
  flush();
  return path;
}

}  // namespace platform

#ifndef _WIN32
// What an opened key points to. The predefined roots are bare numbers cast to this pointer type,
// so IsRoot must rule them out before a key is dereferenced or deleted.
struct HKEY__ {
  std::string root;
  std::string path;  // backslash-separated key path below the root
};

namespace {

#define ERROR_MORE_DATA_ 234L

bool IsRoot(HKEY key, std::string* name) {
  if (key == HKEY_CLASSES_ROOT) { *name = "HKEY_CLASSES_ROOT"; return true; }
  if (key == HKEY_CURRENT_USER) { *name = "HKEY_CURRENT_USER"; return true; }
  if (key == HKEY_LOCAL_MACHINE) { *name = "HKEY_LOCAL_MACHINE"; return true; }
  return false;
}

// Resolves a key and a subkey into a root name and a key path of plain
// names joined by backslashes. Keys live in folders, so a name "." or ".."
// would resolve to the key itself or above it (up to a whole root): such
// names are refused. Empty names between separators are skipped, as the
// folder mapping does.
bool Resolve(HKEY key, LPCWSTR subKey, std::string* root, std::string* path, bool* named = nullptr) {
  if (key == nullptr) return false;
  // Tells whether subKey added at least one name. It stays false for null, empty or separators
  // alone, which lets RegDeleteTreeW tell a subkey from the key itself.
  if (named) *named = false;
  if (!IsRoot(key, root)) {
    *root = key->root;
    *path = key->path;
  } else {
    path->clear();
  }
  if (subKey && *subKey) {
    const std::string names = platform::ToUtf8(subKey);
    std::string name;
    auto take = [&] {
      if (name == "." || name == "..") return false;
      if (!name.empty()) {
        *path += (path->empty() ? "" : "\\") + name;
        if (named) *named = true;
      }
      name.clear();
      return true;
    };
    for (char c : names) {
      if (c != '\\' && c != '/') name += c;
      else if (!take()) return false;
    }
    // The last name has no separator after it, so it is checked and added here.
    if (!take()) return false;
  }
  return true;
}

fs::path KeyFolder(const std::string& root, const std::string& path) {
  return fs::u8path(platform::RegistryFolder(root, path));
}

// Needs an opened key, since the fields are read. A null or empty name means the default value. A
// slash would split the file name into folders, so "a/b" is stored as a_b.regval.
fs::path ValueFile(HKEY key, LPCWSTR valueName) {
  std::string name = (valueName && *valueName) ? platform::ToUtf8(valueName) : "@";
  for (char& c : name)
    if (c == '/') c = '_';
  return KeyFolder(key->root, key->path) / fs::u8path(name + ".regval");
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                        LPDWORD disposition) {
  std::string root, path;
  if (result == nullptr || !Resolve(key, subKey, &root, &path)) return ERROR_INVALID_PARAMETER;
  const fs::path folder = KeyFolder(root, path);
  std::error_code ec;
  // Looked up before creating, because the disposition has to tell an existing key from a new one.
  const bool existed = fs::is_directory(folder, ec);
  if (!existed) fs::create_directories(folder, ec);
  // Testing the folder itself instead of ec also accepts one that another process created in the
  // meantime.
  if (!fs::is_directory(folder, ec)) return ERROR_ACCESS_DENIED;
  *result = new HKEY__{root, path};
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  std::string root, path;
  if (result == nullptr || !Resolve(key, subKey, &root, &path)) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  if (!fs::is_directory(KeyFolder(root, path), ec)) return ERROR_FILE_NOT_FOUND;
  *result = new HKEY__{root, path};
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  std::string root;
  if (key == nullptr || IsRoot(key, &root)) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::string root;
  if (key == nullptr || IsRoot(key, &root)) return ERROR_INVALID_HANDLE;
  // Truncating drops the old content, so a shorter value leaves no tail of a longer one.
  std::ofstream out(ValueFile(key, valueName), std::ios::binary | std::ios::trunc);
  if (!out) return ERROR_ACCESS_DENIED;
  // Splitting the type by shifts gives the same file on any byte order: REG_DWORD (4) is stored as
  // 04 00 00 00.
  const unsigned char t[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
                              static_cast<unsigned char>(type >> 16), static_cast<unsigned char>(type >> 24)};
  out.write(reinterpret_cast<const char*>(t), 4);
  if (data && size) out.write(reinterpret_cast<const char*>(data), size);
  return out ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, BYTE* data, LPDWORD size) {
  std::string root;
  if (key == nullptr || IsRoot(key, &root)) return ERROR_INVALID_HANDLE;
  std::ifstream in(ValueFile(key, valueName), std::ios::binary);
  if (!in) return ERROR_FILE_NOT_FOUND;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file too short for the type counts as missing; one of exactly four bytes is a value without
  // data.
  if (bytes.size() < 4) return ERROR_FILE_NOT_FOUND;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // b[3] is widened to unsigned first: as an int, 0x80 or more shifted by 24 would run into the
  // sign bit.
  if (type) *type = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
  const DWORD length = static_cast<DWORD>(bytes.size() - 4);
  // Without a size only the type can be asked for; a data buffer of unknown length is refused.
  if (size == nullptr) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (data == nullptr) {
    *size = length;
    return ERROR_SUCCESS;
  }
  // Nothing is copied into a buffer that is too small, but the caller learns the length and can
  // ask again: with 10 bytes stored and room for 4, size becomes 10.
  if (*size < length) {
    *size = length;
    return ERROR_MORE_DATA_;
  }
  std::memcpy(data, bytes.data() + 4, length);
  *size = length;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::string root;
  if (key == nullptr || IsRoot(key, &root)) return ERROR_INVALID_HANDLE;
  std::error_code ec;
  // remove returns false for a missing file and for a failed removal, so both give the same error.
  return fs::remove(ValueFile(key, valueName), ec) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  std::string root, path;
  bool named = false;
  if (!Resolve(key, subKey, &root, &path, &named)) return ERROR_INVALID_PARAMETER;
  if (path.empty()) return ERROR_ACCESS_DENIED;  // never a whole root
  std::error_code ec;
  const fs::path folder = KeyFolder(root, path);
  if (!fs::is_directory(folder, ec)) return ERROR_FILE_NOT_FOUND;
  // For a key at "A", subKey "B" removes the folder A/B itself, while a null subKey only empties
  // A, so the open key still has its folder.
  if (named) {
    fs::remove_all(folder, ec);
    return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }
  // No subkey named: the key's subkeys and values go, the key stays.
  if (subKey && *subKey) return ERROR_INVALID_PARAMETER;  // separators alone
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
  return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}
#endif
