/*
 * Builds MPEG sequence headers from a set of fields, feeds them to a CVideoFormatProbe and checks
 * what it reports. Typically a test changes some SequenceHeaderFields, turns them into bytes with
 * SequenceHeader and passes these to the probe through Parse. A successful parse fills two views
 * of the header: Summary() with decoded values, and MediaType() with a format block read at the
 * layout offsets. That block is laid out differently with and without the sequence extension, so
 * the offsets must match the header built. A refused parse must leave both views as they were.
 */
#include <gtest/gtest.h>

#include "tests/unit/videoformat/HeaderBuilders.h"
#include "videoformat/VideoFormatProbe.h"

using namespace video_test;
namespace layout = video_format_layout;

namespace {

// The picture header goes after the sequence header, as in a stream. Acceptance does not depend on
// it: other tests parse SequenceHeader(f) alone and succeed.
Bytes Picture(const SequenceHeaderFields& f) {
  Bytes b = SequenceHeader(f);
  const Bytes pic = PictureHeader(0, 1);
  b.insert(b.end(), pic.begin(), pic.end());
  return b;
}

bool Parse(CVideoFormatProbe& probe, const Bytes& b) {
  return probe.ParseVideo(b.data(), static_cast<int32_t>(b.size()), true);
}

}  // namespace

TEST(SequenceHeader, SizeAspectRateAndInterlace) {
  struct Case {
    const char* name;
    SequenceHeaderFields f;
    int width, height, aspectX, aspectY, fps, interlaced;
    int64_t period;
  };
  // Starts from the default fields and applies one row's change. The first row changes nothing, so
  // its expected values show the defaults: 720x576, 16:9, 25 fps, interlaced, with extension.
  auto mk = [](auto change) {
    SequenceHeaderFields f;
    change(f);
    return f;
  };
  // Square-pel rows expect the size in lowest terms: 720:576 divided by 144 is 5:4, and 5120:4160
  // divided by 320 is 16:13. Both 5120 and 4160 exceed the 12-bit size fields of the sequence
  // header (at most 4095), so their upper bits must come from the extension.
  const Case cases[] = {
      {"MPEG-2 16:9", mk([](auto&) {}), 720, 576, 16, 9, 25, 1, 400000},
      {"MPEG-2 4:3", mk([](auto& f) { f.aspectCode = 2; }), 720, 576, 4, 3, 25, 1, 400000},
      {"MPEG-2 square pels: the picture's own ratio", mk([](auto& f) { f.aspectCode = 1; }), 720, 576, 5, 4, 25, 1,
       400000},
      {"MPEG-2 2.21:1", mk([](auto& f) { f.aspectCode = 4; }), 720, 576, 221, 100, 25, 1, 400000},
      {"MPEG-2 progressive 29.97", mk([](auto& f) { f.frameRateCode = 4; f.progressive = true; }), 720, 576, 16, 9, 30,
       0, 333667},
      {"MPEG-2 59.94", mk([](auto& f) { f.frameRateCode = 7; }), 720, 576, 16, 9, 62, 1, 166833},
      {"MPEG-2 23.976", mk([](auto& f) { f.frameRateCode = 1; }), 720, 576, 16, 9, 24, 1, 417083},
      // frame_rate_extension: 25 * (n+1)/(d+1) = 25 * 2 / 1 = 50
      {"MPEG-2 rate extension", mk([](auto& f) { f.rateN = 1; }), 720, 576, 16, 9, 50, 1, 200000},
      {"MPEG-2 size extension bits", mk([](auto& f) { f.width = 4096 + 1024; f.height = 4096 + 64; f.aspectCode = 1; }),
       5120, 4160, 16, 13, 25, 1, 400000},
      {"MPEG-1 CIF square pels", mk([](auto& f) { f.width = 352; f.height = 288; f.aspectCode = 1; f.extension = false; }),
       352, 288, 11, 9, 25, 0, 400000},
      // 352 / 0.9157 + 0.5 = 384 -> 384:288
      {"MPEG-1 625-line 4:3 pels", mk([](auto& f) { f.width = 352; f.height = 288; f.aspectCode = 8; f.extension = false; }),
       352, 288, 4, 3, 25, 0, 400000},
      {"MPEG-1 with both matrices", mk([](auto& f) { f.width = 352; f.height = 240; f.aspectCode = 1; f.extension = false;
                                                      // 352:240 divided by 16 gives 22:15. Rate code 4 is
                                                      // 30000/1001 frames per second, so the period is
                                                      // 333666.67 units of 100 ns, rounded to 333667.
                                                      f.frameRateCode = 4; f.intraMatrix = true; f.nonIntraMatrix = true; }),
       352, 240, 22, 15, 30, 0, 333667},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new probe for each row, because a refused header keeps the previous format and could pass
    // off an earlier row's values as its own.
    CVideoFormatProbe probe;
    ASSERT_TRUE(Parse(probe, Picture(c.f)));
    const VideoFormatSummary& s = probe.Summary();
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.aspectX, c.aspectX);
    EXPECT_EQ(s.aspectY, c.aspectY);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.isInterlaced, c.interlaced);
    EXPECT_TRUE(s.isValid);
    EXPECT_EQ(s.streamType, 1);
    const Bytes& fmt = probe.MediaType().format;
    // The period sits at another offset in each layout, so the choice follows the extension flag;
    // the wrong one would read an unrelated field.
    const size_t avg = c.f.extension ? layout::kVih2AvgTimePerFrame : layout::kVihAvgTimePerFrame;
    EXPECT_EQ(Le64(fmt, avg), c.period);
  }
}

TEST(SequenceHeader, Mpeg2MediaType) {
  SequenceHeaderFields f;
  f.intraMatrix = true;  // the header bytes include the matrix
  // The low 18 bits travel in the sequence header and the rest in the extension. Joined they are
  // 860997, times 400 is 344398800; without the extension's part the result would be only
  // 29826000.
  f.bitRate = 0x12345 | (0x3 << 18);
  const Bytes seq = SequenceHeader(f);
  Bytes b{0x00, 0x00, 0x00, 0x47};  // stray bytes before the header
  b.insert(b.end(), seq.begin(), seq.end());
  CVideoFormatProbe probe;
  ASSERT_TRUE(Parse(probe, b));
  const VideoMediaType& mt = probe.MediaType();
  EXPECT_EQ(mt.majorType, VideoMajorType::Video);
  EXPECT_EQ(mt.subtype, VideoSubtype::Mpeg2Video);
  EXPECT_EQ(mt.formatType, VideoFormatType::Mpeg2Video);
  EXPECT_FALSE(mt.fixedSizeSamples);
  // Sequence header 12 + 64 bytes, extension 10 bytes.
  const size_t headerBytes = 76 + 10;
  // An assertion, since the reads below and begin() + 132 need the full 132 + 86 = 218 bytes.
  ASSERT_EQ(mt.format.size(), 132 + headerBytes);
  EXPECT_EQ(Le32(mt.format, layout::kVih2BitRate), (0x12345u | (0x3u << 18)) * 400);
  EXPECT_EQ(Le32(mt.format, layout::kVih2PictAspectRatioX), 16u);
  EXPECT_EQ(Le32(mt.format, layout::kVih2PictAspectRatioY), 9u);
  // Stays 0 although the default stream is interlaced; interlacing is reported through
  // Summary().isInterlaced.
  EXPECT_EQ(Le32(mt.format, layout::kVih2InterlaceFlags), 0u);
  EXPECT_EQ(Le32(mt.format, layout::kVih2BmiHeader + layout::kBiSize), 40u);
  EXPECT_EQ(Le32(mt.format, layout::kVih2BmiHeader + layout::kBiWidth), 720u);
  EXPECT_EQ(Le32(mt.format, layout::kVih2BmiHeader + layout::kBiHeight), 576u);
  EXPECT_EQ(Le32(mt.format, layout::kVih2BmiHeader + layout::kBiCompression), VideoFourCC('M', 'P', 'G', '2'));
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2CbSequenceHeader), headerBytes);
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2Profile), 4u);  // as coded, not AM_MPEG2Profile
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2Level), 8u);
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2Flags), 0u);
  // The block ends with the header exactly as coded, matrix and extension included, and without
  // the stray bytes in front.
  EXPECT_TRUE(std::equal(mt.format.begin() + 132, mt.format.end(), seq.begin()));
}

TEST(SequenceHeader, Mpeg1MediaType) {
  SequenceHeaderFields f;
  f.width = 352;
  f.height = 288;
  f.aspectCode = 1;
  f.extension = false;
  f.bitRate = 0x3FFFF;  // with no extension: 0x3FFFF * 400 (not the variable-rate mark)
  const Bytes seq = SequenceHeader(f);
  CVideoFormatProbe probe;
  ASSERT_TRUE(Parse(probe, seq));
  const VideoMediaType& mt = probe.MediaType();
  EXPECT_EQ(mt.subtype, VideoSubtype::Mpeg1Payload);
  EXPECT_EQ(mt.formatType, VideoFormatType::MpegVideo);
  // With neither matrix nor extension the copied header is just its 12 fixed bytes, 108 in all.
  ASSERT_EQ(mt.format.size(), 96u + 12);
  EXPECT_EQ(Le32(mt.format, layout::kVihBitRate), 0x3FFFFu * 400);
  EXPECT_EQ(Le64(mt.format, layout::kVihAvgTimePerFrame), 400000);
  EXPECT_EQ(Le32(mt.format, layout::kVihBmiHeader + layout::kBiSize), 40u);
  EXPECT_EQ(Le32(mt.format, layout::kVihBmiHeader + layout::kBiWidth), 352u);
  EXPECT_EQ(Le32(mt.format, layout::kVihBmiHeader + layout::kBiHeight), 288u);
  EXPECT_EQ(Le32(mt.format, layout::kMpeg1CbSequenceHeader), 12u);
  EXPECT_TRUE(std::equal(mt.format.begin() + 96, mt.format.end(), seq.begin()));
}

TEST(SequenceHeader, VariableBitRateMarkGivesZero) {
  SequenceHeaderFields f;
  // All 30 bits set: 18 from the header and 12 from the extension. Multiplied by 400 this would
  // not fit 32 bits; the mark must give 0 instead.
  f.bitRate = 0x3FFFFFFF;
  CVideoFormatProbe probe;
  ASSERT_TRUE(Parse(probe, SequenceHeader(f)));
  EXPECT_EQ(Le32(probe.MediaType().format, layout::kVih2BitRate), 0u);
}

// A forbidden or reserved frame_rate_code gives no period: the header is
// still a valid description of the picture, with no rate (0 fps, 0 time
// per frame) rather than a division by zero.
TEST(SequenceHeader, NoFramePeriodGivesZeroFps) {
  // 9 is the first code after the defined ones, 15 the largest the four-bit field can hold.
  for (int code : {0, 9, 15}) {
    SCOPED_TRACE(code);
    SequenceHeaderFields f;
    f.frameRateCode = code;
    CVideoFormatProbe probe;
    ASSERT_TRUE(Parse(probe, SequenceHeader(f)));
    EXPECT_EQ(probe.Summary().fps, 0);
    EXPECT_EQ(Le64(probe.MediaType().format, layout::kVih2AvgTimePerFrame), 0);
  }
}

// From 1 ms up the expected values match a period cut to whole milliseconds and divided into 1000:
// 166833 is 16 ms, and 1000 / 16 gives 62, not 60. Below 1 ms they match 10000000 / period, so
// 1000 gives 10000. At two seconds the quotient is 0, the same answer as for no period.
TEST(SequenceHeader, FramesPerSecondFormula) {
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(400000), 25);
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(333666), 30);
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(166833), 62);
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(10000), 1000);
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(9999), 1000);  // meets the formula at 1 ms
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(1000), 10000);
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(0), 0);
  EXPECT_EQ(CVideoFormatProbe::FramesPerSecond(20000000), 0);
}

TEST(SequenceHeader, RejectedHeadersLeaveThePreviousFormat) {
  CVideoFormatProbe probe;
  ASSERT_TRUE(Parse(probe, SequenceHeader({})));
  // Held by value, so the loop compares with the state before the bad input and not with the
  // probe's current one.
  const VideoFormatSummary before = probe.Summary();
  const VideoMediaType typeBefore = probe.MediaType();

  auto mk = [](auto change) {
    SequenceHeaderFields f;
    change(f);
    return SequenceHeader(f);
  };
  // 22 bytes: 12 of header and 10 of extension. A cut at 6 ends inside the header; one at 18
  // leaves six bytes of the extension, short of its marker bit.
  const Bytes seq = SequenceHeader({});
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"8x8", mk([](auto& f) { f.width = 8; f.height = 8; })},
      {"15 wide", mk([](auto& f) { f.width = 15; })},
      {"marker bit 0", mk([](auto& f) { f.marker = 0; })},
      {"extension marker bit 0", mk([](auto& f) { f.extMarker = 0; })},
      {"no sequence header", PictureHeader(0, 1)},
      {"cut inside the header", Bytes(seq.begin(), seq.begin() + 6)},
      {"cut before the extension marker", Bytes(seq.begin(), seq.begin() + 18)},
      // MPEG-1 has no marker after the matrix that would catch the cut.
      {"cut inside the quantiser matrix", [] {
         SequenceHeaderFields f;
         f.extension = false;
         f.nonIntraMatrix = true;
         const Bytes b = SequenceHeader(f);
         // The whole header is 12 + 64 = 76 bytes; 40 leave 28 of the 64 matrix values.
         return Bytes(b.begin(), b.begin() + 40);
       }()},
      {"empty", {}},
  };
  // One probe serves all rows, so the first format must survive the whole series of refusals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(probe, c.data));
    EXPECT_EQ(probe.Summary(), before);
    EXPECT_EQ(probe.MediaType(), typeBefore);
  }
}

TEST(SequenceHeader, LaterHeaderReplacesTheFormat) {
  CVideoFormatProbe probe;
  EXPECT_FALSE(probe.IsFormatKnown());
  EXPECT_TRUE(probe.MediaType().IsEmpty());
  ASSERT_TRUE(Parse(probe, SequenceHeader({})));
  SequenceHeaderFields f;
  f.width = 1920;
  f.height = 1088;
  f.aspectCode = 3;
  ASSERT_TRUE(Parse(probe, SequenceHeader(f)));
  EXPECT_EQ(probe.Summary().width, 1920);
  EXPECT_EQ(probe.Summary().height, 1088);  // MPEG sizes are reported as coded
  // The format block must be rebuilt too, not only the summary.
  EXPECT_EQ(Le32(probe.MediaType().format, layout::kVih2BmiHeader + layout::kBiWidth), 1920u);
}
