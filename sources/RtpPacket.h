// RTP and RTCP packets as they come off the wire (RFC 3550), and the
// reordering window that puts RTP packets back into sequence order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace rtsp {

// The fixed header and where the payload lies within the datagram.
struct RtpHeader {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t payloadOffset = 0;  // after the CSRC list and the header extension
  size_t payloadLength = 0;  // without the padding
};

// Decodes the header: version 2, CSRC list, header extension and padding.
// nullopt for a datagram that is too short, of another version, or whose
// CSRC count, extension length or padding count runs past its end.
std::optional<RtpHeader> ParseRtpHeader(std::span<const uint8_t> datagram);

// The SSRCs named by every BYE packet of a compound RTCP datagram. Parsing
// stops at the first packet whose version or length is wrong.
std::vector<uint32_t> ParseRtcpByeSources(std::span<const uint8_t> datagram);

// Delivers RTP packets in sequence order. A packet that arrives while one
// before it is missing is held until the missing one comes or until it has
// waited the threshold; then the gap is given up. Packets before the next
// expected one (late or duplicate) are dropped.
class CRtpReorderBuffer {
 public:
  // How far past the sequence announced for a PLAY the first packet may be
  // and still start the run at once: some servers skip a sequence number or
  // two at a seek.
  static constexpr uint16_t kSeekSkipTolerance = 16;
  // Packets held at most; beyond it the oldest gap is given up at once.
  static constexpr size_t kMaxHeldPackets = 8192;
  // Datagram bytes held at most (some 6000 datagrams of seven transport
  // packets). Beyond it the oldest held packets are dropped as they come:
  // while the sink takes nothing, nothing else would bound the window.
  static constexpr size_t kMaxHeldBytes = 8 << 20;

  struct Packet {
    uint16_t sequence = 0;
    uint64_t arrivalMicroseconds = 0;
    std::vector<uint8_t> datagram;
    size_t payloadOffset = 0;
    size_t payloadLength = 0;
    std::span<const uint8_t> Payload() const { return {datagram.data() + payloadOffset, payloadLength}; }
  };

  struct Statistics {
    uint64_t received = 0;
    uint64_t delivered = 0;
    uint64_t duplicates = 0;  // a packet whose number is already held
    uint64_t stale = 0;       // behind the next expected: delivered already, given up, or before a seek
    uint64_t gapsSkipped = 0;
    uint64_t packetsLost = 0;  // sequence numbers never delivered
    uint64_t overflowed = 0;   // dropped from a window over kMaxHeldBytes
  };

  explicit CRtpReorderBuffer(uint64_t thresholdMicroseconds = 1000000) : m_threshold(thresholdMicroseconds) {}

  void SetThreshold(uint64_t microseconds) { m_threshold = microseconds; }
  uint64_t Threshold() const { return m_threshold; }

  // Forgets everything; the next packet starts a new run.
  void Reset();
  // Takes the sequence number that the server announced for a PLAY (its
  // RTP-Info). The first packet at or up to kSeekSkipTolerance after it
  // starts the new run at once: whatever is missing before it is given up.
  // After a seek (`seek`) held packets and packets before it are stale and
  // dropped; after a resume they are the tail of the paused run and kept.
  void Rebase(uint16_t sequence, bool seek);

  // Stores a packet; false when it is dropped as late or duplicate.
  bool Add(Packet packet);
  // The next packet that may go out at `now`, if any.
  std::optional<Packet> Next(uint64_t nowMicroseconds);
  // When Next will release a held packet without further arrivals.
  std::optional<uint64_t> NextReleaseTime() const;

  size_t HeldCount() const { return m_held.size(); }
  size_t HeldBytes() const { return m_heldBytes; }
  const Statistics& Stats() const { return m_stats; }

 private:
  // The extended (unwrapped) number of `sequence`, nearest to the expected one.
  int64_t Extend(uint16_t sequence) const;
  Packet Release(std::map<int64_t, Packet>::iterator it);

  uint64_t m_threshold;
  bool m_haveBase = false;
  int64_t m_expected = 0;  // extended number of the next packet to deliver
  std::map<int64_t, Packet> m_held;
  size_t m_heldBytes = 0;  // datagram bytes of m_held
  std::optional<int64_t> m_rebase;  // announced start of the last PLAY, until its first packet
  bool m_rebaseIsSeek = false;
  std::optional<int64_t> m_giveUpBefore;  // gaps before this number are not waited for
  Statistics m_stats;
};

}  // namespace rtsp
