// Bit reader over a byte buffer, with the two header readers built on it:
// MPEG-1/MPEG-2 sequence headers and H.264 sequence/picture parameter sets.
#pragma once

#include <cstdint>

#include "videoformat/VideoMediaType.h"

// What an MPEG-1/2 sequence header (and its sequence extension) says.
struct SequenceHeaderInfo {
  uint16_t width = 0;   // 12 bits from the header, bits 12..13 from the extension
  uint16_t height = 0;
  uint8_t aspectRatioCode = 0;  // aspect_ratio_information, 4 bits
  uint8_t frameRateCode = 0;    // frame_rate_code, 4 bits
  uint32_t framePeriod = 0;     // 27 MHz ticks while parsing, 100-ns units when done
  uint32_t frameRateNum = 0;    // frames per second as a fraction, 0/0 = unknown
  uint32_t frameRateDen = 0;
  uint32_t bitRate = 0;         // 400 bit/s units while parsing, bit/s when done
  uint32_t vbvBufferSize = 0;   // 10 + 8 bits
  bool constrained = false;
  bool loadIntraMatrix = false;
  uint8_t intraMatrix[64] = {};
  bool loadNonIntraMatrix = false;
  uint8_t nonIntraMatrix[64] = {};
  // Sequence extension (MPEG-2 only).
  bool hasExtension = false;
  uint8_t extStartCodeId = 0;
  uint8_t profileLevelEscape = 0;
  uint8_t profile = 0;
  uint8_t level = 0;
  bool progressive = false;
  uint8_t chromaFormat = 0;
  bool lowDelay = false;
  // Display aspect ratio, in lowest terms.
  uint32_t aspectX = 0;
  uint32_t aspectY = 0;
  // Where the header bytes lie in the buffer (start code included).
  int32_t sequenceHeaderPos = 0;
  int32_t sequenceHeaderLength = 0;
  int32_t extensionPos = 0;
  int32_t extensionLength = 0;
};

// What an H.264 access unit's SPS/PPS say. Positions point at the NAL's
// 4-byte length prefix and lengths include that prefix; a length of 0 means
// "not found".
struct AvcHeaderInfo {
  uint8_t profile = 0;  // profile_idc
  uint8_t level = 0;    // level_idc
  uint32_t width = 0;
  uint32_t height = 0;
  bool progressive = true;  // frame_mbs_only_flag
  int64_t spsPos = 0;
  int64_t spsLength = 0;
  int64_t ppsPos = 0;
  int64_t ppsLength = 0;
  int64_t avgTimePerFrame = 0;  // 100-ns units, 0 = no timing information
  // The sample aspect ratio from the VUI; once the header is read, the
  // display aspect ratio in lowest terms (0:0 = unknown).
  uint32_t sarWidth = 0;
  uint32_t sarHeight = 0;
  uint8_t aspectRatioIdc = 0;
  uint32_t frameRateNum = 0;  // frames per second as a fraction, 0/0 = unknown
  uint32_t frameRateDen = 0;
};

class CHeaderBitReader {
 public:
  CHeaderBitReader() = default;
  virtual ~CHeaderBitReader() = default;

  // Points the reader at `data` (not owned) and rewinds it.
  void SetBuffer(const uint8_t* data, int32_t length);

  // The next `n` bits (1..32), most significant first. When the buffer runs
  // out before `n` bits are cached the result is 0, nothing is consumed and
  // Overrun() turns true; from then on every read yields 0, so a parser
  // checks once, after a run of fields, instead of reading on from a
  // misaligned position.
  uint64_t ReadBits(int n, bool peek = false);
  bool Overrun() const { return m_bOverrun; }
  // Drops the cached bits that do not make up a whole byte.
  void AlignToByte();
  // Bytes read so far, a partly read byte counting as read.
  int32_t BytePosition() const { return m_position - m_cachedBits / 8; }
  int32_t BytesRemaining() const;
  // Copies up to `n` whole bytes from the byte position; returns the count.
  int32_t ReadBytes(uint8_t* destination, int32_t n);

  // ue(v). A code whose leading zeros reach the end of the data, whose value
  // bits run past it, or whose value does not fit 32 bits yields 0 and sets
  // ExpGolombFailed().
  uint64_t ReadUnsignedExpGolomb();
  // se(v), from ReadUnsignedExpGolomb.
  int64_t ReadSignedExpGolomb();
  bool ExpGolombFailed() const { return m_bExpGolombFailed; }

  // Byte-aligns, then scans for 00 00 01 xx within `maxBytes` bytes; on
  // success `code` is xx and the reader stands after it.
  bool FindNextStartCode(uint8_t& code, int32_t maxBytes);

  // MPEG-1/2: finds the sequence header within `length` bytes from the
  // current position and reads it with its sequence extension. Fills
  // `mediaType` (when not null) only when every check has passed.
  bool ReadSequenceHeader(SequenceHeaderInfo& info, int32_t length, VideoMediaType* mediaType);
  // H.264: walks `length` bytes of 4-byte length-prefixed NAL units for the
  // SPS and PPS. `info` must come in reset (see AvcHeaderInfo).
  bool ReadAvcHeader(AvcHeaderInfo& info, int32_t length, VideoMediaType* mediaType);

 protected:
  // Moves the reader to byte `position` (clamped to the buffer) with an
  // empty cache.
  void SeekToByte(int64_t position);
  int64_t BitsRemaining() const;

 private:
  const uint8_t* m_buffer = nullptr;
  int32_t m_length = 0;
  int32_t m_position = 0;    // next byte to load into the cache
  int32_t m_cachedBits = 0;  // bits in the cache not yet consumed
  uint64_t m_cache = 0;      // most recent byte in the low bits
  bool m_bExpGolombFailed = false;
  bool m_bOverrun = false;
};
