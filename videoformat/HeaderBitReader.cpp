#include "videoformat/HeaderBitReader.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "base/TimeUnits.h"

namespace {

constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionStartCode = 0xB5;
// The sequence extension follows the sequence header directly; allow a few
// stuffing bytes in between.
constexpr int32_t kExtensionSearchBytes = 8;
// Pictures smaller than one macroblock are taken for a damaged header; small
// real pictures (128x96, QCIF 176x144, H.264 CIF 352x288) are formats that
// broadcasters and encoders use and decoders take.
constexpr uint32_t kMpegMinimumSize = 16;
constexpr uint32_t kAvcMinimumSize = 16;
constexpr int64_t kAvcMinimumTimePerFrame = 1000;
constexpr uint32_t kBitRateVariable = 0x3FFFFFFF;
constexpr uint32_t kBitRateUnit = 400;

constexpr uint8_t kNalTypeMask = 0x9F;  // forbidden_zero_bit and nal_unit_type
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr int32_t kSpsWorkBytes = 256;
constexpr int kNalLengthPrefix = 4;
// The format block stores each parameter set behind a 2-byte length.
constexpr int64_t kMaxParameterSetBytes = 0xFFFF;
constexpr uint8_t kAspectRatioExtendedSar = 255;
constexpr uint64_t kMaxPocCycleFrames = 255;

// frame_rate_code → frame period in 27 MHz ticks (0 = forbidden/reserved).
constexpr uint32_t kFramePeriod27MHz[16] = {0,      1126125, 1125000, 1080000, 900900, 900000, 540000, 450450,
                                            450000, 0,       0,       0,       0,      0,      0,      0};

// ISO/IEC 11172-2 pel aspect ratio (pel height / pel width); 1.0 for the
// forbidden and reserved codes.
constexpr double kPelAspectRatio[16] = {1.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                        0.9157, 0.9815, 1.0255, 1.0695, 1.095,  1.1575, 1.2015, 1.0};

// ITU-T H.264 Table E-1, sample aspect ratios for aspect_ratio_idc 1..16
// (14..16 are what 1440x1080 and other anamorphic HD streams use).
constexpr uint32_t kSampleAspect[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                           {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                           {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
constexpr uint8_t kLastTableAspectRatioIdc = 16;

// X:Y in lowest terms; 0:Y becomes 0:1 and 0:0 stays 0:0.
template <typename T>
void Reduce(T& x, T& y) {
  const T g = std::gcd(x, y);
  if (g != 0) {
    x /= g;
    y /= g;
  }
}

// Copies the SPS payload without its emulation-prevention bytes. A 00 00
// followed by 00, 01 or 02 cannot occur inside a NAL and ends the copy.
int32_t UnescapeRbsp(const uint8_t* src, int32_t n, uint8_t* dst, int32_t capacity) {
  int32_t out = 0;
  int zeros = 0;
  for (int32_t i = 0; i < n && out < capacity; ++i) {
    const uint8_t b = src[i];
    if (zeros >= 2) {
      if (b == 0x03) {
        zeros = 0;
        continue;
      }
      if (b <= 0x02) break;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    dst[out++] = b;
  }
  return out;
}

// Skips one scaling_list() of `entries` entries by reading its deltas.
void SkipScalingList(CHeaderBitReader& r, int entries) {
  int64_t next = 8;
  for (int j = 0; j < entries && next != 0; ++j) {
    const int64_t delta = r.ReadSignedExpGolomb();
    next = ((next + delta) % 256 + 256) % 256;
  }
}

// The fields of one SPS that the header needs.
struct SpsFields {
  uint8_t profile = 0;
  uint8_t level = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool progressive = true;
  int64_t avgTimePerFrame = 0;
  uint32_t sarWidth = 0;
  uint32_t sarHeight = 0;
  uint8_t aspectRatioIdc = 0;
  uint32_t frameRateNum = 0;  // frames per second as a fraction, 0/0 = unknown
  uint32_t frameRateDen = 0;
};

// Decodes an unescaped SPS payload (after the NAL header byte) up to the
// VUI timing information. False when an Exp-Golomb code runs off the data
// or a field is outside what H.264 allows in a way that would make the
// result meaningless.
bool DecodeSps(const uint8_t* rbsp, int32_t n, SpsFields& sps) {
  CHeaderBitReader r;
  r.SetBuffer(rbsp, n);
  sps.profile = static_cast<uint8_t>(r.ReadBits(8));
  r.ReadBits(8);  // constraint_set flags and reserved bits
  sps.level = static_cast<uint8_t>(r.ReadBits(8));
  r.ReadUnsignedExpGolomb();  // seq_parameter_set_id

  uint64_t chromaFormatIdc = 1;  // 4:2:0 unless the high profiles say otherwise
  bool separateColourPlanes = false;
  if (sps.profile >= 100) {
    chromaFormatIdc = r.ReadUnsignedExpGolomb();
    if (chromaFormatIdc == 3) separateColourPlanes = r.ReadBits(1) != 0;
    r.ReadUnsignedExpGolomb();                // bit_depth_luma_minus8
    r.ReadUnsignedExpGolomb();                // bit_depth_chroma_minus8
    r.ReadBits(1);                            // qpprime_y_zero_transform_bypass_flag
    if (r.ReadBits(1)) {                      // seq_scaling_matrix_present_flag
      // 4:4:4 carries four more 8x8 lists (for Cb and Cr).
      const int lists = (chromaFormatIdc == 3) ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (r.ReadBits(1)) SkipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }

  r.ReadUnsignedExpGolomb();  // log2_max_frame_num_minus4
  const uint64_t pocType = r.ReadUnsignedExpGolomb();
  if (pocType == 0) {
    r.ReadUnsignedExpGolomb();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.ReadBits(1);               // delta_pic_order_always_zero_flag
    r.ReadSignedExpGolomb();     // offset_for_non_ref_pic
    r.ReadSignedExpGolomb();     // offset_for_top_to_bottom_field
    const uint64_t cycle = r.ReadUnsignedExpGolomb();  // num_ref_frames_in_pic_order_cnt_cycle
    if (cycle > kMaxPocCycleFrames) return false;
    for (uint64_t i = 0; i < cycle; ++i) r.ReadSignedExpGolomb();
  }

  r.ReadUnsignedExpGolomb();  // num_ref_frames
  r.ReadBits(1);              // gaps_in_frame_num_value_allowed_flag
  const uint64_t widthMbsMinus1 = r.ReadUnsignedExpGolomb();
  const uint64_t heightMapUnitsMinus1 = r.ReadUnsignedExpGolomb();
  const uint64_t frameMbsOnly = r.ReadBits(1);

  uint64_t width = (widthMbsMinus1 + 1) * 16;
  uint64_t height = (2 - frameMbsOnly) * (heightMapUnitsMinus1 + 1) * 16;
  sps.progressive = frameMbsOnly != 0;

  if (!frameMbsOnly) r.ReadBits(1);  // mb_adaptive_frame_field_flag
  r.ReadBits(1);                     // direct_8x8_inference_flag
  if (r.ReadBits(1)) {               // frame_cropping_flag
    uint64_t crop[4];
    for (uint64_t& c : crop) c = r.ReadUnsignedExpGolomb();
    // The offsets count chroma samples, and field pairs when fields are coded.
    const bool chroma = chromaFormatIdc != 0 && !separateColourPlanes;
    const uint64_t unitX = chroma && chromaFormatIdc < 3 ? 2 : 1;
    const uint64_t unitY = (chroma && chromaFormatIdc == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const uint64_t cropX = unitX * (crop[0] + crop[1]), cropY = unitY * (crop[2] + crop[3]);
    if (cropX >= width || cropY >= height) return false;
    width -= cropX;
    height -= cropY;
  } else if (height == 1088) {
    // 1080-line pictures are coded as 1088 lines with 8 cropped.
    height = 1080;
  }
  // The summary and the bitmap header hold the size as signed 32-bit values.
  constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (width > kMaxSize || height > kMaxSize) return false;
  sps.width = static_cast<uint32_t>(width);
  sps.height = static_cast<uint32_t>(height);

  if (r.ReadBits(1)) {  // vui_parameters_present_flag
    if (r.ReadBits(1)) {  // aspect_ratio_info_present_flag
      sps.aspectRatioIdc = static_cast<uint8_t>(r.ReadBits(8));
      if (sps.aspectRatioIdc == kAspectRatioExtendedSar) {
        sps.sarWidth = static_cast<uint32_t>(r.ReadBits(16));
        sps.sarHeight = static_cast<uint32_t>(r.ReadBits(16));
      }
    }
    if (r.ReadBits(1)) r.ReadBits(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (r.ReadBits(1)) {               // video_signal_type_present_flag
      r.ReadBits(3);                   // video_format
      r.ReadBits(1);                   // video_full_range_flag
      if (r.ReadBits(1)) r.ReadBits(24);  // colour primaries, transfer, matrix
    }
    if (r.ReadBits(1)) {  // chroma_loc_info_present_flag
      r.ReadUnsignedExpGolomb();
      r.ReadUnsignedExpGolomb();
    }
    if (r.ReadBits(1)) {  // timing_info_present_flag
      int64_t unitsInTick = static_cast<int64_t>(r.ReadBits(32));
      int64_t timeScale = static_cast<int64_t>(r.ReadBits(32));
      r.ReadBits(1);  // fixed_frame_rate_flag
      // A tick of 0 says nothing about the rate: taken as no timing.
      if (unitsInTick != 0 && timeScale != 0) {
        // time_scale counts fields: a frame is two ticks.
        uint64_t num = static_cast<uint64_t>(timeScale), den = 2 * static_cast<uint64_t>(unitsInTick);
        Reduce(num, den);
        if (num <= UINT32_MAX && den <= UINT32_MAX) {
          sps.frameRateNum = static_cast<uint32_t>(num);
          sps.frameRateDen = static_cast<uint32_t>(den);
        }
      }
      if (unitsInTick != 0) {
        // Bring odd tick sizes to a 1000 or 1001 base so that NTSC-style
        // rates keep their exact period.
        if (unitsInTick < 1000 || unitsInTick > 1001) {
          if (timeScale % unitsInTick != 0 && (timeScale * 1001) % unitsInTick == 0) {
            timeScale = timeScale * 1001 / unitsInTick;
            unitsInTick = 1001;
          } else {
            timeScale = timeScale * 1000 / unitsInTick;
            unitsInTick = 1000;
          }
        }
        timeScale /= 2;  // time_scale counts fields
        // Rounded to the nearest 100 ns (1001/60000: 333667); a period
        // under the smallest one taken stays under it.
        if (timeScale != 0) {
          const int64_t truncated = unitsInTick * brisklet::kUnitsPerSecond / timeScale;
          sps.avgTimePerFrame =
              truncated < kAvcMinimumTimePerFrame ? truncated : (unitsInTick * brisklet::kUnitsPerSecond + timeScale / 2) / timeScale;
        }
      }
    }
  }
  return !r.ExpGolombFailed() && !r.Overrun();
}

}  // namespace

void CHeaderBitReader::SetBuffer(const uint8_t* data, int32_t length) {
  m_buffer = data;
  m_length = (data != nullptr && length > 0) ? length : 0;
  m_position = 0;
  m_cachedBits = 0;
  m_cache = 0;
  m_bExpGolombFailed = false;
  m_bOverrun = false;
}

uint64_t CHeaderBitReader::ReadBits(int n, bool peek) {
  if (n <= 0 || n > 32 || m_bOverrun) return 0;
  while (m_cachedBits < n) {
    if (m_position >= m_length) {
      m_bOverrun = true;
      return 0;
    }
    m_cache = (m_cache << 8) | m_buffer[m_position++];
    m_cachedBits += 8;
  }
  const uint64_t value = (m_cache >> (m_cachedBits - n)) & ((uint64_t{1} << n) - 1);
  if (!peek) m_cachedBits -= n;
  return value;
}

void CHeaderBitReader::AlignToByte() { m_cachedBits -= m_cachedBits % 8; }

int32_t CHeaderBitReader::BytesRemaining() const { return std::max<int32_t>(0, m_length - BytePosition()); }

int64_t CHeaderBitReader::BitsRemaining() const {
  return int64_t{m_cachedBits} + 8 * int64_t{m_length - m_position};
}

int32_t CHeaderBitReader::ReadBytes(uint8_t* destination, int32_t n) {
  // Whole bytes still in the cache are handed back to the buffer so that the
  // copy starts at the logical position.
  AlignToByte();
  m_position -= m_cachedBits / 8;
  m_cachedBits = 0;
  const int32_t count = std::clamp(n, 0, m_length - m_position);
  if (count > 0) std::copy_n(m_buffer + m_position, count, destination);
  m_position += count;
  return count;
}

void CHeaderBitReader::SeekToByte(int64_t position) {
  m_position = static_cast<int32_t>(std::clamp<int64_t>(position, 0, m_length));
  m_cachedBits = 0;
  m_cache = 0;
}

uint64_t CHeaderBitReader::ReadUnsignedExpGolomb() {
  int leadingZeros = 0;
  for (;;) {
    if (BitsRemaining() <= 0) {
      m_bExpGolombFailed = true;
      return 0;
    }
    if (ReadBits(1) != 0) break;
    // ue(v) values fit 32 bits: at most 31 leading zeros.
    if (++leadingZeros > 31) {
      m_bExpGolombFailed = true;
      return 0;
    }
  }
  if (leadingZeros == 0) return 0;
  if (BitsRemaining() < leadingZeros) {
    m_bExpGolombFailed = true;
    SeekToByte(m_length);
    return 0;
  }
  return ReadBits(leadingZeros) + (uint64_t{1} << leadingZeros) - 1;
}

int64_t CHeaderBitReader::ReadSignedExpGolomb() {
  const uint64_t k = ReadUnsignedExpGolomb();
  const auto magnitude = static_cast<int64_t>((k + 1) / 2);
  return (k % 2 == 0) ? -magnitude : magnitude;
}

bool CHeaderBitReader::FindNextStartCode(uint8_t& code, int32_t maxBytes) {
  AlignToByte();
  uint32_t window = 0xFFFFFFFF;
  for (int32_t i = 0; i < maxBytes; ++i) {
    if (BytesRemaining() <= 0) return false;
    window = (window << 8) | static_cast<uint32_t>(ReadBits(8));
    if ((window & 0xFFFFFF00) == 0x00000100) {
      code = static_cast<uint8_t>(window);
      return true;
    }
  }
  return false;
}

bool CHeaderBitReader::ReadSequenceHeader(SequenceHeaderInfo& info, int32_t length, VideoMediaType* mediaType) {
  const int32_t searchEnd = static_cast<int32_t>(std::min<int64_t>(int64_t{BytePosition()} + length, m_length));
  uint8_t code = 0;
  for (;;) {
    const int32_t left = searchEnd - BytePosition();
    if (left <= 0 || !FindNextStartCode(code, left)) return false;
    if (code == kSequenceHeaderCode) break;
  }
  info.sequenceHeaderPos = BytePosition() - 4;

  info.width = static_cast<uint16_t>(ReadBits(12));   // horizontal_size_value
  info.height = static_cast<uint16_t>(ReadBits(12));  // vertical_size_value
  info.aspectRatioCode = static_cast<uint8_t>(ReadBits(4));
  info.frameRateCode = static_cast<uint8_t>(ReadBits(4));
  info.bitRate = static_cast<uint32_t>(ReadBits(18));  // bit_rate_value
  if (ReadBits(1) != 1) return false;                  // marker_bit
  info.vbvBufferSize = static_cast<uint32_t>(ReadBits(10));
  info.constrained = ReadBits(1) != 0;
  info.loadIntraMatrix = ReadBits(1) != 0;
  if (info.loadIntraMatrix) {
    for (uint8_t& q : info.intraMatrix) q = static_cast<uint8_t>(ReadBits(8));
  }
  info.loadNonIntraMatrix = ReadBits(1) != 0;
  if (info.loadNonIntraMatrix) {
    for (uint8_t& q : info.nonIntraMatrix) q = static_cast<uint8_t>(ReadBits(8));
  }
  // A header cut off by the end of the data is not read from zeros.
  if (Overrun()) return false;
  info.sequenceHeaderLength = BytePosition() - info.sequenceHeaderPos;

  uint64_t period = kFramePeriod27MHz[info.frameRateCode];
  // MPEG-1 reading: the pel aspect ratio turns the picture size into a
  // display aspect ratio.
  info.aspectX = static_cast<uint32_t>(info.width / kPelAspectRatio[info.aspectRatioCode] + 0.5);
  info.aspectY = info.height;
  info.hasExtension = false;
  info.extensionPos = 0;
  info.extensionLength = 0;

  if (FindNextStartCode(code, kExtensionSearchBytes) && code == kExtensionStartCode) {
    info.extensionPos = BytePosition() - 4;
    info.extStartCodeId = static_cast<uint8_t>(ReadBits(4));
    info.profileLevelEscape = static_cast<uint8_t>(ReadBits(1));
    info.profile = static_cast<uint8_t>(ReadBits(3));
    info.level = static_cast<uint8_t>(ReadBits(4));
    info.progressive = ReadBits(1) != 0;
    info.chromaFormat = static_cast<uint8_t>(ReadBits(2));
    info.width = static_cast<uint16_t>(info.width | (ReadBits(2) << 12));
    info.height = static_cast<uint16_t>(info.height | (ReadBits(2) << 12));
    info.bitRate |= static_cast<uint32_t>(ReadBits(12) << 18);
    if (ReadBits(1) != 1) return false;  // marker_bit
    info.vbvBufferSize |= static_cast<uint32_t>(ReadBits(8) << 10);
    info.lowDelay = ReadBits(1) != 0;
    const uint64_t rateN = ReadBits(2);  // frame_rate_extension_n
    const uint64_t rateD = ReadBits(5);  // frame_rate_extension_d
    if (Overrun()) return false;
    period = period * (rateD + 1) / (rateN + 1);
    info.extensionLength = BytePosition() - info.extensionPos;
    info.hasExtension = true;

    switch (info.aspectRatioCode) {
      case 2: info.aspectX = 4; info.aspectY = 3; break;
      case 3: info.aspectX = 16; info.aspectY = 9; break;
      case 4: info.aspectX = 221; info.aspectY = 100; break;
      default: info.aspectX = info.width; info.aspectY = info.height; break;
    }
  }

  // Rounded to the nearest 100 ns: 30000/1001 is 333667, 24000/1001 417083.
  info.framePeriod = static_cast<uint32_t>((period * 10 + 13) / 27);
  if (period != 0) {
    // The rate as a fraction: 27 MHz ticks per frame.
    uint64_t num = 27000000, den = period;
    Reduce(num, den);
    info.frameRateNum = static_cast<uint32_t>(num);
    info.frameRateDen = static_cast<uint32_t>(den);
  }
  info.bitRate = (info.bitRate == kBitRateVariable) ? 0 : info.bitRate * kBitRateUnit;
  Reduce(info.aspectX, info.aspectY);

  if (info.width < kMpegMinimumSize || info.height < kMpegMinimumSize) return false;
  if (mediaType == nullptr) return true;

  MpegVideoFormatFields fields;
  fields.bitRate = info.bitRate;
  fields.avgTimePerFrame = info.framePeriod;
  fields.width = info.width;
  fields.height = info.height;
  std::vector<uint8_t> header(m_buffer + info.sequenceHeaderPos,
                              m_buffer + info.sequenceHeaderPos + info.sequenceHeaderLength);
  if (info.hasExtension) {
    header.insert(header.end(), m_buffer + info.extensionPos, m_buffer + info.extensionPos + info.extensionLength);
    fields.aspectX = info.aspectX;
    fields.aspectY = info.aspectY;
    fields.profile = info.profile;
    fields.level = info.level;
    BuildMpeg2VideoMediaType(fields, header, *mediaType);
  } else {
    BuildMpeg1VideoMediaType(fields, header, *mediaType);
  }
  return true;
}

bool CHeaderBitReader::ReadAvcHeader(AvcHeaderInfo& info, int32_t length, VideoMediaType* mediaType) {
  const int64_t end = std::min<int64_t>(int64_t{BytePosition()} + std::max(length, 0), m_length);
  while (end - BytePosition() > kNalLengthPrefix && (info.spsLength == 0 || info.ppsLength == 0)) {
    const int64_t nalPos = BytePosition();
    const auto nalLength = static_cast<int64_t>(ReadBits(32));
    const int64_t nalEnd = BytePosition() + nalLength;
    // A NAL cut off by the end of the data cannot be used, nor can anything
    // after it be found.
    if (nalEnd > end) break;
    if (nalLength == 0) continue;
    const auto type = static_cast<uint8_t>(ReadBits(8) & kNalTypeMask);
    if ((type == kNalSps || type == kNalPps) && nalLength <= kMaxParameterSetBytes) {
      if (type == kNalPps) {
        // The PPS is carried to the decoder as it is, not decoded.
        info.ppsPos = nalPos;
        info.ppsLength = nalLength + kNalLengthPrefix;
      } else {
        info.spsPos = nalPos;
        info.spsLength = nalLength + kNalLengthPrefix;
        uint8_t rbsp[kSpsWorkBytes];
        const int32_t payload = static_cast<int32_t>(std::min<int64_t>(nalLength - 1, kSpsWorkBytes));
        const int32_t n = UnescapeRbsp(m_buffer + nalPos + kNalLengthPrefix + 1, payload, rbsp, kSpsWorkBytes);
        SpsFields sps;
        if (!DecodeSps(rbsp, n, sps)) return false;
        info.profile = sps.profile;
        info.level = sps.level;
        info.width = sps.width;
        info.height = sps.height;
        info.progressive = sps.progressive;
        info.avgTimePerFrame = sps.avgTimePerFrame;
        info.sarWidth = sps.sarWidth;
        info.sarHeight = sps.sarHeight;
        info.aspectRatioIdc = sps.aspectRatioIdc;
        info.frameRateNum = sps.frameRateNum;
        info.frameRateDen = sps.frameRateDen;
      }
    }
    SeekToByte(nalEnd);
  }

  // Found is judged by the lengths: a parameter set may well start at
  // offset 0 of the access unit.
  if (info.spsLength == 0 || info.ppsLength == 0) return false;
  if (info.width < kAvcMinimumSize || info.height < kAvcMinimumSize) return false;
  if (info.avgTimePerFrame < kAvcMinimumTimePerFrame) return false;

  // Sample aspect ratio → display aspect ratio.
  uint32_t sarW = 0, sarH = 0;
  if (info.aspectRatioIdc >= 1 && info.aspectRatioIdc <= kLastTableAspectRatioIdc) {
    sarW = kSampleAspect[info.aspectRatioIdc][0];
    sarH = kSampleAspect[info.aspectRatioIdc][1];
  } else if (info.aspectRatioIdc == kAspectRatioExtendedSar) {
    if (info.sarWidth != 0 && info.sarHeight != 0) {
      sarW = info.sarWidth;
      sarH = info.sarHeight;
    }
  } else {
    info.aspectRatioIdc = 0;
  }
  uint64_t darX = uint64_t{info.width} * sarW;
  uint64_t darY = uint64_t{info.height} * sarH;
  Reduce(darX, darY);
  info.sarWidth = static_cast<uint32_t>(darX);
  info.sarHeight = static_cast<uint32_t>(darY);

  if (mediaType == nullptr) return true;
  AvcVideoFormatFields fields;
  fields.avgTimePerFrame = info.avgTimePerFrame;
  fields.width = static_cast<int32_t>(info.width);
  fields.height = static_cast<int32_t>(info.height);
  fields.aspectX = info.sarWidth;
  fields.aspectY = info.sarHeight;
  fields.profile = info.profile;
  fields.level = info.level;
  const std::span<const uint8_t> sps(m_buffer + info.spsPos + kNalLengthPrefix,
                                     static_cast<size_t>(info.spsLength - kNalLengthPrefix));
  const std::span<const uint8_t> pps(m_buffer + info.ppsPos + kNalLengthPrefix,
                                     static_cast<size_t>(info.ppsLength - kNalLengthPrefix));
  BuildAvc1MediaType(fields, sps, pps, *mediaType);
  return true;
}
