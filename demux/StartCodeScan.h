// Start-code searches of the video paths. Both look at offsets
// [from, last] of a buffer that holds at least last + 4 bytes.
#pragma once

#include <cstdint>

namespace brisklet {

// The first offset in [from, last] at which 00 00 01 stands followed by a
// sequence header (B3) or picture start code (00); -1 when there is none.
int FindMpegStartCode(const uint8_t* data, int from, int last);

// The first offset in [from, last] of a 4-byte start code 00 00 00 01;
// -1 when there is none.
int FindH264StartCode(const uint8_t* data, int from, int last);

}  // namespace brisklet
