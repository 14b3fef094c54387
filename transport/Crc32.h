// CRC_32 of MPEG-2 PSI sections (CRC-32/MPEG-2: polynomial 0x04C11DB7,
// initial value 0xFFFFFFFF, most significant bit first, no final inversion).
#pragma once

#include <cstdint>

// Over a whole section including its CRC_32 field the result is 0 when the
// section is intact. A length of 0 or less gives 0xFFFFFFFF.
uint32_t GetCrc32(const uint8_t* data, int length);
