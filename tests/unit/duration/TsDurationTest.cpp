#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "demux/TsDuration.h"
#include "platform/win32/strings.h"
#include "sources/FileReader.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;

namespace {

// An adaptation-field-only packet carrying a PCR with the given base.
std::string PcrPacket(int pid, uint64_t base) {
  std::string p(188, '\xFF');
  p[0] = 0x47;
  p[1] = static_cast<char>((pid >> 8) & 0x1F);
  p[2] = static_cast<char>(pid & 0xFF);
  p[3] = 0x20;
  p[4] = static_cast<char>(183);
  p[5] = 0x10;
  p[6] = static_cast<char>(base >> 25);
  p[7] = static_cast<char>(base >> 17);
  p[8] = static_cast<char>(base >> 9);
  p[9] = static_cast<char>(base >> 1);
  p[10] = static_cast<char>(((base & 1) << 7) | 0x7E);
  p[11] = 0;
  return p;
}

std::string PlainPacket(int pid) {
  std::string p(188, '\0');
  p[0] = 0x47;
  p[1] = static_cast<char>((pid >> 8) & 0x1F);
  p[2] = static_cast<char>(pid & 0xFF);
  p[3] = 0x10;
  return p;
}

uint64_t Base(double seconds) { return static_cast<uint64_t>(seconds * 90000.0); }

// A stream of `packets` packets with PCRs on `pid` every 40 packets, running
// linearly from `first` to `last` seconds (modulo the 33-bit wrap).
std::string PcrRun(int pid, double first, double last, int packets) {
  std::string s;
  const int pcrs = (packets - 1) / 40;
  for (int i = 0; i < packets; ++i) {
    if (i % 40 == 0) {
      const double t = first + (last - first) * (i / 40) / pcrs;
      s += PcrPacket(pid, Base(t) % (1ULL << 33));
    } else {
      s += PlainPacket(pid + 1);
    }
  }
  // The packet sync hands on a packet only once the next one begins, so a
  // stream never ends in the packet that carries its last PCR.
  return s + PlainPacket(pid + 1);
}

struct ScannedFile {
  ScannedFile(const IsolatedEnvironment& env, const std::string& bytes) {
    const auto path = env.dir() / "scan.ts";
    testing_support::WriteFile(path, bytes);
    reader.SetFileName(platform::FromUtf8(path.string()).c_str());
    reader.OpenFile();
    duration.SetReader(&reader);
  }
  FileReader reader;
  CTsDuration duration;
};

}  // namespace

TEST(TsDuration, SpanFromFirstToLastPcr) {
  IsolatedEnvironment env;
  // Some packets without PCR before the first one, then 10 s .. 70 s.
  std::string bytes = PlainPacket(0x100) + PlainPacket(0x100);
  bytes += PcrRun(0x100, 10.0, 70.0, 40 * 200 + 1);
  ScannedFile f(env, bytes);
  f.duration.ScanDuration();
  EXPECT_EQ(f.duration.GetDuration(), 600000000);
  EXPECT_EQ(f.duration.GetPcrPid(), 0x100);
  EXPECT_FALSE(f.duration.GetMaxPcr().Valid);
  EXPECT_EQ(f.reader.GetPosition(), static_cast<LONGLONG>(bytes.size()));
}

TEST(TsDuration, WrapCountsThePartAfterTheRollOver) {
  IsolatedEnvironment env;
  const double wrap = static_cast<double>(1ULL << 33) / 90000.0;  // 95443.717 s
  // 95000 s up to 95443 s, then the clock wraps and runs to 5 s.
  std::string bytes = PcrRun(0x200, 95000.0, 95443.0, 40 * 300 + 1);
  bytes += PcrRun(0x200, wrap + 0.0, wrap + 5.0, 40 * 100 + 1);
  ScannedFile f(env, bytes);
  f.duration.ScanDuration();
  EXPECT_TRUE(f.duration.GetMaxPcr().Valid);
  EXPECT_NEAR(f.duration.GetMaxPcr().ToSeconds(), 95443.0, 0.001);
  EXPECT_EQ(f.duration.GetDuration(), 4480000000);
  EXPECT_TRUE(env.LogContains("PCR rollover normally found ! endPcr 450000, startPcr 8550000000"));
}

TEST(TsDuration, PidFilterIgnoresOtherPcrs) {
  IsolatedEnvironment env;
  std::string bytes = PcrPacket(0x300, Base(1.0)) + PcrPacket(0x300, Base(2.0));
  bytes += PcrRun(0x400, 20.0, 30.0, 40 * 50 + 1);
  bytes += PcrPacket(0x300, Base(99.0));  // not the filtered PID
  bytes += PlainPacket(0x301);
  ScannedFile f(env, bytes);
  f.duration.SetPcrPidFilter(0x400);
  f.duration.ScanDuration();
  EXPECT_EQ(f.duration.GetPcrPid(), 0x400);
  EXPECT_EQ(f.duration.GetStartPcr().Base, Base(20.0));
  EXPECT_EQ(f.duration.GetEndPcr().Base, Base(30.0));
  EXPECT_EQ(f.duration.GetDuration(), 100000000);
}

TEST(TsDuration, ShortSourcesAndWholeMilliseconds) {
  IsolatedEnvironment env;
  struct Case {
    std::string bytes;
    REFERENCE_TIME expected;
  };
  const Case cases[] = {
      // Shorter than one scan block: the end is found from offset 0.
      {PcrPacket(0x100, Base(1.0)) + PlainPacket(0x101) + PcrPacket(0x100, Base(2.5)) + PlainPacket(0x101), 15000000},
      // 1.0009 s keeps only whole milliseconds.
      {PcrPacket(0x100, 0) + PcrPacket(0x100, 90081) + PlainPacket(0x101), 10000000},
      // A wrap right after the start: the start is the highest PCR before it.
      {PcrPacket(0x100, (1ULL << 33) - 900) + PcrPacket(0x100, 8100) + PlainPacket(0x101), 900000},
      // No PCR at all.
      {PlainPacket(0x100) + PlainPacket(0x100), 0},
      // Nothing.
      {"", 0},
  };
  for (const Case& c : cases) {
    ScannedFile f(env, c.bytes);
    f.duration.ScanDuration();
    EXPECT_EQ(f.duration.GetDuration(), c.expected) << c.bytes.size();
  }
}

// Two recordings joined end to end, the second's clock after the first's
// or before it: two runs, the second beginning at its first PCR's packet,
// lasting as long as both, with positions counted along them.
TEST(TsDuration, JoinedClocksAreFollowedRunByRun) {
  IsolatedEnvironment env;
  struct Case {
    double firstFrom, firstTo, secondFrom, secondTo;
  };
  for (const Case& c : {Case{100.0, 110.0, 5000.0, 5008.0}, Case{5000.0, 5008.0, 100.0, 110.0}}) {
    SCOPED_TRACE(c.secondFrom);
    const std::string first = PcrRun(0x100, c.firstFrom, c.firstTo, 40 * 100 + 1);
    ScannedFile f(env, first + PcrRun(0x100, c.secondFrom, c.secondTo, 40 * 80 + 1));
    f.duration.SetFollowClockJumps(true);
    f.duration.ScanDuration();
    const std::vector<CTsDuration::ClockRun>& runs = f.duration.ClockRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].fromByte, 0);
    EXPECT_EQ(runs[0].toByte, static_cast<LONGLONG>(first.size()));
    EXPECT_EQ(runs[1].fromByte, static_cast<LONGLONG>(first.size()));
    EXPECT_EQ(runs[0].last.Base, Base(c.firstTo));
    EXPECT_EQ(runs[1].first.Base, Base(c.secondFrom));
    const double firstSpan = c.firstTo - c.firstFrom;
    EXPECT_EQ(f.duration.GetDuration(), static_cast<REFERENCE_TIME>((firstSpan + c.secondTo - c.secondFrom) * 1e7));
    // A reading from the start counts the second clock on from the end of
    // the first.
    const int64_t wrap = int64_t{1} << 33;
    EXPECT_EQ(f.duration.ClockShiftAtPosition(firstSpan - 1.0), 0);
    const int64_t step = static_cast<int64_t>(Base(c.secondFrom)) - static_cast<int64_t>(Base(c.firstTo));
    EXPECT_EQ(f.duration.ClockShiftAtPosition(firstSpan + 1.0), (step % wrap + wrap) % wrap);
    EXPECT_EQ(f.duration.PcrAtPosition(firstSpan + 2.0).Base, Base(c.secondFrom) + 2 * 90000);
  }
}

namespace {
class CountingReader : public FileReader {
 public:
  int reads = 0;
  HRESULT Read(BYTE* buffer, ULONG length, ULONG* got) override {
    ++reads;
    return FileReader::Read(buffer, length, got);
  }
};
}  // namespace

// The duration thread scans a fresh copy every second: a source that has
// not changed keeps the runs found before without probing again; one whose
// end moved on is probed.
TEST(TsDuration, KnownRunsOfAnUnchangedSourceAreKept) {
  IsolatedEnvironment env;
  const std::string first = PcrRun(0x100, 100.0, 110.0, 40 * 100 + 1);
  const auto path = env.dir() / "joined.ts";
  testing_support::WriteFile(path, first + PcrRun(0x100, 5000.0, 5008.0, 40 * 80 + 1));
  const auto scan = [&](const CTsDuration* known, int* reads) {
    CountingReader reader;
    reader.SetFileName(platform::FromUtf8(path.string()).c_str());
    reader.OpenFile();
    CTsDuration d;
    d.SetReader(&reader);
    d.SetFollowClockJumps(true);
    if (known != nullptr) d.SetKnownClockRuns(*known);
    d.ScanDuration();
    *reads = reader.reads;
    d.SetReader(nullptr);
    return d;
  };
  int probing = 0, known = 0;
  const CTsDuration earlier = scan(nullptr, &probing);
  ASSERT_EQ(earlier.ClockRuns().size(), 2u);
  const CTsDuration again = scan(&earlier, &known);
  EXPECT_EQ(again.ClockRuns(), earlier.ClockRuns());
  EXPECT_EQ(again.GetDuration(), earlier.GetDuration());
  EXPECT_LT(known, probing);
  // The second part goes on to 5012 s.
  testing_support::WriteFile(path, first + PcrRun(0x100, 5000.0, 5012.0, 40 * 120 + 1));
  const CTsDuration grown = scan(&earlier, &known);
  ASSERT_EQ(grown.ClockRuns().size(), 2u);
  EXPECT_EQ(grown.ClockRuns()[1].last.Base, Base(5012.0));
  EXPECT_EQ(grown.GetDuration(), 220000000);
}

// A multiplex: the program's PCRs come seldom on a PID whose packets come
// often, another program's PCRs often on their own clock. The probes that
// see only the other program's PCRs find no jump.
TEST(TsDuration, AnotherProgramsClockIsNoJump) {
  IsolatedEnvironment env;
  std::string bytes;
  constexpr int kPackets = 40000;
  for (int i = 0; i <= kPackets; ++i) {
    if (i % 2000 == 0) bytes += PcrPacket(0x100, Base(700.0 + 20.0 * i / kPackets));
    else if (i % 40 == 20) bytes += PcrPacket(0x200, Base(30000.0 + 20.0 * i / kPackets));
    else bytes += PlainPacket(i % 3 == 0 ? 0x201 : 0x100);
  }
  bytes += PlainPacket(0x100);
  ScannedFile f(env, bytes);
  f.duration.SetPcrPidFilter(0x100);
  f.duration.SetFollowClockJumps(true);
  f.duration.ScanDuration();
  EXPECT_EQ(f.duration.ClockRuns().size(), 1u);
  EXPECT_FALSE(f.duration.HasClockJumps());
  EXPECT_EQ(f.duration.GetDuration(), 200000000);
}

namespace {
class RewindCountingReader : public FileReader {
 public:
  int rewinds = 0;
  DWORD SetPosition(LONGLONG distance, DWORD method) override {
    if (method == FILE_BEGIN && distance == 0) ++rewinds;
    return FileReader::SetPosition(distance, method);
  }
};
}  // namespace

// An end PCR below the start: a recording whose runs explain it (a second
// part with a lower clock) is scanned from the start once, its runs taken
// at once; a timeshift buffer, whose front may be a reused file, and a
// clock that wraps inside one run still get the further passes.
TEST(TsDuration, RunsThatExplainALowerEndAreTakenAtOnce) {
  IsolatedEnvironment env;
  const double wrapSeconds = static_cast<double>(1ULL << 33) / 90000.0;
  struct Case {
    const char* name;
    std::string bytes;
    bool frontStays;
    int startScans;
    size_t runs;
    REFERENCE_TIME duration;
  };
  const Case cases[] = {
      {"recording, lower second run", PcrRun(0x100, 5000.0, 5008.0, 40 * 80 + 1) + PcrRun(0x100, 100.0, 110.0, 40 * 100 + 1),
       true, 1, 2, 180000000},
      {"timeshift buffer, lower second run",
       PcrRun(0x100, 5000.0, 5008.0, 40 * 80 + 1) + PcrRun(0x100, 100.0, 110.0, 40 * 100 + 1), false,
       CTsDuration::kScanPasses, 2, 180000000},
      {"recording, clock wrap", PcrRun(0x100, wrapSeconds - 5.0, wrapSeconds + 5.0, 40 * 100 + 1), true,
       CTsDuration::kScanPasses, 1, 100000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = env.dir() / "scan.ts";
    testing_support::WriteFile(path, c.bytes);
    RewindCountingReader reader;
    reader.SetFileName(platform::FromUtf8(path.string()).c_str());
    reader.OpenFile();
    reader.rewinds = 0;
    CTsDuration duration;
    duration.SetReader(&reader);
    duration.SetFollowClockJumps(true);
    duration.SetFrontStays(c.frontStays);
    duration.ScanDuration();
    EXPECT_EQ(reader.rewinds, c.startScans + 1) << "the passes and the runs' first probe";
    EXPECT_EQ(duration.ClockRuns().size(), c.runs);
    // Within a PCR interval or so of the parts' spans.
    EXPECT_NEAR(static_cast<double>(duration.GetDuration()), static_cast<double>(c.duration), 1.5e6);
  }
}

namespace {
// A file reader whose file is replaced at the start of the third pass, as a
// timeshift server reusing its first file would appear to a scan.
class ReusedFileReader : public FileReader {
 public:
  std::filesystem::path afterwards;
  int rewinds = 0;
  DWORD SetPosition(LONGLONG distance, DWORD method) override {
    if (method == FILE_BEGIN && distance == 0 && ++rewinds == 3) {
      CloseFile();
      SetFileName(platform::FromUtf8(afterwards.string()).c_str());
      OpenFile();
    }
    return FileReader::SetPosition(distance, method);
  }
};
}  // namespace

TEST(TsDuration, ReusedTimeshiftFileIsRetried) {
  IsolatedEnvironment env;
  // Front newer than the end at first, then a consistent buffer.
  testing_support::WriteFile(env.dir() / "a.ts", PcrRun(0x100, 500.0, 520.0, 40 * 10 + 1) +
                                                     PcrRun(0x100, 100.0, 120.0, 40 * 200 + 1));
  testing_support::WriteFile(env.dir() / "b.ts", PcrRun(0x100, 100.0, 160.0, 40 * 200 + 1));
  ReusedFileReader reader;
  reader.afterwards = env.dir() / "b.ts";
  reader.SetFileName(platform::FromUtf8((env.dir() / "a.ts").string()).c_str());
  reader.OpenFile();
  reader.rewinds = 0;  // the open itself rewinds once
  CTsDuration duration;
  duration.SetReader(&reader);
  duration.ScanDuration();
  EXPECT_EQ(duration.GetDuration(), 600000000);
  EXPECT_TRUE(env.LogContains("Recovered wrong start PCR, seek to 'begin' on reused file ! ( Retried 2 times )"));
  EXPECT_NEAR(duration.GetFirstStartPcr().ToSeconds(), 500.0, 0.001);  // kept from the first pass
  EXPECT_EQ(duration.GetTotalDuration(), (160 - 500) * 10000000LL);
}

TEST(TsDuration, SetPcrsKeepsTheFirstStart) {
  CTsDuration d;
  CPcr a, b, none;
  a.FromSeconds(10.0);
  a.Valid = true;
  b.FromSeconds(25.0);
  b.Valid = true;
  d.SetPcrs(a, b, none);
  EXPECT_EQ(d.GetDuration(), 150000000);
  CPcr c;
  c.FromSeconds(20.0);
  c.Valid = true;
  d.SetPcrs(c, b, none);
  EXPECT_EQ(d.GetDuration(), 50000000);
  EXPECT_EQ(d.GetTotalDuration(), 150000000);
  CTsDuration copy(d);
  EXPECT_EQ(copy.GetTotalDuration(), 150000000);
}

namespace {
// The PCR span as an independent reading of the file sees it: the first
// PCR of the file, its PID's last PCR, and across a wrap its highest PCR
// before the last.
REFERENCE_TIME IndependentSpan(const std::string& bytes) {
  int pid = -1;
  double first = 0, last = 0, highestBeforeWrap = -1;
  bool wrapped = false;
  for (size_t i = 0; i + 188 <= bytes.size(); i += 188) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
    if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
    const int thisPid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid >= 0 && thisPid != pid) continue;
    const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                          (uint64_t(p[9]) << 1) | (p[10] >> 7);
    const double t = base / 90000.0 + (((p[10] & 1) << 8) | p[11]) / 27000000.0;
    if (pid < 0) {
      pid = thisPid;
      first = t;
    }
    if (t < last - 3600) wrapped = true;
    if (!wrapped && t >= first) highestBeforeWrap = t;
    last = t;
  }
  const double seconds = wrapped ? (highestBeforeWrap - first) + last : last - first;
  return static_cast<REFERENCE_TIME>(static_cast<int32_t>(seconds * 1000.0)) * 10000;
}
}  // namespace

TEST(TsDuration, CorpusAgreesWithAnIndependentScan) {
  const char* const names[] = {"ExoPlayer/sample_ac3.ts", "ExoPlayer/sample_eac3.ts", "tsduck-test/test-064.ts",
                               "tsduck-test/test-025.ts", "tsduck-test/test-072.ts"};
  for (const char* name : names)
    if (testing_support::CorpusFile(name).empty()) GTEST_SKIP() << "corpus file " << name << " not found";
  IsolatedEnvironment env;
  for (const char* name : names) {
    const auto path = testing_support::CorpusFile(name);
    const std::string bytes = testing_support::ReadFile(path);
    FileReader reader;
    reader.SetFileName(platform::FromUtf8(path.string()).c_str());
    reader.OpenFile();
    CTsDuration d;
    d.SetReader(&reader);
    d.ScanDuration();
    EXPECT_NEAR(static_cast<double>(d.GetDuration()), static_cast<double>(IndependentSpan(bytes)), 10000.0) << name;
  }
}
