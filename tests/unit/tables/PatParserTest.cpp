#include <gtest/gtest.h>

#include <vector>

#include "tables/PatParser.h"
#include "tools/tsbuilder/TsBuilder.h"
#include "transport/PacketSync.h"

using tsbuilder::Bytes;
using tsbuilder::PmtSpec;
using tsbuilder::TsBuilder;

namespace {

class Recorder : public IPatParserCallback {
 public:
  void OnNewChannel(CChannelInfo& info) override { reports.push_back(info); }
  std::vector<CChannelInfo> reports;
};

struct Fixture {
  CPatParser pat;
  Recorder recorder;
  Fixture() { pat.SetCallback(&recorder); }
  // Feeds the packets of `ts` from packet `from` on; returns the number of
  // reports they caused.
  size_t Feed(const TsBuilder& ts, size_t from = 0) {
    const size_t before = recorder.reports.size();
    for (size_t i = from; i < ts.PacketCount(); ++i) pat.OnTsPacket(ts.PacketAt(i));
    return recorder.reports.size() - before;
  }
};

PmtSpec Program(uint16_t number, uint16_t videoPid) {
  return {.programNumber = number, .pcrPid = videoPid, .streams = {{0x02, videoPid}}};
}

}  // namespace

// The program is reported when its PMT arrives and again only when the
// callback has not been told it as it stands: another section decoded into
// its table, another PAT version, or a report asked for.
TEST(PatParser, ReportsTheProgramWhenItsPmtArrivesAndAgainOnlyWhenItChanges) {
  Fixture f;
  TsBuilder ts;
  ts.Pat({{1, 0x1000}}, 5).Null(2);
  EXPECT_EQ(f.Feed(ts), 0u);  // a PAT alone reports nothing
  EXPECT_EQ(f.pat.ChannelCount(), 0);

  TsBuilder more;
  more.Pmt(0x1000, Program(1, 0x100)).Null(3).Pat({{1, 0x1000}}, 5).Null(1);
  EXPECT_EQ(f.Feed(more), 1u);  // the PMT's packet; the same PAT again is no change
  const CChannelInfo& first = f.recorder.reports.back();
  EXPECT_EQ(first.PatVersion, 5);
  EXPECT_EQ(first.PidTable.PmtPid, 0x1000);
  EXPECT_EQ(first.PidTable.ServiceId, 1);
  ASSERT_EQ(first.PidTable.videoPids.size(), 1u);
  EXPECT_EQ(first.PidTable.videoPids[0].Pid, 0x100);
  EXPECT_EQ(f.pat.ChannelCount(), 1);

  // A repeat of the PMT is decoded again: one report of an equal table.
  TsBuilder repeat;
  repeat.Null(2).Pmt(0x1000, Program(1, 0x100)).Null(2);
  EXPECT_EQ(f.Feed(repeat), 1u);
  EXPECT_TRUE(f.recorder.reports.back().PidTable == f.recorder.reports.front().PidTable);
  EXPECT_NE(f.recorder.reports.back().Revision, f.recorder.reports.front().Revision);

  // Asked for, the next packet of any PID reports the program as it stands.
  EXPECT_FALSE(f.pat.IsReportDue());
  f.pat.ReportAgain();
  EXPECT_TRUE(f.pat.IsReportDue());
  TsBuilder nulls;
  nulls.Null(3);
  EXPECT_EQ(f.Feed(nulls), 1u);
  EXPECT_FALSE(f.pat.IsReportDue());
  EXPECT_EQ(f.recorder.reports.back().Revision, f.recorder.reports[1].Revision);
  EXPECT_EQ(f.recorder.reports.back().PatVersion, 5);
}

TEST(PatParser, PidOutOfRangeEndsTheProgramLoop) {
  for (uint16_t bad : {uint16_t{0x1FFF}, uint16_t{0x000F}}) {
    Fixture f;
    TsBuilder ts;
    ts.Pat({{1, 0x1000}, {2, bad}, {3, 0x1002}});
    // Only the first program's PMT counts; the third's never has a parser.
    ts.Pmt(0x1002, Program(3, 0x300)).Pmt(0x1000, Program(1, 0x100));
    f.Feed(ts);
    EXPECT_EQ(f.pat.ChannelCount(), 1);
    CChannelInfo info;
    ASSERT_TRUE(f.pat.GetChannel(0, info));
    EXPECT_EQ(info.PidTable.PmtPid, 0x1000);
    ASSERT_FALSE(f.recorder.reports.empty());
    for (const CChannelInfo& r : f.recorder.reports) EXPECT_EQ(r.PidTable.PmtPid, 0x1000);
  }
}

TEST(PatParser, VersionChangeStartsAfreshAndWaitsForTheNextPmt) {
  Fixture f;
  TsBuilder ts;
  ts.Pat({{1, 0x1000}}, 3).Pmt(0x1000, Program(1, 0x100));
  f.Feed(ts);
  ASSERT_FALSE(f.recorder.reports.empty());
  EXPECT_EQ(f.recorder.reports.back().PatVersion, 3);

  TsBuilder change;
  change.Pat({{1, 0x1000}}, 4).Null(3);
  EXPECT_EQ(f.Feed(change), 0u);
  EXPECT_EQ(f.pat.ChannelCount(), 0);  // the old parser is gone with its PMT

  TsBuilder pmt;
  pmt.Pmt(0x1000, {.programNumber = 1, .pcrPid = 0x200, .streams = {{0x1B, 0x200}}});
  EXPECT_EQ(f.Feed(pmt), 1u);
  EXPECT_EQ(f.recorder.reports.back().PatVersion, 4);
  EXPECT_EQ(f.recorder.reports.back().PidTable.videoPids[0].Pid, 0x200);
}

TEST(PatParser, ChangedPmtOnTheSamePidIsReportedAtItsPacketWithANewRevision) {
  Fixture f;
  TsBuilder ts;
  ts.Pat({{1, 0x1000}}, 2).Pmt(0x1000, Program(1, 0x100)).Null(2);
  f.Feed(ts);
  ASSERT_EQ(f.recorder.reports.size(), 1u);
  const uint64_t first = f.recorder.reports.back().Revision;
  EXPECT_NE(first, 0u);

  // A new PMT version under the same PAT: one report, with the new table
  // (a look at the channel in between silences nothing).
  CChannelInfo looked;
  ASSERT_TRUE(f.pat.GetChannel(0, looked));
  TsBuilder change;
  change.Pmt(0x1000, {.programNumber = 1, .version = 1, .pcrPid = 0x100, .streams = {{0x02, 0x100}, {0x03, 0x101}}})
      .Null(2);
  EXPECT_EQ(f.Feed(change), 1u);
  const CChannelInfo& report = f.recorder.reports.back();
  EXPECT_EQ(report.PatVersion, 2);
  ASSERT_EQ(report.PidTable.audioPids.size(), 1u);
  EXPECT_EQ(report.PidTable.audioPids[0].Pid, 0x101);
  EXPECT_NE(report.Revision, first);
}

TEST(PatParser, NetworkPidGetsAParserThatNeverBecomesReady) {
  Fixture f;
  TsBuilder ts;
  ts.Pat({{0, 0x0010}, {7, 0x1000}});
  // NIT sections (table_id 0x40) on PID 0x10 do not make it ready.
  ts.Section(0x0010, tsbuilder::LongSection({.tableId = 0x40, .tableIdExtension = 1, .body = {0xF0, 0x00, 0xF0, 0x00}}));
  f.Feed(ts);
  EXPECT_EQ(f.pat.ChannelCount(), 0);
  TsBuilder pmt;
  pmt.Pmt(0x1000, Program(7, 0x100));
  f.Feed(pmt);
  EXPECT_EQ(f.pat.ChannelCount(), 2);  // counts all parsers once one is ready
  CChannelInfo info;
  EXPECT_FALSE(f.pat.GetChannel(0, info));
  EXPECT_TRUE(f.pat.GetChannel(1, info));
  EXPECT_EQ(f.recorder.reports.back().PidTable.ServiceId, 7);
}

// The program is chosen once the PMTs the PAT lists have arrived: the first
// in PAT order with video, else the first with audio; it is kept while
// later sections of any PMT come, and across PAT versions that list it.
TEST(PatParser, ChoosesTheFirstProgramWithVideoOnceTheListedPmtsArrived) {
  const PmtSpec radio{.programNumber = 1, .pcrPid = 0x101, .streams = {{0x03, 0x101}}};
  Fixture f;
  TsBuilder ts;
  ts.Pat({{1, 0x1000}, {2, 0x1001}, {3, 0x1002}}).Pmt(0x1002, Program(3, 0x300)).Pmt(0x1000, radio).Null(1);
  EXPECT_EQ(f.Feed(ts), 0u);  // the PMT of program 2 is still awaited
  TsBuilder rest;
  rest.Pmt(0x1001, Program(2, 0x200)).Null(1).Pmt(0x1002, Program(3, 0x300)).Pmt(0x1000, radio);
  f.Feed(rest);
  ASSERT_FALSE(f.recorder.reports.empty());
  for (const CChannelInfo& report : f.recorder.reports) EXPECT_EQ(report.PidTable.ServiceId, 2);

  // A new PAT version that still lists it keeps it; an empty one reports
  // nothing; one without it chooses again.
  TsBuilder versions;
  versions.Pat({{3, 0x1002}, {2, 0x1001}}, 1).Pmt(0x1002, Program(3, 0x300)).Pmt(0x1001, Program(2, 0x200)).Null(1);
  f.recorder.reports.clear();
  f.Feed(versions);
  ASSERT_FALSE(f.recorder.reports.empty());
  EXPECT_EQ(f.recorder.reports.back().PidTable.ServiceId, 2);
  EXPECT_EQ(f.recorder.reports.back().PatVersion, 1);
  TsBuilder empty;
  empty.Pat({}, 2).Null(3);
  EXPECT_EQ(f.Feed(empty), 0u);
  TsBuilder other;
  other.Pat({{3, 0x1002}}, 3).Pmt(0x1002, Program(3, 0x300)).Null(1);
  f.Feed(other);
  EXPECT_EQ(f.recorder.reports.back().PidTable.ServiceId, 3);
}

// A program asked for by service id is reported alone, radio or not, once
// the listed PMTs have come (so that every program is known by then); one
// the PAT does not list leaves the usual choice. The listing follows the
// PAT's order without the network PID and marks the chosen program.
TEST(PatParser, PreferredProgramIsReportedAloneAndTheProgramsAreListed) {
  const PmtSpec radio{.programNumber = 2, .pcrPid = 0x201, .streams = {{0x03, 0x201}}};
  for (const int preferred : {2, 9}) {
    Fixture f;
    f.pat.SetPreferredProgram(preferred);
    TsBuilder ts;
    ts.Pat({{0, 0x0010}, {1, 0x1000}, {2, 0x1001}, {3, 0x1002}})
        .Pmt(0x1000, Program(1, 0x100))
        .Pmt(0x1001, radio)
        .Null(1);
    EXPECT_EQ(f.Feed(ts), 0u) << preferred;  // the PMT of program 3 is still awaited
    TsBuilder rest;
    rest.Pmt(0x1002, Program(3, 0x300)).Null(1).Pmt(0x1000, Program(1, 0x100));
    f.Feed(rest);
    ASSERT_FALSE(f.recorder.reports.empty()) << preferred;
    const int expected = preferred == 2 ? 2 : 1;
    for (const CChannelInfo& report : f.recorder.reports) EXPECT_EQ(report.PidTable.ServiceId, expected) << preferred;

    const std::vector<CPatParser::Program> programs = f.pat.Programs();
    ASSERT_EQ(programs.size(), 3u) << preferred;
    for (size_t i = 0; i < programs.size(); ++i) {
      EXPECT_EQ(programs[i].serviceId, i + 1);
      EXPECT_EQ(programs[i].pmtPid, 0x1000 + i);
      EXPECT_TRUE(programs[i].pmtSeen);
      EXPECT_EQ(programs[i].table.ServiceId, static_cast<int>(i + 1));
      EXPECT_EQ(programs[i].chosen, static_cast<int>(i + 1) == expected) << preferred;
    }
    EXPECT_TRUE(programs[1].table.videoPids.empty());
  }
}

// A PMT that never comes holds the choice only so long: after that many
// packets, or at the end of the data, it is made among those that came.
TEST(PatParser, ChoosesAmongTheArrivedPmtsAfterAWaitOrAtTheEnd) {
  for (const bool atEnd : {false, true}) {
    Fixture f;
    TsBuilder ts;
    ts.Pat({{1, 0x1000}, {2, 0x1001}}).Pmt(0x1001, Program(2, 0x200)).Null(10);
    EXPECT_EQ(f.Feed(ts), 0u);
    if (atEnd) {
      f.pat.ChooseAtEnd();
    } else {
      TsBuilder wait;
      wait.Null(CPatParser::kChoiceWaitPackets);
      f.Feed(wait);
    }
    ASSERT_FALSE(f.recorder.reports.empty()) << atEnd;
    EXPECT_EQ(f.recorder.reports.back().PidTable.ServiceId, 2) << atEnd;
  }
}

// A program whose streams came scrambled before the choice cannot be
// played: the first clear program with video is chosen, else the first
// clear one with audio; when every program is scrambled, the first with
// video as before. Scrambled packets after the choice change nothing.
TEST(PatParser, PrefersAProgramThatCameClear) {
  const PmtSpec radio{.programNumber = 3, .pcrPid = 0x301, .streams = {{0x03, 0x301}}};
  struct Case {
    std::vector<uint16_t> scrambled;
    int expected;
  } cases[] = {
      {{}, 1},
      {{0x100}, 2},
      {{0x100, 0x200}, 3},
      {{0x100, 0x200, 0x301}, 1},
      {{0x301}, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    TsBuilder ts;
    ts.Pat({{1, 0x1000}, {2, 0x1001}, {3, 0x1002}});
    for (const uint16_t pid : c.scrambled) ts.Packet({.pid = pid, .scrambling = 3, .payload = Bytes(184, 0x5A)});
    ts.Pmt(0x1000, Program(1, 0x100)).Pmt(0x1001, Program(2, 0x200)).Pmt(0x1002, radio).Null(1);
    ts.Packet({.pid = 0x200, .scrambling = 2, .payload = Bytes(184, 0x5A)}).Null(1);
    f.Feed(ts);
    ASSERT_FALSE(f.recorder.reports.empty()) << c.expected;
    for (const CChannelInfo& report : f.recorder.reports) EXPECT_EQ(report.PidTable.ServiceId, c.expected);
  }
}

// Two streams joined byte for byte both start at PAT version 0: a PAT that
// lists another program under the version in force starts afresh as a new
// version does, and its program is reported with the change counted; the
// same PAT repeated, and the sections of a PAT in several, change nothing.
TEST(PatParser, AnotherPatUnderTheSameVersionIsAChange) {
  Fixture f;
  TsBuilder ts;
  ts.Pat({{1, 0x1000}}, 0).Pmt(0x1000, Program(1, 0x100)).Pat({{1, 0x1000}}, 0).Pat({{1, 0x1000}}, 0);
  EXPECT_EQ(f.Feed(ts), 1u);
  EXPECT_EQ(f.recorder.reports.back().PatChange, 0u);

  TsBuilder joined;
  joined.Pat({{2, 0x1100}}, 0).Pmt(0x1100, {.programNumber = 2, .pcrPid = 0x100, .streams = {{0x1B, 0x100}}});
  joined.Pat({{2, 0x1100}}, 0);
  EXPECT_EQ(f.Feed(joined), 1u);
  const CChannelInfo& report = f.recorder.reports.back();
  EXPECT_EQ(report.PatVersion, 0);
  EXPECT_EQ(report.PatChange, 1u);
  EXPECT_EQ(report.PidTable.PmtPid, 0x1100);
  EXPECT_EQ(report.PidTable.videoPids.at(0).StreamType, 0x1B);
  EXPECT_EQ(f.pat.ChannelCount(), 1);  // the first stream's program is gone
}

TEST(PatParser, SectionsOfTheSameVersionAddPrograms) {
  Fixture f;
  TsBuilder ts;
  ts.Section(0, tsbuilder::LongSection({.tableId = 0, .tableIdExtension = 1, .version = 2, .sectionNumber = 0,
                                        .lastSectionNumber = 1, .body = {0x00, 0x01, 0xF0, 0x00}}));
  ts.Section(0, tsbuilder::LongSection({.tableId = 0, .tableIdExtension = 1, .version = 2, .sectionNumber = 1,
                                        .lastSectionNumber = 1, .body = {0x00, 0x02, 0xF0, 0x01}}));
  ts.Pmt(0x1001, Program(2, 0x200));
  f.Feed(ts);
  EXPECT_EQ(f.pat.ChannelCount(), 2);
  CChannelInfo info;
  EXPECT_TRUE(f.pat.GetChannel(1, info));
  EXPECT_EQ(info.PidTable.PmtPid, 0x1001);
}

TEST(PatParser, GetChannelOutOfRangeLeavesTheRecordAlone) {
  Fixture f;
  TsBuilder ts;
  ts.Pat({{1, 0x1000}}).Pmt(0x1000, Program(1, 0x100));
  f.Feed(ts);
  CChannelInfo info;
  info.PatVersion = 17;
  info.PidTable.PcrPid = 0x55;
  EXPECT_FALSE(f.pat.GetChannel(1, info));
  EXPECT_FALSE(f.pat.GetChannel(-1, info));
  EXPECT_EQ(info.PidTable.PcrPid, 0x55);
  EXPECT_TRUE(f.pat.GetChannel(0, info));
  EXPECT_EQ(info.PatVersion, 17);  // not touched
  EXPECT_EQ(info.PidTable.PcrPid, 0x100);
  f.pat.CleanUp();
  EXPECT_EQ(f.pat.ChannelCount(), 0);
  EXPECT_FALSE(f.pat.GetChannel(0, info));
}

namespace {

// Feeds whole stream bytes through packet sync into the PAT parser.
class Pipeline : public CPacketSync {
 public:
  explicit Pipeline(IPatParserCallback* cb) { pat.SetCallback(cb); }
  void OnTsPacket(const uint8_t* packet) override { pat.OnTsPacket(packet); }
  CPatParser pat;
};

}  // namespace

TEST(PatParser, OneByteAtATimeThroughPacketSyncGivesTheSameReports) {
  // PSI split in every way a packet boundary can split it: a PMT over
  // several packets, a PAT after garbage, a broken sync byte.
  TsBuilder ts;
  std::vector<tsbuilder::Stream> streams;
  for (uint16_t i = 0; i < 40; ++i)
    streams.push_back({0x06, static_cast<uint16_t>(0x300 + i), {tsbuilder::Iso639("fra"), tsbuilder::Ac3Descriptor()}});
  ts.Garbage(11).Pat({{1, 0x1000}}).Pmt(0x1000, {.programNumber = 1, .pcrPid = 0x100, .streams = streams});
  tsbuilder::PacketSpec broken;
  broken.pid = 0x1000;
  broken.syncByte = 0x74;
  ts.Null(2).Packet(broken).Pes(0x300, {.streamId = 0xBD, .pts = 900, .payload = Bytes(400, 0x0B)}).Null(1);

  Recorder whole;
  Pipeline a(&whole);
  a.FeedData(ts.Data().data(), static_cast<int>(ts.Size()));
  ASSERT_FALSE(whole.reports.empty());
  EXPECT_EQ(whole.reports.back().PidTable.audioPids.size(), 40u);

  Recorder bytewise;
  Pipeline b(&bytewise);
  for (size_t i = 0; i < ts.Size(); ++i) b.FeedData(ts.Data().data() + i, 1);
  ASSERT_EQ(bytewise.reports.size(), whole.reports.size());
  for (size_t i = 0; i < whole.reports.size(); ++i) EXPECT_TRUE(bytewise.reports[i].PidTable == whole.reports[i].PidTable);
}
