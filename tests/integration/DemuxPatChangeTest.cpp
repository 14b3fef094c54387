// New PAT versions in real recordings that keep the chosen program's
// streams: reported in the log, nothing flushed, marked or asked again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

// The lines that follow `first` in the log, up to `count` of them.
std::vector<std::string> LinesAfter(const std::vector<std::string>& log, const std::string& first, size_t count) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == first) return {log.begin() + static_cast<long>(i + 1), log.begin() + static_cast<long>(std::min(log.size(), i + 1 + count))};
  return {};
}

TEST(DemuxPatChangeTest, NewPatVersionsThatKeepTheProgramFlushNothing) {
  struct Case {
    const char* file;
    bool liveTv;
    std::vector<std::string> changes;  // "OnNewChannel pat version:..." in order
    int audioRequests;
  };
  const Case cases[] = {
      // The PAT is empty from 1.54 s to 3.85 s: the program holds.
      {"tsduck-test/reference/test-059.2.ts", false, {"-1->2", "2->5 keeps the program"}, 1},
      {"tsduck-test/reference/test-059.2.ts", true, {"-1->2", "2->5 keeps the program"}, 1},
      {"tsduck-test/test-103.ts", false, {"-1->18", "18->19 keeps the program", "19->20 keeps the program"}, 0},
  };
  for (const Case& c : cases)
    if (testing_support::CorpusFile(c.file).empty()) GTEST_SKIP() << "corpus file " << c.file << " not found";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.liveTv ? " live" : ""));
    testing_support::IsolatedEnvironment env;
    TestDemuxHost host;
    host.liveTv = c.liveTv;
    host.subtitleRenderer = true;
    const DemuxRun run = RunDemux(testing_support::CorpusFile(c.file), host);
    const std::vector<std::string> log = env.LogMessages();

    std::vector<std::string> changes;
    for (const std::string& line : log)
      if (line.rfind("OnNewChannel pat version:", 0) == 0) changes.push_back(line.substr(25));
    EXPECT_EQ(changes, c.changes);
    for (size_t k = 1; k < c.changes.size(); ++k) {
      const std::vector<std::string> next = LinesAfter(log, "OnNewChannel pat version:" + c.changes[k], 2);
      EXPECT_TRUE(std::find(next.begin(), next.end(), "demux:flushing") == next.end()) << c.changes[k];
    }
    EXPECT_EQ(host.subtitleChannelChanges, 1);
    EXPECT_EQ(host.audioChangeRequests, c.audioRequests);
    EXPECT_TRUE(host.mediaTypeChanges.empty()) << "same stream types throughout";
    EXPECT_FALSE(std::any_of(log.begin(), log.end(),
                             [](const std::string& l) { return l.rfind("Unexpected LiveTV PAT change", 0) == 0; }));
    // One program throughout.
    for (const std::vector<TakenSample>* samples : {&run.audio, &run.video})
      for (const TakenSample& s : *samples) EXPECT_EQ(s.programsSeen, 1);
  }
}

}  // namespace
}  // namespace demux_test
