/*
 * Finds the common application data folder and creates folder trees, and off Windows supplies the
 * shell calls that report that folder. The wide call goes through the narrow one, which takes its
 * path from CommonAppDataFolder and can create it through CreateFolders.
 */
#include "platform/win32/folders.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/win32/strings.h"

namespace platform {

std::string CommonAppDataFolder() {
#ifdef _WIN32
  char path[MAX_PATH] = {0};
  if (!SHGetSpecialFolderPathA(nullptr, path, CSIDL_COMMON_APPDATA, FALSE)) return {};
  return path;
#else
  if (const char* d = std::getenv("BRISKLET_DATA_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share";
  return {};
#endif
}

bool CreateFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(path), ec);
  // The result comes from looking at the path afterwards, not from create_directories, which also
  // returns false for a folder that already existed.
  return std::filesystem::is_directory(std::filesystem::u8path(path), ec);
}

}  // namespace platform

#ifndef _WIN32
BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  if (path == nullptr || csidl != CSIDL_COMMON_APPDATA) return FALSE;
  const std::string folder = platform::CommonAppDataFolder();
  // The terminator has to fit too, so at most MAX_PATH - 1 bytes are accepted.
  if (folder.empty() || folder.size() >= MAX_PATH) return FALSE;
  if (create) platform::CreateFolders(folder);
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return TRUE;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create) {
  char narrow[MAX_PATH];
  if (path == nullptr || !SHGetSpecialFolderPathA(owner, narrow, csidl, create)) return FALSE;
  const std::wstring wide = platform::FromNativePath(narrow);
  if (wide.size() >= MAX_PATH) return FALSE;
  std::wmemcpy(path, wide.c_str(), wide.size() + 1);
  return TRUE;
}
#endif
