/*
 * Converts clock values to and from seconds and reads PES timestamps out of one packet, checking
 * each field's last byte against the packet end before DecodeTimestamp touches it.
 */
#include "transport/Pcr.h"

#include <cmath>

namespace {

constexpr double kSecondsPer90kHzTick = 1.0 / 90000.0;
constexpr double kSecondsPer27MHzTick = 1.0 / 27000000.0;
constexpr int kPacketLastIndex = 187;

}  // namespace

uint64_t CPcr::DecodeTimestamp(const uint8_t* t) {
  // The shifts drop the prefix and marker bits: 21 00 05 BF 21 gives 65536 + 24448 + 16 = 90000,
  // one second.
  return static_cast<uint64_t>((t[0] >> 1) & 7) << 30 | static_cast<uint64_t>(t[1]) << 22 |
         static_cast<uint64_t>(t[2] >> 1) << 15 | static_cast<uint64_t>(t[3]) << 7 | (t[4] >> 1);
}

double CPcr::ToSeconds() const {
  const long double seconds = static_cast<long double>(Base) / 90000.0L + static_cast<long double>(Extension) / 27000000.0L;
  return static_cast<double>(seconds);
}

void CPcr::FromSeconds(double seconds) {
  Base = static_cast<uint64_t>(std::fabs(seconds / kSecondsPer90kHzTick));
  // What the whole 90 kHz ticks leave over goes into Extension, 300 of its ticks to one of Base.
  const double rest = seconds - static_cast<double>(Base) * kSecondsPer90kHzTick;
  Extension = static_cast<uint64_t>(std::fabs(rest / kSecondsPer27MHzTick));
}

bool CPcr::DecodePtsDts(const uint8_t* buffer, int offset, CPcr& pts, CPcr& dts) {
  pts.Reset();
  dts.Reset();
  if (buffer == nullptr || offset < 0 || offset + 8 > kPacketLastIndex) return false;
  const uint8_t* h = buffer + offset;
  // '10' marks the optional PES header of MPEG-2 streams.
  if ((h[6] & 0xC0) != 0x80) return false;
  const bool ptsPresent = (h[7] & 0x80) != 0;
  const bool dtsPresent = (h[7] & 0x40) != 0;
  if (!ptsPresent) return false;
  // The PTS ends at offset + 13, so 174 is the last offset that fits; with a DTS it is 169.
  if (offset + 13 > kPacketLastIndex) return false;
  pts.Base = DecodeTimestamp(h + 9);
  pts.Valid = true;
  if (dtsPresent) {
    if (offset + 18 > kPacketLastIndex) return false;
    dts.Base = DecodeTimestamp(h + 14);
    dts.Valid = true;
  }
  return true;
}
