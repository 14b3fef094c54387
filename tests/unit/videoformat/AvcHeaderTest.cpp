/*
 * Feeds synthetic H.264 access units to CVideoFormatProbe and checks the size, aspect, frame rate
 * and media type it derives. SPS fields start from the SpsFields defaults, are changed where a
 * test needs it, and are built into NAL units that are joined behind length prefixes. Parse hands
 * the buffer to the probe; results are read from Summary and, at fixed offsets, from the
 * little-endian MediaType().format block. An SPS and a PPS are both needed, and refused input must
 * leave the last accepted format as it was.
 */
#include <gtest/gtest.h>

#include "tests/unit/videoformat/HeaderBuilders.h"
#include "videoformat/VideoFormatProbe.h"

using namespace video_test;
namespace layout = video_format_layout;

namespace {

Bytes AccessUnit(const SpsFields& f) { return LengthPrefixed({AudNal(), SpsNal(f), PpsNal(), SliceNal()}); }

// The tests pass false together with length-prefixed units; the same NAL units behind Annex B
// start codes are expected to fail, as one of the rejected cases shows.
bool Parse(CVideoFormatProbe& probe, const Bytes& b) {
  return probe.ParseVideo(b.data(), static_cast<int32_t>(b.size()), false);
}

template <typename F>
SpsFields Sps(F change) {
  SpsFields f;
  change(f);
  return f;
}

}  // namespace

// The rate as a fraction, and the frame period rounded to the nearest
// 100 ns.
TEST(AvcHeader, FrameRateAsAFraction) {
  // Two ticks make one frame, so the rate is timeScale / (2 * unitsInTick) in lowest terms: 60000
  // / 2002 gives 30000/1001, and 50000 / 2000 gives 25/1. The period for the first is 10,000,000 *
  // 1001 / 30000 = 333666.7, stored as 333667.
  struct Case {
    uint32_t unitsInTick, timeScale, num, den;
    int64_t avgTime;
  } cases[] = {
      {1001, 60000, 30000, 1001, 333667}, {1001, 48000, 24000, 1001, 417083}, {1, 50, 25, 1, 400000},
      {1001, 120000, 60000, 1001, 166833}, {1000, 50000, 25, 1, 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.unitsInTick) + "/" + std::to_string(c.timeScale));
    CVideoFormatProbe probe;
    ASSERT_TRUE(Parse(probe, AccessUnit(Sps([&](auto& f) {
      f.unitsInTick = c.unitsInTick;
      f.timeScale = c.timeScale;
    }))));
    EXPECT_EQ(probe.Summary().frameRateNum, c.num);
    EXPECT_EQ(probe.Summary().frameRateDen, c.den);
    EXPECT_EQ(Le64(probe.MediaType().format, layout::kVih2AvgTimePerFrame), c.avgTime);
  }
}

TEST(AvcHeader, SizeRateAspectAndInterlace) {
  // fps is the rate rounded to a whole number, so 2002/60000, which is 14.985, is expected as 15.
  // avgTime comes from the exact rate, not from the rounded fps.
  struct Case {
    const char* name;
    SpsFields f;
    int width, height, aspectX, aspectY, fps, interlaced;
    int64_t avgTime;
  };
  // The aspect is the reported size times the sample aspect ratio, reduced: 720 * 16 to 576 * 11
  // is 11520:6336, or 20:11. An absent, reserved or zero ratio gives 0:0, but the unit is still
  // accepted. A coded height of 1088 is reported as 1080 even without cropping, while 736 stays as
  // it is. With frameMbsOnly false the map units count twice, so 34 gives 34 * 2 * 16 = 1088.
  const Case cases[] = {
      {"1920x1088 progressive, reported 1080", Sps([](auto&) {}), 1920, 1080, 16, 9, 25, 0, 400000},
      {"1920x1088 interlaced", Sps([](auto& f) { f.frameMbsOnly = false; f.heightMapUnits = 34; }), 1920, 1080, 16, 9,
       25, 1, 400000},
      {"1001/60000", Sps([](auto& f) { f.unitsInTick = 1001; f.timeScale = 60000; }), 1920, 1080, 16, 9, 30, 0, 333667},
      {"1/60: 30 fps", Sps([](auto& f) { f.timeScale = 60; }), 1920, 1080, 16, 9, 30, 0, 333333},
      {"2002/60000 -> 1001 base", Sps([](auto& f) { f.unitsInTick = 2002; f.timeScale = 60000; }), 1920, 1080, 16, 9,
       15, 0, 667333},
      {"1000/50000", Sps([](auto& f) { f.unitsInTick = 1000; f.timeScale = 50000; }), 1920, 1080, 16, 9, 25, 0, 400000},
      {"1/20000: period under 1 ms", Sps([](auto& f) { f.timeScale = 20000; }), 1920, 1080, 16, 9, 10000, 0,
       1000},
      {"720x576 SAR 16:11 -> 20:11", Sps([](auto& f) { f.widthMbs = 45; f.heightMapUnits = 36; f.aspectIdc = 4; }),
       720, 576, 20, 11, 25, 0, 400000},
      {"720x576 SAR 64:45 via 255", Sps([](auto& f) { f.widthMbs = 45; f.heightMapUnits = 36; f.aspectIdc = 255;
                                                       f.sarW = 64; f.sarH = 45; }), 720, 576, 16, 9, 25, 0, 400000},
      {"SAR 0:1 via 255 gives 0:0", Sps([](auto& f) { f.aspectIdc = 255; f.sarW = 0; f.sarH = 1; }), 1920, 1080, 0, 0,
       25, 0, 400000},
      {"1440x1088 SAR 4:3 (idc 14)", Sps([](auto& f) { f.widthMbs = 90; f.aspectIdc = 14; }), 1440, 1080, 16, 9, 25, 0,
       400000},
      {"SAR 2:1 (idc 16)", Sps([](auto& f) { f.widthMbs = 60; f.aspectIdc = 16; }), 960, 1080, 16, 9, 25, 0, 400000},
      {"reserved aspect_ratio_idc gives 0:0", Sps([](auto& f) { f.aspectIdc = 17; }), 1920, 1080, 0, 0, 25, 0, 400000},
      {"no aspect information", Sps([](auto& f) { f.aspectIdc = -1; }), 1920, 1080, 0, 0, 25, 0, 400000},
      {"main profile, cropping, no signal type", Sps([](auto& f) { f.profile = 77; f.cropping = true;
                                                                   // Profile 77 is below 100, so SpsNal writes no
                                                                   // chroma format or scaling list fields and the probe
                                                                   // must not expect them.
                                                                   f.videoSignal = false; }), 1920, 1080, 16, 9, 25, 0,
       400000},
      {"640x368 with a bottom crop of 8: 640x360, 16:9",
       Sps([](auto& f) { f.widthMbs = 40; f.heightMapUnits = 23; f.cropping = true; }), 640, 360, 16, 9, 25, 0, 400000},
      {"1088 interlaced, crop of 8 in field pairs", Sps([](auto& f) { f.frameMbsOnly = false; f.heightMapUnits = 34;
                                                                      // In interlaced 4:2:0 one crop unit is four luma
                                                                      // rows, so 2 removes 8 rows; in progressive 4:2:0 a
                                                                      // unit is two rows.
                                                                      f.cropping = true; f.cropBottom = 2; }),
       1920, 1080, 16, 9, 25, 1, 400000},
      {"high profile scaling lists", Sps([](auto& f) { f.scalingMatrix = true; }), 1920, 1080, 16, 9, 25, 0, 400000},
      {"4:4:4 scaling lists (12)", Sps([](auto& f) { f.profile = 244; f.chromaFormat = 3; f.scalingMatrix = true; }),
       1920, 1080, 16, 9, 25, 0, 400000},
      {"poc type 1 with a cycle", Sps([](auto& f) { f.pocType = 1; f.pocCycle = 5; }), 1920, 1080, 16, 9, 25, 0, 400000},
      {"poc type 2", Sps([](auto& f) { f.pocType = 2; }), 1920, 1080, 16, 9, 25, 0, 400000},
      {"fields of 1280x720 interlaced", Sps([](auto& f) { f.widthMbs = 80; f.heightMapUnits = 23; f.frameMbsOnly = false; }),
       1280, 736, 40, 23, 25, 1, 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVideoFormatProbe probe;
    ASSERT_TRUE(Parse(probe, AccessUnit(c.f)));
    const VideoFormatSummary& s = probe.Summary();
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.aspectX, c.aspectX);
    EXPECT_EQ(s.aspectY, c.aspectY);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.isInterlaced, c.interlaced);
    EXPECT_EQ(s.streamType, 2);
    EXPECT_EQ(Le64(probe.MediaType().format, layout::kVih2AvgTimePerFrame), c.avgTime);
    EXPECT_EQ(Le32(probe.MediaType().format, layout::kVih2PictAspectRatioX), static_cast<uint32_t>(c.aspectX));
  }
}

TEST(AvcHeader, Avc1MediaType) {
  SpsFields f;
  f.profile = 100;
  f.level = 41;
  const Bytes sps = SpsNal(f);
  const Bytes pps = PpsNal();
  CVideoFormatProbe probe;
  // The PPS comes after the slice here and must still be found.
  ASSERT_TRUE(Parse(probe, LengthPrefixed({AudNal(), sps, SliceNal(), pps})));
  const VideoMediaType& mt = probe.MediaType();
  EXPECT_EQ(mt.majorType, VideoMajorType::Video);
  EXPECT_EQ(mt.subtype, VideoSubtype::Avc1);
  EXPECT_EQ(mt.formatType, VideoFormatType::Mpeg2Video);
  // Each parameter set is stored behind a two-byte big-endian length, after the 132 bytes of the
  // fixed part.
  const size_t headerBytes = 2 + sps.size() + 2 + pps.size();
  ASSERT_EQ(mt.format.size(), 132 + headerBytes);
  const size_t bmi = layout::kVih2BmiHeader;
  EXPECT_EQ(Le32(mt.format, bmi + layout::kBiSize), 40u);
  EXPECT_EQ(Le32(mt.format, bmi + layout::kBiWidth), 1920u);
  EXPECT_EQ(Le32(mt.format, bmi + layout::kBiHeight), 1080u);
  EXPECT_EQ(Le16(mt.format, bmi + layout::kBiPlanes), 1u);
  EXPECT_EQ(Le16(mt.format, bmi + layout::kBiBitCount), 24u);
  EXPECT_EQ(Le32(mt.format, bmi + layout::kBiCompression), VideoFourCC('A', 'V', 'C', '1'));
  EXPECT_EQ(Le32(mt.format, layout::kVih2BitRate), 0u);
  EXPECT_EQ(Le32(mt.format, layout::kVih2InterlaceFlags), 0u);
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2StartTimeCode), 0u);
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2CbSequenceHeader), headerBytes);
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2Profile), 100u);
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2Level), 41u);
  // With the AVC1 subtype this field holds the size of the NAL length prefix, four bytes as
  // LengthPrefixed writes it.
  EXPECT_EQ(Le32(mt.format, layout::kMpeg2Flags), 4u);
  Bytes expected{static_cast<uint8_t>(sps.size() >> 8), static_cast<uint8_t>(sps.size())};
  expected.insert(expected.end(), sps.begin(), sps.end());
  expected.push_back(0);
  expected.push_back(static_cast<uint8_t>(pps.size()));
  expected.insert(expected.end(), pps.begin(), pps.end());
  EXPECT_EQ(Bytes(mt.format.begin() + 132, mt.format.end()), expected);
}

TEST(AvcHeader, EmulationPreventionIsRemovedForDecodingAndKeptInTheFormatBlock) {
  // A width of 0x100 macroblocks minus 1 and a time scale with zero bytes put
  // 00 00 sequences into the RBSP, which the writer escapes.
  SpsFields f;
  f.widthMbs = 32;
  f.unitsInTick = 1;
  f.timeScale = 0x00000032;  // 50
  const Bytes sps = SpsNal(f);
  const uint8_t escape[] = {0, 0, 3};
  // Without an escape in the input, the checks below would pass even if nothing were unescaped, so
  // the test stops here in that case.
  ASSERT_NE(std::search(sps.begin(), sps.end(), std::begin(escape), std::end(escape)), sps.end())
      << "the test SPS should contain an escape";
  CVideoFormatProbe probe;
  ASSERT_TRUE(Parse(probe, LengthPrefixed({sps, PpsNal()})));
  // 32 macroblocks of 16 pixels give 512. The time scale follows the escaped zeros of the tick
  // field, so an escape byte left in place would shift it and spoil the 25.
  EXPECT_EQ(probe.Summary().width, 512);
  EXPECT_EQ(probe.Summary().fps, 25);
  // 134 skips the 132 fixed bytes and the two length bytes; the stored SPS must still contain its
  // escapes.
  EXPECT_TRUE(std::equal(sps.begin(), sps.end(), probe.MediaType().format.begin() + 134));
}

// The parameter sets of an access unit without a delimiter begin at offset
// 0 of the buffer; they count as found like any other.
TEST(AvcHeader, SpsAtTheStartOfTheBuffer) {
  CVideoFormatProbe probe;
  EXPECT_TRUE(Parse(probe, LengthPrefixed({SpsNal({}), PpsNal(), SliceNal()})));
  // Now the PPS is at offset 0, so offset 0 must not mean "not found" for either parameter set.
  EXPECT_TRUE(Parse(probe, LengthPrefixed({PpsNal(), SpsNal({}), SliceNal()})));
}

TEST(AvcHeader, LaterSpsReplacesTheEarlierOne) {
  SpsFields sd;
  sd.widthMbs = 45;
  sd.heightMapUnits = 36;
  CVideoFormatProbe probe;
  // Both SPS units are complete and valid; the second gives 45 * 16 = 720 by 36 * 16 = 576.
  ASSERT_TRUE(Parse(probe, LengthPrefixed({SpsNal({}), SpsNal(sd), PpsNal()})));
  EXPECT_EQ(probe.Summary().width, 720);
  EXPECT_EQ(probe.Summary().height, 576);
}

TEST(AvcHeader, RejectedAccessUnitsLeaveThePreviousFormat) {
  CVideoFormatProbe probe;
  ASSERT_TRUE(Parse(probe, AccessUnit({})));
  // Both are copies, because the same probe is reused for every case and compared with them after
  // each one.
  const VideoFormatSummary before = probe.Summary();
  const VideoMediaType typeBefore = probe.MediaType();
  const Bytes unit = AccessUnit({});

  struct Case {
    const char* name;
    Bytes data;
  };
  // Some cases sit right at a limit. 20,000,000 / 20002 is 999.9, which must fail although it
  // would round to 1000; a time scale of 20000 gives exactly 1000 and is accepted above. 1 / 2000
  // frames per second rounds to 0. One macroblock row less four crop units of two rows leaves 16 -
  // 8 = 8 lines. The cut at 20 keeps the delimiter with its prefix (6 bytes), the SPS prefix (4)
  // and 10 bytes of the SPS. An Annex B start code 00 00 00 01 reads as a length of 1.
  const Case cases[] = {
      {"SPS only", LengthPrefixed({AudNal(), SpsNal({}), SliceNal()})},
      {"PPS only", LengthPrefixed({AudNal(), PpsNal(), SliceNal()})},
      {"no timing information", AccessUnit(Sps([](auto& f) { f.timing = false; }))},
      {"no VUI", AccessUnit(Sps([](auto& f) { f.vui = false; }))},
      {"num_units_in_tick 0: no timing", AccessUnit(Sps([](auto& f) { f.unitsInTick = 0; }))},
      {"time_scale 0", AccessUnit(Sps([](auto& f) { f.timeScale = 0; }))},
      {"1000/1: no frame rate after halving", AccessUnit(Sps([](auto& f) { f.unitsInTick = 1000; f.timeScale = 1; }))},
      {"period under 1000", AccessUnit(Sps([](auto& f) { f.timeScale = 20002; }))},
      {"8 high after cropping", AccessUnit(Sps([](auto& f) { f.heightMapUnits = 1; f.cropping = true; f.cropBottom = 4; }))},
      {"poc cycle beyond 255", AccessUnit(Sps([](auto& f) { f.pocType = 1; f.pocCycle = 300; }))},
      {"forbidden bit set on the SPS", LengthPrefixed({Bytes{0xE7}, PpsNal()})},
      {"SPS cut off by the end of the buffer", Bytes(unit.begin(), unit.begin() + 20)},
      {"SPS NAL with only its header byte", LengthPrefixed({Bytes{0x67}, PpsNal()})},
      {"SPS payload all zero", LengthPrefixed({[] { Bytes b(40, 0); b[0] = 0x67; return b; }(), PpsNal()})},
      {"length prefix beyond the buffer", Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0x67, 0x64, 0x00}},
      {"Annex B instead of length prefixes", AnnexB({SpsNal({}), PpsNal()})},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(probe, c.data));
    EXPECT_EQ(probe.Summary(), before);
    EXPECT_EQ(probe.MediaType(), typeBefore);
  }
}

// An SPS zero-filled after its first bytes makes the next ue(v) search run to
// the end of the data: the SPS is rejected rather than decoded from zeros.
TEST(AvcHeader, ExpGolombRunningOffTheSpsRejectsIt) {
  Bytes sps = SpsNal({});
  // Bytes 0 to 3 are the NAL header, profile, constraints and level. Byte 4 keeps its coded bits,
  // and everything after it becomes zero.
  std::fill(sps.begin() + 5, sps.end(), 0);
  CVideoFormatProbe probe;
  EXPECT_FALSE(Parse(probe, LengthPrefixed({sps, PpsNal()})));
  // The same SPS truncated right after level_idc.
  const Bytes full = SpsNal({});
  const Bytes shortSps(full.begin(), full.begin() + 4);
  EXPECT_FALSE(Parse(probe, LengthPrefixed({shortSps, PpsNal()})));
  EXPECT_FALSE(probe.IsFormatKnown());
}
