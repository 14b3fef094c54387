// Program changes in real recordings: each new PAT version flushes the
// queues, marks the next audio and video samples as discontinuities and is
// reported to the host.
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

TEST(DemuxPatChangeTest, NewPatVersionsFlushMarkAndReport) {
  struct Case {
    const char* file;
    bool liveTv;
    std::vector<std::string> changes;  // "OnNewChannel pat version:..." in order
    int audioRequests;
    const char* unexpectedLine;  // logged for live TV only
  };
  const Case cases[] = {
      {"tsduck-test/reference/test-059.2.ts", false, {"-1->2", "2->5"}, 2, nullptr},
      {"tsduck-test/reference/test-059.2.ts", true, {"-1->2", "2->5"}, 2,
       "Unexpected LiveTV PAT change due to provider, update m_ReqPatVersion to new PAT version : 5"},
      {"tsduck-test/test-103.ts", false, {"-1->18", "18->19", "19->20"}, 0, nullptr},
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
    for (const std::string& change : c.changes) {
      const std::vector<std::string> next = LinesAfter(log, "OnNewChannel pat version:" + change, 2);
      EXPECT_TRUE(std::find(next.begin(), next.end(), "demux:flushing") != next.end()) << change;
    }
    EXPECT_EQ(host.subtitleChannelChanges, static_cast<int>(c.changes.size()));
    EXPECT_EQ(host.audioChangeRequests, c.audioRequests);
    EXPECT_TRUE(host.mediaTypeChanges.empty()) << "same stream types throughout";
    if (c.unexpectedLine != nullptr) {
      EXPECT_TRUE(env.LogContains(c.unexpectedLine));
    } else {
      EXPECT_FALSE(std::any_of(log.begin(), log.end(),
                               [](const std::string& l) { return l.rfind("Unexpected LiveTV PAT change", 0) == 0; }));
    }

    // The first sample of each program is marked (later ones are where the
    // recording has continuity errors).
    for (const std::vector<TakenSample>* samples : {&run.audio, &run.video}) {
      int program = -1;
      for (const TakenSample& s : *samples) {
        if (s.programsSeen != program) {
          EXPECT_TRUE(s.discontinuity) << "program " << s.programsSeen;
        }
        program = s.programsSeen;
      }
    }
    if (c.audioRequests > 0) {
      ASSERT_FALSE(run.audio.empty());
      EXPECT_EQ(run.audio.back().programsSeen, static_cast<int>(c.changes.size())) << "the last program plays";
      ASSERT_FALSE(run.video.empty());
      EXPECT_EQ(run.video.back().programsSeen, static_cast<int>(c.changes.size()));
    }
  }
}

}  // namespace
}  // namespace demux_test
