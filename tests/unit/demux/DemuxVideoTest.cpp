// The MPEG and H.264 video paths: cutting and joining pictures and access
// units, their times, the first decodable picture and format changes.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

class DemuxVideoTest : public DemuxFixture {
 protected:
  void VideoPes(std::optional<uint64_t> pts, const Bytes& payload) {
    ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = pts, .payload = payload});
  }
  // The packets of a PES, the first carrying only `firstBytes` of it.
  void VideoPesSplit(uint64_t pts, const Bytes& payload, size_t firstBytes) {
    const Bytes pes = tsbuilder::PesPacket({.streamId = 0xE0, .pts = pts, .payload = payload});
    for (size_t pos = 0; pos < pes.size();) {
      const size_t n = std::min<size_t>(pos == 0 ? firstBytes : 184, pes.size() - pos);
      ts.Packet({.pid = kVideoPid,
                 .payloadUnitStart = pos == 0,
                 .payload = Bytes(pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + n)),
                 .padWithFF = false});
      pos += n;
    }
  }
};

TEST_F(DemuxVideoTest, MpegStreamStartsAtTheFirstSequenceHeaderAndInterpolatesUntimedPictures) {
  struct Case {
    int frameRateCode;
    uint64_t expectedBPts;  // temporal reference 1, after an I-picture at 10 s with reference 2
  };
  const Case cases[] = {{3, 10 * kSecond - 3600}, {6, 10 * kSecond - 1800}, {9, 10 * kSecond - 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameRateCode);
    testing_support::IsolatedEnvironment caseEnv;
    ts.Clear();
    Recreate();
    Program(MpegProgram());
    // Entered in the middle of a GOP: these pictures have no sequence header.
    VideoPes(9 * kSecond, MpegPicture(4, 2));
    VideoPes(9 * kSecond + 3600, MpegPicture(5, 3));
    const Bytes sequence = MpegSequenceHeader(352, 288, 3, c.frameRateCode);
    const Bytes intra = MpegPicture(2, 1, 3000);
    const Bytes bidirectional = MpegPicture(1, 3, 500);
    VideoPes(10 * kSecond, Concat({sequence, intra, bidirectional}));
    VideoPes(10 * kSecond + 7200, MpegPicture(5, 2));
    VideoPes(10 * kSecond + 10800, MpegPicture(3, 3));
    Feed();

    const std::vector<TakenSample> samples = TakeAllVideo();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].bytes, Concat({sequence, intra}));
    EXPECT_EQ(samples[0].frameType, 'I');
    EXPECT_EQ(samples[0].ptsBase, 10 * kSecond);
    EXPECT_EQ(samples[1].bytes, bidirectional);
    EXPECT_EQ(samples[1].frameType, 'B');
    EXPECT_TRUE(samples[1].hasPts);
    EXPECT_NEAR(static_cast<double>(samples[1].ptsBase), static_cast<double>(c.expectedBPts), 1.0);
    EXPECT_EQ(samples[2].ptsBase, 10 * kSecond + 7200);
    EXPECT_TRUE(caseEnv.LogContains("  MPEG I-FRAME found 10.000 ") || caseEnv.LogContains("  MPEG I-FRAME found 10.000000 "));
  }
}

// Pictures shorter than a packet, one PES each: every picture keeps the PTS
// of its own PES.
TEST_F(DemuxVideoTest, MpegPicturesShorterThanAPacketKeepTheirOwnPts) {
  Program(MpegProgram());
  VideoPes(kSecond, Concat({MpegSequenceHeader(), MpegPicture(0, 1, 60)}));
  for (int i = 1; i <= 10; ++i) VideoPes(kSecond + static_cast<uint64_t>(i) * 3600, MpegPicture(i, 2, 40));
  Feed();
  const std::vector<TakenSample> samples = TakeAllVideo();
  ASSERT_EQ(samples.size(), 10u);
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].ptsBase, kSecond + i * 3600) << i;
}

// One PES holds several pictures and a packet after them is lost: the
// pictures complete before the loss are delivered, the one the loss cuts
// through is dropped, and the next PES's picture comes marked.
TEST_F(DemuxVideoTest, MpegPicturesCompleteBeforeALossInTheSamePesAreKept) {
  Program(MpegProgram());
  const Bytes intra = Concat({MpegSequenceHeader(), MpegPicture(2, 1, 900)});
  const Bytes predicted = MpegPicture(5, 2, 700);
  VideoPes(kSecond, Concat({intra, predicted, MpegPicture(3, 3, 900)}));
  ts.ContinuityJump(kVideoPid);
  VideoPes(kSecond + 10800, MpegPicture(8, 2, 300));
  VideoPes(kSecond + 14400, MpegPicture(6, 3, 300));
  Feed();
  const std::vector<TakenSample> samples = TakeAllVideo();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].bytes, intra);
  EXPECT_EQ(samples[0].ptsBase, kSecond);
  EXPECT_EQ(samples[1].bytes, predicted);
  EXPECT_EQ(samples[2].ptsBase, kSecond + 10800);
  bool lossLogged = false;
  for (const std::string& m : env.LogMessages()) lossLogged |= m.rfind("Video Continuity error", 0) == 0;
  EXPECT_TRUE(lossLogged);
}

TEST_F(DemuxVideoTest, PesHeaderSplitOverTwoPacketsIsParsedWithTheSecond) {
  Program(MpegProgram());
  VideoPesSplit(kSecond, Concat({MpegSequenceHeader(), MpegPicture(0, 1)}), 8);
  VideoPesSplit(kSecond + 3600, MpegPicture(1, 2), 12);
  VideoPes(kSecond + 7200, MpegPicture(2, 2));
  Feed();
  EXPECT_TRUE(env.LogContains("demux:vid Incomplete PES ( Avail 8 )"));
  EXPECT_TRUE(env.LogContains("demux:vid Incomplete PES ( Avail 12/26 )"));
  const std::vector<TakenSample> samples = TakeAllVideo();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].ptsBase, kSecond);
  EXPECT_EQ(samples[1].ptsBase, kSecond + 3600);
}

TEST_F(DemuxVideoTest, H264AccessUnitsStartAtDelimitersOrElseAtEachTimedPes) {
  struct Case {
    const char* name;
    bool delimiters;
  };
  for (const Case& c : {Case{"with delimiters", true}, Case{"without delimiters", false}}) {
    SCOPED_TRACE(c.name);
    ts.Clear();
    Recreate();
    Program(H264Program());
    // Without a delimiter the unit opens with an SEI: the header reader does
    // not take an SPS at the very start of an access unit.
    const Bytes sei = Nal(0x06, 16);
    const Bytes first = Concat({c.delimiters ? Bytes{} : StartCode4(sei), H264AccessUnit(c.delimiters, true, 400)});
    const Bytes second = H264AccessUnit(c.delimiters, false, 300, false);
    VideoPes(kSecond, first);
    // The second access unit comes in two PES, the second without a PTS.
    VideoPes(kSecond + 3600, Bytes(second.begin(), second.begin() + 100));
    VideoPes(std::nullopt, Bytes(second.begin() + 100, second.end()));
    VideoPes(kSecond + 7200, H264AccessUnit(c.delimiters, false));
    VideoPes(kSecond + 10800, H264AccessUnit(c.delimiters, false));
    Feed();

    // Without delimiters a unit is complete only when the chunk that opens
    // the next one is; the last two stay open.
    const std::vector<TakenSample> samples = TakeAllVideo();
    ASSERT_EQ(samples.size(), c.delimiters ? 3u : 2u);
    std::vector<Bytes> expectedFirst;
    expectedFirst.push_back(c.delimiters ? Bytes{0x09, 0xF0} : sei);
    expectedFirst.push_back(H264Sps());
    expectedFirst.push_back(H264Pps());
    expectedFirst.push_back(Nal(0x65, 400));
    EXPECT_EQ(LengthPrefixedNals(samples[0].bytes), expectedFirst);
    EXPECT_EQ(samples[0].ptsBase, kSecond);
    EXPECT_EQ(samples[0].frameType, 'I');
    EXPECT_EQ(samples[1].ptsBase, kSecond + 3600);
    EXPECT_EQ(samples[1].frameType, '?');
    EXPECT_EQ(LengthPrefixedNals(samples[1].bytes).back(), Nal(0x41, 300));
  }
}

// NAL units behind 3-byte start codes take a byte more as length-prefixed
// units; the chunk that holds them may span PES and reads, and be scanned in
// pieces.
TEST_F(DemuxVideoTest, H264NalUnitsBehindThreeByteStartCodesStaySeparate) {
  const Bytes aud = {0x09, 0xF0};
  const Bytes sei = Nal(0x06, 20);
  const Bytes slice = Nal(0x65, 200);
  const Bytes big1 = Nal(0x65, 30000);
  const Bytes big2 = Nal(0x65, 50000);
  const Bytes big3 = Nal(0x65, 700);
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;  // the access unit's data, one PES each (and one read each)
    std::vector<Bytes> nals;
  };
  const Bytes head = Concat({StartCode4(aud), StartCode4(H264Sps()), StartCode4(H264Pps())});
  const Bytes slices = Concat({StartCode3(big1), StartCode3(big2), StartCode3(big3)});
  const size_t half = 20000;
  const Case cases[] = {
      {"one PES", {Concat({head, StartCode4(sei), StartCode3(slice)})}, {aud, H264Sps(), H264Pps(), sei, slice}},
      {"three slices over PES and reads",
       {Concat({head, Bytes(slices.begin(), slices.begin() + half)}), Bytes(slices.begin() + half, slices.end())},
       {aud, H264Sps(), H264Pps(), big1, big2, big3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::IsolatedEnvironment caseEnv;
    ts.Clear();
    Recreate();
    Program(H264Program());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      VideoPes(kSecond + i, c.pieces[i]);
      Feed();
    }
    VideoPes(kSecond + 3600, H264AccessUnit(true, false));
    Feed();
    const std::vector<TakenSample> samples = TakeAllVideo();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].ptsBase, kSecond);
    EXPECT_EQ(LengthPrefixedNals(samples[0].bytes), c.nals);
  }
}

TEST_F(DemuxVideoTest, H264AccessUnitWithAContinuityErrorIsDroppedAndTheNextIsMarked) {
  Program(H264Program());
  VideoPes(kSecond, H264AccessUnit(true, true));
  VideoPes(kSecond + 3600, H264AccessUnit(true, false, 400, false));
  ts.ContinuityJump(kVideoPid);
  VideoPes(kSecond + 7200, H264AccessUnit(true, false, 400, false));
  VideoPes(kSecond + 10800, H264AccessUnit(true, false));
  Feed();
  const std::vector<TakenSample> samples = TakeAllVideo();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].ptsBase, kSecond);
  EXPECT_TRUE(samples[0].discontinuity) << "the first after a new program";
  EXPECT_EQ(samples[1].ptsBase, kSecond + 7200);
  EXPECT_TRUE(samples[1].discontinuity);
  EXPECT_TRUE(env.LogContains("Video Continuity error... 6 ( prev 4 )"));
}

// Start codes that overlap (00 00 01 00 00 01 ...) cut pieces of three
// bytes, whose code byte is the next piece's first; the pictures behind them
// still come whole with their times. The sanitizer build catches a read past such a piece.
TEST_F(DemuxVideoTest, OverlappingStartCodesCutShortPiecesThatAreNotReadPastTheirEnd) {
  const Bytes prefixes[] = {{},
                            {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00},
                            {0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0x00},
                            {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0x00}};
  for (const Bytes& prefix : prefixes) {
    SCOPED_TRACE(testing::PrintToString(prefix));
    testing_support::IsolatedEnvironment caseEnv;
    ts.Clear();
    Recreate();
    Program(MpegProgram());
    const Bytes intra = Concat({MpegSequenceHeader(), MpegPicture(0, 1)});
    VideoPes(kSecond, Concat({prefix, intra}));
    VideoPes(kSecond + 3600, Concat({intra}));
    for (int i = 1; i <= 3; ++i) VideoPes(kSecond + 3600 * static_cast<uint64_t>(i + 1), MpegPicture(i, 2));
    Feed();
    const std::vector<TakenSample> samples = TakeAllVideo();
    ASSERT_GE(samples.size(), 3u);
    EXPECT_EQ(samples[samples.size() - 3].bytes, intra);
    EXPECT_EQ(samples[samples.size() - 3].ptsBase, kSecond + 3600);
    EXPECT_EQ(samples[samples.size() - 2].bytes, MpegPicture(1, 2));
    EXPECT_EQ(samples.back().ptsBase, kSecond + 3 * 3600);
  }
}

// A picture or access unit that never ends (no start code after it, or
// NAL units without a delimiter or a PTS) is dropped once it holds more than
// its cap, and the stream plays on from the next sound unit.
TEST_F(DemuxVideoTest, UnitsWithoutEndAreDroppedAtTheirCapAndTheStreamResyncs) {
  const size_t endless = CDeMultiplexer::kMaxVideoUnitBytes + 2 * 184 * 210;
  for (const bool h264 : {false, true}) {
    SCOPED_TRACE(h264 ? "H.264" : "MPEG-2");
    testing_support::IsolatedEnvironment caseEnv;
    ts.Clear();
    Recreate();
    Program(h264 ? H264Program() : MpegProgram());
    const auto unit = [h264](bool first) {
      return h264 ? H264AccessUnit(true, first) : first ? Concat({MpegSequenceHeader(), MpegPicture(0, 1)})
                                                        : MpegPicture(1, 2);
    };
    VideoPes(kSecond, unit(true));
    if (h264) {
      // NAL units of 64 KiB in PES without PTS, no delimiter among them.
      const Bytes slices = StartCode3(Nal(0x41, 64 * 1024));
      for (size_t held = 0; held < endless; held += slices.size()) VideoPes(std::nullopt, slices);
    } else {
      VideoPes(kSecond + 3600, Concat({MpegPicture(1, 2, 100), Filler(endless)}));
    }
    Feed();
    VideoPes(3 * kSecond, unit(true));
    VideoPes(3 * kSecond + 3600, unit(false));
    VideoPes(3 * kSecond + 7200, unit(false));
    Feed();
    EXPECT_TRUE(caseEnv.LogContains("demux:vid picture or access unit longer than 16777216 bytes dropped"));
    const std::vector<TakenSample> samples = TakeAllVideo();
    // The H.264 unit at 1 s is the one that never ends: the NAL units
    // after it join it.
    ASSERT_EQ(samples.size(), h264 ? 2u : 3u);
    if (!h264) {
      EXPECT_EQ(samples.front().ptsBase, kSecond);
    }
    const TakenSample& resynced = samples[samples.size() - 2];
    EXPECT_EQ(resynced.ptsBase, 3 * kSecond);
    EXPECT_TRUE(resynced.discontinuity);
    for (const TakenSample& sample : samples) EXPECT_LE(sample.bytes.size(), CDeMultiplexer::kMaxVideoUnitBytes);
  }
}

TEST_F(DemuxVideoTest, PictureSizeChangesAreReportedOnce) {
  Program(MpegProgram());
  VideoPes(kSecond, Concat({MpegSequenceHeader(352, 288), MpegPicture(0, 1)}));
  VideoPes(kSecond + 3600, Concat({MpegSequenceHeader(352, 288), MpegPicture(0, 1)}));
  VideoPes(kSecond + 7200, Concat({MpegSequenceHeader(720, 576), MpegPicture(0, 1)}));
  VideoPes(kSecond + 10800, Concat({MpegSequenceHeader(720, 576), MpegPicture(0, 1)}));
  Feed();
  const std::vector<std::array<int32_t, 7>> expected = {{1, 352, 288, 16, 9, 15000000, 0},
                                                        {1, 720, 576, 16, 9, 15000000, 0}};
  EXPECT_EQ(host.videoFormatChanges, expected);
  EXPECT_TRUE(env.LogContains("DeMultiplexer: 101 video format changed: res=720x576 aspectRatio=16:9 fps=25 isInterlaced=0"));
  // The program's first video format completes the change announced when
  // the program appeared.
  EXPECT_EQ(host.mediaTypeChanges, std::vector<int32_t>{3});
}

}  // namespace
}  // namespace demux_test
