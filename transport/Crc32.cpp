/*
 * Computes the checksum a byte at a time, using a table built at compile time that holds eight bit
 * steps per entry.
 */
#include "transport/Crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    // For i = 1, seven shifts give 0x80000000 and the eighth leaves kPolynomial as table[1].
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t GetCrc32(const uint8_t* data, int length) {
  uint32_t crc = 0xFFFFFFFFu;
  if (data == nullptr) return crc;
  for (int i = 0; i < length; ++i) crc = (crc << 8) ^ kTable[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}
