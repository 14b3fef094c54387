// Well-known folders.
#pragma once

#include <string>

#include "platform/win32/types.h"

#ifdef _WIN32
#include <shlobj.h>
#else
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_APPDATA 0x001a

// The common application data folder is $BRISKLET_DATA_DIR when set, else
// $XDG_DATA_HOME, else ~/.local/share. Other folders are not known here.
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
#endif

namespace platform {
// The separator of path components on this platform.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif
// The common application data folder as UTF-8 text; empty when unknown.
std::string CommonAppDataFolder();
// Creates a folder and its missing parents; true when it exists afterwards.
bool CreateFolders(const std::string& path);
}  // namespace platform
