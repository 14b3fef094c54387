/*
 * Checks how a source name is sorted into kinds by its ending, its prefix and its length, whatever
 * the letter case. The live address test is checked apart, because there the case does matter.
 */
#include <gtest/gtest.h>

#include "filter/SourceKind.h"

using brisklet::ClassifySource;
using brisklet::SourceKind;

TEST(SourceKind, ClassificationTable) {
  struct Case {
    const char* name;
    SourceKind kind;
  };
  const Case cases[] = {
      {"a.tsp", SourceKind::File},  // 5 bytes: too short for the .tsp test
      {"ab.tsp", SourceKind::RtspFile},
      {"REC.TSP", SourceKind::RtspFile},
      {"rec.ts.tsp", SourceKind::RtspFile},
      {"rtsp://server/a.tsp", SourceKind::RtspFile},  // the .tsp test comes first
      {"RTSP://server/stream2", SourceKind::Rtsp},
      {"rtsp://server/STREAM2", SourceKind::Rtsp},
      {"rtsp://x", SourceKind::Rtsp},
      {"rtsp://", SourceKind::File},  // 7 bytes
      {"D:\\TV\\LIVE1.TSBUFFER", SourceKind::TimeshiftBuffer},
      {".tsbuffer", SourceKind::TimeshiftBuffer},
      {"tsbuffer", SourceKind::File},
      {"/rec/show.ts", SourceKind::File},
      {"", SourceKind::File},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifySource(c.name), c.kind) << c.name;
}

TEST(SourceKind, LiveAddressIsCaseSensitive) {
  EXPECT_TRUE(brisklet::IsLiveRtspAddress("RTSP://server/stream2"));
  EXPECT_FALSE(brisklet::IsLiveRtspAddress("rtsp://server/STREAM2"));
  // The lower-case prefix is the same as above, but a different last part: the prefix alone does
  // not make an address live.
  EXPECT_FALSE(brisklet::IsLiveRtspAddress("rtsp://server/rec5"));
}
