// Test streams retyped in their PMT, as real captures type their audio.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/TestEnv.h"
#include "transport/Crc32.h"

namespace testing_support {

inline constexpr size_t kTsPacket = 188;

// Rewrites, in every PMT section of the file, the stream type `from` to
// `to` and the section's CRC after it. The sections of ffmpeg's PMT fit one
// packet each.
inline void RewriteStreamType(const std::filesystem::path& file, int from, int to) {
  std::string ts = testing_support::ReadFile(file);
  int pmtPid = -1;
  int rewritten = 0;
  for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
    auto* p = reinterpret_cast<uint8_t*>(ts.data() + at);
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if ((p[1] & 0x40) == 0 || (p[3] & 0x10) == 0 || (pid != 0 && pid != pmtPid)) continue;
    size_t offset = 4;
    if (p[3] & 0x20) offset += 1 + p[4];
    uint8_t* section = p + offset + 1 + p[offset];
    const size_t length = static_cast<size_t>((section[1] & 0x0F) << 8 | section[2]) + 3;
    ASSERT_LE(section + length, p + kTsPacket) << "a section crosses a packet";
    if (pid == 0) {
      pmtPid = (section[10] & 0x1F) << 8 | section[11];  // the first program
      continue;
    }
    const size_t infoLength = static_cast<size_t>((section[10] & 0x0F) << 8 | section[11]);
    for (size_t es = 12 + infoLength; es + 5 <= length - 4;) {
      if (section[es] == from) {
        section[es] = static_cast<uint8_t>(to);
        ++rewritten;
      }
      es += 5 + static_cast<size_t>((section[es + 3] & 0x0F) << 8 | section[es + 4]);
    }
    const uint32_t crc = GetCrc32(section, static_cast<int>(length - 4));
    for (int i = 0; i < 4; ++i) section[length - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }
  ASSERT_GT(rewritten, 0) << "no stream of type " << from;
  testing_support::WriteFile(file, ts);
}

}  // namespace testing_support
