// A 33-bit 90 kHz clock base with a 9-bit 27 MHz extension: the programme
// clock reference of adaptation fields, and the PTS/DTS of PES headers
// (whose extension stays 0).
#pragma once

#include <cstdint>

class CPcr {
 public:
  CPcr() = default;
  CPcr(const CPcr& other) = default;
  CPcr& operator=(const CPcr& other) = default;
  virtual ~CPcr() = default;

  void Reset() {
    Base = 0;
    Extension = 0;
    Valid = false;
  }

  // Reads the 6-byte PCR layout: 33 bits of base, 6 reserved bits, 9 bits
  // of extension.
  void Decode(const uint8_t* b) {
    Base = static_cast<uint64_t>(b[0]) << 25 | static_cast<uint64_t>(b[1]) << 17 |
           static_cast<uint64_t>(b[2]) << 9 | static_cast<uint64_t>(b[3]) << 1 | (b[4] >> 7);
    Extension = static_cast<uint64_t>(b[4] & 1) << 8 | b[5];
    Valid = true;
  }

  double ToSeconds() const;
  // Sets Base and Extension from a time in seconds; Valid is left alone.
  void FromSeconds(double seconds);

  bool operator>(const CPcr& other) const { return ToSeconds() > other.ToSeconds(); }

  // Reads the PTS and (when flagged) DTS of the PES header that starts
  // `offset` bytes into a buffer of one packet (188 bytes). False when the
  // header carries no PTS or does not fit; a DTS that does not fit leaves
  // the decoded PTS valid.
  static bool DecodePtsDts(const uint8_t* buffer, int offset, CPcr& pts, CPcr& dts);
  // The 33 bits of a 5-byte PTS/DTS field: a 4-bit prefix, then groups of
  // 3, 15 and 15 bits, each followed by a marker bit (prefix and markers
  // ignored).
  static uint64_t DecodeTimestamp(const uint8_t* field);

  uint64_t Base = 0;
  uint64_t Extension = 0;
  bool Valid = false;
};
