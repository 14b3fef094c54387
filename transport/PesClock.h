// The clock of a program whose PCRs are missing or unusable: the DTS (else
// the PTS) of each PES that begins in a packet of the stream that times the
// program (its video, else its first audio stream). Decoding times rise
// with the packets as PCRs do; presentation times of reordered pictures
// would not.
#pragma once

#include <cstdint>

#include "transport/Pcr.h"
#include "transport/TsHeader.h"

// The timestamp of the PES that begins in `packet`; false when none begins
// there or its header carries no PTS.
inline bool PesClockOfPacket(const CTsHeader& header, const uint8_t* packet, CPcr& clock) {
  clock.Reset();
  if (!header.PayloadUnitStartIndicator || !header.HasPayload || header.PayloadOffset + 9 > 188) return false;
  const uint8_t* pes = packet + header.PayloadOffset;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
  CPcr pts;
  CPcr dts;
  if (!CPcr::DecodePtsDts(packet, header.PayloadOffset, pts, dts)) return false;
  clock = dts.Valid ? dts : pts;
  return clock.Valid;
}
