// The flags and clock values of a packet's adaptation field.
#pragma once

#include <cstdint>

#include "transport/Pcr.h"
#include "transport/TsHeader.h"

class CAdaptionField {
 public:
  CAdaptionField() = default;
  virtual ~CAdaptionField() = default;

  // Fields shorter than 7 bytes are ignored as a whole. The flag offsets
  // never pass byte 18, so no comparison with the field length is needed
  // to stay inside the packet.
  void Decode(const CTsHeader& header, const uint8_t* packet) {
    if (header.IsPayloadOnly() || packet[4] < kMinimumLength) {
      DiscontinuityIndicator = RandomAccessIndicator = ElementaryStreamPriorityIndicator = false;
      PcrFlag = OpcrFlag = SplicingPointFlag = TransportPrivateDataFlag = AdaptationFieldExtensionFlag = false;
      Pcr.Reset();
      Opcr.Reset();
      return;
    }
    const uint8_t flags = packet[5];
    DiscontinuityIndicator = (flags & 0x80) != 0;
    RandomAccessIndicator = (flags & 0x40) != 0;
    ElementaryStreamPriorityIndicator = (flags & 0x20) != 0;
    PcrFlag = (flags & 0x10) != 0;
    OpcrFlag = (flags & 0x08) != 0;
    SplicingPointFlag = (flags & 0x04) != 0;
    TransportPrivateDataFlag = (flags & 0x02) != 0;
    AdaptationFieldExtensionFlag = (flags & 0x01) != 0;
    int pos = 6;
    if (PcrFlag) {
      Pcr.Decode(packet + pos);
      pos += 6;
    }
    if (OpcrFlag) {
      Opcr.Decode(packet + pos);
      pos += 6;
    }
    if (SplicingPointFlag) SpliceCountdown = packet[pos];
  }

  static constexpr uint8_t kMinimumLength = 7;

  bool DiscontinuityIndicator = false;
  bool RandomAccessIndicator = false;
  bool ElementaryStreamPriorityIndicator = false;
  bool PcrFlag = false;
  bool OpcrFlag = false;
  bool SplicingPointFlag = false;
  bool TransportPrivateDataFlag = false;
  bool AdaptationFieldExtensionFlag = false;
  CPcr Pcr;
  CPcr Opcr;
  uint8_t SpliceCountdown = 0;
};
