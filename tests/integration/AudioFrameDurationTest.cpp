// How long audio frames play, read from their headers, against ffprobe's
// packet durations of the same elementary streams that ffmpeg writes: the
// start-up rule and the audio pin count a sample up to where its frames end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "demux/AudioFrame.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"

namespace {

struct EncodedAudio {
  const char* name;
  const char* options;  // encoder, rate and container of the raw stream
  const char* file;
};

class AudioFrameTiming : public ::testing::TestWithParam<EncodedAudio> {};

TEST_P(AudioFrameTiming, HeadersGiveFfprobesPacketDurations) {
  if (!testing_support::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  testing_support::IsolatedEnvironment env;
  const auto path = env.dir() / GetParam().file;
  ASSERT_TRUE(testing_support::Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 " +
                                     std::string(GetParam().options) + " '" + path.string() + "'"));
  const std::string bytes = testing_support::ReadFile(path);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());

  // ffprobe's durations, in 100 ns units, packet by packet (it prints whole
  // microseconds: 10 units).
  std::istringstream lines(testing_support::Capture(
      "ffprobe -v error -select_streams a:0 -show_entries packet=duration_time -of csv=p=0 '" + path.string() + "'"));
  std::vector<double> expected;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) expected.push_back(std::stod(line) * 1e7);
  ASSERT_GT(expected.size(), 10u);

  // The stream is one chain of frames from its first byte.
  const std::vector<size_t> frames = AudioFrameChain(data, bytes.size(), 1);
  ASSERT_EQ(frames.size(), expected.size());
  double total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t one = AudioFrameDuration(data + frames[i], bytes.size() - frames[i]);
    EXPECT_NEAR(static_cast<double>(one), expected[i], 10.0) << "frame " << i;
    total += expected[i];
  }
  // A sample's duration is its frames'.
  EXPECT_NEAR(static_cast<double>(AudioSampleDuration(data, bytes.size(), 1)), total,
              10.0 * static_cast<double>(frames.size()));
  // A sample that begins with the tail of a frame is timed from its first
  // whole frame on.
  const size_t tail = frames[1] - 3;
  EXPECT_NEAR(static_cast<double>(AudioSampleDuration(data + tail, bytes.size() - tail, 8192)), total - expected[0],
              10.0 * static_cast<double>(frames.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, AudioFrameTiming,
    ::testing::Values(EncodedAudio{"Mp2", "-c:a mp2 -b:a 192k -f mp2", "a.mp2"},
                      EncodedAudio{"Mp3At24kHz", "-c:a libmp3lame -ar 24000 -f mp3 -write_xing 0 -id3v2_version 0", "a.mp3"},
                      EncodedAudio{"Ac3", "-c:a ac3 -f ac3", "a.ac3"},
                      EncodedAudio{"Eac3", "-c:a eac3 -f eac3", "a.eac3"},
                      EncodedAudio{"AacAdts", "-c:a aac -ar 44100 -f adts", "a.aac"},
                      EncodedAudio{"Dts", "-c:a dca -strict -2 -ar 48000 -f dts", "a.dts"}),
    [](const ::testing::TestParamInfo<EncodedAudio>& info) { return std::string(info.param.name); });

}  // namespace
