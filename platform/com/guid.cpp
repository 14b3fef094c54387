/*
 * Converts GUIDs to and from their 38-character registry text on platforms other than Windows. The
 * parser checks length and punctuation first, then reads the hex digits at fixed positions.
 */
#ifndef _WIN32
#include "platform/com/guid.h"

#include <cwchar>

int StringFromGUID2(REFGUID g, LPOLESTR out, int size) {
  if (out == nullptr || size < 39) return 0;
  std::swprintf(out, static_cast<size_t>(size), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return 39;
}

namespace {
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false on anything else.
bool ReadHex(LPCOLESTR text, size_t pos, int digits, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}
}  // namespace

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  // The length is tested first so that the fixed indexes used from here on stay inside the string.
  if (std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}' || text[9] != L'-' || text[14] != L'-' ||
      text[19] != L'-' || text[24] != L'-')
    return E_INVALIDARG;
  // Parsing into a local value leaves the caller's GUID untouched when a later digit is bad.
  GUID g{};
  uint32_t v = 0;
  if (!ReadHex(text, 1, 8, &v)) return E_INVALIDARG;
  g.Data1 = v;
  if (!ReadHex(text, 10, 4, &v)) return E_INVALIDARG;
  g.Data2 = static_cast<WORD>(v);
  if (!ReadHex(text, 15, 4, &v)) return E_INVALIDARG;
  g.Data3 = static_cast<WORD>(v);
  // Text offsets of the eight Data4 bytes; the step from 22 to 25 skips the hyphen at 24.
  static const size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, &v)) return E_INVALIDARG;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  *clsid = g;
  return S_OK;
}
#endif
