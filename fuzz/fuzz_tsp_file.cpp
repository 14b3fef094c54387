// Arbitrary .tsp files: an address that is taken is the bytes after the
// header up to the NUL or the end, an rtsp:// address of at most 259 bytes;
// a refusal says why in printable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sources/TspFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const brisklet::TspAddress tsp = brisklet::ParseTspFile(bytes);
  if (tsp.Ok()) {
    const std::string& a = tsp.address;
    if (a.size() < 8 || a.size() > brisklet::kTspMaxAddress) std::abort();
    if (bytes.substr(brisklet::kTspHeaderSize, a.size()) != a) std::abort();
    const size_t end = brisklet::kTspHeaderSize + a.size();
    if (end < size && data[end] != 0) std::abort();
    if (a.find('\0') != std::string::npos) std::abort();
  } else {
    if (tsp.error.empty() || !tsp.address.empty()) std::abort();
    for (char c : tsp.error)
      if (c < 0x20 || c > 0x7E) std::abort();
  }
  return 0;
}
