/*
 * Reads the sync word and header fields of compressed audio frames to tell their length, duration
 * and format; the LPCM header has a reader of its own. AudioFrameSize is the gate: it recognises
 * the format, and its 0 means that no usable header is there. The functions that walk a buffer add
 * that size to reach the next header, and the duration and format helpers read headers it has
 * accepted. No state is kept between calls.
 */
#include "demux/AudioFrame.h"

namespace {

size_t Ac3FrameSize(const uint8_t* p) {
  const int bsid = p[5] >> 3;
  if (bsid > 16) return 0;
  if (bsid > 10) {
    // E-AC-3: frmsiz counts 16-bit words less one.
    return ((static_cast<size_t>(p[2] & 0x07) << 8 | p[3]) + 1) * 2;
  }
  static constexpr int kBitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                        192, 224, 256, 320, 384, 448, 512, 576, 640};
  static constexpr int kRates[3] = {48000, 44100, 32000};
  const int fscod = p[4] >> 6;
  const int frmsizecod = p[4] & 0x3F;
  // Each bit rate has two codes, so 37 is the last that maps into the 19 entries; fscod 3 has no
  // entry in kRates.
  if (fscod == 3 || frmsizecod > 37) return 0;
  // 1536 samples a frame, in 16-bit words; at 44.1 kHz odd codes add one.
  const long long bitRate = kBitRates[frmsizecod >> 1] * 1000LL;
  // At 448 kbit/s and 48 kHz this is 448000 * 1536 / 768000 = 896 words, 1792 bytes. At 44.1 kHz
  // it truncates to 975, and the odd code gives 976.
  size_t words = static_cast<size_t>(bitRate * 1536 / (kRates[fscod] * 16LL));
  if (fscod == 1 && (frmsizecod & 1)) ++words;
  return words * 2;
}

size_t MpegAudioFrameSize(const uint8_t* p) {
  const int version = (p[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  // The field counts downwards: 3 is layer I, 1 is layer III, and the reserved 0 comes out as 4.
  const int layer = 4 - ((p[1] >> 1) & 3);
  const int bitRateIndex = p[2] >> 4;
  const int rateIndex = (p[2] >> 2) & 3;
  // Bit rate index 0 is the free format, whose header gives no rate to compute a length from.
  if (version == 1 || layer == 4 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3) return 0;
  static constexpr int kBitRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers II, III
  };
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const long long bitRate = kBitRates[table][bitRateIndex] * 1000LL;
  const long long rate = kRates[rateIndex] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
  const int padding = (p[2] >> 1) & 1;
  if (layer == 1) return static_cast<size_t>((12 * bitRate / rate + padding) * 4);
  // One eighth of the samples in a frame, 576 or 1152. Layer III of MPEG-1 at 128 kbit/s and 44.1
  // kHz gives 144 * 128000 / 44100 = 417 bytes, 418 with padding.
  const long long perFrame = (layer == 3 && !mpeg1) ? 72 : 144;
  return static_cast<size_t>(perFrame * bitRate / rate + padding);
}

// 100 ns units of `samples` at `rate` Hz.
int64_t SamplesToUnits(int64_t samples, int64_t rate) { return rate > 0 ? samples * 10000000 / rate : 0; }

int64_t Ac3FrameDuration(const uint8_t* p) {
  static constexpr int kRates[3] = {48000, 44100, 32000};
  const int bsid = p[5] >> 3;
  if (bsid > 16) return 0;
  const int fscod = p[4] >> 6;
  // This must come before the E-AC-3 reading, because bits 4 and 5 of p[4] belong to frmsizecod
  // here. 1536 samples at 48 kHz are 320000 units.
  if (bsid <= 10) return fscod == 3 ? 0 : SamplesToUnits(1536, kRates[fscod]);
  // E-AC-3: 1, 2, 3 or 6 blocks of 256 samples; fscod 3 takes a half rate
  // from fscod2 and always six blocks.
  static constexpr int kBlocks[4] = {1, 2, 3, 6};
  if (fscod == 3) {
    const int fscod2 = (p[4] >> 4) & 3;
    return fscod2 == 3 ? 0 : SamplesToUnits(6 * 256, kRates[fscod2] / 2);
  }
  return SamplesToUnits(kBlocks[(p[4] >> 4) & 3] * 256, kRates[fscod]);
}

int64_t MpegAudioFrameDuration(const uint8_t* p) {
  const int version = (p[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = 4 - ((p[1] >> 1) & 3);
  const int rateIndex = (p[2] >> 2) & 3;
  if (version == 1 || layer == 4 || rateIndex == 3) return 0;
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const int rate = kRates[rateIndex] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
  const int samples = layer == 1 ? 384 : (layer == 3 && !mpeg1) ? 576 : 1152;
  return SamplesToUnits(samples, rate);
}

}  // namespace

size_t AudioFrameSize(const uint8_t* p, size_t available) {
  // The DTS branch reads up to p[7], so fewer than 8 bytes are refused for all formats.
  if (available < 8) return 0;
  size_t size = 0;
  if (p[0] == 0x0B && p[1] == 0x77) {
    size = Ac3FrameSize(p);
  } else if (p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
    // ADTS: layer 0.
    size = static_cast<size_t>((p[3] & 0x03) << 11 | p[4] << 3 | p[5] >> 5);
    if (size < 7) size = 0;
  } else if (p[0] == 0xFF && (p[1] & 0xE0) == 0xE0) {
    // The ADTS test has to come first, since its sync bytes match this wider mask too.
    size = MpegAudioFrameSize(p);
  } else if (p[0] == 0x56 && (p[1] & 0xE0) == 0xE0) {
    // LOAS: 11-bit sync, 13-bit length of what follows the 3-byte header.
    size = static_cast<size_t>((p[1] & 0x1F) << 8 | p[2]) + 3;
  } else if (p[0] == 0x7F && p[1] == 0xFE && p[2] == 0x80 && p[3] == 0x01) {
    // DTS core: FSIZE is the frame length less one.
    size = static_cast<size_t>((p[5] & 0x03) << 12 | p[6] << 4 | p[7] >> 4) + 1;
    if (size < 96) size = 0;
  }
  return size;
}

size_t WholeAudioFrames(const uint8_t* data, size_t available, size_t* frameSize) {
  size_t pos = 0;
  *frameSize = 0;
  bool same = true;
  for (;;) {
    const size_t size = AudioFrameSize(data + pos, available - pos);
    if (size == 0) break;
    if (*frameSize != 0 && size != *frameSize) same = false;
    *frameSize = size;
    // A cut last frame has already taken part in the size comparison but does not count as whole.
    // With 417-byte frames in 1000 bytes the result is 834, and frameSize is 417.
    if (size > available - pos) break;
    pos += size;
  }
  if (!same) *frameSize = 0;
  return pos;
}

int64_t AudioFrameDuration(const uint8_t* p, size_t available) {
  // Past this check the header is an accepted one and 8 bytes are readable, which the branches
  // below rely on.
  if (AudioFrameSize(p, available) == 0) return 0;
  if (p[0] == 0x0B && p[1] == 0x77) return Ac3FrameDuration(p);
  if (p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
    // ADTS: 1024 samples for each raw data block.
    static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    const int rateIndex = (p[2] >> 2) & 0x0F;
    if (rateIndex >= 13) return 0;
    // The field holds the block count less one; a single block at 48 kHz plays 213333 units.
    return SamplesToUnits(1024 * ((p[6] & 0x03) + 1), kRates[rateIndex]);
  }
  if (p[0] == 0xFF && (p[1] & 0xE0) == 0xE0) return MpegAudioFrameDuration(p);
  if (p[0] == 0x7F && p[1] == 0xFE && p[2] == 0x80 && p[3] == 0x01) {
    // DTS core: NBLKS + 1 blocks of 32 samples, SFREQ's rate.
    static constexpr int kRates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
    const int blocks = (((p[4] & 0x01) << 6) | (p[5] >> 2)) + 1;
    // The rate is in the ninth byte, one more than AudioFrameSize asks for.
    if (available < 9) return 0;
    const int sfreq = (p[8] >> 2) & 0x0F;
    return SamplesToUnits(blocks * 32, kRates[sfreq]);
  }
  return 0;
}

std::vector<size_t> AudioFrameChain(const uint8_t* data, size_t length, size_t maxLead) {
  // The bytes a frame header is read from.
  constexpr size_t kHeaderBytes = 8;
  std::vector<size_t> offsets;
  for (size_t first = 0; first < length && first < maxLead; ++first) {
    offsets.clear();
    size_t at = first;
    for (;;) {
      // The last frame may run past the end. Frames of 400 bytes from offset 30 in 1000 bytes give
      // 30, 430 and 830, and the chain ends at 1230.
      if (at >= length) return offsets;
      const size_t size = AudioFrameSize(data + at, length - at);
      if (size == 0) {
        // Fewer bytes than a header holds: the start of a frame the next
        // sample goes on with.
        if (!offsets.empty() && length - at < kHeaderBytes) return offsets;
        // A broken chain rules out this start only; the next byte is tried with an empty list.
        break;
      }
      offsets.push_back(at);
      at += size;
    }
  }
  // The list may still hold the last failed attempt.
  offsets.clear();
  return offsets;
}

int64_t AudioSampleDuration(const uint8_t* data, size_t length, size_t maxLead) {
  int64_t total = 0;
  for (const size_t at : AudioFrameChain(data, length, maxLead)) {
    const int64_t one = AudioFrameDuration(data + at, length - at);
    // One unknown duration voids the sum, which would otherwise be too short.
    if (one == 0) return 0;
    total += one;
  }
  return total;
}

namespace {

// The format of the frame header at `p`, which AudioFrameSize accepted.
AudioFrameFormat FrameFormat(const uint8_t* p) {
  if (p[0] == 0x0B && p[1] == 0x77) return (p[5] >> 3) > 10 ? AudioFrameFormat::kEac3 : AudioFrameFormat::kAc3;
  if (p[0] == 0x7F && p[1] == 0xFE) return AudioFrameFormat::kDts;
  if (p[0] == 0x56) return AudioFrameFormat::kLoas;
  // Layer bits of 0 can only be ADTS here, because AudioFrameSize refuses them in an MPEG header.
  if (p[0] == 0xFF && (p[1] & 0x06) == 0) return AudioFrameFormat::kAdts;
  switch ((p[1] >> 1) & 3) {
    case 1: return AudioFrameFormat::kMpegLayer3;
    case 2: return AudioFrameFormat::kMpegLayer2;
    default: return AudioFrameFormat::kMpegLayer1;
  }
}

}  // namespace

AudioFrameFormat AudioFramesFormat(const uint8_t* data, size_t size) {
  // The bytes a frame header is read from.
  constexpr size_t kHeaderBytes = 8;
  for (size_t at = 0; at + kHeaderBytes <= size; ++at) {
    const size_t frame = AudioFrameSize(data + at, size - at);
    // The second header must fit as well, so a 417-byte frame at offset 0 needs 425 bytes. It
    // guards against a sync pattern that occurs by chance inside a frame.
    if (frame == 0 || at + frame + kHeaderBytes > size) continue;
    if (AudioFrameSize(data + at + frame, size - at - frame) == 0) continue;
    const AudioFrameFormat format = FrameFormat(data + at);
    if (format == FrameFormat(data + at + frame)) return format;
  }
  return AudioFrameFormat::kNone;
}

bool ReadLpcmHeader(const uint8_t* data, size_t available, LpcmLayout* layout) {
  if (available < 4) return false;
  // Channels of each assignment (mono, stereo, 3/0, 2/1, 3/1, 2/2, 3/2,
  // 3/2+LFE, 3/4, 3/4+LFE); 0 where it is reserved.
  static constexpr int kChannels[16] = {0, 1, 0, 2, 3, 3, 4, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  static constexpr int kBits[4] = {0, 16, 20, 24};
  int rate = 0;
  switch (data[2] & 0x0F) {
    case 1: rate = 48000; break;
    case 4: rate = 96000; break;
    case 5: rate = 192000; break;
    default: return false;
  }
  const int channels = kChannels[data[2] >> 4];
  const int bits = kBits[data[3] >> 6];
  // The layout is written only after all checks, so a refused header leaves it as it was. With
  // data[2] 0x31 and data[3] 0x40 it gets 2 channels, 48000 Hz and 16 bits.
  if (channels == 0 || bits == 0) return false;
  layout->channels = channels;
  layout->sampleRate = rate;
  layout->bitsPerSample = bits;
  return true;
}
