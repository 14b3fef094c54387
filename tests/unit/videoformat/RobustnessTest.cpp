// Damaged, truncated and random headers: every reader must end, stay inside
// its buffer (checked under the sanitizer build, each input in a heap block of
// exactly its size) and, when it accepts something, report a sane format.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "tests/unit/videoformat/HeaderBuilders.h"
#include "videoformat/NalUnitWalker.h"
#include "videoformat/VideoFormatFuzzEntry.h"
#include "videoformat/VideoFormatProbe.h"

using namespace video_test;
namespace layout = video_format_layout;

namespace {

// Parses `input` from an exactly sized copy; checks what an accepted header
// reports.
void ParseAndCheck(const Bytes& input, bool mpeg) {
  // An empty input still gets one byte of storage, while the length passed on stays 0.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  std::copy(input.begin(), input.end(), exact.get());
  CVideoFormatProbe probe;
  const bool ok = probe.ParseVideo(exact.get(), static_cast<int32_t>(input.size()), mpeg);
  // Runs on rejected inputs too. No result is checked here; the call is made for what the
  // sanitizer may report.
  ExerciseVideoFormatReaders(exact.get(), input.size());
  if (!ok) {
    // A failed parse must leave the probe as if nothing was found, with no half-filled media type.
    EXPECT_FALSE(probe.IsFormatKnown());
    EXPECT_TRUE(probe.MediaType().IsEmpty());
    return;
  }
  const VideoFormatSummary& s = probe.Summary();
  const int minimum = 16;
  EXPECT_GE(s.width, minimum);
  EXPECT_GE(s.height, minimum);
  // Zero is allowed for the rate and the aspect, since damage can hit those fields while the
  // picture size stays valid.
  EXPECT_GE(s.fps, 0);
  EXPECT_GE(s.aspectX, 0);
  EXPECT_GE(s.aspectY, 0);
  EXPECT_TRUE(s.isInterlaced == 0 || s.isInterlaced == 1);
  EXPECT_EQ(s.streamType, mpeg ? 1 : 2);
  const Bytes& fmt = probe.MediaType().format;
  const size_t fixed = probe.MediaType().subtype == VideoSubtype::Mpeg1Payload ? layout::kMpeg1SequenceHeader
                                                                              : layout::kMpeg2SequenceHeader;
  const size_t cbAt = probe.MediaType().subtype == VideoSubtype::Mpeg1Payload ? layout::kMpeg1CbSequenceHeader
                                                                             : layout::kMpeg2CbSequenceHeader;
  // Has to come first: the byte count read next lies inside the fixed part.
  ASSERT_GE(fmt.size(), fixed);
  // The stored count must cover exactly the bytes after the fixed part, with no slack and no
  // overrun.
  EXPECT_EQ(fmt.size(), fixed + Le32(fmt, cbAt));
  // The stored headers are taken from the input, so a count above the input's size would mean
  // bytes from elsewhere.
  EXPECT_LE(Le32(fmt, cbAt), input.size());
}

// The intra matrix adds 64 bytes in the middle of the sequence header, which moves everything
// behind it. The picture header follows the GOP start code that ends the builder's output.
Bytes Mpeg2Picture() {
  SequenceHeaderFields f;
  f.intraMatrix = true;
  Bytes b = SequenceHeader(f);
  const Bytes pic = PictureHeader(2, 1);
  b.insert(b.end(), pic.begin(), pic.end());
  return b;
}

// Switches on the optional parts of the SPS, so that cuts and flipped bits also land in the
// scaling lists, the picture order count loop and the explicit sample ratio. Without frame-only
// coding a map unit spans two macroblock rows: 34 * 2 * 16 = 1088 lines.
Bytes AvcAccessUnit() {
  SpsFields f;
  f.scalingMatrix = true;
  f.pocType = 1;
  f.pocCycle = 3;
  f.frameMbsOnly = false;
  f.heightMapUnits = 34;
  f.aspectIdc = 255;
  f.sarW = 4;
  f.sarH = 3;
  return LengthPrefixed({AudNal(), SpsNal(f), PpsNal(), SliceNal()});
}

}  // namespace

TEST(Robustness, EveryTruncationOfValidHeaders) {
  struct Case {
    const char* name;
    Bytes data;
    bool mpeg;
  };
  SequenceHeaderFields mpeg1;
  mpeg1.width = 352;
  mpeg1.height = 288;
  mpeg1.extension = false;
  mpeg1.nonIntraMatrix = true;
  const Case cases[] = {
      {"MPEG-2 with matrix", Mpeg2Picture(), true},
      {"MPEG-1 with matrix", SequenceHeader(mpeg1), true},
      {"H.264 access unit", AvcAccessUnit(), false},
      {"H.264 Annex B", AnnexB({AudNal(), SpsNal({}), PpsNal(), SliceNal()}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs from the empty prefix up to and including the whole input.
    for (size_t n = 0; n <= c.data.size(); ++n) {
      SCOPED_TRACE(n);
      ParseAndCheck(Bytes(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(n)), c.mpeg);
    }
    // The untruncated length-prefixed and MPEG inputs are accepted.
    if (c.mpeg || c.data[0] != 0 || c.data[3] != 1) {
      CVideoFormatProbe probe;
      EXPECT_TRUE(probe.ParseVideo(c.data.data(), static_cast<int32_t>(c.data.size()), c.mpeg));
    }
  }
}

TEST(Robustness, EveryBitFlipOfValidHeaders) {
  for (bool mpeg : {true, false}) {
    const Bytes valid = mpeg ? Mpeg2Picture() : AvcAccessUnit();
    for (size_t bit = 0; bit < valid.size() * 8; ++bit) {
      Bytes damaged = valid;
      // Counts bits from the top of each byte: bit 10 is byte 1 with mask 0x20. Every round starts
      // from a fresh copy, so exactly one bit differs. Acceptance is not prescribed, as some flips
      // still leave a valid header.
      damaged[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      SCOPED_TRACE(bit);
      ParseAndCheck(damaged, mpeg);
    }
  }
}

TEST(Robustness, RandomBuffers) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
  const Bytes sps = SpsNal({});
  for (int round = 0; round < 3000; ++round) {
    const size_t size = rng() % 400;
    Bytes b(size);
    // Each of the five kinds of input gets 600 of the 3000 rounds.
    switch (round % 5) {
      case 0:  // noise
        for (auto& x : b) x = byte();
        break;
      case 1:  // sparse: mostly zero, so start codes and long zero runs appear
        for (auto& x : b) x = (rng() % 8 == 0) ? byte() : 0;
        // Written as i + 4 < size because size is unsigned: size - 4 would wrap round for buffers
        // shorter than 4 bytes.
        for (size_t i = 0; i + 4 < size; i += 1 + rng() % 40) {
          const uint8_t codes[] = {0xB3, 0xB5, 0x00, 0xB8, 0x67};
          b[i] = 0, b[i + 1] = 0, b[i + 2] = 1, b[i + 3] = codes[rng() % 5];
        }
        break;
      case 2: {  // length-prefixed units with random lengths and SPS/PPS types
        b.clear();
        while (b.size() < size) {
          // About one length in 16 is a full 32-bit value, which usually points far past the
          // buffer; the rest are 0 to 63.
          const uint32_t len = (rng() % 16 == 0) ? rng() : rng() % 64;
          for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
          b.push_back(rng() % 2 ? 0x67 : 0x68);
          // The cap keeps a huge declared length from filling memory; the unit simply claims more
          // than follows it.
          for (uint32_t i = 0; i < std::min<uint32_t>(len, 64); ++i) b.push_back(byte());
        }
        break;
      }
      case 3: {  // a valid SPS with random tail bytes
        Bytes tail = sps;
        // Keeps the first four bytes, the NAL header, profile, constraints and level, so the
        // reader gets past them into the random part.
        for (size_t i = 4 + rng() % (sps.size() - 4); i < tail.size(); ++i) tail[i] = byte();
        b = LengthPrefixed({tail, PpsNal()});
        break;
      }
      case 4:  // all ones and all zeros
        // round / 5 counts the visits to this case, so zeros and ones alternate: round 4 gives
        // zeros, round 9 ones.
        std::fill(b.begin(), b.end(), (round / 5) % 2 ? 0xFF : 0x00);
        break;
    }
    // Both readers get every buffer, whichever of them it was shaped for.
    ParseAndCheck(b, true);
    ParseAndCheck(b, false);
  }
}
