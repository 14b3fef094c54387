/*
 * Converts the plain-value video media type into a DirectShow CMediaType, and checks at compile
 * time that the byte offsets used for the format block match the platform's structures. The
 * conversion maps the three enum identifiers to GUIDs through two small lookups and hands the
 * format bytes over as they are, without parsing them. That is only sound while the offsets agree,
 * so a mismatch stops the build instead of yielding a misread block. The probe's GetMediaType runs
 * its stored media type through the same conversion.
 */
#include "videoformat/VideoMediaTypeDShow.h"

#include <cstddef>

#include "videoformat/VideoFormatProbe.h"

namespace layout = video_format_layout;

// The format blocks are written by offset; these are the platform
// structures' own offsets.
static_assert(sizeof(BITMAPINFOHEADER) == layout::kBitmapInfoHeaderSize);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == layout::kBiWidth);
static_assert(offsetof(BITMAPINFOHEADER, biHeight) == layout::kBiHeight);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == layout::kBiPlanes);
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == layout::kBiBitCount);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == layout::kBiCompression);
static_assert(offsetof(VIDEOINFOHEADER, dwBitRate) == layout::kVihBitRate);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == layout::kVihAvgTimePerFrame);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == layout::kVihBmiHeader);
// The first field after the embedded header follows from the sizes: bmiHeader at 48 plus 40 bytes
// gives 88 here, and 72 plus 40 gives 112 for MPEG2VIDEOINFO below.
static_assert(offsetof(MPEG1VIDEOINFO, dwStartTimeCode) == layout::kMpeg1StartTimeCode);
static_assert(offsetof(MPEG1VIDEOINFO, cbSequenceHeader) == layout::kMpeg1CbSequenceHeader);
static_assert(offsetof(MPEG1VIDEOINFO, bSequenceHeader) == layout::kMpeg1SequenceHeader);
static_assert(offsetof(VIDEOINFOHEADER2, dwBitRate) == layout::kVih2BitRate);
static_assert(offsetof(VIDEOINFOHEADER2, AvgTimePerFrame) == layout::kVih2AvgTimePerFrame);
static_assert(offsetof(VIDEOINFOHEADER2, dwInterlaceFlags) == layout::kVih2InterlaceFlags);
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX) == layout::kVih2PictAspectRatioX);
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioY) == layout::kVih2PictAspectRatioY);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == layout::kVih2BmiHeader);
static_assert(offsetof(MPEG2VIDEOINFO, dwStartTimeCode) == layout::kMpeg2StartTimeCode);
static_assert(offsetof(MPEG2VIDEOINFO, cbSequenceHeader) == layout::kMpeg2CbSequenceHeader);
static_assert(offsetof(MPEG2VIDEOINFO, dwProfile) == layout::kMpeg2Profile);
static_assert(offsetof(MPEG2VIDEOINFO, dwLevel) == layout::kMpeg2Level);
static_assert(offsetof(MPEG2VIDEOINFO, dwFlags) == layout::kMpeg2Flags);
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == layout::kMpeg2SequenceHeader);

namespace {

// Returns a reference to a global GUID, so the caller may take its address. None, or a value
// outside the enum, leaves the switch and yields GUID_NULL.
const GUID& SubtypeGuid(VideoSubtype s) {
  switch (s) {
    case VideoSubtype::Mpeg1Payload: return MEDIASUBTYPE_MPEG1Payload;
    case VideoSubtype::Mpeg2Video: return MEDIASUBTYPE_MPEG2_VIDEO;
    case VideoSubtype::Avc1: return MEDIASUBTYPE_AVC1;
    case VideoSubtype::Hevc: return MEDIASUBTYPE_HEVC;
    case VideoSubtype::None: break;
  }
  return GUID_NULL;
}

const GUID& FormatGuid(VideoFormatType f) {
  switch (f) {
    case VideoFormatType::MpegVideo: return FORMAT_MPEGVideo;
    case VideoFormatType::Mpeg2Video: return FORMAT_MPEG2Video;
    case VideoFormatType::None: break;
  }
  return GUID_NULL;
}

}  // namespace

// Fills a local type first and assigns it to `out` last, so a failed SetFormat leaves the caller's
// object untouched.
bool CopyVideoMediaType(const VideoMediaType& in, CMediaType& out) {
  CMediaType mt;
  mt.SetType(in.majorType == VideoMajorType::Video ? &MEDIATYPE_Video : &GUID_NULL);
  mt.SetSubtype(&SubtypeGuid(in.subtype));
  mt.SetFormatType(&FormatGuid(in.formatType));
  mt.bFixedSizeSamples = in.fixedSizeSamples ? TRUE : FALSE;
  // An empty block skips SetFormat, so having no format bytes counts as success, not as a failed
  // allocation.
  if (!in.format.empty() && !mt.SetFormat(in.format.data(), static_cast<ULONG>(in.format.size()))) return false;
  out = mt;
  return true;
}

// Converts anew on each call and leaves m_mediaType unchanged; false means what it does for
// CopyVideoMediaType.
bool CVideoFormatProbe::GetMediaType(CMediaType& out) const { return CopyVideoMediaType(m_mediaType, out); }
