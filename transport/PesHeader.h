// The header of a PES packet, read from the bytes of the PES collected so
// far: whether it is complete, how long it is, and its PTS/DTS. Pure, so
// that the audio and video paths read headers by the same rule.
#pragma once

#include <cstdint>
#include <span>

#include "transport/Pcr.h"

// Start code prefix (3), stream id (1), packet length (2), two flag bytes
// and the header data length.
inline constexpr int kPesFixedHeaderSize = 9;

enum class PesHeaderStatus {
  Ok,        // the whole header is there; the payload follows headerLength bytes in
  NeedMore,  // the bytes so far may begin a header; its length or end is not there yet
  Bad,       // the bytes do not begin with the 00 00 01 start code prefix
};

struct PesHeader {
  PesHeaderStatus status = PesHeaderStatus::NeedMore;
  // The fixed part and the header data; 0 until the fixed part is there.
  int headerLength = 0;
  // Read as soon as their bytes are there (the PTS from 14 bytes, the DTS
  // from 19), also before the header is complete, and only from an MPEG-2
  // header ('10' in the first flag byte) that flags them. Invalid otherwise.
  CPcr pts;
  CPcr dts;
};

PesHeader ParsePesHeader(std::span<const uint8_t> data);
