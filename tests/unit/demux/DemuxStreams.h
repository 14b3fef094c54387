// Elementary-stream pieces and a direct-feed fixture for the demultiplexer's
// unit tests: MPEG-2 sequence headers and pictures, H.264 access units with
// a real SPS/PPS (from x264, 640x360 at 25 fps), and a program on fixed PIDs
// written with the stream builder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/unit/demux/DemuxTestHost.h"

namespace demux_test {

using tsbuilder::Bytes;

inline constexpr uint16_t kPmtPid = 0x100;
inline constexpr uint16_t kVideoPid = 0x101;
inline constexpr uint16_t kAudioPid = 0x102;
inline constexpr uint16_t kSubtitlePid = 0x103;
inline constexpr uint16_t kTeletextPid = 0x104;
inline constexpr uint16_t kAudioPid2 = 0x105;
inline constexpr uint64_t kSecond = 90000;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Bytes that hold no 00 00 01 sequence.
inline Bytes Filler(size_t size, uint8_t seed = 0x55) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + (i % 7) + 1);
  return out;
}

// MPEG-2 sequence header (main profile, 25 fps unless given) with its
// sequence extension and a GOP header.
inline Bytes MpegSequenceHeader(int width = 352, int height = 288, int aspect = 3, int frameRateCode = 3) {
  return {0x00, 0x00, 0x01, 0xB3, static_cast<uint8_t>(width >> 4),
          static_cast<uint8_t>((width & 0x0F) << 4 | height >> 8), static_cast<uint8_t>(height & 0xFF),
          static_cast<uint8_t>(aspect << 4 | frameRateCode), 0xFF, 0xFF, 0xE0, 0x18,
          // sequence extension: main profile at main level, progressive
          0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00,
          // group of pictures
          0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40};
}

// A picture header (type 1 I, 2 P, 3 B) followed by `size` bytes of slices.
inline Bytes MpegPicture(int temporalReference, int type, size_t size = 400) {
  Bytes picture = {0x00, 0x00, 0x01, 0x00, static_cast<uint8_t>(temporalReference >> 2),
                   static_cast<uint8_t>((temporalReference & 3) << 6 | type << 3 | 0x07), 0xFF, 0xF8};
  const Bytes slices = Filler(size);
  picture.insert(picture.end(), slices.begin(), slices.end());
  return picture;
}

inline const Bytes& H264Sps() {
  static const Bytes sps = {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xD9, 0x40, 0xA0, 0x2F, 0xF9, 0x70, 0x11,
                            0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0F, 0x16, 0x2D, 0x96};
  return sps;
}
inline const Bytes& H264Pps() {
  static const Bytes pps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  return pps;
}

// One NAL unit of a given header byte and size.
inline Bytes Nal(uint8_t header, size_t size) {
  Bytes nal = {header};
  const Bytes body = Filler(size > 0 ? size - 1 : 0, header);
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

inline Bytes StartCode4(const Bytes& nal) { return Concat({{0x00, 0x00, 0x00, 0x01}, nal}); }
inline Bytes StartCode3(const Bytes& nal) { return Concat({{0x00, 0x00, 0x01}, nal}); }

// An access unit: [AUD] [SPS PPS] slice, with 4-byte start codes.
inline Bytes H264AccessUnit(bool delimiter, bool parameterSets, size_t sliceSize = 300, bool idr = true) {
  Bytes au;
  if (delimiter) au = StartCode4({0x09, 0xF0});
  if (parameterSets) au = Concat({au, StartCode4(H264Sps()), StartCode4(H264Pps())});
  return Concat({au, StartCode4(Nal(idr ? 0x65 : 0x41, sliceSize))});
}

// The NAL units of length-prefixed sample bytes.
inline std::vector<Bytes> LengthPrefixedNals(const std::vector<uint8_t>& sample) {
  std::vector<Bytes> nals;
  size_t pos = 0;
  while (pos + 4 <= sample.size()) {
    const size_t length = static_cast<size_t>(sample[pos]) << 24 | static_cast<size_t>(sample[pos + 1]) << 16 |
                          static_cast<size_t>(sample[pos + 2]) << 8 | sample[pos + 3];
    pos += 4;
    if (pos + length > sample.size()) break;
    nals.emplace_back(sample.begin() + static_cast<std::ptrdiff_t>(pos),
                      sample.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return nals;
}

struct ProgramSpec {
  std::vector<tsbuilder::Stream> streams;
  uint16_t pcrPid = kVideoPid;
  uint8_t patVersion = 0;
  uint8_t pmtVersion = 0;
};

inline ProgramSpec MpegProgram() { return {{{0x02, kVideoPid}, {0x03, kAudioPid}}}; }
inline ProgramSpec H264Program() { return {{{0x1B, kVideoPid}, {0x03, kAudioPid}}}; }
inline ProgramSpec AudioProgram() { return {{{0x03, kAudioPid}}, kAudioPid}; }

// A demultiplexer fed directly, packet block by packet block, without a
// reader; the log goes to a private folder.
class DemuxFixture : public ::testing::Test {
 protected:
  DemuxFixture() { Recreate(); }

  void Recreate() {
    if (demux) host.demux = nullptr;
    demux = std::make_unique<CDeMultiplexer>(host, duration);
    host.demux = demux.get();
    fed = ts.Size();
  }

  void Program(const ProgramSpec& spec, uint64_t pcrBase = kSecond) {
    ts.Pat({{1, kPmtPid}}, spec.patVersion);
    ts.Pmt(kPmtPid, {.programNumber = 1, .version = spec.pmtVersion, .pcrPid = spec.pcrPid, .streams = spec.streams});
    ts.Pcr(spec.pcrPid, pcrBase);
  }

  // Feeds what the builder wrote since the last feed. A null packet follows,
  // so that the packet sync confirms (and delivers) the last real packet.
  void Feed() {
    ts.Null();
    demux->FeedData(ts.Data().data() + fed, static_cast<int>(ts.Size() - fed));
    fed = ts.Size();
  }

  // The pins taking what is queued of a program before a change inside a
  // recording, and coming back for more.
  void TakeOldProgramSamples() {
    for (int i = 0; i < 64; ++i) {
      std::unique_ptr<CBuffer> audio = demux->GetAudio();
      std::unique_ptr<CBuffer> video = demux->GetVideo();
      if (!audio && !video) break;
    }
  }

  // Everything the audio or video queue holds, as the pin would take it
  // once the start-up rule is met.
  std::vector<TakenSample> TakeAllAudio() {
    host.RebuildIfAsked();
    demux->m_bAudioVideoReady = true;
    std::vector<TakenSample> samples;
    while (std::unique_ptr<CBuffer> sample = demux->GetAudio()) samples.push_back(Take(std::move(sample)));
    return samples;
  }
  std::vector<TakenSample> TakeAllVideo() {
    host.RebuildIfAsked();
    std::vector<TakenSample> samples;
    while (std::unique_ptr<CBuffer> sample = demux->GetVideo()) samples.push_back(Take(std::move(sample)));
    return samples;
  }
  std::vector<TakenSample> TakeAllSubtitles() {
    std::vector<TakenSample> samples;
    while (std::unique_ptr<CBuffer> sample = demux->GetSubtitle()) samples.push_back(Take(std::move(sample)));
    return samples;
  }

  testing_support::IsolatedEnvironment env;
  TestDemuxHost host;
  CTsDuration duration;
  std::unique_ptr<CDeMultiplexer> demux;
  tsbuilder::TsBuilder ts;
  size_t fed = 0;
};

}  // namespace demux_test
