// Wide and single-byte text. The single-byte "ANSI" code page is UTF-8
// here; every conversion goes through one pair of helpers.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

#ifndef _WIN32
#define CP_ACP 0
#define CP_UTF8 65001

// Returns the number of units written (or needed, when the output size is
// 0), including the terminator when the input length is -1; 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inLength, LPWSTR out, int outLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inLength, LPSTR out, int outLength,
                        LPCSTR defaultChar, BOOL* usedDefault);
#endif

namespace platform {
// Text from streams and files may hold any bytes. One rule makes it valid
// wherever it goes (JSON, the log, wide strings): every byte that does not
// belong to a well-formed UTF-8 sequence becomes U+FFFD.
std::string ToUtf8(std::wstring_view wide);
std::wstring FromUtf8(std::string_view utf8);
// `text` as valid UTF-8 under that rule; valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);
// File names are bytes on Linux and need not be UTF-8. These keep each byte
// that is not valid UTF-8 as a lone surrogate U+DC80..U+DCFF on the way in
// and give the byte back on the way out, so a name opens as it was given.
// ToUtf8 makes such a surrogate U+FFFD, as any other lone one.
std::wstring FromNativePath(std::string_view bytes);
std::string ToNativePath(std::wstring_view wide);
// Decodes UTF-16 little-endian bytes (surrogate pairs joined); stops at the
// first NUL unit. Unpaired surrogates become U+FFFD.
std::wstring FromUtf16Le(const void* bytes, size_t byteCount);
// Encodes to UTF-16 little-endian bytes, without a terminator.
std::string ToUtf16Le(std::wstring_view wide);
}  // namespace platform
