// The ".tsp" file: a 100-byte header that is never interpreted, then the
// RTSP address of the stream as single-byte text, ended by the end of the
// file or its first NUL byte, at most 259 bytes long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisklet {

inline constexpr size_t kTspHeaderSize = 100;
inline constexpr size_t kTspMaxAddress = 259;
// The bytes of a .tsp file that decide what it names: the header, the
// longest address and one more to tell an address that runs on.
inline constexpr size_t kTspReadSize = kTspHeaderSize + kTspMaxAddress + 1;

// The address a .tsp file names, or why it names none (`error` set,
// `address` empty). The address keeps its bytes as they stand; the error
// text is printable ASCII, fit for the log.
struct TspAddress {
  std::string address;
  std::string error;
  bool Ok() const { return error.empty(); }
};

// Reads the address out of a .tsp file's bytes; only the first
// kTspReadSize of them are looked at. Refused: a file that ends within the
// header, an empty address, one longer than 259 bytes (cut short it would
// name another stream), UTF-16 text, and anything that is not an rtsp://
// address.
TspAddress ParseTspFile(std::string_view bytes);

// Reads at most kTspReadSize bytes of the file at `path` and parses them.
TspAddress ReadTspFile(const std::string& path);

}  // namespace brisklet
