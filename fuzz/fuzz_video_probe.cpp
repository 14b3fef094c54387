// Arbitrary bytes through the MPEG-1/2 and H.264 header readers.
#include <cstddef>
#include <cstdint>

#include "videoformat/VideoFormatFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExerciseVideoFormatReaders(data, size);
  return 0;
}
