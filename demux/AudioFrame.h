// The length of one audio frame from its header, for the formats whose
// frames say it: AC-3 and E-AC-3, MPEG audio, AAC in ADTS or LOAS (LATM)
// and DTS. It lets the whole frames of a damaged PES be told from the rest,
// and where the frames of a sample begin and how long they play.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes of the frame whose header begins at `data`; 0 when no header of
// a known format begins there or `available` bytes do not hold it.
size_t AudioFrameSize(const uint8_t* data, size_t available);

// The bytes at the front of `data` that form whole frames, one after
// another from the first byte. `frameSize` gets the size that all frames
// there have (the last, cut one included), 0 when they differ or there are
// none.
size_t WholeAudioFrames(const uint8_t* data, size_t available, size_t* frameSize);

// How long the frame whose header begins at `data` plays, in 100 ns units;
// 0 when its header does not say (LOAS, whose rate is in its stream
// configuration) or no header of a known format begins there.
int64_t AudioFrameDuration(const uint8_t* data, size_t available);

// Where the frames of a sample begin. A broadcaster's PES may begin with the
// tail of the frame before it and end inside a frame that the next PES goes
// on with: the first frame is the first header, within `maxLead` bytes of
// the start, from which a chain of frames reaches the end of the sample.
// Empty when there is no such chain.
std::vector<size_t> AudioFrameChain(const uint8_t* data, size_t length, size_t maxLead);

// How long the frames that begin in a sample play (its last frame may end in
// the next sample), in 100 ns units: the span from the sample's time to the
// next sample's. 0 when no chain of frames is found or a frame's header does
// not tell its duration.
int64_t AudioSampleDuration(const uint8_t* data, size_t length, size_t maxLead);

// The formats whose frames the functions above read.
enum class AudioFrameFormat { kNone, kMpegLayer1, kMpegLayer2, kMpegLayer3, kAdts, kLoas, kAc3, kEac3, kDts };

// The format of the frames at `data`: two whole frame headers of one
// format, the second where the first frame ends, within the first `size`
// bytes (the first found from the start on); kNone when there are none. A
// stream's type in its program may name one format (MPEG audio) while its
// frames are of another (AAC in ADTS): the frames tell.
AudioFrameFormat AudioFramesFormat(const uint8_t* data, size_t size);

// The layout of Blu-ray (HDMV) LPCM, from the 4-byte header in front of
// each frame: a 16-bit frame size, the channel assignment and sampling
// frequency, the sample depth. Samples are big-endian, 16 bits in two
// bytes, 20 and 24 bits in three; an odd channel count is padded to an
// even one in the frame.
struct LpcmLayout {
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;  // 16, 20 or 24
};

// Reads the header at `data`; false when fewer than 4 bytes are there or
// it names a reserved assignment, frequency or depth.
bool ReadLpcmHeader(const uint8_t* data, size_t available, LpcmLayout* layout);
