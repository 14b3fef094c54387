#include <gtest/gtest.h>

#include "sources/Sdp.h"

using namespace rtsp;

namespace {

// What a TV server's description looks like, with the range line swapped in.
std::string Description(const std::string& rangeLine) {
  return "v=0\r\n"
         "o=- 1188340656180883 1 IN IP4 192.168.1.10\r\n"
         "s=Session streamed by the TV server\r\n"
         "t=0 0\r\n"
         "a=tool:Server\r\n"
         "a=type:broadcast\r\n"
         "a=control:*\r\n" +
         rangeLine +
         "m=video 0 RTP/AVP 33\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=control:track1\r\n";
}

}  // namespace

TEST(SdpRange, DurationFromEveryRangeForm) {
  struct Case {
    const char* line;
    int durationMs;  // -1: no range found, the duration is kept
  };
  const Case cases[] = {
      {"a=range:npt=0-3600.5\r\n", 3600500},
      {"a=range:npt=0.000-11.920\r\n", 11920},
      {"a=range:npt=10-70\r\n", 60000},
      {"a=range: npt=0-3600.5\r\n", 3600500},  // a blank after the colon
      {"a=range:npt=0-\r\n", 0},                // live: open range
      {"a=range:npt=now-\r\n", 0},              // live
      {"a=range: npt=now-\r\n", 0},
      {"a=range:npt=25-\r\n", 0},                // open range that does not start at 0
      {"a=range:npt=0-1:00:00.5\r\n", 3600500},  // hours:minutes:seconds
      {"a=range:npt=0-0:10:00\r\n", 600000},
      {"a=range:npt=50-20\r\n", 0},  // ends before it starts
      {"a=range:clock=19961108T142300Z-19961108T143520Z\r\n", -1},
      {"a=range:npt=12\r\n", -1},  // no dash: not a range
      // Times that are no times refuse the range.
      {"a=range:npt=nan-30\r\n", -1},
      {"a=range:npt=0-nan\r\n", 0},  // not a number: no end, an open range
      {"a=range:npt=0-1e999\r\n", -1},
      {"a=range:npt=inf-5\r\n", -1},
      {"a=range:npt=0-1e306:00:00\r\n", -1},
      {"a=range:npt=0-99999999999\r\n", 2147483647},  // finite, longer than the count: the longest
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto range = FindNptRange(Description(c.line));
    if (c.durationMs < 0) {
      EXPECT_FALSE(range.has_value());
    } else {
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(RangeDurationMilliseconds(*range), c.durationMs);
    }
  }
}

TEST(SdpRange, FirstNptRangeWinsAndOtherRangesAreSkipped) {
  const std::string sdp =
      "v=0\r\na=range:clock=19961108T142300Z-\r\nm=video 0 RTP/AVP 33\r\na=range:npt=0-20\r\na=range:npt=0-30\r\n";
  const auto range = FindNptRange(sdp);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(RangeDurationMilliseconds(*range), 20000);
  // The end number is read from the range's own line, not from a later one.
  const auto open = FindNptRange("v=0\na=range:npt=0-\nm=video 0 RTP/AVP 33\na=x:-5\n");
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->hasEnd);
}

TEST(SdpParse, MediaControlAndCodec) {
  const auto sdp = ParseSdp(Description("a=range:npt=0-10\r\n") +
                            "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4-GENERIC/48000/2\r\na=control:rtsp://other/x/track2\r\n");
  ASSERT_TRUE(sdp.has_value());
  EXPECT_EQ(sdp->control, "*");
  ASSERT_EQ(sdp->media.size(), 2u);
  EXPECT_EQ(sdp->media[0].medium, "video");
  EXPECT_EQ(sdp->media[0].protocol, "RTP/AVP");
  EXPECT_EQ(sdp->media[0].payloadType, 33);
  EXPECT_EQ(sdp->media[0].codecName, "MP2T");  // static payload type, no rtpmap
  EXPECT_EQ(sdp->media[0].clockRate, 90000u);
  EXPECT_EQ(sdp->media[0].control, "track1");
  EXPECT_EQ(sdp->media[1].codecName, "MPEG4-GENERIC");
  EXPECT_EQ(sdp->media[1].clockRate, 48000u);

  EXPECT_FALSE(ParseSdp("RTSP/1.0 200 OK\r\n").has_value());
  const auto empty = ParseSdp("v=0\r\ns=x\r\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->media.empty());
}

TEST(SdpParse, ControlUrlsResolveAgainstTheBase) {
  EXPECT_EQ(ResolveControlUrl("rtsp://h:554/stream1", "*"), "rtsp://h:554/stream1");
  EXPECT_EQ(ResolveControlUrl("rtsp://h:554/stream1", ""), "rtsp://h:554/stream1");
  EXPECT_EQ(ResolveControlUrl("rtsp://h:554/stream1", "track1"), "rtsp://h:554/stream1/track1");
  EXPECT_EQ(ResolveControlUrl("rtsp://h:554/stream1/", "track1"), "rtsp://h:554/stream1/track1");
  EXPECT_EQ(ResolveControlUrl("rtsp://h:554/stream1", "rtsp://h:554/stream1/stream=0"),
            "rtsp://h:554/stream1/stream=0");
}

// Where a PLAY's stream starts on the caller's timeline, by the answer's
// Range: as it is for a start asked as it is, back from the server's end
// for one placed from there, the live edge for a server without an end.
TEST(PlayAnswer, StartOnCallerTimeline) {
  struct Case {
    const char* name;
    std::optional<double> asked;
    const char* rangeHeader;  // nullptr: the answer has none
    double serverSeconds, callerDuration, liveEdge;
    std::optional<double> expected;
  } cases[] = {
      {"recording, answered as asked", 30.0, "npt=30.000-120", 120, 0, 0, 30.0},
      {"recording, answered from its start", 30.0, "npt=0-120", 120, 0, 0, 0.0},
      {"no Range in the answer", 30.0, nullptr, 120, 0, 0, std::nullopt},
      {"timeshift placed from the end, answered as asked", 3009.5, "npt=3009.5-3600", 3600, 3590.5, 3590.5, 3000.0},
      {"timeshift, answered its end (the live edge)", 3600.0, "npt=3600-", 3600, 100, 100, 100.0},
      {"timeshift, answered now", 3590.0, "npt=now-", 3600, 100, 100, 100.0},
      {"timeshift, answered before the caller's start", 0.0, "npt=0-", 3600, 100, 100, 0.0},
      {"live (open range), answered now- to 40", 40.0, "npt=now-", 0, 0, 2.5, 2.5},
      {"live, answered 0- to 30", 30.0, "npt=0-", 0, 0, 0, 0.0},
      {"live, refused, then its own running time", std::nullopt, "npt=39.04-", 0, 0, 1.0, 1.0},
      {"live, refused, running time close to the start asked", std::nullopt, "npt=0.2-", 0, 0, 1.0, 1.0},
      {"no range announced but seeks as asked", 20.0, "npt=20.1-", 0, 0, 0, 20.1},
      {"live placed from the end", 0.0, "npt=0-", 0, 12, 12, 12.0},
      {"not an NPT range", 30.0, "clock=20261225T160000Z-", 120, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayAnswer play;
    play.asked = c.asked;
    if (c.rangeHeader) play.answered = ParseRangeHeader(c.rangeHeader);
    play.serverSeconds = c.serverSeconds;
    play.callerDuration = c.callerDuration;
    play.liveEdge = c.liveEdge;
    const std::optional<double> got = StartOnCallerTimeline(play);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9);
    }
  }
}
