/*
 * Exercises FileReader against real files in a per-test directory: opening and retrying, sharing
 * with a writer, measuring, reading near the end, and the limits a .info companion imposes. A test
 * writes its files first and then opens them, since the companion and any writer process must
 * exist before the open they are meant to influence. Patterned contents let a read be checked by
 * comparing it with the source bytes at the expected physical offset. Many outcomes are visible
 * only as log lines, which the environment collects.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/win32/strings.h"
#include "sources/FileReader.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;
using testing_support::PatternBytes;

namespace {

std::wstring Wide(const std::filesystem::path& p) { return platform::FromUtf8(p.string()); }

// Little-endian bytes of one .info field: 400000 (0x61A80) becomes 80 1A 06 followed by five zero
// bytes. The unsigned cast keeps the shifts well defined for negative values too.
std::string Le64(long long v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((static_cast<unsigned long long>(v) >> (8 * i)) & 0xFF);
  return s;
}

// A child process that holds `path` open for writing until it is killed.
class WriterProcess {
 public:
  // The path travels as the script's $0, so spaces or quotes in it need no escaping. "exec sleep"
  // replaces the shell and keeps its process id, so the process that m_pid names is the one
  // holding descriptor 3.
  explicit WriterProcess(const std::filesystem::path& path) {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl("/bin/sh", "sh", "-c", "exec 3>>\"$0\"; exec sleep 60", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the child has the file open (its fd 3 names the file).
    const std::filesystem::path fd = "/proc/" + std::to_string(m_pid) + "/fd/3";
    // The /proc link shows the resolved path, so a directory reached through a symlink would never
    // compare equal without this.
    const auto target = std::filesystem::canonical(path);
    for (int i = 0; i < 1000; ++i) {
      // Until the shell has opened descriptor 3 the link does not exist; the error_code overload
      // turns that into another round instead of an exception. The loop gives up after 1000 rounds
      // of 5 ms, about 5 s.
      std::error_code ec;
      if (std::filesystem::read_symlink(fd, ec) == target) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waiting after the kill reaps the child, so its descriptor is closed by the time the destructor
  // returns.
  ~WriterProcess() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }

 private:
  pid_t m_pid = -1;
};

// Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
// allow; a test goes on even if the open failed.
struct OpenReader {
  explicit OpenReader(const std::filesystem::path& p) {
    EXPECT_EQ(reader.SetFileName(Wide(p).c_str()), S_OK);
    EXPECT_EQ(reader.OpenFile(), S_OK);
  }
  FileReader reader;
};

}  // namespace

TEST(FileReader, NameLengthLimit) {
  IsolatedEnvironment env;
  FileReader reader;
  const size_t limit = FileReader::kMaxFileName;
  EXPECT_EQ(reader.SetFileName(std::wstring(limit, L'a').c_str()), S_OK);
  // The limit is inclusive, and a refused name leaves the earlier one in place; the different
  // letters tell the two apart.
  EXPECT_EQ(reader.SetFileName(std::wstring(limit + 1, L'b').c_str()), ERROR_FILENAME_EXCED_RANGE);
  LPWSTR name = nullptr;
  reader.GetFileName(&name);
  EXPECT_EQ(std::wstring(name), std::wstring(limit, L'a'));
}

TEST(FileReader, OpenWithoutNameAndTwice) {
  IsolatedEnvironment env;
  {
    // The inner scope destroys the reader before the next log check, so that check also covers
    // what destruction logs.
    FileReader reader;
    EXPECT_EQ(reader.OpenFile(), ERROR_INVALID_NAME);
    EXPECT_TRUE(env.LogContains("FileReader::OpenFile() no filename"));
    EXPECT_EQ(reader.IsFileClosed(), 1);
  }
  EXPECT_TRUE(env.LogContains("FileReader::CloseFile() no open file"));

  testing_support::WriteFile(env.dir() / "a.ts", PatternBytes(100));
  OpenReader r(env.dir() / "a.ts");
  EXPECT_EQ(r.reader.OpenFile(), S_OK);
  EXPECT_TRUE(env.LogContains("FileReader::OpenFile() file already open"));
  EXPECT_EQ(r.reader.IsFileClosed(), 0);
}

TEST(FileReader, MissingFileFailsAfterFiveAttempts) {
  IsolatedEnvironment env;
  FileReader reader;
  const auto path = env.dir() / "missing.ts";
  reader.SetFileName(Wide(path).c_str());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.OpenFile(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Five attempts at 20 ms each give a lower bound of 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5 * 20));
  EXPECT_TRUE(env.LogContains("FileReader::OpenFile(), open file " + path.string() + " failed."));
}

TEST(FileReader, FileThatAppearsLateIsOpenedAtALaterAttempt) {
  IsolatedEnvironment env;
  const auto path = env.dir() / "late.ts";
  FileReader reader;
  reader.SetFileName(Wide(path).c_str());
  // The first two attempts (at about 0 and 20 ms) find nothing.
  std::thread creator([&] {
    // Falls between the attempts expected at about 40 and 60 ms. Scheduling can shift that, so
    // success at attempt 3, 4 or 5 is accepted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    testing_support::WriteFile(path, PatternBytes(188));
  });
  const HRESULT hr = reader.OpenFile();
  // Joined before the ASSERT, which may return early; destroying a joinable thread would terminate
  // the program.
  creator.join();
  ASSERT_EQ(hr, S_OK);
  bool found = false;
  for (int n = 3; n <= 5; ++n)
    found |= env.LogContains("FileReader::OpenFile(), " + std::to_string(n) + " tries to succeed opening " +
                             path.string() + ".");
  EXPECT_TRUE(found);
}

TEST(FileReader, SharingFollowsWhetherSomeoneWrites) {
  IsolatedEnvironment env;
  const auto quiet = env.dir() / "quiet.ts";
  const auto written = env.dir() / "written.ts";
  const auto timeshift = env.dir() / "live.ts.tsbuffer1.ts";
  for (const auto& p : {quiet, written, timeshift}) testing_support::WriteFile(p, PatternBytes(376));

  // Neither expected value, so a call that leaves it untouched fails the check.
  WORD shared = 9;
  {
    OpenReader r(quiet);
    r.reader.GetSharedMode(&shared);
    EXPECT_EQ(shared, 0);
  }
  {
    // Nobody writes this file; its name alone sets it apart from the quiet one, and it is still
    // opened shared.
    OpenReader r(timeshift);
    r.reader.GetSharedMode(&shared);
    EXPECT_EQ(shared, 1);
  }
  // The constructor waits for the child's open, so the reader really meets a writer.
  WriterProcess writer(written);
  OpenReader r(written);
  r.reader.GetSharedMode(&shared);
  EXPECT_EQ(shared, 1);
  EXPECT_FALSE(env.LogContains("FileReader::OpenFile(), 3 tries to succeed opening " + written.string() + "."));
}

TEST(FileReader, GrowingFileIsMeasuredAfresh) {
  IsolatedEnvironment env;
  const auto path = env.dir() / "grow.ts";
  testing_support::WriteFile(path, PatternBytes(1000));
  WriterProcess writer(path);
  OpenReader r(path);
  EXPECT_EQ(r.reader.GetLength(), 1000);
  {
    // The scope closes the stream, flushing the 500 bytes before the same open reader measures
    // again.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << PatternBytes(500);
  }
  EXPECT_EQ(r.reader.GetLength(), 1500);
}

TEST(FileReader, ShortReadsAtTheEnd) {
  IsolatedEnvironment env;
  const auto path = env.dir() / "plain.ts";
  const std::string data = PatternBytes(100000);
  testing_support::WriteFile(path, data);
  OpenReader r(path);
  std::vector<BYTE> buf(39480);
  ULONG got = 0;

  r.reader.SetPosition(100000 - 1000, FILE_BEGIN);
  EXPECT_EQ(r.reader.Read(buf.data(), 39480, &got), S_FALSE);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 99000, 1000), 0);
  EXPECT_TRUE(env.LogContains("FileReader::Read() read to less bytes"));

  // At the very end a read still reports S_FALSE, with a count of 0, rather than an error.
  EXPECT_EQ(r.reader.Read(buf.data(), 39480, &got), S_FALSE);
  EXPECT_EQ(got, 0u);

  // With FILE_END and offset 0 the read covers the last 188 bytes, from 99812, instead of starting
  // at the end.
  EXPECT_EQ(r.reader.ReadAt(buf.data(), 188, &got, 0, FILE_END), S_OK);
  EXPECT_EQ(got, 188u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 100000 - 188, 188), 0);

  r.reader.SetPositionClamped(5000000, 0);
  EXPECT_EQ(r.reader.GetPosition(), 100000);
  r.reader.SetPositionClamped(-5000000, 1);
  EXPECT_EQ(r.reader.GetPosition(), 0);
}

TEST(FileReader, ReadWithNothingOpen) {
  IsolatedEnvironment env;
  FileReader reader;
  BYTE b[4];
  // Starts nonzero to show that a failing read still resets the count.
  ULONG got = 7;
  EXPECT_EQ(reader.Read(b, 4, &got), E_FAIL);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(env.LogContains("FileReader::Read() no open file"));
  EXPECT_EQ(reader.GetLength(), 0);
}

TEST(FileReader, InfoFileLimitsTheLength) {
  IsolatedEnvironment env;
  const auto path = env.dir() / "limited.ts";
  testing_support::WriteFile(path, PatternBytes(20000));
  // A companion of 8 bytes holds only the valid length, with no ring start.
  testing_support::WriteFile(env.dir() / "limited.ts.info", Le64(10000));
  OpenReader r(path);
  EXPECT_EQ(r.reader.GetLength(), 10000);

  std::vector<BYTE> buf(188);
  ULONG got = 0;
  // 9900 + 188 passes the valid length of 10000, so 100 bytes come back although the file holds
  // 20000.
  r.reader.SetPosition(9900, FILE_BEGIN);
  EXPECT_EQ(r.reader.Read(buf.data(), 188, &got), S_FALSE);
  EXPECT_EQ(got, 100u);

  // FILE_END counts from the valid length as well: 10000 - 188 = 9812.
  r.reader.SetPosition(-188, FILE_END);
  EXPECT_EQ(r.reader.GetPosition(), 9812);
}

TEST(FileReader, RingModeMapsLogicalPositions) {
  IsolatedEnvironment env;
  const auto path = env.dir() / "ring.ts";
  const std::string data = PatternBytes(1000000);
  testing_support::WriteFile(path, data);
  // Valid length first, then ring start. Physical is logical plus 400000, less 1000000 once it
  // reaches the end: logical 700000 gives 100000.
  testing_support::WriteFile(env.dir() / "ring.ts.info", Le64(1000000) + Le64(400000));
  OpenReader r(path);
  LONGLONG start = 0, length = 0;
  r.reader.GetSize(&start, &length);
  EXPECT_EQ(start, 400000);
  EXPECT_EQ(length, 1000000);

  std::vector<BYTE> buf(1000);
  ULONG got = 0;
  // Logical 0 is the oldest byte, at physical 400000.
  r.reader.SetPosition(0, FILE_BEGIN);
  EXPECT_EQ(r.reader.GetPosition(), 0);
  EXPECT_EQ(r.reader.Read(buf.data(), 10, &got), S_OK);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 400000, 10), 0);

  r.reader.SetPosition(700000, FILE_BEGIN);
  EXPECT_EQ(r.reader.GetPosition(), 700000);
  EXPECT_EQ(r.reader.Read(buf.data(), 10, &got), S_OK);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 100000, 10), 0);

  // Physical 999500: 500 bytes from the end, then 500 from byte 0.
  r.reader.SetPosition(599500, FILE_BEGIN);
  // One call joins both pieces and counts as a full read.
  EXPECT_EQ(r.reader.Read(buf.data(), 1000, &got), S_OK);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 999500, 500), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 500, data.data(), 500), 0);

  // Physical 399500: the read stops where the oldest data begins.
  r.reader.SetPosition(999500, FILE_BEGIN);
  // Unlike the short read of a plain file, this one returns E_FAIL, yet the 500 bytes before the
  // ring start are delivered and counted.
  EXPECT_EQ(r.reader.Read(buf.data(), 1000, &got), E_FAIL);
  EXPECT_EQ(got, 500u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 399500, 500), 0);

  // From the end: the newest bytes lie just before the ring start.
  r.reader.SetPosition(-188, FILE_END);
  // Logical 999812 is physical 399812.
  EXPECT_EQ(r.reader.GetPosition(), 1000000 - 188);
}

TEST(FileReader, RingReadBeyondTheValidLengthStaysInsideTheBuffer) {
  IsolatedEnvironment env;
  const auto path = env.dir() / "ring2.ts";
  testing_support::WriteFile(path, PatternBytes(5000));
  testing_support::WriteFile(env.dir() / "ring2.ts.info", Le64(1000) + Le64(400));
  OpenReader r(path);
  // Physical 2000 lies past the valid length of 1000: the wrapped part
  // would be 1100 bytes long, more than the 100 asked for.
  r.reader.SetPosition(2600, FILE_BEGIN);
  // Twice the requested size, filled with a marker, so that a write past the first 100 bytes shows
  // up.
  std::vector<BYTE> buf(200, 0xEE);
  ULONG got = 0;
  // The result is deliberately left open; only the count and the untouched second half matter.
  r.reader.Read(buf.data(), 100, &got);
  EXPECT_LE(got, 100u);
  for (size_t i = 100; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
}
