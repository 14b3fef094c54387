// The 4-byte transport packet header, decoded in place from a packet.
#pragma once

#include <cstdint>

inline constexpr int kTsPacketSize = 188;
inline constexpr uint8_t kTsSyncByte = 0x47;
inline constexpr uint16_t kNullPid = 0x1FFF;

class CTsHeader {
 public:
  CTsHeader() = default;
  explicit CTsHeader(const uint8_t* packet) { Decode(packet); }
  CTsHeader(const CTsHeader&) = default;
  CTsHeader& operator=(const CTsHeader&) = default;
  ~CTsHeader() = default;

  // A wrong sync byte sets TransportErrorIndicator and leaves every other
  // field as it was, so the caller can tell the packet apart without
  // trusting its PID.
  void Decode(const uint8_t* packet) {
    Data = packet;
    SyncByte = packet[0];
    if (SyncByte != kTsSyncByte) {
      TransportErrorIndicator = true;
      return;
    }
    TransportErrorIndicator = (packet[1] & 0x80) != 0;    // transport_error_indicator
    PayloadUnitStartIndicator = (packet[1] & 0x40) != 0;  // payload_unit_start_indicator
    TransportPriority = (packet[1] & 0x20) != 0;          // transport_priority
    Pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
    Scrambled = packet[3] & 0x80;                          // scrambling control 2 or 3
    AdaptationFieldControl = (packet[3] >> 4) & 0x03;
    ContinuityCounter = packet[3] & 0x0F;
    HasAdaptationField = (packet[3] & 0x20) != 0;
    HasPayload = (packet[3] & 0x10) != 0;
    AdaptationFieldLength = 0;
    PayloadOffset = 4;
    if (HasAdaptationField) {
      AdaptationFieldLength = packet[4];
      // Kept in 8 bits on purpose: an invalid length of 251 or more wraps.
      PayloadOffset = static_cast<uint8_t>(packet[4] + 5);
    }
    if (PayloadUnitStartIndicator && !HasPayload) PayloadUnitStartIndicator = false;
  }

  bool IsPayloadOnly() const { return AdaptationFieldControl == 1; }
  bool IsAdaptationFieldOnly() const { return AdaptationFieldControl == 2; }

  uint8_t SyncByte = 0;
  bool TransportErrorIndicator = false;
  bool PayloadUnitStartIndicator = false;
  bool TransportPriority = false;
  uint16_t Pid = 0;
  uint8_t Scrambled = 0;
  uint8_t AdaptationFieldControl = 0;
  uint8_t ContinuityCounter = 0;
  uint8_t AdaptationFieldLength = 0;
  uint8_t PayloadOffset = 0;
  bool HasAdaptationField = false;
  bool HasPayload = false;
  const uint8_t* Data = nullptr;
};
