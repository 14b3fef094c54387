// The MPEG and H.264 video paths: cutting and joining pictures and access
// units, their times, the first decodable picture and format changes.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

class DemuxVideoTest : public DemuxFixture {
 protected:
  void VideoPes(uint64_t pts, const Bytes& payload) { ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = pts, .payload = payload}); }
  void VideoPes(const Bytes& payload) { ts.Pes(kVideoPid, {.streamId = 0xE0, .payload = payload}); }
};

TEST_F(DemuxVideoTest, H264AccessUnitsBecomeLengthPrefixedSamples) {
  Program(H264Program());
  VideoPes(kSecond, H264AccessUnit(true, true));
  VideoPes(kSecond + 3600, H264AccessUnit(true, false, 200, false));
  VideoPes(kSecond + 7200, H264AccessUnit(true, false));
  Feed();
  const std::vector<TakenSample> samples = TakeAllVideo();
  ASSERT_EQ(samples.size(), 2u);
}

}  // namespace
}  // namespace demux_test
