/*
 * Checks GetCrc32 against a known check value, against the builder's separate CRC over
 * pseudo-random data of several sizes, and on whole sections, where running over the stored CRC as
 * well must leave zero.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tools/tsbuilder/TsBuilder.h"
#include "transport/Crc32.h"

TEST(Crc32, CheckValueAndAgreementWithTheBitwiseCrc) {
  const std::string check = "123456789";
  EXPECT_EQ(GetCrc32(reinterpret_cast<const uint8_t*>(check.data()), 9), 0x0376E6E7u);

  // The fixed seed yields the same bytes in every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int size : {1, 2, 3, 187, 1024, 4098}) {
    tsbuilder::Bytes data(static_cast<size_t>(size));
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(GetCrc32(data.data(), size), tsbuilder::Crc32Mpeg2(data.data(), data.size())) << size;
  }
}

TEST(Crc32, IntactSectionGivesZeroAndEmptyInputTheInitialValue) {
  const tsbuilder::Bytes pat = tsbuilder::PatSection({.programs = {{1, 0x100}, {2, 0x200}}});
  EXPECT_EQ(GetCrc32(pat.data(), static_cast<int>(pat.size())), 0u);
  const tsbuilder::Bytes bad = tsbuilder::WithBadCrc(pat);
  EXPECT_NE(GetCrc32(bad.data(), static_cast<int>(bad.size())), 0u);
  EXPECT_EQ(GetCrc32(pat.data(), 0), 0xFFFFFFFFu);
  EXPECT_EQ(GetCrc32(pat.data(), -3), 0xFFFFFFFFu);
}
