// Keeps the stream's times continuous where its clock jumps without a seek:
// a live source that changes channel under the reader (the server zapped
// without telling us) or loops a recording starts a new clock, often far
// before or after the old one. Without re-timing, every sample after the
// jump would be stamped by the new clock against a compensation made for
// the old one, and stay seconds early or late for the rest of the run.
//
// Each PCR of the program's clock PID is compared with the one before it.
// A step back of more than kMaxBackwardTicks, a step forward of more than
// kMaxForwardTicks, or a step outside the normal spacing where the
// broadcaster flagged a discontinuity
// starts a new time base: from then on the new clock is counted from where
// the old one stood, by subtracting a shift from every PCR and timestamp
// (modulo the 33-bit clock). A seek, which moves the reading on purpose,
// resets it: the source's own times are right again there.
#pragma once

#include <cstdint>

#include "transport/Pcr.h"

class CClockRebase {
 public:
  // The 33-bit clock at 90 kHz.
  static constexpr int64_t kWrapTicks = int64_t{1} << 33;
  // PCRs come at most 100 ms apart in a sound stream; a longer step
  // forward than this is a new clock, not a late PCR.
  static constexpr int64_t kMaxForwardTicks = 90000 * 2;
  // A PCR a little before the one before it is a fault of the mux (or of a
  // stream put together by hand), not a new clock: the times are left as
  // they are.
  static constexpr int64_t kMaxBackwardTicks = 90000 / 2;
  // A flagged discontinuity counts when the step is outside this spacing.
  static constexpr int64_t kNormalSpacingTicks = 90000 / 10;

  // Takes the next PCR of the clock PID as the stream carries it. True
  // when it starts a new time base (the shift changed).
  bool OnPcr(const CPcr& raw, bool discontinuityFlagged);
  // A PCR, PTS or DTS of the stream on the continuous time base.
  CPcr Apply(const CPcr& raw) const { return Shifted(raw, m_shift); }
  // The same with a shift taken earlier (where a PES began).
  static CPcr Shifted(const CPcr& raw, int64_t shift);
  // The shift in 90 kHz ticks, in [0, kWrapTicks).
  int64_t Shift() const { return m_shift; }
  // The step of the last jump in seconds (as the stream carried it).
  double LastJumpSeconds() const { return static_cast<double>(m_lastJump) / 90000.0; }
  // Forgets the clock: after a seek the next PCR is the base. The shift
  // becomes `shift` (in [0, kWrapTicks)): what a reading from the start
  // would have put on the clock there.
  void Reset(int64_t shift = 0);

  // Signed distance from `from` to `to` on the 33-bit clock, in
  // [-kWrapTicks / 2, kWrapTicks / 2): a wrap of the clock is a small step.
  static int64_t Step(uint64_t from, uint64_t to);

 private:
  bool m_haveLast = false;
  uint64_t m_lastRaw = 0;
  int64_t m_shift = 0;
  int64_t m_lastJump = 0;
};
