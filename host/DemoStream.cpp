#include "host/DemoStream.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

#include "tools/tsbuilder/TsBuilder.h"

namespace host {

namespace demo {
extern const unsigned char kVideoStream[];
extern const size_t kVideoStreamSize;
extern const unsigned char kAudioStream[];
extern const size_t kAudioStreamSize;
}  // namespace demo

namespace {

using tsbuilder::Bytes;
using Layout = DemoStreamLayout;

constexpr uint64_t kFramePeriod = 3600;        // 25 pictures per second
constexpr uint64_t kAudioFramePeriod = 2160;   // 1152 samples at 48 kHz
constexpr uint64_t kTablePeriod = 45000;       // PAT and PMT twice a second
constexpr uint64_t kSubtitlePeriod = 90000;    // a display set every second
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kGroupHeader = 0xB8;
constexpr uint8_t kPictureStart = 0x00;

struct Picture {
  size_t offset, size;
  bool intra;  // begins with a sequence header
};

// Cuts the video elementary stream into pictures, each with the sequence
// and group headers that precede it.
std::vector<Picture> Pictures(const unsigned char* es, size_t size) {
  std::vector<Picture> pictures;
  size_t begin = 0;
  bool pictureSeen = false, intra = false;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t code = es[i + 3];
    const bool header = code == kSequenceHeader || code == kGroupHeader;
    if ((header || code == kPictureStart) && pictureSeen) {
      pictures.push_back({begin, i - begin, intra});
      begin = i;
      pictureSeen = false;
      intra = false;
    }
    if (code == kSequenceHeader) intra = true;
    if (code == kPictureStart) pictureSeen = true;
  }
  if (pictureSeen) pictures.push_back({begin, size - begin, intra});
  return pictures;
}

// Cuts MPEG-1 Layer II audio into frames by their headers.
std::vector<std::pair<size_t, size_t>> AudioFrames(const unsigned char* es, size_t size) {
  static const int kBitRates[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
  static const int kSampleRates[4] = {44100, 48000, 32000, 0};
  std::vector<std::pair<size_t, size_t>> frames;
  size_t p = 0;
  while (p + 4 <= size && es[p] == 0xFF && (es[p + 1] & 0xE0) == 0xE0) {
    const int bitRate = kBitRates[es[p + 2] >> 4];
    const int sampleRate = kSampleRates[(es[p + 2] >> 2) & 3];
    if (bitRate == 0 || sampleRate == 0) break;
    const size_t length = static_cast<size_t>(144 * bitRate * 1000 / sampleRate + ((es[p + 2] >> 1) & 1));
    if (p + length > size) break;
    frames.emplace_back(p, length);
    p += length;
  }
  return frames;
}

// A display set that shows nothing: a page composition without regions,
// then the end of the display set.
Bytes SubtitlePayload(int version) {
  return {0x20, 0x00,                                  // data_identifier, subtitle_stream_id
          0x0F, 0x10, 0x00, 0x01, 0x00, 0x02,          // page composition, page 1, 2 bytes
          0x03, static_cast<uint8_t>(((version & 0x0F) << 4) | (version == 0 ? 0x08 : 0x00) | 0x03),
          0x0F, 0x80, 0x00, 0x01, 0x00, 0x00,          // end of display set, page 1
          0xFF};                                       // end of PES data
}

}  // namespace

std::string BuildDemoStream(int loops) {
  loops = std::max(loops, 1);
  const std::vector<Picture> pictures = Pictures(demo::kVideoStream, demo::kVideoStreamSize);
  const auto audioFrames = AudioFrames(demo::kAudioStream, demo::kAudioStreamSize);
  const uint64_t pictureCount = pictures.size() * static_cast<uint64_t>(loops);
  const uint64_t length = pictureCount * kFramePeriod;

  // Everything that is sent, in the order of its sending time (the PCR at
  // which it goes out): kind 0 tables, 1 video, 2 audio, 3 subtitles.
  struct Unit {
    uint64_t sendTime;
    int kind;
    uint64_t index;
  };
  std::vector<Unit> units;
  for (uint64_t t = 0; t < length; t += kTablePeriod) units.push_back({t, 0, 0});
  for (uint64_t n = 0; n < pictureCount; ++n) units.push_back({n * kFramePeriod, 1, n});
  for (uint64_t k = 0; k * kAudioFramePeriod < length; ++k) units.push_back({k * kAudioFramePeriod, 2, k});
  for (uint64_t s = 0; s * kSubtitlePeriod < length; ++s) units.push_back({s * kSubtitlePeriod, 3, s});
  std::stable_sort(units.begin(), units.end(),
                   [](const Unit& a, const Unit& b) { return std::tie(a.sendTime, a.kind) < std::tie(b.sendTime, b.kind); });

  tsbuilder::TsBuilder ts;
  const tsbuilder::PmtSpec pmt{
      .programNumber = Layout::kServiceId,
      .pcrPid = Layout::kVideoPid,
      .streams = {{0x02, Layout::kVideoPid},
                  {0x03, Layout::kAudioPid, {tsbuilder::Iso639("eng")}},
                  {0x06, Layout::kSubtitlePid, {tsbuilder::Subtitling("eng")}}}};
  for (const Unit& u : units) {
    const uint64_t pcr = Layout::kFirstPcr + u.sendTime;
    const uint64_t pts = pcr + Layout::kPtsLead;
    switch (u.kind) {
      case 0:
        ts.Pat({{Layout::kServiceId, Layout::kPmtPid}});
        ts.Pmt(Layout::kPmtPid, pmt);
        break;
      case 1: {
        const Picture& p = pictures[u.index % pictures.size()];
        tsbuilder::AdaptationSpec adaptation{.randomAccess = p.intra, .pcrBase = pcr};
        ts.Pes(Layout::kVideoPid,
               {.streamId = 0xE0,
                .pts = pts,
                .payload = Bytes(demo::kVideoStream + p.offset, demo::kVideoStream + p.offset + p.size),
                .unboundedLength = true,
                .dataAlignment = true,
                .firstAdaptation = adaptation});
        break;
      }
      case 2: {
        const auto& [offset, size] = audioFrames[u.index % audioFrames.size()];
        ts.Pes(Layout::kAudioPid, {.streamId = 0xC0,
                                   .pts = pts,
                                   .payload = Bytes(demo::kAudioStream + offset, demo::kAudioStream + offset + size),
                                   .dataAlignment = true});
        break;
      }
      default:
        ts.Pes(Layout::kSubtitlePid, {.streamId = 0xBD,
                                      .pts = pts,
                                      .payload = SubtitlePayload(static_cast<int>(u.index)),
                                      .dataAlignment = true});
        break;
    }
  }
  // A last PCR closes the span of the stream.
  ts.Pcr(Layout::kVideoPid, Layout::kFirstPcr + length);
  // Packet synchronisers confirm a packet by the sync byte after it.
  ts.Null();
  return ts.Str();
}

}  // namespace host
