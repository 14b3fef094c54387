// Cuts runs of bytes into 188-byte transport packets. A packet is handed on
// only once the sync byte of the packet after it has been seen, so the last
// packet of a block is carried over and delivered at the start of the next.
// The packets may come in larger frames: 192 bytes with a 4-byte arrival
// time code in front (M2TS, AVCHD) or 204 with 16 parity bytes after; the
// frame size is found from the sync bytes and the packets are handed on as
// their 188 bytes.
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
  void Reset() {
    m_carryCount = kNothingSeen;
    m_probeCount = 0;
  }
  // At the end of the data: the last packet has no successor to confirm
  // its sync; a whole one is delivered anyway (in a 192- or 204-byte frame
  // the carry holds the packet and what of its frame's tail came).
  void FlushCarry() {
    if (m_carryCount < kTsPacketSize) return;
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

  // Receives a run of `count` confirmed packets that follow each other in
  // the block, `stride` bytes apart (the packet size), each as OnTsPacket
  // would; the packets are valid during the call only. By default, one
  // OnTsPacket call each; a subclass that routes many packets takes the
  // run in one call.
  virtual void OnTsPackets(const uint8_t* packets, int count, int stride) {
    for (int i = 0; i < count; ++i) OnTsPacket(packets + i * stride);
  }

  // Called at the end of every FeedData call, once the packets the block
  // confirms have been handed on.
  virtual void OnDataEnd() {}

  // Bytes from one packet's sync byte to the next: 188, 192 or 204; 188
  // until the data says otherwise. Kept across Reset.
  int PacketSize() const { return m_packetSize; }
  // For a reader of the same source that has not seen its data yet.
  void SetPacketSize(int size) {
    if (size == kTsPacketSize || size == kM2tsPacketSize || size == kRsPacketSize) m_packetSize = size;
  }

  static constexpr int kM2tsPacketSize = 192;
  static constexpr int kRsPacketSize = 204;

 private:
  void Deliver(const uint8_t* data, int length);
  // Until the first packet is confirmed, bytes gather in m_probe, so that
  // blocks of any size show two successors of a sync byte.
  void Probe(const uint8_t* data, int length);
  // Hands on the packets from `pos` on and carries the rest.
  void Scan(const uint8_t* data, int pos, int length);
  // Whether the packet at the sync byte at `pos` is confirmed: by the sync
  // byte of its successor. Another packet size is taken when its next two
  // sync bytes are in place (or the next one, at the end of a block, once
  // a first packet was confirmed) and the current size's are not.
  bool Confirmed(const uint8_t* data, int pos, int length);

  static constexpr int kProbeSize = 1024;
  uint8_t m_probe[kProbeSize] = {};
  int m_probeCount = 0;
  bool m_confirmedOnce = false;

  static constexpr int kNothingSeen = -1;
  static constexpr int kCarryBufferSize = 208;

  uint8_t m_carry[kCarryBufferSize] = {};
  // -1: nothing seen since construction or Reset; 0: nothing carried;
  // 1..m_packetSize: bytes in m_carry, which start with the sync byte.
  int m_carryCount = kNothingSeen;
  int m_packetSize = kTsPacketSize;
};
