/*
 * Notes the slots that two PIDs occupy, then refills those slots in turn from each PID's own list
 * of packets and renumbers their counters. Packets are read from the untouched input and written
 * into a copy, so no write disturbs a packet still to be moved.
 */
#include "tools/tsbuilder/Interleave.h"

#include <vector>

#include "tools/tsbuilder/TsBuilder.h"

namespace tsbuilder {

namespace {
uint16_t PidOf(const std::string& ts, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(ts[at + 1]) & 0x1F) << 8 | static_cast<uint8_t>(ts[at + 2]));
}
}  // namespace

std::string InterleaveLockStep(const std::string& ts, uint16_t first, uint16_t second) {
  std::vector<size_t> slots;
  std::vector<size_t> packets[2];
  for (size_t at = 0; at + kPacketSize <= ts.size(); at += kPacketSize) {
    const uint16_t pid = PidOf(ts, at);
    if (pid != first && pid != second) continue;
    slots.push_back(at);
    packets[pid == second ? 1 : 0].push_back(at);
  }
  std::string out = ts;
  size_t taken[2] = {0, 0};
  // The next counter of each PID; the second runs one ahead.
  uint8_t next[2] = {0, 1};
  int turn = 0;
  for (const size_t slot : slots) {
    int which = turn;
    // When one PID has run out, the other fills the remaining slots. The two lists together hold
    // exactly one packet per slot, so the other list still has one.
    if (taken[which] == packets[which].size()) which = 1 - which;
    const size_t from = packets[which][taken[which]++];
    out.replace(slot, kPacketSize, ts, from, kPacketSize);
    auto& flags = reinterpret_cast<uint8_t&>(out[slot + 3]);
    const bool payload = (flags & 0x10) != 0;  // adaptation_field_control bit 0
    const uint8_t counter = payload ? next[which]++ : static_cast<uint8_t>(next[which] - 1);
    flags = static_cast<uint8_t>((flags & 0xF0) | (counter & 0x0F));
    turn = 1 - which;
  }
  return out;
}

}  // namespace tsbuilder
