// Cuts runs of bytes into 188-byte transport packets. A packet is handed on
// only once the sync byte of the packet after it has been seen, so the last
// packet of a block is carried over and delivered at the start of the next.
#pragma once

#include <cstdint>

#include "transport/TsHeader.h"

class CPacketSync {
 public:
  CPacketSync() = default;
  CPacketSync(const CPacketSync&) = delete;
  CPacketSync& operator=(const CPacketSync&) = delete;
  virtual ~CPacketSync() = default;

  // Forgets any carried partial packet (after a flush or a move to a new
  // position).
  void Reset() { m_carryCount = kNothingSeen; }
  // At the end of the data: the last packet has no successor to confirm
  // its sync; a whole one is delivered anyway.
  void FlushCarry() {
    if (m_carryCount != kTsPacketSize) return;
    m_carryCount = 0;
    OnTsPacket(m_carry);
  }

  // Calls OnTsPacket for every packet that the block confirms, in stream
  // order, with pointers into `data` (or into the carry buffer for a packet
  // that straddles two blocks).
  void FeedData(const uint8_t* data, int length);

  // Receives 188 bytes that begin with 0x47; the pointer is valid during the
  // call only.
  virtual void OnTsPacket(const uint8_t* /*packet*/) {}

  // Called at the end of every FeedData call, once the packets the block
  // confirms have been handed on.
  virtual void OnDataEnd() {}

 private:
  void Deliver(const uint8_t* data, int length);

  static constexpr int kNothingSeen = -1;
  static constexpr int kCarryBufferSize = 200;

  uint8_t m_carry[kCarryBufferSize] = {};
  // -1: nothing seen since construction or Reset; 0: nothing carried;
  // 1..188: bytes in m_carry, which start with the sync byte.
  int m_carryCount = kNothingSeen;
};
