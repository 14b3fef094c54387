// Start-code searches of the video paths. All look at offsets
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

// The first offset in [from, last] of a 3-byte start code 00 00 01 (the
// start of any NAL unit or MPEG start code); -1 when there is none.
int FindNalStartCode(const uint8_t* data, int from, int last);

// The same searches done a chosen way; a way the processor or the build
// lacks falls back to the next narrower one. All ways give the same answers
// (the tests hold them to that); the functions above take the widest.
enum class StartCodeScanWay { kByteByByte, kSse2, kAvx2 };
int FindMpegStartCode(StartCodeScanWay way, const uint8_t* data, int from, int last);
int FindH264StartCode(StartCodeScanWay way, const uint8_t* data, int from, int last);
int FindNalStartCode(StartCodeScanWay way, const uint8_t* data, int from, int last);

}  // namespace brisklet
