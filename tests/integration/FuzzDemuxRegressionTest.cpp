// Inputs that the demultiplexer's fuzz target found faults with, replayed
// through the same harness (fuzz/fuzz_demux.cpp: a builder-made program in
// front, the start-up read, the duration scan, the pins taking samples to
// the end). Each must run through; the sanitizer builds catch a read
// outside a buffer.
//
//   overlapping-picture-start-codes.bin: 00 00 01 00 00 01 in MPEG video
//     cut a three-byte piece whose code byte was read past its end.
// (A picture of such a three-byte piece, searched for a sequence header
// past its end, is built by the demultiplexer's own unit test.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/TestEnv.h"

// The harness itself.
#include "fuzz/fuzz_demux.cpp"

TEST(FuzzDemuxRegression, EveryFoundInputRunsThrough) {
  testing_support::IsolatedEnvironment env;
  const auto dir = testing_support::SourceDir() / "tests/data/fuzz/demux";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = testing_support::ReadFile(entry.path());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ++inputs;
  }
  EXPECT_GE(inputs, 1);
}
