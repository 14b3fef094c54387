#include "demux/ClockRebase.h"

int64_t CClockRebase::Step(uint64_t from, uint64_t to) {
  int64_t step = (static_cast<int64_t>(to) - static_cast<int64_t>(from)) % kWrapTicks;
  if (step < -kWrapTicks / 2) step += kWrapTicks;
  if (step >= kWrapTicks / 2) step -= kWrapTicks;
  return step;
}

bool CClockRebase::OnPcr(const CPcr& raw, bool discontinuityFlagged) {
  if (!raw.Valid) return false;
  const uint64_t now = raw.Base & static_cast<uint64_t>(kWrapTicks - 1);
  const bool first = !m_haveLast;
  const int64_t step = first ? 0 : Step(m_lastRaw, now);
  m_haveLast = true;
  m_lastRaw = now;
  if (first) return false;
  const bool jumped = step < -kMaxBackwardTicks || step > kMaxForwardTicks ||
                      (discontinuityFlagged && (step < 0 || step > kNormalSpacingTicks));
  if (!jumped) return false;
  // The new clock's PCR stands where the old one stood: the samples after
  // it keep their distance to the PCR, and so their distance to the
  // samples before the jump.
  m_shift = ((m_shift + step) % kWrapTicks + kWrapTicks) % kWrapTicks;
  m_lastJump = step;
  return true;
}

CPcr CClockRebase::Shifted(const CPcr& raw, int64_t shift) {
  if (!raw.Valid || shift == 0) return raw;
  CPcr shifted = raw;
  const int64_t base = static_cast<int64_t>(raw.Base & static_cast<uint64_t>(kWrapTicks - 1));
  shifted.Base = static_cast<uint64_t>(((base - shift) % kWrapTicks + kWrapTicks) % kWrapTicks);
  return shifted;
}

void CClockRebase::Reset(int64_t shift) {
  m_haveLast = false;
  m_lastRaw = 0;
  m_shift = (shift % kWrapTicks + kWrapTicks) % kWrapTicks;
  m_lastJump = 0;
}
