/*
 * Checks the log mostly by writing through WriteLog and reading the resulting file back. A test
 * that touches files holds its own IsolatedEnvironment and so starts with an empty log folder.
 * Where the date or time matters, a FakeClockScope makes the log take its time from g_fakeNow; the
 * other file tests find their file through TodaysLog.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;

namespace {

// Shared by FakeClock and the tests: a new value counts from the next line logged, which the
// midnight test relies on.
SYSTEMTIME g_fakeNow;
void FakeClock(SYSTEMTIME* t) { *t = g_fakeNow; }

SYSTEMTIME At(int y, int mo, int d, int h, int mi, int s, int ms) {
  // The weekday stays 0; it is not worked out from the date.
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(y);
  t.wMonth = static_cast<WORD>(mo);
  t.wDay = static_cast<WORD>(d);
  t.wHour = static_cast<WORD>(h);
  t.wMinute = static_cast<WORD>(mi);
  t.wSecond = static_cast<WORD>(s);
  t.wMilliseconds = static_cast<WORD>(ms);
  return t;
}

// Takes the fake clock out again at the end of the scope, also when a failed ASSERT returns from
// the test early.
struct FakeClockScope {
  FakeClockScope() { brisklet::SetLogClockForTesting(&FakeClock); }
  ~FakeClockScope() { brisklet::SetLogClockForTesting(nullptr); }
};

}  // namespace

TEST(Log, LineFormatAndPath) {
  IsolatedEnvironment env;
  FakeClockScope clock;
  g_fakeNow = At(2011, 3, 5, 7, 8, 9, 42);
  WriteLog("demux: %d packets", 12);
  WriteLog("plain 100%% text");
  WriteLog("ends in a line feed\n");

  const auto file = env.LogDir() / "Brisklet-2011-03-05.Log";
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string text = testing_support::ReadFile(file);
  // The thread id is not known beforehand, so any lowercase hex digits pass. regex_match must fit
  // the whole file, so a missing or additional line fails too. The last message brings its own
  // line feed and the log adds another, hence the two at the end.
  const std::regex line(R"(05-03-2011 07:08:09\.042 \[[0-9a-f]+\]demux: 12 packets\n)"
                        R"(05-03-2011 07:08:09\.042 \[[0-9a-f]+\]plain 100% text\n)"
                        R"(05-03-2011 07:08:09\.042 \[[0-9a-f]+\]ends in a line feed\n\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Log, MidnightStartsANewFile) {
  IsolatedEnvironment env;
  FakeClockScope clock;
  // The two lines are one millisecond apart, so only the change of date can send them to different
  // files.
  g_fakeNow = At(2011, 3, 5, 23, 59, 59, 999);
  WriteLog("before");
  g_fakeNow = At(2011, 3, 6, 0, 0, 0, 0);
  WriteLog("after");
  const std::string first = testing_support::ReadFile(env.LogDir() / "Brisklet-2011-03-05.Log");
  const std::string second = testing_support::ReadFile(env.LogDir() / "Brisklet-2011-03-06.Log");
  EXPECT_NE(first.find("23:59:59.999"), std::string::npos);
  EXPECT_NE(first.find("]before\n"), std::string::npos);
  EXPECT_EQ(first.find("after"), std::string::npos);
  EXPECT_NE(second.find("06-03-2011 00:00:00.000"), std::string::npos);
  EXPECT_NE(second.find("]after\n"), std::string::npos);
}

TEST(Log, LongMessageIsCutNotOverflowed) {
  IsolatedEnvironment env;
  const std::string big(5000, 'x');
  WriteLog("%s", big.c_str());
  const auto messages = env.LogMessages();
  ASSERT_EQ(messages.size(), 1u);
  // LogMessages has cut off the time and thread id, so the limit is checked on the message text
  // alone.
  EXPECT_EQ(messages[0], std::string(kLogMessageSize - 1, 'x'));
}

TEST(Log, MissingFolderLosesLineQuietly) {
  IsolatedEnvironment env;
  // The folder goes after the environment has made it; WriteLog must neither throw nor bring the
  // file back.
  std::filesystem::remove_all(env.LogDir());
  WriteLog("lost");
  EXPECT_FALSE(std::filesystem::exists(env.TodaysLog()));
}

TEST(Log, ConcurrentWritersLoseAndInterleaveNothing) {
  IsolatedEnvironment env;
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 300 times 'a' for thread 0 to 979 times
      // 'h' for thread 7, so a cut or mixed line cannot match.
      const std::string pad(300 + 97 * t, 'a' + t);
      for (int i = 0; i < kLines; ++i) WriteLog("w%d:%d:%s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = env.LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex shape(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} \[[0-9a-f]+\]w(\d):(\d+):([a-h]+))");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(300 + 97 * t, 'a' + t));
    seen.insert({t, std::stoi(m[2])});
  }
  // The line count would miss a line written twice in place of another; the set counts distinct
  // pairs, 8 * 400 = 3200.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Log, StartupActions) {
  IsolatedEnvironment env;
  // This line must be missing from the list below, which shows that the day's log was emptied
  // before the banner.
  WriteLog("from an earlier filter");
  brisklet::DeleteTodaysLog();
  brisklet::WriteLogBanner();
  EXPECT_EQ(env.LogMessages(), (std::vector<std::string>{"--------- Fast forward debug ---------",
                                                         "-------------- v0.4.6 ----------------",
                                                         "-------------- seeking accuracy "}));

  brisklet::CreateSettingsKey();
  EXPECT_TRUE(std::filesystem::is_directory(env.dir() / "config" / "brisklet" / "registry" / "HKEY_CURRENT_USER" /
                                            "Software" / "Nestavo" / "Brisklet"));

  EXPECT_FALSE(brisklet::SlowMotionMarkerPresent());
  const auto debugDir = env.DataDir() / "Team Nestavo" / "Nestavo" / "debug";
  std::filesystem::create_directories(debugDir);
  // The file is empty: its presence alone has to count.
  testing_support::WriteFile(debugDir / "DoNotAllowSlowMotionDuringZapping.txt", "");
  EXPECT_TRUE(brisklet::SlowMotionMarkerPresent());
}

// A host that sets the append setting (the command line) keeps the day's
// log another run is writing; any other value starts it afresh.
TEST(Log, AppendSettingKeepsTheDaysLog) {
  IsolatedEnvironment env;
  // The rounds share one log folder, so the line kept by "1" is still there when "0" begins and
  // has to go as well.
  for (const char* value : {"1", "0", ""}) {
    SCOPED_TRACE(std::string("setting \"") + value + "\"");
    WriteLog("from another run");
    setenv(brisklet::kLogAppendVariable, value, 1);
    brisklet::DeleteTodaysLog();
    // Unset before the checks, because a failed ASSERT leaves the test at once and the variable
    // would stay set for later tests.
    unsetenv(brisklet::kLogAppendVariable);
    const auto messages = env.LogMessages();
    if (std::string(value) == "1") {
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), "from another run");
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST(Log, EscapedTextKeepsPrintableAsciiOnly) {
  // One literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and b is one. The backslash is escaped as well, so a typed \x0A cannot pass for an escaped
  // line feed.
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://host/stream", "rtsp://host/stream"},
      {"a\x01" "b\x1b[31m", "a\\x01b\\x1B[31m"},
      {"line\nbreak\r", "line\\x0Abreak\\x0D"},
      {"back\\slash", "back\\x5Cslash"},
      {"\xC3\xA9\x7F", "\\xC3\\xA9\\x7F"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(brisklet::LogEscaped(text), escaped) << text;
}
