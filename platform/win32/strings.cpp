/*
 * Converts between wide strings, whose units may be 16 or 32 bits, and UTF-8, UTF-16 little-endian
 * or native path bytes. UTF-8 decoding asks WellFormedLength what is valid and writes through
 * AppendWide; encoding reads through NextWide, which joins pairs and replaces lone surrogates. The
 * path converters differ from the text ones in how they carry invalid bytes. Off Windows,
 * MultiByteToWideChar and WideCharToMultiByte wrap the text converters and ignore the code page
 * and flags.
 */
#include "platform/win32/strings.h"

#include <cstring>

namespace platform {
namespace {

// The first byte carries the length and the top bits, each further one six bits: U+20AC becomes E2
// 82 AC. The callers pass what NextWide returns, so no surrogate arrives here.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lone low surrogates that stand for the bytes 80..FF of a file name.
constexpr char32_t kEscapedByteBase = 0xDC00;
// The range starts at 80 because a byte below that is well formed by itself and needs no escape.
constexpr char32_t kEscapedByteFirst = 0xDC80;
constexpr char32_t kEscapedByteLast = 0xDCFF;

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when
// the byte there begins none: a stray continuation byte, a cut sequence, an
// overlong form, a surrogate or a code point above U+10FFFF.
size_t WellFormedLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t length;
  char32_t c;
  if ((b & 0xE0) == 0xC0) { c = b & 0x1F; length = 2; }
  else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; length = 3; }
  else if ((b & 0xF8) == 0xF0) { c = b & 0x07; length = 4; }
  else return 0;
  // Refuses a sequence cut off by the end of the text before a byte past the end is read.
  if (s.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  // Below the smallest code point of its length a shorter form exists: C0 80 gives 0 with length 2
  // and is refused.
  const bool overlong = (length == 2 && c < 0x80) || (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

// With 16-bit units, U+1F600 becomes D83D DE00. A lone surrogate passes through unchanged, which
// FromNativePath relies on for its escaped bytes.
void AppendWide(std::wstring& out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(c);
}

// Reads one code point from a wide string, joining surrogate pairs where
// wchar_t is 16 bits wide.
char32_t NextWide(std::wstring_view s, size_t& i) {
  char32_t c = static_cast<char32_t>(s[i++]);
  if (c >= 0xD800 && c <= 0xDBFF && i < s.size()) {
    const char32_t lo = static_cast<char32_t>(s[i]);
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      // The second unit is taken only when it completes a pair; otherwise the next call reads it
      // on its own.
      ++i;
      return 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
    }
  }
  // What remains here is a surrogate without its partner, or a value above U+10FFFF, which a
  // 32-bit unit can hold.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0xFFFD;
  return c;
}

std::wstring DecodeUtf8(std::string_view s, bool escapeBytes) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t length = WellFormedLength(s, i);
    const auto lead = static_cast<unsigned char>(s[i]);
    if (length == 0) {
      // An invalid byte is skipped alone, so decoding resumes at the very next one. In 41 FF 42
      // the FF becomes U+FFFD, or U+DCFF when bytes are escaped.
      AppendWide(out, escapeBytes ? kEscapedByteBase + lead : 0xFFFD);
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte: 7F shifted by 2, 3 or 4 leaves 1F, 0F or
    // 07.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += length;
    AppendWide(out, c);
  }
  return out;
}

}  // namespace

std::string ToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size();) AppendUtf8(out, NextWide(wide, i));
  return out;
}

std::wstring FromUtf8(std::string_view s) { return DecodeUtf8(s, false); }

std::wstring FromNativePath(std::string_view bytes) { return DecodeUtf8(bytes, true); }

std::string ToNativePath(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size();) {
    const auto unit = static_cast<char32_t>(wide[i]);
    // This test has to come before NextWide, which would turn the escape into U+FFFD. The low half
    // of a real pair does not get here, as NextWide has already taken both units.
    if (unit >= kEscapedByteFirst && unit <= kEscapedByteLast) {
      out += static_cast<char>(unit - kEscapedByteBase);
      ++i;
      continue;
    }
    AppendUtf8(out, NextWide(wide, i));
  }
  return out;
}

std::string ValidUtf8(std::string_view text) {
  // Most text is valid: it is checked first and copied as it stands.
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = WellFormedLength(text, i);
    if (length == 0) break;
    i += length;
  }
  if (i == text.size()) return std::string(text);
  return ToUtf8(FromUtf8(text));
}

std::wstring FromUtf16Le(const void* bytes, size_t byteCount) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::wstring out;
  // Whole units only: of 5 bytes, the first 4 are read and the last is ignored.
  const size_t units = byteCount / 2;
  for (size_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == 0) break;
    // The bound on i + 1 keeps the look-ahead inside the buffer; a high surrogate in the last unit
    // counts as unpaired.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      const char32_t lo = static_cast<char32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendWide(out, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendWide(out, c);
  }
  return out;
}

std::string ToUtf16Le(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 2);
  auto put = [&out](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < wide.size();) {
    char32_t c = NextWide(wide, i);
    // Pairs are split here whatever the width of wchar_t, since NextWide has joined them: U+1F600
    // is written as 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

}  // namespace platform

#ifndef _WIN32
int MultiByteToWideChar(UINT, DWORD, LPCSTR in, int inLength, LPWSTR out, int outLength) {
  if (in == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool terminated = inLength < 0;
  const size_t n = terminated ? std::strlen(in) : static_cast<size_t>(inLength);
  std::wstring w = platform::FromUtf8(std::string_view(in, n));
  // A negative length means the input ends at its terminator, which is then counted and copied
  // too: "abc" needs 4 units with length -1, but 3 with length 3.
  const size_t needed = w.size() + (terminated ? 1 : 0);
  if (outLength == 0) return static_cast<int>(needed);
  if (out == nullptr || needed > static_cast<size_t>(outLength)) {
    SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
    return 0;
  }
  std::memcpy(out, w.c_str(), needed * sizeof(wchar_t));
  return static_cast<int>(needed);
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR in, int inLength, LPSTR out, int outLength, LPCSTR, BOOL* usedDefault) {
  // The default character is ignored: ToUtf8 puts U+FFFD for what it cannot encode, so the flag is
  // FALSE in every case.
  if (usedDefault) *usedDefault = FALSE;
  if (in == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool terminated = inLength < 0;
  const size_t n = terminated ? std::wcslen(in) : static_cast<size_t>(inLength);
  std::string s = platform::ToUtf8(std::wstring_view(in, n));
  // Counted in bytes, not characters: U+20AC with its terminator needs 4.
  const size_t needed = s.size() + (terminated ? 1 : 0);
  if (outLength == 0) return static_cast<int>(needed);
  if (out == nullptr || needed > static_cast<size_t>(outLength)) {
    SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
    return 0;
  }
  std::memcpy(out, s.c_str(), needed);
  return static_cast<int>(needed);
}
#endif
