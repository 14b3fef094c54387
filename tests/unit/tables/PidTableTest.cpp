/*
 * Exercises the PID table as a plain value: comparing, copying, resetting and logging it, and
 * naming stream types. Sample() builds a fresh table with video, audio, subtitle and teletext
 * entries on each call, so a changed table can be held against an untouched one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tables/PidTable.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;

namespace {

CPidTable Sample() {
  CPidTable t;
  t.PcrPid = 0x100;
  t.PmtPid = 0x1000;
  t.ServiceId = 1;
  t.videoPids.push_back({0x100, 0x1B});
  AudioPidInfo a;
  a.Pid = 0x101;
  // Six letters hold two languages of three each; the seventh byte copied is the terminating NUL.
  std::memcpy(a.Lang, "engger", 7);
  a.AudioServiceType = 0x03;
  t.audioPids.push_back(a);
  SubtitlePidInfo s;
  s.Pid = 0x102;
  s.SubtitleServiceType = 0x06;
  std::memcpy(s.Lang, "fin", 4);
  t.subtitlePids.push_back(s);
  t.TeletextPid = 0x103;
  t.TeletextInfo.push_back({0x02, 150, {'d', 'e', 'u'}});
  return t;
}

}  // namespace

TEST(PidTable, EqualityLooksAtPidsTypesAndLanguagesOnly) {
  // Each case changes one thing in a fresh sample, so a failure points at that field alone. The
  // audio tail case turns "engger" into "enggex", which shows that the second language counts too.
  struct Case {
    const char* change;
    std::function<void(CPidTable&)> apply;
    bool stillEqual;
  } cases[] = {
      {"service id", [](CPidTable& t) { t.ServiceId = 2; }, true},
      {"teletext pid", [](CPidTable& t) { t.TeletextPid = 0x1FF; }, true},
      {"teletext pages", [](CPidTable& t) { t.TeletextInfo.clear(); }, true},
      {"subtitle service type", [](CPidTable& t) { t.subtitlePids[0].SubtitleServiceType = 0x05; }, true},
      {"pcr pid", [](CPidTable& t) { t.PcrPid = 0x101; }, false},
      {"pmt pid", [](CPidTable& t) { t.PmtPid = 0x1001; }, false},
      {"video type", [](CPidTable& t) { t.videoPids[0].StreamType = 0x02; }, false},
      {"video added", [](CPidTable& t) { t.videoPids.push_back({0x200, 0x02}); }, false},
      {"audio language tail", [](CPidTable& t) { t.audioPids[0].Lang[5] = 'x'; }, false},
      {"audio type", [](CPidTable& t) { t.audioPids[0].AudioServiceType = 0x04; }, false},
      {"subtitle language", [](CPidTable& t) { t.subtitlePids[0].Lang[0] = 'F'; }, false},
      {"subtitle removed", [](CPidTable& t) { t.subtitlePids.clear(); }, false},
  };
  for (const Case& c : cases) {
    CPidTable changed = Sample();
    c.apply(changed);
    EXPECT_EQ(changed == Sample(), c.stillEqual) << c.change;
    // Asked both ways round, because a comparison that walks just one side's lists could miss an
    // entry added to or removed from the other.
    EXPECT_EQ(Sample() == changed, c.stillEqual) << c.change;
  }
}

TEST(PidTable, ResetKeepsTeletextPagesAndCopiesCarryEverything) {
  CPidTable t = Sample();
  CPidTable copy(t);
  EXPECT_EQ(copy.TeletextInfo.size(), 1u);
  EXPECT_EQ(copy.ServiceId, 1);
  CPidTable& self = copy;
  // Self-assignment must leave the lists whole; clearing the target before reading the source
  // would empty both.
  copy = self;
  EXPECT_TRUE(copy == t);
  t.Reset();
  EXPECT_EQ(t.PcrPid, 0);
  EXPECT_EQ(t.PmtPid, 0);
  EXPECT_EQ(t.TeletextPid, 0);
  EXPECT_EQ(t.ServiceId, -1);
  EXPECT_TRUE(t.videoPids.empty() && t.audioPids.empty() && t.subtitlePids.empty());
  // The pages survive although the teletext PID is cleared, so stored pages do not mean that
  // teletext is present now.
  EXPECT_TRUE(t.HasTeletextPage(150));
}

TEST(PidTable, StreamTypeNames) {
  // 0x181 guards against cutting the type to eight bits, which would make it 0x81 and name it AC3.
  const std::pair<uint32_t, const char*> names[] = {
      {0x01, "MPEG1"}, {0x02, "MPEG2"}, {0x03, "MPEG1 - audio"}, {0x04, "MPEG2 - audio"}, {0x05, "DVB subtitle 1"},
      {0x06, "DVB subtitle 2"}, {0x0F, "AAC"}, {0x10, "MPEG4"}, {0x11, "LATM AAC"}, {0x1B, "H264"}, {0x80, "LPCM"},
      {0x81, "AC3"}, {0x82, "DTS"}, {0x83, "MLP"}, {0x84, "DD+"}, {0x85, "DTS-HD"}, {0x86, "DTS-HD Master Audio"},
      {0x90, "PGS"}, {0x91, "IG"}, {0x92, "Text"}, {0xA1, "DD+"}, {0xA2, "DTS-HD"}, {0xEA, "VC1"},
      {0x24, "HEVC"}, {0x00, "Unknown"}, {0x87, "Unknown"}, {0x181, "Unknown"}};
  for (const auto& [type, name] : names) EXPECT_STREQ(CPidTable::StreamTypeName(type), name) << type;
}

TEST(PidTable, LogPidsWritesOneLineEach) {
  IsolatedEnvironment env;
  Sample().LogPids();
  // The whole log is compared, so the sample's teletext PID 0x103 must give no line. PIDs appear
  // in hexadecimal without a prefix.
  const std::vector<std::string> expected = {
      " pcr      pid:  100 ",
      " pmt      pid: 1000 ",
      " video    pid:  100 type: H264",
      " audio    pid:  101 language: engger type: MPEG1 - audio",
      " Subtitle pid:  102 language: fin type: DVB subtitle 2",
  };
  EXPECT_EQ(env.LogMessages(), expected);
}
