#include "demux/ClockRebase.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

CPcr At(double seconds) {
  CPcr p;
  p.Base = static_cast<uint64_t>(seconds * 90000.0 + 0.5);
  p.Valid = true;
  return p;
}

struct Step {
  double pcr;
  bool flagged;
  bool jumps;
  double continuous;  // the PCR on the continuous time base
};

struct RebaseCase {
  const char* name;
  std::vector<Step> steps;
};

class ClockRebaseCases : public ::testing::TestWithParam<RebaseCase> {};

TEST_P(ClockRebaseCases, NewClocksGoOnFromWhereTheOldOneStood) {
  CClockRebase rebase;
  for (const Step& s : GetParam().steps) {
    EXPECT_EQ(rebase.OnPcr(At(s.pcr), s.flagged), s.jumps) << "PCR " << s.pcr;
    EXPECT_NEAR(rebase.Apply(At(s.pcr)).ToSeconds(), s.continuous, 1e-4) << "PCR " << s.pcr;
  }
}

constexpr double kTop = 95443.7176;  // the 33-bit clock's wrap, in seconds

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockRebaseCases,
    ::testing::Values(
        RebaseCase{"SteadyClock", {{10.0, false, false, 10.0}, {10.04, false, false, 10.04}, {11.9, false, false, 11.9}}},
        // The clock's own wrap is a small step forward, not a jump.
        RebaseCase{"WrapOfTheClock", {{kTop - 0.02, false, false, kTop - 0.02}, {0.02, false, false, 0.02}}},
        // A loop of the recording: the clock goes back to its start.
        RebaseCase{"StepBack",
                   {{60.0, false, false, 60.0}, {1.4, false, true, 60.0}, {1.44, false, false, 60.04}, {2.4, false, false, 61.0}}},
        // A PCR a little before the last is a fault of the mux, not a new clock.
        RebaseCase{"SmallStepBack", {{10.0, false, false, 10.0}, {9.9, false, false, 9.9}, {10.0, false, false, 10.0}}},
        // Another channel whose clock is hours ahead.
        RebaseCase{"LongStepOn", {{3883.0, false, false, 3883.0}, {19207.0, false, true, 3883.0}, {19208.0, false, false, 3884.0}}},
        // Two jumps add up.
        RebaseCase{"TwoJumps",
                   {{100.0, false, false, 100.0}, {5.0, false, true, 100.0}, {5.1, false, false, 100.1},
                    {500.0, false, true, 100.1}, {500.5, false, false, 100.6}}},
        // A discontinuity the broadcaster flags counts from a shorter step,
        // but not within the normal spacing of PCRs.
        RebaseCase{"FlaggedDiscontinuity",
                   {{10.0, false, false, 10.0}, {10.04, true, false, 10.04}, {11.0, true, true, 10.04}, {11.04, false, false, 10.08}}},
        // A new clock just before the wrap and the old one just after it.
        RebaseCase{"JumpAcrossTheWrap", {{5.0, false, false, 5.0}, {kTop - 1.0, false, true, 5.0}, {0.5, false, false, 6.5}}}),
    [](const ::testing::TestParamInfo<RebaseCase>& info) { return std::string(info.param.name); });

TEST(ClockRebase, ResetTakesTheNextPcrAsItIs) {
  CClockRebase rebase;
  rebase.OnPcr(At(60.0), false);
  ASSERT_TRUE(rebase.OnPcr(At(1.0), false));
  rebase.Reset();
  EXPECT_FALSE(rebase.OnPcr(At(30.0), false));
  EXPECT_NEAR(rebase.Apply(At(30.0)).ToSeconds(), 30.0, 1e-4);
  // A PTS taken with the shift of an earlier PES start keeps that shift.
  EXPECT_NEAR(CClockRebase::Shifted(At(2.0), 90000 * -59).ToSeconds(), 61.0, 1e-4);
}

}  // namespace
