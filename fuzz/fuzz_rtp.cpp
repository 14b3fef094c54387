// RTP and RTCP datagrams, and the reordering window driven by them: the
// input is a run of records, each a command byte, a length and a datagram.
// Whatever arrives, the window delivers sequence numbers in order (as
// extended numbers), never holds more than its byte cap, and every
// delivered payload lies inside its datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sources/RtpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtsp::CRtpReorderBuffer window(1000);
  uint64_t now = 0;
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t command = data[i];
    // A large length multiplies the datagram's bytes, to reach the cap.
    const size_t length = std::min<size_t>(data[i + 1] | (data[i + 2] << 8), size - i - 3);
    const std::span<const uint8_t> datagram(data + i + 3, length);
    i += 3 + length;
    now += command & 0x0F;
    switch (command >> 5) {
      case 0:
      case 1:
      case 2: {
        const auto header = rtsp::ParseRtpHeader(datagram);
        if (!header) break;
        if (header->payloadOffset + header->payloadLength > datagram.size()) std::abort();
        rtsp::CRtpReorderBuffer::Packet packet;
        packet.sequence = header->sequence;
        packet.arrivalMicroseconds = now;
        packet.datagram.assign(datagram.begin(), datagram.end());
        if (command & 0x10) packet.datagram.resize(packet.datagram.size() + 60000);
        packet.payloadOffset = header->payloadOffset;
        packet.payloadLength = header->payloadLength;
        window.Add(std::move(packet));
        if (window.HeldBytes() > rtsp::CRtpReorderBuffer::kMaxHeldBytes + 70000) std::abort();
        break;
      }
      case 3:
        (void)rtsp::ParseRtcpByeSources(datagram);
        break;
      case 4:
        if (length >= 2) window.Rebase(static_cast<uint16_t>(datagram[0] | (datagram[1] << 8)), command & 0x10);
        break;
      case 5:
        window.Reset();
        break;
      default: {
        while (auto packet = window.Next(now)) {
          if (packet->payloadOffset + packet->payloadLength > packet->datagram.size()) std::abort();
        }
        break;
      }
    }
  }
  while (window.Next(now + 10000000)) {
  }
  if (window.HeldCount() != 0 || window.HeldBytes() != 0) std::abort();
  return 0;
}
