// The demultiplexer against streams that ffmpeg makes at test time, judged
// by ffmpeg's own elementary-stream extraction and ffprobe's timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/AnnexB.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

using testing_support::ReadFile;

using testing_support::Capture;
using testing_support::Quote;
using testing_support::ShellQuiet;

// ffprobe's packet PTS of one stream ("v:0", "a:0"), in stream order, on
// the 33-bit clock (ffprobe counts those past a wrap on from it, or below
// zero).
std::vector<uint64_t> ProbePts(const std::filesystem::path& file, const char* stream) {
  std::istringstream lines(Capture("ffprobe -v error -select_streams " + std::string(stream) +
                                   " -show_entries packet=pts -of csv=p=0 " + Quote(file)));
  std::vector<uint64_t> pts;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "N/A") pts.push_back(static_cast<uint64_t>(std::stoll(line)) & ((uint64_t{1} << 33) - 1));
  return pts;
}

Bytes Extract(const std::filesystem::path& file, const char* stream, const std::filesystem::path& out) {
  if (!ShellQuiet("ffmpeg -y -v error -i " + Quote(file) + " -map 0:" + stream + " -c copy -f data " + Quote(out))) return {};
  const std::string bytes = ReadFile(out);
  return Bytes(bytes.begin(), bytes.end());
}

using testing_support::AnnexBNals;

struct FfmpegCase {
  const char* name;
  const char* encode;  // codec options
  bool h264;
  int width, height;
  // Remuxed by ffmpeg with this -output_ts_offset (s), 0: not remuxed.
  double remuxOffset = 0;
};

class DemuxFfmpegTest : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(DemuxFfmpegTest, SamplesEqualTheElementaryStreamsAndTheirTimestamps) {
  const FfmpegCase& c = GetParam();
  testing_support::IsolatedEnvironment env;
  const std::filesystem::path ts = env.dir() / "stream.ts";
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  ASSERT_TRUE(ShellQuiet("ffmpeg -y -v error -f lavfi -i testsrc=size=" + size +
                  ":rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -fflags +bitexact "
                  "-flags:v +bitexact -flags:a +bitexact " +
                  c.encode + " " + Quote(ts)))
      << "ffmpeg could not make the stream";
  if (c.remuxOffset > 0) {
    const std::filesystem::path remuxed = env.dir() / "remuxed.ts";
    ASSERT_TRUE(ShellQuiet("ffmpeg -y -v error -i " + Quote(ts) + " -c copy -map 0 -output_ts_offset " +
                           std::to_string(c.remuxOffset) + " -f mpegts " + Quote(remuxed)));
    std::filesystem::rename(remuxed, ts);
  }

  TestDemuxHost host;
  const DemuxRun run = RunDemux(ts, host);
  EXPECT_TRUE(run.endOfFile);
  EXPECT_EQ(run.format.width, c.width);
  EXPECT_EQ(run.format.height, c.height);
  ASSERT_FALSE(run.video.empty());
  ASSERT_FALSE(run.audio.empty());

  // Video: every picture or access unit, the last included.
  const Bytes videoEs = Extract(ts, "v:0", env.dir() / "video.es");
  ASSERT_FALSE(videoEs.empty());
  if (c.h264) {
    std::vector<Bytes> nals;
    for (const TakenSample& s : run.video)
      for (Bytes& nal : LengthPrefixedNals(s.bytes)) nals.push_back(std::move(nal));
    for (Bytes& nal : nals)
      while (!nal.empty() && nal.back() == 0) nal.pop_back();
    EXPECT_EQ(nals, AnnexBNals(videoEs));
  } else {
    Bytes joined;
    for (const TakenSample& s : run.video) joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
    EXPECT_EQ(joined, videoEs);
  }
  const std::vector<uint64_t> videoPts = ProbePts(ts, "v:0");
  ASSERT_EQ(videoPts.size(), run.video.size());
  for (size_t i = 0; i < run.video.size(); ++i) {
    ASSERT_TRUE(run.video[i].hasPts) << i;
    EXPECT_EQ(run.video[i].ptsBase, videoPts[i]) << i;
  }

  // Audio: a contiguous run of the elementary stream, from its first PES on.
  const Bytes audioEs = Extract(ts, "a:0", env.dir() / "audio.es");
  Bytes joined;
  for (const TakenSample& s : run.audio) {
    joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
  }
  const auto at = std::search(audioEs.begin(), audioEs.end(), joined.begin(), joined.end());
  ASSERT_TRUE(at != audioEs.end()) << "audio samples are not a run of the elementary stream";
  const auto offset = static_cast<size_t>(at - audioEs.begin());
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(audioEs.size() - offset - joined.size(), 0u) << "the last PES is missing";
  // The PES timestamps are those of the frames that begin them.
  const std::vector<uint64_t> audioPts = ProbePts(ts, "a:0");
  size_t next = 0;
  for (const TakenSample& s : run.audio) {
    if (!s.hasPts) continue;
    while (next < audioPts.size() && audioPts[next] != s.ptsBase) ++next;
    ASSERT_LT(next, audioPts.size()) << "PTS " << s.ptsBase << " is not one of ffprobe's";
  }
  // Times run on without a hole or a jump: audio PES in order, pictures (in
  // display order) a frame apart.
  std::vector<REFERENCE_TIME> audioTimes, videoTimes;
  for (const TakenSample& s : run.audio)
    if (s.hasTime) audioTimes.push_back(s.mediaTime);
  for (const TakenSample& s : run.video)
    if (s.hasTime) videoTimes.push_back(s.mediaTime);
  EXPECT_TRUE(std::is_sorted(audioTimes.begin(), audioTimes.end()));
  std::sort(videoTimes.begin(), videoTimes.end());
  for (size_t i = 1; i < videoTimes.size(); ++i) EXPECT_NEAR(videoTimes[i] - videoTimes[i - 1], 400000, 10000) << i;  // times are whole ms
  EXPECT_LE(std::count_if(run.audio.begin(), run.audio.end(), [](const TakenSample& s) { return s.discontinuity; }), 1);
  EXPECT_LE(std::count_if(run.video.begin(), run.video.end(), [](const TakenSample& s) { return s.discontinuity; }), 1);
}

// x264 access units (-bf 0, with delimiters) two to a PES, one packet lost
// inside one access unit of a pair: each access unit is judged by its own
// bytes. The damaged one is left out, unless it is the key picture decoding
// starts from (then it is kept, marked); every other is delivered whole, the
// first after the damage marked.
class DemuxLossTest : public DemuxFixture {};

TEST_F(DemuxLossTest, AccessUnitsSharingAPesWithALossAreJudgedEachByItsOwnBytes) {
  const std::filesystem::path es = env.dir() / "video.h264";
  ASSERT_TRUE(ShellQuiet("ffmpeg -y -v error -f lavfi -i testsrc2=size=480x320:rate=25 -t 1.2 -pix_fmt yuv420p "
                         "-c:v libx264 -bf 0 -g 10 -qp 10 -x264-params aud=1 -f h264 " + Quote(es)))
      << "ffmpeg could not make the stream";
  const std::string esBytes = ReadFile(es);
  const Bytes annexB(esBytes.begin(), esBytes.end());
  // The access units, each from its delimiter on.
  std::vector<Bytes> units;
  for (const Bytes& nal : AnnexBNals(annexB)) {
    if ((nal[0] & 0x1F) == 9 || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0x00, 0x00, 0x00, 0x01});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  ASSERT_GE(units.size(), 24u);

  struct Case {
    const char* name;
    size_t damaged;  // the access unit a packet is lost from (10 is a key picture)
    bool kept;
  };
  for (const Case& c : {Case{"the first of a pair", 6, false}, Case{"the second of a pair", 5, false},
                        Case{"a key picture", 10, true}}) {
    SCOPED_TRACE(c.name);
    ts.Clear();
    Recreate();
    Program(H264Program());
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
      const uint64_t pts = kSecond + i * 3600;
      ts.Pcr(kVideoPid, pts - 9000);
      const Bytes pes = tsbuilder::PesPacket({.streamId = 0xE0, .pts = pts, .payload = Concat({units[i], units[i + 1]})});
      // A packet wholly inside the damaged unit (the PES header is 14 bytes).
      size_t lost = SIZE_MAX;
      if (c.damaged / 2 == i / 2) {
        const size_t begin = 14 + (c.damaged == i ? 0 : units[i].size());
        const size_t end = begin + units[c.damaged].size();
        lost = (begin + end) / 2 / 184;
        ASSERT_TRUE(lost * 184 > begin && (lost + 1) * 184 < end) << "the unit is too short for a packet inside";
      }
      for (size_t pos = 0, index = 0; pos < pes.size(); pos += 184, ++index) {
        const size_t n = std::min<size_t>(184, pes.size() - pos);
        if (index == lost) {
          ts.ContinuityJump(kVideoPid);
          continue;
        }
        ts.Packet({.pid = kVideoPid,
                   .payloadUnitStart = pos == 0,
                   .payload = Bytes(pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + n)),
                   .padWithFF = false});
      }
    }
    Feed();
    const std::vector<TakenSample> video = TakeAllVideo();

    // The last unit stays open: nothing after it completes it. The pair's
    // second unit has no PTS of its own.
    const size_t complete = units.size() / 2 * 2 - 1;
    std::vector<size_t> expected;
    for (size_t i = 0; i < complete; ++i)
      if (i != c.damaged || c.kept) expected.push_back(i);
    ASSERT_EQ(video.size(), expected.size());
    for (size_t k = 0; k < video.size(); ++k) {
      const TakenSample& s = video[k];
      const size_t i = expected[k];
      SCOPED_TRACE("access unit " + std::to_string(i));
      EXPECT_EQ(s.hasPts, i % 2 == 0);
      if (s.hasPts) {
        EXPECT_EQ(s.ptsBase, kSecond + i * 3600);
      }
      std::vector<Bytes> nals = LengthPrefixedNals(s.bytes);
      for (Bytes& nal : nals)
        while (!nal.empty() && nal.back() == 0) nal.pop_back();
      if (i == c.damaged) {
        EXPECT_NE(nals, AnnexBNals(units[i]));
        EXPECT_TRUE(s.discontinuity) << "the damaged key picture is marked";
        continue;
      }
      EXPECT_EQ(nals, AnnexBNals(units[i]));
      const bool firstAfterDamage = i == c.damaged + 1 && !c.kept;
      EXPECT_EQ(s.discontinuity, k == 0 || firstAfterDamage);
    }
  }
}

// One packet lost from the middle of an audio PES of an ffmpeg stream: the
// whole frames before the loss are delivered, and, where all frames of the
// PES have one size (so that their place after the loss is known), the
// whole frames after it with the PTS ffprobe gives them; the frame the loss
// damaged is not. Every other PES comes whole; the first sample after the
// gap is marked.
TEST(DemuxAudioLossTest, AudioPesWithALossKeepsItsWholeFrames) {
  struct Case {
    const char* codec;
    bool framesAfterKept;  // frames of one size
  };
  for (const Case& c : {Case{"mp2", true}, Case{"ac3", true}, Case{"eac3", true}, Case{"aac", false},
                        Case{"aac -mpegts_flags latm", false}}) {
    SCOPED_TRACE(c.codec);
    testing_support::IsolatedEnvironment env;
    const std::filesystem::path clean = env.dir() / "clean.ts";
    ASSERT_TRUE(ShellQuiet("ffmpeg -y -v error -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i "
                           "sine=frequency=1000:sample_rate=48000 -t 3 -pix_fmt yuv420p -c:v libx264 -c:a " +
                           std::string(c.codec) + " " + Quote(clean)));
    struct Frame {
      size_t size;
      uint64_t pts;
    };
    std::vector<Frame> frames;
    {
      std::istringstream lines(Capture("ffprobe -v error -select_streams a:0 -show_entries packet=pts,size -of csv=p=0 " +
                                       Quote(clean)));
      for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos) frames.push_back({std::stoul(line.substr(comma + 1)), std::stoull(line)});
      }
    }
    const std::string cleanBytes = ReadFile(clean);
    constexpr uint16_t kFfmpegAudioPid = 0x101;

    // The audio PES payloads, and the packets of the fourth (index, where
    // their payload begins in the PES payload).
    std::vector<Bytes> payloads;
    std::vector<std::pair<size_t, size_t>> pesPackets;
    for (size_t at = 0; at + 188 <= cleanBytes.size(); at += 188) {
      const auto* p = reinterpret_cast<const uint8_t*>(cleanBytes.data() + at);
      if ((((p[1] & 0x1F) << 8) | p[2]) != kFfmpegAudioPid || !(p[3] & 0x10)) continue;
      const size_t offset = (p[3] & 0x20) ? 5u + p[4] : 4u;
      size_t from = offset;
      if (p[1] & 0x40) {
        payloads.emplace_back();
        from += 9u + p[offset + 8];
      }
      if (payloads.empty()) continue;
      if (payloads.size() == 4) pesPackets.emplace_back(at / 188, payloads.back().size());
      payloads.back().insert(payloads.back().end(), p + from, p + 188);
    }
    ASSERT_GE(pesPackets.size(), 5u) << "the PES is too short to lose a packet inside";
    const auto [lostPacket, lostAt] = pesPackets[pesPackets.size() / 2];
    const size_t lostEnd = lostAt + 184;

    // What must arrive, and where the samples after the gap begin.
    Bytes expected;
    size_t frame = 0, gapAt = 0;
    uint64_t ptsAfterGap = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
      size_t used = 0;
      bool damagedSeen = false, afterSeen = false, oneSize = true;
      const size_t first = frame;
      for (; frame < frames.size() && used + frames[frame].size <= payloads[i].size(); used += frames[frame++].size)
        oneSize &= frames[frame].size == frames[first].size;
      ASSERT_EQ(used, payloads[i].size()) << "frames of PES " << i;
      if (i != 3) {
        expected.insert(expected.end(), payloads[i].begin(), payloads[i].end());
        continue;
      }
      ASSERT_EQ(oneSize, c.framesAfterKept);
      for (size_t f = first, at = 0; f < frame; at += frames[f++].size) {
        const bool before = at + frames[f].size <= lostAt, after = at >= lostEnd;
        if (!before && !damagedSeen) {
          damagedSeen = true;
          gapAt = expected.size();
          ptsAfterGap = frames[frame].pts;  // the next PES's, unless frames after the loss come
        }
        if (after && !afterSeen && c.framesAfterKept) {
          afterSeen = true;
          ptsAfterGap = frames[f].pts;
        }
        if (before || (after && c.framesAfterKept))
          expected.insert(expected.end(), payloads[i].begin() + static_cast<long>(at),
                          payloads[i].begin() + static_cast<long>(at + frames[f].size));
      }
      ASSERT_GT(gapAt, 0u);
    }

    std::string lossy = cleanBytes;
    lossy.erase(lostPacket * 188, 188);
    const std::filesystem::path file = env.dir() / "lossy.ts";
    {
      std::ofstream out(file, std::ios::binary);
      out << lossy;
    }
    TestDemuxHost host;
    const DemuxRun run = RunDemux(file, host);
    Bytes joined;
    std::vector<size_t> marked;
    for (const TakenSample& s : run.audio) {
      if (s.discontinuity) marked.push_back(joined.size());
      if (joined.size() == gapAt) {
        EXPECT_TRUE(s.hasPts);
        EXPECT_EQ(s.ptsBase, ptsAfterGap) << "the first sample after the gap";
      }
      joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
    }
    EXPECT_EQ(joined.size(), expected.size());
    EXPECT_TRUE(joined == expected) << "the audio is not the stream less the frames the loss damaged";
    EXPECT_EQ(marked, (std::vector<size_t>{0, gapAt}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, DemuxFfmpegTest,
    ::testing::Values(
        FfmpegCase{"Mpeg2Mp2", "-c:v mpeg2video -c:a mp2", false, 720, 576},
        FfmpegCase{"H264Aac", "-pix_fmt yuv420p -c:v libx264 -c:a aac", true, 640, 480},
        FfmpegCase{"Mpeg2Ac3", "-c:v mpeg2video -c:a ac3", false, 720, 576},
        FfmpegCase{"H264Eac3", "-pix_fmt yuv420p -c:v libx264 -c:a eac3 -mpegts_flags system_b", true, 640, 480},
        FfmpegCase{"Mpeg2Latm", "-c:v mpeg2video -c:a aac -mpegts_flags latm", false, 720, 576},
        FfmpegCase{"Mpeg1Mp2", "-c:v mpeg1video -c:a mp2", false, 352, 288},
        // The 33-bit clock (PTS and PCR) wraps 1.5 s into the stream, which
        // ffmpeg starts at 1.4 s.
        FfmpegCase{"H264Mp2AcrossTheWrap", "-pix_fmt yuv420p -c:v libx264 -c:a mp2", true, 640, 480,
                   8589934592.0 / 90000 - 1.4 - 1.5},
        FfmpegCase{"Mpeg2Ac3AcrossTheWrap", "-c:v mpeg2video -c:a ac3", false, 720, 576,
                   8589934592.0 / 90000 - 1.4 - 1.5}),
    [](const ::testing::TestParamInfo<FfmpegCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace demux_test
