/*
 * Builds the byte streams for the video header tests. BitWriter appends fields most significant
 * bit first; SequenceHeader and PictureHeader use it for MPEG-2 headers, and SpsNal uses it for an
 * H.264 SPS, which it then escapes and puts behind a NAL header byte. LengthPrefixed and AnnexB
 * join finished NAL units into one buffer, and the Le functions read little-endian values back out
 * of a format block.
 */
#include "tests/unit/videoformat/HeaderBuilders.h"

namespace video_test {

// m_bitsInLast counts the bits used in the last byte. At 8 a new zero byte is added, so an empty
// writer has to start at 8 for back() to be valid. Bits(5, 3) on a new byte gives 0xA0, and n = 0
// writes nothing, which Ue(0) relies on.
void BitWriter::Bits(uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (m_bitsInLast == 8) {
      m_bytes.push_back(0);
      m_bitsInLast = 0;
    }
    if ((value >> i) & 1) m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_bitsInLast);
    ++m_bitsInLast;
  }
}

void BitWriter::Ue(uint64_t value) {
  // Writes value + 1 behind as many zeros as it has bits after its leading 1: 3 becomes 4, written
  // as 00 100, and 0 is the single bit 1.
  const uint64_t v = value + 1;
  int bits = 0;
  while ((v >> bits) > 1) ++bits;
  Bits(0, bits);
  Bits(v, bits + 1);
}

// Maps 1, -1, 2, -2 to the codes 1, 2, 3, 4; 0 stays 0.
void BitWriter::Se(int64_t value) { Ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value)); }

void BitWriter::Trailing() {
  Bits(1, 1);
  AlignZero();
}

void BitWriter::AlignZero() {
  while (m_bitsInLast != 8) Bits(0, 1);
}

Bytes SequenceHeader(const SequenceHeaderFields& f) {
  BitWriter w;
  w.Bits(0x000001B3, 32);
  // Only the low bits fit here and the extension carries the rest: a width of 4100 is written as 4
  // here and 1 there. Without the extension the high bits are lost.
  w.Bits(static_cast<uint64_t>(f.width) & 0xFFF, 12);
  w.Bits(static_cast<uint64_t>(f.height) & 0xFFF, 12);
  w.Bits(static_cast<uint64_t>(f.aspectCode), 4);
  w.Bits(static_cast<uint64_t>(f.frameRateCode), 4);
  w.Bits(f.bitRate & 0x3FFFF, 18);
  w.Bits(static_cast<uint64_t>(f.marker), 1);
  w.Bits(f.vbv & 0x3FF, 10);
  w.Bits(0, 1);  // constrained_parameters_flag
  w.Bits(f.intraMatrix ? 1 : 0, 1);
  if (f.intraMatrix) {
    for (int i = 0; i < 64; ++i) w.Bits(static_cast<uint64_t>(8 + i), 8);
  }
  w.Bits(f.nonIntraMatrix ? 1 : 0, 1);
  if (f.nonIntraMatrix) {
    for (int i = 0; i < 64; ++i) w.Bits(16, 8);
  }
  // The header so far is 96 bits plus 64 whole bytes for each matrix, and the extension is 80
  // bits, so the start codes that follow fall on byte boundaries without padding.
  if (f.extension) {
    w.Bits(0x000001B5, 32);
    w.Bits(1, 4);  // sequence extension
    w.Bits(0, 1);
    w.Bits(static_cast<uint64_t>(f.profile), 3);
    w.Bits(static_cast<uint64_t>(f.level), 4);
    w.Bits(f.progressive ? 1 : 0, 1);
    w.Bits(1, 2);  // 4:2:0
    w.Bits(static_cast<uint64_t>(f.width) >> 12, 2);
    w.Bits(static_cast<uint64_t>(f.height) >> 12, 2);
    w.Bits(f.bitRate >> 18, 12);
    w.Bits(static_cast<uint64_t>(f.extMarker), 1);
    w.Bits(f.vbv >> 10, 8);
    w.Bits(0, 1);  // low_delay
    w.Bits(static_cast<uint64_t>(f.rateN), 2);
    w.Bits(static_cast<uint64_t>(f.rateD), 5);
  }
  w.Bits(0x000001B8, 32);  // group_of_pictures_header
  w.Bits(0x00000840, 32);
  return w.bytes();
}

Bytes PictureHeader(int temporalReference, int codingType) {
  BitWriter w;
  w.Bits(0x00000100, 32);
  w.Bits(static_cast<uint64_t>(temporalReference), 10);
  w.Bits(static_cast<uint64_t>(codingType), 3);
  w.Bits(0xFFFF, 16);  // vbv_delay
  w.AlignZero();
  return w.bytes();
}

Bytes Escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // 00 00 01 becomes 00 00 03 01. The count restarts at the inserted 3 and b is then counted
    // itself, so four zeros become 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = (b == 0) ? zeros + 1 : 0;
  }
  return out;
}

Bytes SpsNal(const SpsFields& f) {
  BitWriter w;
  w.Bits(static_cast<uint64_t>(f.profile), 8);
  w.Bits(static_cast<uint64_t>(f.constraints), 8);
  w.Bits(static_cast<uint64_t>(f.level), 8);
  w.Ue(0);
  if (f.profile >= 100) {
    w.Ue(static_cast<uint64_t>(f.chromaFormat));
    if (f.chromaFormat == 3) w.Bits(0, 1);
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 1);
    w.Bits(f.scalingMatrix ? 1 : 0, 1);
    if (f.scalingMatrix) {
      const int lists = f.chromaFormat == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        w.Bits(1, 1);
        const int n = i < 6 ? 16 : 64;
        // Deltas that walk the scale through several values; the odd 4x4
        // lists run to their end, the others end early by bringing it to 0.
        int next = 8;
        // A list that ends early walks through 8, 5, 10, 7, 12, 9; its sixth delta is -9, and the
        // loop stops at 0 because no deltas follow in the stream after that.
        for (int j = 0; j < n && next != 0; ++j) {
          int delta = (j % 2) ? 5 : -3;
          if ((i % 2 == 0 || n == 64) && j == 5) delta = -next;
          w.Se(delta);
          next = ((next + delta) % 256 + 256) % 256;
        }
      }
    }
  }
  w.Ue(0);  // log2_max_frame_num_minus4
  w.Ue(static_cast<uint64_t>(f.pocType));
  if (f.pocType == 0) {
    w.Ue(2);
  } else if (f.pocType == 1) {
    w.Bits(0, 1);
    w.Se(-1);
    w.Se(2);
    w.Ue(static_cast<uint64_t>(f.pocCycle));
    for (int i = 0; i < f.pocCycle; ++i) w.Se(i - 3);
  }
  w.Ue(4);  // num_ref_frames
  w.Bits(0, 1);
  // Both sizes are coded minus one, so they must be at least 1; a zero would turn into a huge
  // unsigned value.
  w.Ue(static_cast<uint64_t>(f.widthMbs - 1));
  w.Ue(static_cast<uint64_t>(f.heightMapUnits - 1));
  w.Bits(f.frameMbsOnly ? 1 : 0, 1);
  if (!f.frameMbsOnly) w.Bits(1, 1);
  w.Bits(1, 1);  // direct_8x8_inference_flag
  w.Bits(f.cropping ? 1 : 0, 1);
  if (f.cropping) {
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(static_cast<uint64_t>(f.cropBottom));
  }
  w.Bits(f.vui ? 1 : 0, 1);
  if (f.vui) {
    // A negative aspectIdc leaves the aspect field out altogether; 255 is followed by an explicit
    // width and height.
    w.Bits(f.aspectIdc >= 0 ? 1 : 0, 1);
    if (f.aspectIdc >= 0) {
      w.Bits(static_cast<uint64_t>(f.aspectIdc), 8);
      if (f.aspectIdc == 255) {
        w.Bits(static_cast<uint64_t>(f.sarW), 16);
        w.Bits(static_cast<uint64_t>(f.sarH), 16);
      }
    }
    w.Bits(0, 1);  // overscan_info_present_flag
    w.Bits(f.videoSignal ? 1 : 0, 1);
    if (f.videoSignal) {
      w.Bits(5, 3);
      w.Bits(0, 1);
      w.Bits(1, 1);
      w.Bits(0x010101, 24);
    }
    w.Bits(1, 1);  // chroma_loc_info_present_flag
    w.Ue(0);
    w.Ue(0);
    w.Bits(f.timing ? 1 : 0, 1);
    if (f.timing) {
      w.Bits(f.unitsInTick, 32);
      w.Bits(f.timeScale, 32);
      w.Bits(1, 1);
    }
    w.Bits(0, 1);  // nal_hrd_parameters_present_flag
    w.Bits(0, 1);  // vcl_hrd_parameters_present_flag
    w.Bits(0, 1);  // pic_struct_present_flag
    w.Bits(0, 1);  // bitstream_restriction_flag
  }
  w.Trailing();
  Bytes nal{0x67};
  // Escaping needs whole bytes, so it comes after the trailing bits.
  const Bytes escaped = Escape(w.bytes());
  nal.insert(nal.end(), escaped.begin(), escaped.end());
  return nal;
}

// Avc1MediaType writes the high byte of the PPS length as 0, so this has to stay under 256 bytes.
Bytes PpsNal() { return {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0}; }
Bytes AudNal() { return {0x09, 0x10}; }
Bytes SliceNal() { return {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x12}; }

Bytes LengthPrefixed(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    const auto len = static_cast<uint32_t>(n.size());
    out.push_back(static_cast<uint8_t>(len >> 24));
    out.push_back(static_cast<uint8_t>(len >> 16));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Bytes AnnexB(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// at() throws past the end, so a format block that is too short fails the test instead of yielding
// stray values.
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
int64_t Le64(const Bytes& b, size_t at) {
  return static_cast<int64_t>(Le32(b, at) | (static_cast<uint64_t>(Le32(b, at + 4)) << 32));
}

}  // namespace video_test
