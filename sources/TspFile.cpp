/*
 * Extracts the RTSP address from a .tsp file, or a reason why there is none. ReadTspFile loads
 * just the leading bytes that matter and passes them to ParseTspFile, which does all the checking
 * and can also be called on bytes already in memory. Failures in both leave through Refused, so a
 * result carries either an address or an error.
 */
#include "sources/TspFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Log.h"

namespace brisklet {

namespace {

TspAddress Refused(std::string why) { return TspAddress{{}, std::move(why)}; }

bool StartsWithRtsp(std::string_view text) {
  static constexpr std::string_view kScheme = "rtsp://";
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

// Text written two bytes a character: a byte order mark, or ASCII with a
// NUL after each of its first characters.
bool LooksLikeUtf16(std::string_view field) {
  if (field.size() >= 2 && ((field[0] == '\xFF' && field[1] == '\xFE') || (field[0] == '\xFE' && field[1] == '\xFF')))
    return true;
  return field.size() >= 4 && field[0] != '\0' && field[1] == '\0' && field[2] != '\0' && field[3] == '\0';
}

}  // namespace

TspAddress ParseTspFile(std::string_view bytes) {
  if (bytes.empty()) return Refused("the .tsp file is empty");
  // A file of exactly the header size is refused here as well, as no address byte follows.
  if (bytes.size() <= kTspHeaderSize)
    return Refused("the .tsp file ends within its " + std::to_string(kTspHeaderSize) + "-byte header (" +
                   std::to_string(bytes.size()) + " bytes)");
  const std::string_view field = bytes.substr(kTspHeaderSize, kTspMaxAddress + 1);
  // Must come before the cut at the first NUL, which would reduce UTF-16 "rtsp" to the single
  // letter "r".
  if (LooksLikeUtf16(field)) return Refused("the address in the .tsp file is UTF-16 text, not single-byte text");
  const std::string_view address = field.substr(0, field.find('\0'));
  if (address.empty()) return Refused("the .tsp file holds no address after its header");
  if (address.size() > kTspMaxAddress)
    return Refused("the address in the .tsp file is longer than " + std::to_string(kTspMaxAddress) + " bytes");
  // Seven bytes are the scheme alone, with no host after it.
  if (!StartsWithRtsp(address) || address.size() == 7) {
    const std::string shown(address.substr(0, 40));
    return Refused("the .tsp file names no rtsp:// address: \"" + LogEscaped(shown.c_str()) + "\"");
  }
  return TspAddress{std::string(address), {}};
}

TspAddress ReadTspFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Refused(std::string("cannot read the .tsp file: ") + std::strerror(errno));
  char bytes[kTspReadSize];
  const size_t got = std::fread(bytes, 1, sizeof(bytes), file);
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno. A short read without an error is left for
  // ParseTspFile to judge.
  const int error = errno;
  std::fclose(file);
  if (failed) return Refused(std::string("cannot read the .tsp file: ") + std::strerror(error));
  return ParseTspFile(std::string_view(bytes, got));
}

}  // namespace brisklet
