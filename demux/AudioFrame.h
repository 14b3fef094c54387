// The length of one audio frame from its header, for the formats whose
// frames say it: AC-3 and E-AC-3, MPEG audio, AAC in ADTS or LOAS (LATM)
// and DTS. It lets the whole frames of a damaged PES be told from the rest.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of the frame whose header begins at `data`; 0 when no header of
// a known format begins there or `available` bytes do not hold it.
size_t AudioFrameSize(const uint8_t* data, size_t available);

// The bytes at the front of `data` that form whole frames, one after
// another from the first byte. `frameSize` gets the size that all frames
// there have (the last, cut one included), 0 when they differ or there are
// none.
size_t WholeAudioFrames(const uint8_t* data, size_t available, size_t* frameSize);
