// The media types as the video pin offers them, read back through the
// platform's own structures.
#include <gtest/gtest.h>

#include "tests/unit/videoformat/HeaderBuilders.h"
#include "videoformat/VideoFormatProbe.h"
#include "videoformat/VideoMediaTypeDShow.h"

using namespace video_test;

// A probe that has parsed nothing still answers GetMediaType with true, so callers must look at
// IsValid to learn that no format is known yet.
TEST(VideoMediaTypeDShow, EmptyProbeGivesAnEmptyVariableSizeType) {
  CVideoFormatProbe probe;
  CMediaType mt;
  ASSERT_TRUE(probe.GetMediaType(mt));
  EXPECT_FALSE(mt.IsValid());
  EXPECT_FALSE(mt.IsFixedSize());
  EXPECT_EQ(mt.FormatLength(), 0u);
}

// Default builder fields apply where none are set: frame rate code 3, aspect code 3, Main profile
// at Main level, no matrices.
TEST(VideoMediaTypeDShow, Mpeg2) {
  SequenceHeaderFields f;
  f.width = 1920;
  f.height = 1080;
  const Bytes seq = SequenceHeader(f);
  CVideoFormatProbe probe;
  ASSERT_TRUE(probe.ParseVideo(seq.data(), static_cast<int32_t>(seq.size()), true));
  CMediaType mt;
  ASSERT_TRUE(probe.GetMediaType(mt));
  EXPECT_TRUE(IsEqualGUID(*mt.Type(), MEDIATYPE_Video));
  EXPECT_TRUE(IsEqualGUID(*mt.Subtype(), MEDIASUBTYPE_MPEG2_VIDEO));
  EXPECT_TRUE(IsEqualGUID(*mt.FormatType(), FORMAT_MPEG2Video));
  EXPECT_FALSE(mt.IsFixedSize());
  // The structure ends in a one-element DWORD array, so its fixed part is sizeof less one DWORD.
  // This has to hold before the fields are read through the cast pointer.
  ASSERT_GE(mt.FormatLength(), sizeof(MPEG2VIDEOINFO) - sizeof(DWORD));
  const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.Format());
  // Frame rate code 3 is 25 frames a second, and the unit is 100 ns: 10,000,000 / 25 = 400,000.
  EXPECT_EQ(info->hdr.AvgTimePerFrame, 400000);
  EXPECT_EQ(info->hdr.dwBitRate, 37500u * 400);
  EXPECT_EQ(info->hdr.dwPictAspectRatioX, 16u);
  EXPECT_EQ(info->hdr.dwPictAspectRatioY, 9u);
  EXPECT_EQ(info->hdr.bmiHeader.biSize, sizeof(BITMAPINFOHEADER));
  EXPECT_EQ(info->hdr.bmiHeader.biWidth, 1920);
  EXPECT_EQ(info->hdr.bmiHeader.biHeight, 1080);
  EXPECT_EQ(info->hdr.bmiHeader.biCompression, VideoFourCC('M', 'P', 'G', '2'));
  EXPECT_EQ(info->dwProfile, 4u);
  EXPECT_EQ(info->dwLevel, 8u);
  EXPECT_EQ(info->cbSequenceHeader, 22u);  // 12-byte header + 10-byte extension
  // Measured with offsetof because the sequence bytes begin inside the structure, at its trailing
  // array, not after sizeof.
  EXPECT_EQ(mt.FormatLength(), offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + info->cbSequenceHeader);
  // The copy starts at the B3 start code and stops before the GOP start code that the builder puts
  // last.
  EXPECT_EQ(0, std::memcmp(info->dwSequenceHeader, seq.data(), info->cbSequenceHeader));
}

// Leaving out the sequence extension is what makes the same builder's output MPEG-1; the probe
// then switches both the subtype and the format structure.
TEST(VideoMediaTypeDShow, Mpeg1) {
  SequenceHeaderFields f;
  f.width = 352;
  f.height = 288;
  f.aspectCode = 1;
  f.extension = false;
  const Bytes seq = SequenceHeader(f);
  CVideoFormatProbe probe;
  ASSERT_TRUE(probe.ParseVideo(seq.data(), static_cast<int32_t>(seq.size()), true));
  CMediaType mt;
  ASSERT_TRUE(probe.GetMediaType(mt));
  EXPECT_TRUE(IsEqualGUID(*mt.Subtype(), MEDIASUBTYPE_MPEG1Payload));
  EXPECT_TRUE(IsEqualGUID(*mt.FormatType(), FORMAT_MPEGVideo));
  const auto* info = reinterpret_cast<const MPEG1VIDEOINFO*>(mt.Format());
  // Without matrices the header is a 4-byte start code and 64 bits of fields, 12 bytes in all.
  EXPECT_EQ(mt.FormatLength(), offsetof(MPEG1VIDEOINFO, bSequenceHeader) + 12u);
  EXPECT_EQ(info->hdr.AvgTimePerFrame, 400000);
  EXPECT_EQ(info->hdr.bmiHeader.biWidth, 352);
  EXPECT_EQ(info->hdr.bmiHeader.biHeight, 288);
  EXPECT_EQ(info->cbSequenceHeader, 12u);
  EXPECT_EQ(0, std::memcmp(info->bSequenceHeader, seq.data(), 12));
}

// 45 by 36 macroblocks of 16 give 720x576. Aspect code 255 means an explicit sample ratio follows,
// and 720 * 64 : 576 * 45 reduces to 16:9.
TEST(VideoMediaTypeDShow, Avc1) {
  SpsFields f;
  f.widthMbs = 45;
  f.heightMapUnits = 36;
  f.aspectIdc = 255;
  f.sarW = 64;
  f.sarH = 45;
  const Bytes sps = SpsNal(f);
  const Bytes unit = LengthPrefixed({AudNal(), sps, PpsNal(), SliceNal()});
  CVideoFormatProbe probe;
  ASSERT_TRUE(probe.ParseVideo(unit.data(), static_cast<int32_t>(unit.size()), false));
  CMediaType mt;
  ASSERT_TRUE(probe.GetMediaType(mt));
  EXPECT_TRUE(IsEqualGUID(*mt.Subtype(), MEDIASUBTYPE_AVC1));
  EXPECT_TRUE(IsEqualGUID(*mt.FormatType(), FORMAT_MPEG2Video));
  const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.Format());
  // An H.264 frame lasts two ticks of the VUI clock: time scale 50 with 1 unit per tick is 25
  // frames a second.
  EXPECT_EQ(info->hdr.AvgTimePerFrame, 400000);
  EXPECT_EQ(info->hdr.dwPictAspectRatioX, 16u);
  EXPECT_EQ(info->hdr.dwPictAspectRatioY, 9u);
  EXPECT_EQ(info->hdr.bmiHeader.biWidth, 720);
  EXPECT_EQ(info->hdr.bmiHeader.biHeight, 576);
  EXPECT_EQ(info->hdr.bmiHeader.biPlanes, 1);
  EXPECT_EQ(info->hdr.bmiHeader.biBitCount, 24);
  EXPECT_EQ(info->hdr.bmiHeader.biCompression, VideoFourCC('A', 'V', 'C', '1'));
  EXPECT_EQ(info->dwProfile, 100u);
  EXPECT_EQ(info->dwLevel, 40u);
  // For AVC1 this field holds the size of the length prefix in the samples, 4 bytes here.
  EXPECT_EQ(info->dwFlags, 4u);
  // Only the SPS and PPS are stored, without the delimiter and slice, and each sits behind a
  // 2-byte length in place of the stream's 4-byte one.
  EXPECT_EQ(info->cbSequenceHeader, 2 + sps.size() + 2 + PpsNal().size());
  const auto* header = reinterpret_cast<const uint8_t*>(info->dwSequenceHeader);
  // The 2-byte length is big-endian, unlike the little-endian integer fields around it.
  EXPECT_EQ((header[0] << 8) | header[1], static_cast<int>(sps.size()));
  EXPECT_EQ(0, std::memcmp(header + 2, sps.data(), sps.size()));
  // A copy of the offered type is independent of the probe's next parse.
  CMediaType copy(mt);
  // The default fields are 120 macroblocks wide, so a copy sharing the probe's buffer could show
  // 1920 instead of 720.
  SpsFields hd;
  const Bytes unit2 = LengthPrefixed({SpsNal(hd), PpsNal()});
  // Parameter sets alone are enough for H.264; no slice is needed for the parse to succeed.
  ASSERT_TRUE(probe.ParseVideo(unit2.data(), static_cast<int32_t>(unit2.size()), false));
  EXPECT_EQ(reinterpret_cast<const MPEG2VIDEOINFO*>(copy.Format())->hdr.bmiHeader.biWidth, 720);
}
