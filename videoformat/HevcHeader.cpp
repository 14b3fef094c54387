/*
 * Finds the VPS, SPS and PPS in an H.265 buffer with start codes and decodes the SPS into picture
 * size, bit depth, profile, level, frame rate and display aspect ratio. ReadHevcHeader splits the
 * buffer into NAL units, strips the escape bytes from the first SPS with Unescape and hands the
 * result to DecodeSps. DecodeSps and its Skip helpers share one CHeaderBitReader and must read the
 * fields strictly in bitstream order, since a field's position depends on everything before it.
 * Results gather in a local HevcHeaderInfo and reach the caller only on success.
 */
#include "videoformat/HevcHeader.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "videoformat/HeaderBitReader.h"

namespace {

constexpr int kNalVps = 32;
constexpr int kNalSps = 33;
constexpr int kNalPps = 34;
constexpr int kFirstIrap = 16;  // BLA_W_LP
constexpr int kLastIrap = 23;   // RSV_IRAP_VCL23
// Limit on the unescaped SPS bytes that DecodeSps gets to see. Unescape stops when the work buffer
// is full, so a longer SPS is cut off there.
constexpr int32_t kSpsWorkBytes = 512;
// Compared with the size after cropping, and before field heights are doubled.
constexpr uint32_t kMinimumSize = 16;
constexpr uint8_t kExtendedSar = 255;
constexpr int kMaxShortTermRefPicSets = 64;
constexpr int kMaxPicsInSet = 32;

// Table E-1 sample aspect ratios for aspect_ratio_idc 1..16.
constexpr uint32_t kSampleAspect[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                           {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                           {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// The NAL payload after its 2-byte header, without emulation-prevention
// bytes.
int32_t Unescape(const uint8_t* src, int32_t n, uint8_t* dst, int32_t capacity) {
  int32_t out = 0;
  int zeros = 0;
  for (int32_t i = 0; i < n && out < capacity; ++i) {
    const uint8_t b = src[i];
    // An 03 behind two zeros is dropped, and the zero count restarts so that only this one byte
    // goes: 00 00 03 03 becomes 00 00 03, and 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    dst[out++] = b;
  }
  return out;
}

// Leaves the reader on the first bit after the structure, whose length depends on
// maxSubLayersMinus1. The general part has a fixed 96 bits; profile and level are taken from it,
// and the sub-layer values are passed over. The caller keeps maxSubLayersMinus1 at 6 or less,
// which fits the flag arrays.
void SkipProfileTierLevel(CHeaderBitReader& r, int maxSubLayersMinus1, uint8_t& profile, uint8_t& level) {
  r.ReadBits(3);  // general_profile_space, general_tier_flag
  profile = static_cast<uint8_t>(r.ReadBits(5));
  r.ReadBits(32);  // general_profile_compatibility_flags
  r.ReadBits(24);  // progressive, interlaced, non-packed, frame-only and 44 reserved bits
  r.ReadBits(24);
  level = static_cast<uint8_t>(r.ReadBits(8));
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.ReadBits(1) != 0;
    levelPresent[i] = r.ReadBits(1) != 0;
  }
  // The padding fills the flags up to eight pairs: with 2 sub-layers, 4 flag bits and 6 x 2
  // padding bits make 16. With none, neither flags nor padding are coded.
  if (maxSubLayersMinus1 > 0)
    for (int i = maxSubLayersMinus1; i < 8; ++i) r.ReadBits(2);  // reserved_zero_2bits
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) {
      // ReadBits takes at most 32 bits a call, hence 32 + 32 + 24.
      r.ReadBits(32);  // 88 bits: profile space to the reserved bits
      r.ReadBits(32);
      r.ReadBits(24);
    }
    if (levelPresent[i]) r.ReadBits(8);
  }
}

void SkipScalingListData(CHeaderBitReader& r) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    // The largest size codes only matrices 0 and 3, so the step there is 3.
    for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
      if (!r.ReadBits(1)) {
        r.ReadUnsignedExpGolomb();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      // The count is 16 for sizeId 0 and 64 for 1; sizes 2 and 3 would give 256 and 1024 but code
      // only 64 values, plus a separate DC value.
      const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
      if (sizeId > 1) r.ReadSignedExpGolomb();  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefficients; ++i) r.ReadSignedExpGolomb();
    }
  }
}

// Reads st_ref_pic_set(idx); `pics` holds each earlier set's picture count.
bool SkipShortTermRefPicSet(CHeaderBitReader& r, int idx, int count, int* pics) {
  // The first set has nothing to be predicted from, so no flag is coded for it and the short
  // circuit must leave the reader where it is.
  bool interPrediction = idx != 0 && r.ReadBits(1) != 0;
  if (interPrediction) {
    uint64_t deltaIdxMinus1 = 0;
    if (idx == count) deltaIdxMinus1 = r.ReadUnsignedExpGolomb();
    // Keeps the reference index at 0 or above. For a set with idx below count no delta is coded
    // and the reference is the set just before: idx 3 gives 3 - 1 = 2.
    if (deltaIdxMinus1 + 1 > static_cast<uint64_t>(idx)) return false;
    r.ReadBits(1);              // delta_rps_sign
    r.ReadUnsignedExpGolomb();  // abs_delta_rps_minus1
    const int reference = idx - static_cast<int>(deltaIdxMinus1 + 1);
    int used = 0;
    // One entry is coded for each picture of the reference set plus one more. The second flag is
    // present only when the first is 0, which the short circuit follows. With 2 reference
    // pictures, the bits 1, 01, 00 make three entries and a count of 2. A wrong count here would
    // misplace the later sets that are predicted from this one.
    for (int j = 0; j <= pics[reference]; ++j) {
      const bool usedByCurrent = r.ReadBits(1) != 0;
      if (usedByCurrent || r.ReadBits(1)) ++used;  // use_delta_flag
    }
    pics[idx] = std::min(used, kMaxPicsInSet);
    return true;
  }
  const uint64_t negative = r.ReadUnsignedExpGolomb();
  const uint64_t positive = r.ReadUnsignedExpGolomb();
  // Bounds the loop below to 64 rounds and keeps the sum well inside an int.
  if (negative > kMaxPicsInSet || positive > kMaxPicsInSet) return false;
  for (uint64_t i = 0; i < negative + positive; ++i) {
    r.ReadUnsignedExpGolomb();  // delta_poc_s0/s1_minus1
    r.ReadBits(1);              // used_by_curr_pic_s0/s1_flag
  }
  pics[idx] = static_cast<int>(negative + positive);
  return true;
}

// Fills info while it reads, so on false some fields may already be set; the caller passes a
// scratch object for that reason. Fields of no interest are still read, to reach the ones behind
// them.
bool DecodeSps(const uint8_t* rbsp, int32_t n, HevcHeaderInfo& info) {
  CHeaderBitReader r;
  r.SetBuffer(rbsp, n);
  r.ReadBits(4);  // sps_video_parameter_set_id
  const int maxSubLayersMinus1 = static_cast<int>(r.ReadBits(3));
  // Three bits can hold 7, which is out of range and would also make the sub-layer loops run too
  // far.
  if (maxSubLayersMinus1 > 6) return false;
  r.ReadBits(1);  // sps_temporal_id_nesting_flag
  SkipProfileTierLevel(r, maxSubLayersMinus1, info.profile, info.level);
  r.ReadUnsignedExpGolomb();  // sps_seq_parameter_set_id
  const uint64_t chromaFormat = r.ReadUnsignedExpGolomb();
  if (chromaFormat > 3) return false;
  bool separateColourPlanes = false;
  if (chromaFormat == 3) separateColourPlanes = r.ReadBits(1) != 0;
  const uint64_t width = r.ReadUnsignedExpGolomb();
  const uint64_t height = r.ReadUnsignedExpGolomb();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.ReadBits(1)) {  // conformance_window_flag
    left = r.ReadUnsignedExpGolomb();
    right = r.ReadUnsignedExpGolomb();
    top = r.ReadUnsignedExpGolomb();
    bottom = r.ReadUnsignedExpGolomb();
  }
  // Window offsets count chroma samples.
  const uint64_t chroma = separateColourPlanes ? 0 : chromaFormat;
  // Chroma is halved in both directions for format 1 and only horizontally for format 2. A coded
  // height of 1088 in format 1 with a bottom offset of 4 loses 2 x 4 = 8 lines and gives 1080.
  const uint64_t subWidth = chroma == 1 || chroma == 2 ? 2 : 1;
  const uint64_t subHeight = chroma == 1 ? 2 : 1;
  const uint64_t cropX = subWidth * (left + right), cropY = subHeight * (top + bottom);
  // Keeps the subtractions below from wrapping around, and also rejects a width or height of 0.
  if (cropX >= width || cropY >= height) return false;
  constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (width > kMaxSize || height > kMaxSize) return false;
  info.width = static_cast<uint32_t>(width - cropX);
  info.height = static_cast<uint32_t>(height - cropY);
  const uint64_t bitDepthMinus8 = r.ReadUnsignedExpGolomb();
  if (bitDepthMinus8 > 8) return false;
  info.bitDepth = static_cast<uint8_t>(8 + bitDepthMinus8);
  r.ReadUnsignedExpGolomb();  // bit_depth_chroma_minus8
  const uint64_t log2MaxPocLsbMinus4 = r.ReadUnsignedExpGolomb();
  // Besides being the valid range, this keeps the later read of log2MaxPocLsbMinus4 + 4 bits
  // between 4 and 16.
  if (log2MaxPocLsbMinus4 > 12) return false;
  const bool orderingForAll = r.ReadBits(1) != 0;
  // Without the flag only the highest sub-layer has its three values coded. For maxSubLayersMinus1
  // = 2 that is one round instead of three.
  for (int i = orderingForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    r.ReadUnsignedExpGolomb();  // sps_max_dec_pic_buffering_minus1
    r.ReadUnsignedExpGolomb();  // sps_max_num_reorder_pics
    r.ReadUnsignedExpGolomb();  // sps_max_latency_increase_plus1
  }
  for (int i = 0; i < 6; ++i) r.ReadUnsignedExpGolomb();  // block sizes and transform depths
  // The second flag exists only when the first is set, and lists follow only when both are.
  if (r.ReadBits(1) && r.ReadBits(1)) SkipScalingListData(r);  // scaling_list_enabled, sps_..._data_present
  r.ReadBits(2);  // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (r.ReadBits(1)) {  // pcm_enabled_flag
    r.ReadBits(8);      // sample bit depths
    r.ReadUnsignedExpGolomb();
    r.ReadUnsignedExpGolomb();
    r.ReadBits(1);  // pcm_loop_filter_disabled_flag
  }
  const uint64_t sets = r.ReadUnsignedExpGolomb();
  if (sets > kMaxShortTermRefPicSets) return false;
  int pics[kMaxShortTermRefPicSets + 1] = {};
  // The failure flag is tested after each set because a failed code yields 0, which passes the
  // range checks inside.
  for (int i = 0; i < static_cast<int>(sets); ++i)
    if (!SkipShortTermRefPicSet(r, i, static_cast<int>(sets), pics) || r.ExpGolombFailed()) return false;
  if (r.ReadBits(1)) {  // long_term_ref_pics_present_flag
    const uint64_t longTerm = r.ReadUnsignedExpGolomb();
    if (longTerm > 32) return false;
    for (uint64_t i = 0; i < longTerm; ++i) {
      r.ReadBits(static_cast<int>(log2MaxPocLsbMinus4 + 4));  // lt_ref_pic_poc_lsb_sps
      r.ReadBits(1);
    }
  }
  r.ReadBits(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag

  uint32_t sarX = 1, sarY = 1;
  // Stays false for idc 0, for codes 17 to 254 and for an explicit ratio with a zero term; aspectX
  // and aspectY are then not written.
  bool sarKnown = false;
  if (r.ReadBits(1)) {    // vui_parameters_present_flag
    if (r.ReadBits(1)) {  // aspect_ratio_info_present_flag
      const auto idc = static_cast<uint8_t>(r.ReadBits(8));
      if (idc == kExtendedSar) {
        sarX = static_cast<uint32_t>(r.ReadBits(16));
        sarY = static_cast<uint32_t>(r.ReadBits(16));
        sarKnown = sarX != 0 && sarY != 0;
      } else if (idc >= 1 && idc <= 16) {
        sarX = kSampleAspect[idc][0];
        sarY = kSampleAspect[idc][1];
        sarKnown = true;
      }
    }
    if (r.ReadBits(1)) r.ReadBits(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (r.ReadBits(1)) {               // video_signal_type_present_flag
      r.ReadBits(4);
      if (r.ReadBits(1)) r.ReadBits(24);  // colour description
    }
    if (r.ReadBits(1)) {  // chroma_loc_info_present_flag
      r.ReadUnsignedExpGolomb();
      r.ReadUnsignedExpGolomb();
    }
    r.ReadBits(1);  // neutral_chroma_indication_flag
    info.fieldSequence = r.ReadBits(1) != 0;
    r.ReadBits(1);        // frame_field_info_present_flag
    if (r.ReadBits(1)) {  // default_display_window_flag
      for (int i = 0; i < 4; ++i) r.ReadUnsignedExpGolomb();
    }
    if (r.ReadBits(1)) {  // vui_timing_info_present_flag
      const uint64_t unitsInTick = r.ReadBits(32);
      const uint64_t timeScale = r.ReadBits(32);
      // A tick is one picture; with field coding a frame is two of them.
      const uint64_t ticksPerFrame = info.fieldSequence ? 2 : 1;
      if (unitsInTick != 0 && timeScale != 0) {
        // Adding half the divisor rounds to the nearest 100 ns: 1001 units at a scale of 30000
        // give 333667. The largest product, about 2^33 x 10^7, still fits 64 bits.
        info.avgTimePerFrame = static_cast<int64_t>((unitsInTick * ticksPerFrame * 10000000 + timeScale / 2) / timeScale);
        uint64_t num = timeScale, den = unitsInTick * ticksPerFrame;
        // Reduces the fraction: field coding with 1 unit at a scale of 50 gives 50/2, stored as
        // 25/1.
        const uint64_t g = std::gcd(num, den);
        info.frameRateNum = static_cast<uint32_t>(num / g);
        info.frameRateDen = static_cast<uint32_t>(den / g);
      }
    }
  }
  // Since a failed code reads as a plausible 0, the values above count only once this flag is
  // clear.
  if (r.ExpGolombFailed()) return false;
  if (info.width < kMinimumSize || info.height < kMinimumSize) return false;
  // With field coding each picture is a field: the frame is twice as high.
  const uint64_t frameHeight = uint64_t{info.height} * (info.fieldSequence ? 2 : 1);
  if (sarKnown) {
    // Display shape is picture size times sample shape: 1440x1080 with 4:3 samples gives
    // 5760:3240, or 16:9. The minimum size and sarKnown make both products nonzero, so the divisor
    // is too.
    uint64_t x = uint64_t{info.width} * sarX, y = frameHeight * sarY;
    const uint64_t g = std::gcd(x, y);
    info.aspectX = static_cast<uint32_t>(x / g);
    info.aspectY = static_cast<uint32_t>(y / g);
  }
  return true;
}

}  // namespace

// The parameter sets in info are views into data, not copies, so the buffer must outlive them. On
// false, info and mediaType are left untouched.
bool ReadHevcHeader(const uint8_t* data, int32_t length, HevcHeaderInfo& info, VideoMediaType* mediaType) {
  // NAL units between 3-byte start codes; a parameter set's span begins at
  // its start code (a 4-byte one when a zero byte precedes it).
  std::vector<int32_t> starts;
  // The bound keeps data[i + 2] inside the buffer; a buffer under 3 bytes yields no units and ends
  // in false.
  for (int32_t i = 0; i + 3 <= length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i);
      i += 2;
    }
  }
  HevcHeaderInfo found;
  bool spsDecoded = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    const int32_t header = starts[k] + 3;
    int32_t end = k + 1 < starts.size() ? starts[k + 1] : length;
    // The zero byte of a following 4-byte start code is not part of this unit.
    while (end > header && data[end - 1] == 0) --end;
    // A unit needs its 2-byte header, and this also keeps the length passed to Unescape from going
    // negative.
    if (end - header < 2) continue;
    const int type = HevcNalType(data[header]);
    // For 00 00 00 01 at the start of the buffer, starts[k] is 1, from is 0 and header is 4. The
    // trimming above has already kept that extra zero out of the preceding unit.
    const int32_t from = starts[k] > 0 && data[starts[k] - 1] == 0 ? starts[k] - 1 : starts[k];
    const std::span<const uint8_t> unit(data + from, static_cast<size_t>(end - from));
    if (type >= kFirstIrap && type <= kLastIrap) found.randomAccess = true;
    if (type == kNalVps && found.vps.empty()) found.vps = unit;
    if (type == kNalPps && found.pps.empty()) found.pps = unit;
    // Only the first SPS counts: if it fails to decode, a later one is not tried and the call
    // returns false.
    if (type == kNalSps && found.sps.empty()) {
      found.sps = unit;
      uint8_t rbsp[kSpsWorkBytes];
      const int32_t n = Unescape(data + header + 2, end - header - 2, rbsp, kSpsWorkBytes);
      spsDecoded = DecodeSps(rbsp, n, found);
    }
  }
  // The VPS and PPS need only be present; their contents are not parsed.
  if (found.vps.empty() || found.sps.empty() || found.pps.empty() || !spsDecoded) return false;
  info = found;
  if (mediaType == nullptr) return true;

  HevcVideoFormatFields fields;
  fields.avgTimePerFrame = info.avgTimePerFrame;
  fields.width = static_cast<int32_t>(info.width);
  // info.height stays the height of one coded picture, while the media type gets the frame height:
  // fields of 540 lines become 1080.
  fields.height = static_cast<int32_t>(info.fieldSequence ? info.height * 2 : info.height);
  fields.aspectX = info.aspectX;
  fields.aspectY = info.aspectY;
  fields.profile = info.profile;
  fields.level = info.level;
  fields.interlaced = info.fieldSequence;
  std::vector<uint8_t> sets;
  // The order is VPS, SPS, PPS however the stream had them. Each unit holds at least a 3-byte
  // start code and a 2-byte header, so the first three bytes can be read; one that starts 00 00 01
  // gets a zero in front.
  for (std::span<const uint8_t> unit : {info.vps, info.sps, info.pps}) {
    // Each behind a 4-byte start code, whatever the stream used.
    if (unit[0] != 0 || unit[1] != 0 || unit[2] != 0) sets.push_back(0);
    sets.insert(sets.end(), unit.begin(), unit.end());
  }
  BuildHevcMediaType(fields, sets, *mediaType);
  return true;
}
