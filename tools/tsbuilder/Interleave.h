// Rewrites a transport stream so that the packets of two PIDs alternate and
// their continuity counters run in lock step, as two audio streams of one
// multiplex sometimes do: the stream on which to test a switch between
// them whose counters happen to continue each other.
#pragma once

#include <cstdint>
#include <string>

namespace tsbuilder {

// The packets of `first` and `second` are put back, alternately and
// `first` first, into the slots that the two PIDs took together; each PID
// keeps the order of its own packets, so its elementary stream is
// unchanged. The counters are rewritten: `first` from 0 on, `second` one
// ahead, so that a packet of `second` carries the counter that would
// continue the `first` packet before it. Packets without payload keep the
// counter of their PID's last payload packet. Bytes after the last whole
// packet are left as they are; the stream must start with a packet.
std::string InterleaveLockStep(const std::string& ts, uint16_t first, uint16_t second);

}  // namespace tsbuilder
