// Builders for MPEG-1/2 sequence headers and H.264 parameter sets with
// chosen field values, for the header reader tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace video_test {

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  void Bits(uint64_t value, int n);
  void Ue(uint64_t value);
  void Se(int64_t value);
  // rbsp_trailing_bits: a 1 bit, then zeros to the byte boundary.
  void Trailing();
  void AlignZero();
  const Bytes& bytes() const { return m_bytes; }

 private:
  Bytes m_bytes;
  int m_bitsInLast = 8;
};

struct SequenceHeaderFields {
  int width = 720;
  int height = 576;
  int aspectCode = 3;
  int frameRateCode = 3;
  uint32_t bitRate = 37500;  // 400 bit/s units, 18 + 12 bits
  int marker = 1;
  uint32_t vbv = 112;
  bool intraMatrix = false;
  bool nonIntraMatrix = false;
  bool extension = true;
  int profile = 4;  // Main
  int level = 8;    // Main
  bool progressive = false;
  int extMarker = 1;
  int rateN = 0;
  int rateD = 0;
};

// 00 00 01 B3 sequence header [00 00 01 B5 sequence extension] 00 00 01 B8 (GOP).
Bytes SequenceHeader(const SequenceHeaderFields& f);
// Picture start code with a temporal reference and coding type.
Bytes PictureHeader(int temporalReference, int codingType);

struct SpsFields {
  int profile = 100;
  int constraints = 0;
  int level = 40;
  int widthMbs = 120;        // pic_width_in_mbs_minus1 + 1
  int heightMapUnits = 68;   // pic_height_in_map_units_minus1 + 1
  bool frameMbsOnly = true;
  int pocType = 0;
  int pocCycle = 0;           // poc type 1
  bool scalingMatrix = false;
  int chromaFormat = 1;
  bool cropping = false;
  int cropBottom = 4;  // frame_crop_bottom_offset, in chroma lines (4:2:0 frames: 2 lines each)
  bool vui = true;
  int aspectIdc = 1;         // -1: no aspect info
  int sarW = 0, sarH = 0;
  bool videoSignal = true;
  bool timing = true;
  uint32_t unitsInTick = 1;
  uint32_t timeScale = 50;
};

// The SPS NAL (header byte 0x67 onward) with emulation prevention applied.
Bytes SpsNal(const SpsFields& f);
Bytes PpsNal();
Bytes AudNal();
Bytes SliceNal();
// Inserts 00 00 03 escapes into an RBSP.
Bytes Escape(const Bytes& rbsp);
// NAL units as 4-byte length-prefixed units, or Annex B with 4-byte start codes.
Bytes LengthPrefixed(const std::vector<Bytes>& nals);
Bytes AnnexB(const std::vector<Bytes>& nals);

uint32_t Le32(const Bytes& b, size_t at);
int64_t Le64(const Bytes& b, size_t at);
uint16_t Le16(const Bytes& b, size_t at);

}  // namespace video_test
