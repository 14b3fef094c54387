#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/strings.h"
#include "sources/MultiFileReader.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;
using testing_support::PatternBytes;
namespace fs = std::filesystem;

namespace {

std::wstring Wide(const fs::path& p) { return platform::FromUtf8(p.string()); }

std::string LeBytes(unsigned long long v, int n) {
  std::string s(n, '\0');
  for (int i = 0; i < n; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The names area: each name UTF-16LE with its 0 character, then an empty
// string.
std::string NamesArea(const std::vector<std::wstring>& names) {
  std::string area;
  for (const auto& n : names) area += platform::ToUtf16Le(n) + std::string(2, '\0');
  return area + std::string(2, '\0');
}

std::string Index(long long position, int added, int removed, const std::string& namesArea, int trailingAdded,
                  int trailingRemoved) {
  return LeBytes(position, 8) + LeBytes(static_cast<unsigned>(added), 4) + LeBytes(static_cast<unsigned>(removed), 4) +
         namesArea + LeBytes(static_cast<unsigned>(trailingAdded), 4) +
         LeBytes(static_cast<unsigned>(trailingRemoved), 4);
}

std::string Index(long long position, int added, int removed, const std::vector<std::wstring>& names) {
  return Index(position, added, removed, NamesArea(names), added, removed);
}

// A timeshift buffer in a temporary folder: data files "live.ts.tsbufferN.ts"
// whose bytes are slices of one pattern, so that any byte can be checked
// against its logical position.
class Buffer {
 public:
  Buffer() : m_index(env.dir() / "live.ts.tsbuffer") {}

  fs::path DataPath(int n) const { return env.dir() / ("live.ts.tsbuffer" + std::to_string(n) + ".ts"); }
  std::wstring DataName(int n) const { return Wide(DataPath(n)); }
  // Writes data file n with the pattern bytes of logical [from, from+size).
  void WriteData(int n, size_t from, size_t size) const {
    testing_support::WriteFile(DataPath(n), PatternBytes(size, from));
  }
  void WriteIndex(const std::string& bytes) const { testing_support::WriteFile(m_index, bytes); }
  const fs::path& index() const { return m_index; }

  IsolatedEnvironment env;

 private:
  fs::path m_index;
};

struct Opened {
  explicit Opened(const fs::path& index, HRESULT expected = S_OK) {
    EXPECT_EQ(reader.SetFileName(Wide(index).c_str()), S_OK);
    EXPECT_EQ(reader.OpenFile(), expected);
  }
  // Reads `count` bytes and checks that they are the pattern bytes of the
  // logical range that ends at the reader's new position.
  ULONG ReadChecked(ULONG count, HRESULT expected = S_OK) {
    std::vector<BYTE> buf(count + 16, 0xEE);
    ULONG got = 12345;
    EXPECT_EQ(reader.Read(buf.data(), count, &got), expected);
    const LONGLONG at = reader.GetPosition() - got;
    const std::string want = PatternBytes(got, static_cast<size_t>(at));
    EXPECT_EQ(std::memcmp(buf.data(), want.data(), got), 0) << "bytes at " << at;
    for (size_t i = got; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past the delivered bytes at " << i;
    return got;
  }
  MultiFileReader reader;
};

// Debugger output goes to standard error while BRISKLET_DEBUG_OUTPUT is set.
class DebugChannel {
 public:
  DebugChannel() {
    ::setenv("BRISKLET_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
  }
  ~DebugChannel() {
    if (!m_taken) testing::internal::GetCapturedStderr();
    ::unsetenv("BRISKLET_DEBUG_OUTPUT");
  }
  std::string Take() {
    m_taken = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool m_taken = false;
};

}  // namespace

TEST(MultiFileReader, ReadsAcrossFilesWithoutGapOrRepeat) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 500);
  b.WriteIndex(Index(500, 2, 0, {b.DataName(1), b.DataName(2)}));
  Opened r(b.index());
  EXPECT_EQ(r.reader.GetLength(), 1500);
  ASSERT_EQ(r.reader.Files().size(), 2u);
  EXPECT_EQ(r.reader.Files()[1].StartPosition, 1000);
  EXPECT_EQ(r.reader.Files()[1].FileId, 2);

  EXPECT_EQ(r.ReadChecked(1200), 1200u);
  EXPECT_EQ(r.reader.GetPosition(), 1200);
  // The rest of the newest file, then nothing more: the live edge is no error.
  EXPECT_EQ(r.ReadChecked(1000), 300u);
  EXPECT_EQ(r.reader.GetPosition(), 1500);
  EXPECT_EQ(r.ReadChecked(188), 0u);

  WORD mode = 0;
  r.reader.GetMultiFileMode(&mode);
  EXPECT_EQ(mode, 1);
  r.reader.GetSharedMode(&mode);
  EXPECT_EQ(mode, 1);  // the index name carries ".ts.tsbuffer"
}

TEST(MultiFileReader, RemovingTheOldestFileRaisesTheStart) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 500);
  b.WriteIndex(Index(500, 2, 0, {b.DataName(1), b.DataName(2)}));
  Opened r(b.index());
  r.reader.SetPosition(600, FILE_BEGIN);
  EXPECT_EQ(r.ReadChecked(100), 100u);  // data file 1 is open now

  // The server deletes the file the reader is in.
  fs::remove(b.DataPath(1));
  b.WriteIndex(Index(500, 2, 1, {b.DataName(2)}));
  EXPECT_EQ(r.reader.GetLength(), 500);
  LONGLONG start = 0, length = 0;
  r.reader.GetSize(&start, &length);
  EXPECT_EQ(start, 1000);
  EXPECT_EQ(r.reader.GetPosition(), 700);
  EXPECT_EQ(r.ReadChecked(188), 188u);
  EXPECT_EQ(r.reader.GetPosition(), 1188);
  EXPECT_EQ(r.reader.GetRelativePosition(), 188);
  EXPECT_EQ(r.reader.RefreshCachedPosition(), 188);
  EXPECT_EQ(r.reader.GetCachedPosition(), 188);
  // Positions from the beginning count from the oldest byte still there.
  r.reader.SetPosition(0, FILE_BEGIN);
  EXPECT_EQ(r.reader.GetPosition(), 1000);
}

TEST(MultiFileReader, AddedFileStartsWhereTheRemeasuredNewestEnds) {
  Buffer b;
  b.WriteData(1, 0, 700);
  b.WriteIndex(Index(700, 1, 0, {b.DataName(1)}));
  Opened r(b.index());
  EXPECT_EQ(r.ReadChecked(1000), 700u);

  // The server finishes file 1 at 1000 bytes and adds file 2; the index's
  // position now speaks of file 2.
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 400);
  b.WriteIndex(Index(400, 2, 0, {b.DataName(1), b.DataName(2)}));
  EXPECT_EQ(r.reader.GetLength(), 1400);
  EXPECT_EQ(r.reader.Files()[0].Length, 1000);
  EXPECT_EQ(r.reader.Files()[1].StartPosition, 1000);
  EXPECT_EQ(r.ReadChecked(1000), 700u);
  EXPECT_EQ(r.reader.GetPosition(), 1400);
}

TEST(MultiFileReader, DataFilesAreOpenedBesideTheIndex) {
  Buffer b;
  // The server names its files by paths of its own machine.
  const std::vector<std::wstring> entries = {
      L"C:\\ProgramData\\Server\\Timeshift\\live.ts.tsbuffer1.ts",
      L"\\\\tvserver\\timeshift$\\live.ts.tsbuffer2.ts",
      L"/srv/elsewhere/live.ts.tsbuffer3.ts",
      L"D:\\mixed/dirs\\live.ts.tsbuffer4.ts",
      L"live.ts.tsbuffer5.ts",
  };
  for (int n = 1; n <= 5; ++n) b.WriteData(n, (n - 1) * 300, 300);
  b.WriteIndex(Index(300, 5, 0, entries));
  Opened r(b.index());
  ASSERT_EQ(r.reader.Files().size(), 5u);
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(r.reader.Files()[n - 1].Name, b.DataName(n));
  EXPECT_EQ(r.reader.GetLength(), 1500);
  EXPECT_EQ(r.ReadChecked(1500), 1500u);
}

TEST(MultiFileReader, IndexNamedWithBackslashesFromARelativeDirectory) {
  Buffer b;
  b.WriteData(1, 0, 376);
  b.WriteIndex(Index(376, 1, 0, {L"E:\\TV\\live.ts.tsbuffer1.ts"}));
  const fs::path old = fs::current_path();
  fs::current_path(b.env.dir().path());
  {
    MultiFileReader reader;
    reader.SetFileName(L"live.ts.tsbuffer");
    EXPECT_EQ(reader.OpenFile(), S_OK);
    ASSERT_EQ(reader.Files().size(), 1u);
    EXPECT_EQ(reader.Files()[0].Name, L"live.ts.tsbuffer1.ts");
    EXPECT_EQ(reader.GetLength(), 376);
  }
  fs::current_path(old);
}

TEST(MultiFileReader, PositionsAreClampedToTheBuffer) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 500);
  b.WriteIndex(Index(500, 2, 0, {b.DataName(1), b.DataName(2)}));
  Opened r(b.index());

  r.reader.SetPosition(5000, FILE_BEGIN);
  EXPECT_EQ(r.reader.GetPosition(), 1500);
  EXPECT_TRUE(b.env.LogContains("Seeking beyond the end position: 5000 > 1500"));
  r.reader.SetPosition(-100, FILE_BEGIN);
  EXPECT_EQ(r.reader.GetPosition(), 0);
  r.reader.SetPosition(-188, FILE_END);
  EXPECT_EQ(r.reader.GetPosition(), 1312);
  r.reader.SetPosition(-12, FILE_CURRENT);
  EXPECT_EQ(r.reader.GetPosition(), 1300);
  r.reader.SetPositionClamped(5000000, 0);
  EXPECT_EQ(r.reader.GetPosition(), 1500);
  r.reader.SetPositionClamped(-5000000, 1);
  EXPECT_EQ(r.reader.GetPosition(), 0);

  // The duration estimator's reads: the last bytes through ReadAt.
  std::vector<BYTE> buf(188);
  ULONG got = 0;
  EXPECT_EQ(r.reader.ReadAt(buf.data(), 188, &got, 0, FILE_END), S_OK);
  EXPECT_EQ(got, 188u);
  EXPECT_EQ(std::memcmp(buf.data(), PatternBytes(188, 1312).data(), 188), 0);
}

TEST(MultiFileReader, LiveEdgeDeliversNothingUntilTheServerWrites) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteIndex(Index(1000, 1, 0, {b.DataName(1)}));
  Opened r(b.index());
  r.reader.SetPosition(0, FILE_END);
  EXPECT_EQ(r.ReadChecked(188), 0u);
  b.WriteData(1, 0, 1376);
  b.WriteIndex(Index(1376, 1, 0, {b.DataName(1)}));
  EXPECT_EQ(r.ReadChecked(39480), 376u);
}

TEST(MultiFileReader, ShortDataFileDoesNotMoveThePositionPastWhatArrived) {
  Buffer b;
  // The index already counts 1000 bytes of which only 600 have reached the
  // file (a server whose data lags behind its index, a network cache).
  b.WriteData(1, 0, 600);
  b.WriteIndex(Index(1000, 1, 0, {b.DataName(1)}));
  Opened r(b.index());
  EXPECT_EQ(r.ReadChecked(800), 600u);
  EXPECT_EQ(r.reader.GetPosition(), 600);
  b.WriteData(1, 0, 1000);
  EXPECT_EQ(r.ReadChecked(800), 400u);

  // Across a boundary: the first part comes short, so nothing of the next
  // file may be put behind it.
  b.WriteData(2, 1000, 188);
  b.WriteIndex(Index(188, 2, 0, {b.DataName(1), b.DataName(2)}));
  EXPECT_EQ(r.reader.GetLength(), 1188);
  b.WriteData(1, 0, 900);  // the end of file 1 is gone again
  r.reader.SetPosition(800, FILE_BEGIN);
  const ULONG got = r.ReadChecked(300);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(r.reader.GetPosition(), 900);
}

TEST(MultiFileReader, OpenWaitsForAUsableIndex) {
  Buffer b;
  b.WriteIndex(std::string(20, '\0'));
  const auto t0 = std::chrono::steady_clock::now();
  Opened r(b.index(), S_FALSE);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1499));  // ticks are whole milliseconds
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_TRUE(b.env.LogContains("MultiFileReader: timedout while waiting for buffer file to become available"));

  std::vector<BYTE> buf(188);
  ULONG got = 7;
  EXPECT_EQ(r.reader.Read(buf.data(), 188, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  // A 26-byte index is still not ready; the first usable one is read.
  b.WriteIndex(std::string(26, '\0'));
  EXPECT_EQ(r.reader.RefreshIndex(), S_FALSE);
  b.WriteData(1, 0, 188);
  b.WriteIndex(Index(188, 1, 0, {b.DataName(1)}));
  EXPECT_EQ(r.ReadChecked(188), 188u);
}

TEST(MultiFileReader, OpenReturnsAtOnceWithoutAnIndexFile) {
  Buffer b;
  const auto t0 = std::chrono::steady_clock::now();
  Opened r(b.index(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_FALSE(b.env.LogContains("MultiFileReader: timedout while waiting for buffer file to become available"));
  EXPECT_EQ(r.reader.IsFileClosed(), 1);
  WORD shared = 0;
  r.reader.GetSharedMode(&shared);
  EXPECT_EQ(shared, 1);  // the fallback while the index is not open
}

TEST(MultiFileReader, EmptyListLogsNoFile) {
  Buffer b;
  b.WriteIndex(Index(0, 0, 0, NamesArea({}) + std::string(4, '\0'), 0, 0));  // 30 bytes, no names
  Opened r(b.index());
  std::vector<BYTE> buf(188);
  ULONG got = 0;
  EXPECT_EQ(r.reader.Read(buf.data(), 188, &got), S_FALSE);
  EXPECT_TRUE(b.env.LogContains("MultiFileReader::no file"));
}

namespace {
// An index reader that opens a different version of the index file at each
// open, as a reader sees a file that the server rewrites between its
// reopenings.
class VersionedIndexReader : public FileReader {
 public:
  explicit VersionedIndexReader(std::vector<fs::path> versions) : m_versions(std::move(versions)) {}
  HRESULT OpenFile() override {
    const auto& path = m_versions[std::min(m_opens, m_versions.size() - 1)];
    ++m_opens;
    FileReader::SetFileName(Wide(path).c_str());
    return FileReader::OpenFile();
  }
  size_t opens() const { return m_opens; }

 private:
  std::vector<fs::path> m_versions;
  size_t m_opens = 0;
};
}  // namespace

TEST(MultiFileReader, DisagreeingCountersReopenTheIndexUntilTheyAgree) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  const auto names = NamesArea({b.DataName(1)});
  // Head already rewritten, tail still old: twice; then consistent.
  std::vector<fs::path> versions;
  for (int v = 0; v < 3; ++v) {
    versions.push_back(b.env.dir() / ("v" + std::to_string(v) + ".ts.tsbuffer"));
    testing_support::WriteFile(versions.back(), Index(1000, 1, 0, names, v < 2 ? 0 : 1, 0));
  }
  auto owned = std::make_unique<VersionedIndexReader>(versions);
  VersionedIndexReader* index = owned.get();
  MultiFileReader reader(std::move(owned));
  EXPECT_EQ(reader.OpenFile(), S_OK);
  EXPECT_EQ(index->opens(), 3u);
  EXPECT_TRUE(b.env.LogContains("MultiFileReader has error 0x80 in Loop 0. Try to clear SMB Cache."));
  EXPECT_TRUE(b.env.LogContains("MultiFileReader has error 0x80 in Loop 1. Try to clear SMB Cache."));
  EXPECT_FALSE(b.env.LogContains("MultiFileReader has error 0x80 in Loop 2. Try to clear SMB Cache."));
  EXPECT_TRUE(b.env.LogContains("MultiFileReader has waited 3 times for TSbuffer integrity."));
  EXPECT_EQ(reader.GetLength(), 1000);
}

TEST(MultiFileReader, TenFailedPassesLeaveTheListAsItWas) {
  struct Case {
    const char* what;
    int trailingAdded;
    size_t namesArea;  // 0: the real names
    const char* error;
  };
  const Case cases[] = {
      {"counters never agree", 1, 0, "80"},
      {"names area over 100000 bytes", 2, 100002, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b;
    b.WriteData(1, 0, 1000);
    b.WriteData(2, 1000, 1000);
    b.WriteIndex(Index(1000, 1, 0, {b.DataName(1)}));
    Opened r(b.index());
    EXPECT_EQ(r.reader.GetLength(), 1000);

    std::string area = NamesArea({b.DataName(1), b.DataName(2)});
    if (c.namesArea) area.resize(c.namesArea, 'x');  // no empty string inside: unterminated
    b.WriteIndex(Index(500, 2, 0, area, c.trailingAdded, 0));
    EXPECT_EQ(r.reader.RefreshIndex(), E_FAIL);
    EXPECT_TRUE(b.env.LogContains("MultiFileReader has waited 10 times for TSbuffer integrity."));
    EXPECT_TRUE(b.env.LogContains(std::string("MultiFileReader has failed for TSbuffer integrity. Error : ") + c.error));
    ASSERT_EQ(r.reader.Files().size(), 1u);
    EXPECT_EQ(r.reader.Files()[0].Length, 1000);
    EXPECT_EQ(r.reader.EndPosition(), 1000);
  }
}

TEST(MultiFileReader, NamesAreaIsParsedWithinItsBounds) {
  struct Case {
    const char* what;
    std::string area;
    std::vector<std::wstring> expected;
  };
  const std::wstring one = L"live.ts.tsbuffer1.ts", two = L"live.ts.tsbuffer2.ts";
  const std::string u1 = platform::ToUtf16Le(one), u2 = platform::ToUtf16Le(two);
  const std::string nul(2, '\0');
  const Case cases[] = {
      {"terminated list", u1 + nul + u2 + nul + nul, {one, two}},
      {"no empty string at the end", u1 + nul + u2 + nul, {one, two}},
      {"last name cut by the end of the area", u1 + nul + u2, {one, two}},
      {"odd size", u1 + nul + u2 + std::string(1, '\0'), {one, two}},
      {"empty string ends the list early", u1 + nul + nul + u2 + nul, {one}},
      {"three bytes", std::string("\x41\x00\x42", 3), {L"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b;
    b.WriteData(1, 0, 100);
    b.WriteData(2, 100, 100);
    // The area is copied into a buffer of exactly its size, so a parse that
    // runs past it is caught by the address sanitizer.
    b.WriteIndex(Index(100, 2, 0, c.area, 2, 0));
    Opened r(b.index());
    ASSERT_EQ(r.reader.Files().size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(r.reader.Files()[i].Name, Wide(b.env.dir() / fs::path(platform::ToUtf8(c.expected[i]))));
  }
}

TEST(MultiFileReader, ReaderLeftBehindAWholeRingContinuesAtTheOldestFile) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 1000);
  b.WriteIndex(Index(1000, 2, 0, {b.DataName(1), b.DataName(2)}));
  Opened r(b.index());
  EXPECT_EQ(r.ReadChecked(500), 500u);

  // Before the reader looks again, the server has replaced both files.
  fs::remove(b.DataPath(1));
  fs::remove(b.DataPath(2));
  b.WriteData(3, 2000, 1000);
  b.WriteData(4, 3000, 300);
  b.WriteIndex(Index(300, 4, 2, {b.DataName(3), b.DataName(4)}));
  EXPECT_EQ(r.ReadChecked(1000), 1000u);
  EXPECT_EQ(r.reader.StartPosition(), 2000);
  EXPECT_EQ(r.reader.GetPosition(), 3000);
  EXPECT_EQ(r.reader.Files()[0].FileId, 3);
  EXPECT_EQ(r.ReadChecked(1000), 300u);
}

TEST(MultiFileReader, CloseAndReopenKeepTheAddressSpace) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 500);
  b.WriteIndex(Index(500, 2, 0, {b.DataName(1), b.DataName(2)}));
  Opened r(b.index());
  fs::remove(b.DataPath(1));
  b.WriteIndex(Index(500, 2, 1, {b.DataName(2)}));
  EXPECT_EQ(r.reader.CloseFile(), S_OK);
  EXPECT_EQ(r.reader.IsFileClosed(), 1);
  EXPECT_EQ(r.reader.OpenFile(), S_OK);
  EXPECT_EQ(r.reader.StartPosition(), 1000);
  EXPECT_EQ(r.ReadChecked(500), 500u);
}

TEST(MultiFileReader, UnopenableDataFileIsSkipped) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(3, 1000, 200);  // file 2 was never written
  DebugChannel debug;
  b.WriteIndex(Index(200, 3, 0, {b.DataName(1), b.DataName(2), b.DataName(3)}));
  Opened r(b.index());
  const std::string out = debug.Take();
  EXPECT_NE(out.find("Failed to open file " + b.DataPath(2).string() + " : 0x2\n"), std::string::npos) << out;
  EXPECT_EQ(r.reader.Files()[1].Length, 0);
  EXPECT_EQ(r.ReadChecked(1200), 1200u);
}

// Entries whose last component names no file are refused, not opened as
// the folder beside the index (or its parent); the files around them read on.
TEST(MultiFileReader, EntriesThatNameAFolderAreRefused) {
  for (const std::wstring entry : {L"..", L".", L"foo\\", L"C:\\rec\\..", L"rec/"}) {
    SCOPED_TRACE(platform::ToUtf8(entry));
    Buffer b;
    b.WriteData(1, 0, 1000);
    b.WriteData(3, 1000, 200);
    b.WriteIndex(Index(200, 3, 0, {b.DataName(1), entry, b.DataName(3)}));
    Opened r(b.index());
    ASSERT_EQ(r.reader.Files().size(), 3u);
    EXPECT_EQ(r.reader.Files()[1].Length, 0);
    EXPECT_TRUE(r.reader.Files()[1].Name.empty());
    EXPECT_EQ(r.ReadChecked(1200), 1200u);
    EXPECT_TRUE(b.env.LogContains("MultiFileReader: index entry " + platform::ToUtf8(entry) + " names no file; refused"));
  }
}

// The server's counters are taken as they come, at their limits too (the
// sanitizer build catches an overflow): the file ids go on past INT_MAX and
// a removed count that wraps around removes what is listed no more.
TEST(MultiFileReader, CountersAtTheirLimitsKeepTheFileIds) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 500);
  b.WriteIndex(Index(500, INT32_MAX, INT32_MAX, {b.DataName(1), b.DataName(2)}));
  Opened r(b.index());
  ASSERT_EQ(r.reader.Files().size(), 2u);
  EXPECT_EQ(r.reader.Files()[1].FileId, LONGLONG{INT32_MAX} + 2);
  EXPECT_EQ(r.ReadChecked(1500), 1500u);

  Buffer wrap;
  wrap.WriteData(1, 0, 1000);
  wrap.WriteIndex(Index(1000, 1, INT32_MIN, {wrap.DataName(1)}));
  Opened w(wrap.index());
  EXPECT_EQ(w.ReadChecked(400), 400u);
  wrap.WriteData(2, 1000, 500);
  wrap.WriteIndex(Index(500, 2, 1, {wrap.DataName(2)}));
  EXPECT_EQ(w.ReadChecked(1000), 500u);
  ASSERT_EQ(w.reader.Files().size(), 1u);
  EXPECT_EQ(w.reader.Files()[0].FileId, 2);
}

TEST(MultiFileReader, FileListMessagesOnTheDebuggerChannel) {
  Buffer b;
  b.WriteData(1, 0, 1000);
  b.WriteData(2, 1000, 500);
  DebugChannel debug;
  b.WriteIndex(Index(500, 2, 0, {b.DataName(1), b.DataName(2)}));
  MultiFileReader reader;
  reader.SetDebugOutput(true);
  reader.SetFileName(Wide(b.index()).c_str());
  ASSERT_EQ(reader.OpenFile(), S_OK);
  std::vector<BYTE> buf(1200);
  ULONG got = 0;
  reader.Read(buf.data(), 1200, &got);
  fs::remove(b.DataPath(1));
  b.WriteIndex(Index(500, 2, 1, {b.DataName(2)}));
  reader.GetLength();
  // A list that names fewer files than the reader holds.
  b.WriteIndex(Index(500, 3, 1, NamesArea({}) + std::string(4, '\0'), 3, 1));
  reader.GetLength();
  const std::string out = debug.Take();
  const std::string expected[] = {
      "Files Added 2, Removed 0\n",
      "Adding file " + b.DataPath(1).string() + " (0)\n",
      "Adding file " + b.DataPath(2).string() + " (1000)\n",
      "Current File Changed to " + b.DataPath(1).string() + "\n",
      "Current File Changed to " + b.DataPath(2).string() + "\n",
      "Files Added 0, Removed 1\n",
      "Removing file " + b.DataPath(1).string() + "\n",
      "Files Added 1, Removed 0\n",
      "Missing files!!\n",
  };
  size_t at = 0;
  for (const auto& line : expected) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << out;
    at = found + line.size();
  }
}
