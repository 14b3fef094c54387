// The video media type that the header readers build, held as plain values:
// which major type, subtype and format type it names, and its format block
// as the bytes that the platform's media-type structures lay out
// (MPEG1VIDEOINFO, MPEG2VIDEOINFO with their VIDEOINFOHEADER(2) and
// BITMAPINFOHEADER, little-endian). The platform's CMediaType is filled
// from it by mapping the three identifiers to their GUIDs and copying the
// format block unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

enum class VideoMajorType : uint8_t { None, Video };                  // MEDIATYPE_Video
// MEDIASUBTYPE_MPEG1Payload, _MPEG2_VIDEO, _AVC1, 'HEVC'
enum class VideoSubtype : uint8_t { None, Mpeg1Payload, Mpeg2Video, Avc1, Hevc };
enum class VideoFormatType : uint8_t { None, MpegVideo, Mpeg2Video };  // FORMAT_MPEGVideo, FORMAT_MPEG2Video

struct VideoMediaType {
  VideoMajorType majorType = VideoMajorType::None;
  VideoSubtype subtype = VideoSubtype::None;
  VideoFormatType formatType = VideoFormatType::None;
  bool fixedSizeSamples = false;  // bFixedSizeSamples; FALSE for compressed video
  std::vector<uint8_t> format;

  bool IsEmpty() const { return majorType == VideoMajorType::None; }
  bool operator==(const VideoMediaType&) const = default;
};

// Byte offsets of the format-block fields that are written. The fixed parts
// end where the variable-length sequence header begins.
namespace video_format_layout {
// BITMAPINFOHEADER, 40 bytes
inline constexpr size_t kBiSize = 0, kBiWidth = 4, kBiHeight = 8, kBiPlanes = 12, kBiBitCount = 14,
                        kBiCompression = 16, kBitmapInfoHeaderSize = 40;
// VIDEOINFOHEADER (MPEG1VIDEOINFO starts with one)
inline constexpr size_t kVihBitRate = 32, kVihAvgTimePerFrame = 40, kVihBmiHeader = 48;
// MPEG1VIDEOINFO
inline constexpr size_t kMpeg1StartTimeCode = 88, kMpeg1CbSequenceHeader = 92, kMpeg1SequenceHeader = 96;
// VIDEOINFOHEADER2 (MPEG2VIDEOINFO starts with one)
inline constexpr size_t kVih2BitRate = 32, kVih2AvgTimePerFrame = 40, kVih2InterlaceFlags = 48,
                        kVih2PictAspectRatioX = 56, kVih2PictAspectRatioY = 60, kVih2BmiHeader = 72;
// MPEG2VIDEOINFO
inline constexpr size_t kMpeg2StartTimeCode = 112, kMpeg2CbSequenceHeader = 116, kMpeg2Profile = 120,
                        kMpeg2Level = 124, kMpeg2Flags = 128, kMpeg2SequenceHeader = 132;
}  // namespace video_format_layout

// Four-character codes as the platform's MAKEFOURCC builds them.
constexpr uint32_t VideoFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

struct MpegVideoFormatFields {
  uint32_t bitRate = 0;          // bit/s
  int64_t avgTimePerFrame = 0;   // 100-ns units
  int32_t width = 0;
  int32_t height = 0;
  uint32_t aspectX = 0;          // MPEG-2 only
  uint32_t aspectY = 0;
  uint32_t profile = 0;          // MPEG-2: the bitstream's 3-bit profile field
  uint32_t level = 0;            // MPEG-2: the bitstream's 4-bit level field
};

struct AvcVideoFormatFields {
  int64_t avgTimePerFrame = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t aspectX = 0;
  uint32_t aspectY = 0;
  uint32_t profile = 0;  // profile_idc
  uint32_t level = 0;    // level_idc
};

struct HevcVideoFormatFields {
  int64_t avgTimePerFrame = 0;
  int32_t width = 0;
  int32_t height = 0;  // of the frame: twice a field's with field coding
  uint32_t aspectX = 0;
  uint32_t aspectY = 0;
  uint32_t profile = 0;  // general_profile_idc
  uint32_t level = 0;    // general_level_idc
  bool interlaced = false;
};

// MPEG-1: MEDIASUBTYPE_MPEG1Payload with an MPEG1VIDEOINFO that carries
// `sequenceHeader` (start code onward).
void BuildMpeg1VideoMediaType(const MpegVideoFormatFields& fields, std::span<const uint8_t> sequenceHeader,
                              VideoMediaType& out);
// MPEG-2: MEDIASUBTYPE_MPEG2_VIDEO with an MPEG2VIDEOINFO that carries
// `sequenceHeader` (sequence header and extension, start codes included).
void BuildMpeg2VideoMediaType(const MpegVideoFormatFields& fields, std::span<const uint8_t> sequenceHeader,
                              VideoMediaType& out);
// H.264: MEDIASUBTYPE_AVC1 with an MPEG2VIDEOINFO whose sequence header is
// the SPS and PPS NAL units, each behind a 2-byte big-endian length; the
// samples carry 4-byte NAL length prefixes. Each NAL must be below 64 KiB.
void BuildAvc1MediaType(const AvcVideoFormatFields& fields, std::span<const uint8_t> sps,
                        std::span<const uint8_t> pps, VideoMediaType& out);
// HEVC: the 'HEVC' subtype with an MPEG2VIDEOINFO whose sequence header is
// the VPS, SPS and PPS in Annex B form (each behind 00 00 00 01), as are
// the samples.
void BuildHevcMediaType(const HevcVideoFormatFields& fields, std::span<const uint8_t> parameterSets,
                        VideoMediaType& out);
