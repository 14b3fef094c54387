// Packets of one PID, with arbitrary headers and payloads, into the section
// decoder; every section handed on must lie inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/SectionDecoder.h"

namespace {
class Decoder : public CSectionDecoder {
 public:
  void OnSectionReady(CSection& section) override {
    volatile uint8_t sum = 0;
    for (int i = 0; i < section.BufferPos; ++i) sum = sum + section.Data[i];
    (void)sum;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoder decoder;
  decoder.SetPid(0);
  uint8_t packet[188];
  for (size_t at = 0; at < size; at += 184) {
    const size_t n = size - at < 184 ? size - at : 184;
    // The header comes from the input too, but keeps PID 0 and the sync
    // byte, so every packet reaches the assembly.
    std::memset(packet, 0xFF, sizeof(packet));
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(data[at] & 0xC0);
    packet[2] = 0;
    packet[3] = static_cast<uint8_t>((at + n < size ? data[at + n - 1] : data[at]) & 0x3F);
    std::memcpy(packet + 4, data + at, n);
    decoder.OnTsPacket(packet);
  }
  return 0;
}
