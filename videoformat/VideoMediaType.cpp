/*
 * Writes the format block of a video media type byte by byte at fixed offsets, so neither struct
 * padding nor the host's byte order affects the result. Each builder allocates a zeroed block for
 * the fixed part plus the stream's own headers, fills it through the Put helpers and appends those
 * headers. What a builder does not write therefore stays zero. The output is changed last, after
 * the input spans have been read, so a failed allocation of the block leaves it as it was.
 */
#include "videoformat/VideoMediaType.h"

#include <algorithm>

namespace layout = video_format_layout;

namespace {

// Little-endian, low 16 bits only: 24 is stored as 18 00. The Put helpers do not check bounds, so
// the block must already reach past the last byte written.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(std::vector<uint8_t>& b, size_t at, int64_t v) {
  // The unsigned copy keeps the bit pattern, so a negative time would be stored in two's
  // complement.
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

// biSize, biWidth, biHeight; the remaining fields stay zero unless set.
void PutBitmapInfoHeader(std::vector<uint8_t>& b, size_t at, int32_t width, int32_t height) {
  // biSize counts the bitmap header alone, not the sequence header bytes that the block carries
  // further on.
  Put32(b, at + layout::kBiSize, layout::kBitmapInfoHeaderSize);
  Put32(b, at + layout::kBiWidth, static_cast<uint32_t>(width));
  Put32(b, at + layout::kBiHeight, static_cast<uint32_t>(height));
}

// Leaves out.format alone, so the caller must store a block whose layout fits formatType. The
// MPEG-2, H.264 and HEVC builders pass the same format type because they fill the same layout; the
// subtype and the FourCC tell them apart.
void SetTypes(VideoMediaType& out, VideoSubtype subtype, VideoFormatType formatType) {
  out.majorType = VideoMajorType::Video;
  out.subtype = subtype;
  out.formatType = formatType;
  out.fixedSizeSamples = false;
}

}  // namespace

// Writes no aspect ratio, profile or level, though the fields struct carries them for the MPEG-2
// builder, and leaves biCompression zero.
void BuildMpeg1VideoMediaType(const MpegVideoFormatFields& fields, std::span<const uint8_t> sequenceHeader,
                              VideoMediaType& out) {
  // The offset of the first sequence header byte is also the size of the fixed part, so the sum is
  // the exact block size. An empty header leaves just the fixed part and a count of 0.
  std::vector<uint8_t> block(layout::kMpeg1SequenceHeader + sequenceHeader.size(), 0);
  Put32(block, layout::kVihBitRate, fields.bitRate);
  Put64(block, layout::kVihAvgTimePerFrame, fields.avgTimePerFrame);
  PutBitmapInfoHeader(block, layout::kVihBmiHeader, fields.width, fields.height);
  Put32(block, layout::kMpeg1CbSequenceHeader, static_cast<uint32_t>(sequenceHeader.size()));
  std::copy(sequenceHeader.begin(), sequenceHeader.end(), block.begin() + layout::kMpeg1SequenceHeader);
  SetTypes(out, VideoSubtype::Mpeg1Payload, VideoFormatType::MpegVideo);
  out.format = std::move(block);
}

void BuildMpeg2VideoMediaType(const MpegVideoFormatFields& fields, std::span<const uint8_t> sequenceHeader,
                              VideoMediaType& out) {
  std::vector<uint8_t> block(layout::kMpeg2SequenceHeader + sequenceHeader.size(), 0);
  Put32(block, layout::kVih2BitRate, fields.bitRate);
  Put64(block, layout::kVih2AvgTimePerFrame, fields.avgTimePerFrame);
  Put32(block, layout::kVih2PictAspectRatioX, fields.aspectX);
  Put32(block, layout::kVih2PictAspectRatioY, fields.aspectY);
  PutBitmapInfoHeader(block, layout::kVih2BmiHeader, fields.width, fields.height);
  // The FourCC sits inside the bitmap header, so its offset is the sum of the header's place in
  // the block and the field's place in the header.
  Put32(block, layout::kVih2BmiHeader + layout::kBiCompression, VideoFourCC('M', 'P', 'G', '2'));
  Put32(block, layout::kMpeg2CbSequenceHeader, static_cast<uint32_t>(sequenceHeader.size()));
  // The bitstream's own profile and level codes, not AM_MPEG2Profile/Level.
  Put32(block, layout::kMpeg2Profile, fields.profile);
  Put32(block, layout::kMpeg2Level, fields.level);
  std::copy(sequenceHeader.begin(), sequenceHeader.end(), block.begin() + layout::kMpeg2SequenceHeader);
  SetTypes(out, VideoSubtype::Mpeg2Video, VideoFormatType::Mpeg2Video);
  out.format = std::move(block);
}

void BuildAvc1MediaType(const AvcVideoFormatFields& fields, std::span<const uint8_t> sps,
                        std::span<const uint8_t> pps, VideoMediaType& out) {
  // Each parameter set is stored behind a 2-byte length: an SPS of 25 bytes and a PPS of 4 take 2
  // + 25 + 2 + 4 = 33 bytes. This total must agree with what the loop at the end writes, as it
  // sizes the block and is stored as the header count.
  const size_t headerBytes = 2 + sps.size() + 2 + pps.size();
  std::vector<uint8_t> block(layout::kMpeg2SequenceHeader + headerBytes, 0);
  Put64(block, layout::kVih2AvgTimePerFrame, fields.avgTimePerFrame);
  Put32(block, layout::kVih2PictAspectRatioX, fields.aspectX);
  Put32(block, layout::kVih2PictAspectRatioY, fields.aspectY);
  const size_t bmi = layout::kVih2BmiHeader;
  PutBitmapInfoHeader(block, bmi, fields.width, fields.height);
  Put16(block, bmi + layout::kBiPlanes, 1);
  Put16(block, bmi + layout::kBiBitCount, 24);
  Put32(block, bmi + layout::kBiCompression, VideoFourCC('A', 'V', 'C', '1'));
  Put32(block, layout::kMpeg2CbSequenceHeader, static_cast<uint32_t>(headerBytes));
  Put32(block, layout::kMpeg2Profile, fields.profile);
  Put32(block, layout::kMpeg2Level, fields.level);
  // dwFlags: the size of the NAL length prefixes in the samples.
  Put32(block, layout::kMpeg2Flags, 4);

  // The SPS goes first, then the PPS. Their lengths are big-endian, unlike the rest of the block,
  // so Put16 does not fit here: 300 bytes are stored as 01 2C. Two bytes hold lengths up to 65535.
  // With a 25-byte SPS, the PPS length stands 27 bytes after the start and the PPS itself at 29.
  size_t at = layout::kMpeg2SequenceHeader;
  for (std::span<const uint8_t> nal : {sps, pps}) {
    block[at] = static_cast<uint8_t>(nal.size() >> 8);
    block[at + 1] = static_cast<uint8_t>(nal.size());
    std::copy(nal.begin(), nal.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 2));
    at += 2 + nal.size();
  }
  SetTypes(out, VideoSubtype::Avc1, VideoFormatType::Mpeg2Video);
  out.format = std::move(block);
}

// The parameter sets arrive as one span and are copied unchanged, with no lengths added between
// them. The flags field, which holds the prefix size in the H.264 block, is not written and stays
// zero.
void BuildHevcMediaType(const HevcVideoFormatFields& fields, std::span<const uint8_t> parameterSets,
                        VideoMediaType& out) {
  std::vector<uint8_t> block(layout::kMpeg2SequenceHeader + parameterSets.size(), 0);
  Put64(block, layout::kVih2AvgTimePerFrame, fields.avgTimePerFrame);
  // AMINTERLACE_IsInterlaced | AMINTERLACE_1FieldPerSample for field pictures.
  if (fields.interlaced) Put32(block, layout::kVih2InterlaceFlags, 0x01 | 0x02);
  Put32(block, layout::kVih2PictAspectRatioX, fields.aspectX);
  Put32(block, layout::kVih2PictAspectRatioY, fields.aspectY);
  const size_t bmi = layout::kVih2BmiHeader;
  PutBitmapInfoHeader(block, bmi, fields.width, fields.height);
  Put16(block, bmi + layout::kBiPlanes, 1);
  Put16(block, bmi + layout::kBiBitCount, 24);
  Put32(block, bmi + layout::kBiCompression, VideoFourCC('H', 'E', 'V', 'C'));
  Put32(block, layout::kMpeg2CbSequenceHeader, static_cast<uint32_t>(parameterSets.size()));
  Put32(block, layout::kMpeg2Profile, fields.profile);
  Put32(block, layout::kMpeg2Level, fields.level);
  std::copy(parameterSets.begin(), parameterSets.end(), block.begin() + layout::kMpeg2SequenceHeader);
  SetTypes(out, VideoSubtype::Hevc, VideoFormatType::Mpeg2Video);
  out.format = std::move(block);
}
