// One entry point that runs every video header reader over arbitrary bytes,
// for fuzz targets and robustness tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Rewrites an Annex B byte range as 4-byte length-prefixed NAL units (zero
// bytes before the next start code dropped), the form the H.264 header reader takes (what the demultiplexer builds for each
// access unit).
std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* data, size_t size);

// Feeds `data` to the MPEG-1/2 reader, to the H.264 reader as it is and
// after AnnexBToLengthPrefixed, and walks it as Annex B and as 4-byte
// length-prefixed NAL units. Returns the number of successful parses.
int ExerciseVideoFormatReaders(const uint8_t* data, size_t size);
