// The timeshift reader against a real writer: brisklet-tswriter's core
// writes streams that ffmpeg made into a ring of data files while
// MultiFileReaders read it; every byte read must be the byte written at
// that position, across file additions, removals and index rewrites.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/strings.h"
#include "sources/MultiFileReader.h"
#include "tests/support/TestEnv.h"
#include "tools/tsbuilder/TsBuilder.h"
#include "tools/tswriter/TsBufferWriter.h"

namespace fs = std::filesystem;
using testing_support::IsolatedEnvironment;

namespace {

constexpr ULONG kBlock = 39480;  // what the demultiplexer reads

std::wstring Wide(const fs::path& p) { return platform::FromUtf8(p.string()); }

std::vector<uint8_t> Bytes(const fs::path& p) {
  const std::string s = testing_support::ReadFile(p);
  return {s.begin(), s.end()};
}

// A deterministic MPEG-2 video + MP2 audio stream made by ffmpeg.
fs::path MakeStream(const fs::path& dir, const std::string& name, int seconds, const std::string& source,
                    int frequency) {
  const fs::path out = dir / name;
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i " + source + "=size=320x240:rate=25 -f lavfi -i sine=frequency=" +
                          std::to_string(frequency) + " -t " + std::to_string(seconds) +
                          " -c:v mpeg2video -b:v 1M -c:a mp2 -bitexact -f mpegts '" + out.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return out;
}

// Reads the buffer with a MultiFileReader in demultiplexer-sized blocks
// until the writer has finished and everything written has been read.
struct FollowingReader {
  explicit FollowingReader(const fs::path& index) {
    reader.SetFileName(Wide(index).c_str());
  }
  // `done` tells that the writer has stopped; `written` how much it wrote.
  void Follow(const std::atomic<bool>& done, const std::function<uint64_t()>& written) {
    std::vector<BYTE> block(kBlock);
    while (true) {
      const bool finished = done.load();
      ULONG got = 0;
      const HRESULT hr = reader.Read(block.data(), kBlock, &got);
      ASSERT_GE(hr, 0);
      if (got == 0) {
        ++emptyReads;
        if (finished && static_cast<uint64_t>(reader.GetPosition()) >= written()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      data.insert(data.end(), block.begin(), block.begin() + got);
      position.store(reader.GetPosition());
    }
  }
  MultiFileReader reader;
  std::vector<uint8_t> data;
  std::atomic<LONGLONG> position{0};
  int emptyReads = 0;
};

// Position of the first difference, or -1.
long long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long long>(i);
  return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

// How often a reader met the index in the middle of a rewrite (recorded in
// the test's XML output; it depends on timing).
void RecordIndexRewritesSeen(const IsolatedEnvironment& env) {
  int seen = 0;
  for (const auto& line : env.LogMessages()) seen += line.find("has error 0x80 in Loop") != std::string::npos;
  testing::Test::RecordProperty("index_rewrites_seen", seen);
}

class TimeshiftBuffer : public testing::Test {
 protected:
  void SetUp() override {
    a = MakeStream(env.dir().path(), "a.ts", 6, "testsrc", 440);
    b = MakeStream(env.dir().path(), "b.ts", 4, "testsrc2", 880);
    if (a.empty() || b.empty()) GTEST_SKIP() << "ffmpeg could not make the test streams";
  }
  IsolatedEnvironment env;
  fs::path a, b;
};

struct PsiVersion {
  size_t offset;
  int pid;
  int version;
};

// Versions of the PAT and of every PMT it names, at each change, with every
// section's CRC checked by the stream builder's own (bitwise) CRC.
std::vector<PsiVersion> PsiVersions(const std::vector<uint8_t>& ts, int* badCrcs) {
  std::vector<PsiVersion> changes;
  std::map<int, int> last;
  std::map<int, bool> pmtPids;
  *badCrcs = 0;
  for (size_t o = 0; o + 188 <= ts.size(); o += 188) {
    const uint8_t* p = &ts[o];
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (p[0] != 0x47 || !(p[1] & 0x40) || (pid != 0 && !pmtPids.count(pid))) continue;
    int at = 4;
    if (p[3] & 0x20) at += 1 + p[4];
    at += 1 + p[at];
    const uint8_t* s = p + at;
    const int total = 3 + (((s[1] & 0x0F) << 8) | s[2]);
    if (at + total > 188) continue;
    if (tsbuilder::Crc32Mpeg2(s, total) != 0) ++*badCrcs;
    const int version = (s[5] >> 1) & 0x1F;
    if (pid == 0)
      for (int e = 8; e + 4 <= total - 4; e += 4)
        if (((s[e] << 8) | s[e + 1]) != 0) pmtPids[((s[e + 2] & 0x1F) << 8) | s[e + 3]] = true;
    auto it = last.find(pid);
    if (it == last.end() || it->second != version) changes.push_back({o, pid, version});
    last[pid] = version;
  }
  return changes;
}

}  // namespace

// The writer at full speed, held only so far ahead of the reader that the
// ring never overtakes it; with small files that is dozens of additions and
// removals, each a full rewrite of the index while it is being read.
TEST_F(TimeshiftBuffer, ReaderDeliversExactlyTheWrittenStreamAcrossTheRing) {
  tswriter::TsBufferWriterOptions o;
  o.index = env.dir() / "live.ts.tsbuffer";
  o.sources = {a};
  o.fileSize = 188 * 50;
  o.fileCount = 6;
  o.chunkBytes = 188 * 7;
  o.rate = 0;
  tswriter::TsBufferWriter writer(o);
  std::string error;
  ASSERT_TRUE(writer.Start(&error)) << error;

  FollowingReader follower(o.index);
  ASSERT_EQ(follower.reader.OpenFile(), S_OK);
  std::atomic<bool> done{false};
  const uint64_t ringLead = o.fileSize * (o.fileCount - 2);
  std::thread writing([&] {
    while (!writer.Finished()) {
      if (writer.BytesWritten() - static_cast<uint64_t>(follower.position.load()) < ringLead)
        writer.WriteBytes(o.chunkBytes);
      else
        std::this_thread::yield();
    }
    done.store(true);
  });
  follower.Follow(done, [&] { return writer.BytesWritten(); });
  writing.join();

  const std::vector<uint8_t> source = Bytes(a);
  EXPECT_EQ(FirstDifference(follower.data, source), -1) << "read " << follower.data.size() << " of " << source.size();
  EXPECT_GE(writer.FilesAdded(), 20);
  EXPECT_GE(writer.FilesRemoved(), 20);
  EXPECT_EQ(follower.reader.StartPosition(),
            static_cast<LONGLONG>(o.fileSize) * writer.FilesRemoved());
  EXPECT_EQ(follower.reader.EndPosition(), static_cast<LONGLONG>(source.size()));
  RecordIndexRewritesSeen(env);
}

// The paced path of the writer (Run at a rate factor), Windows-style names
// in the index, reused file names, and a zap in the middle: the reader gets
// the writer's bytes exactly, and the second channel carries new PAT and
// PMT versions with valid CRCs. A second reader checks the end of the
// buffer as the duration scan does.
TEST_F(TimeshiftBuffer, ZapDuringAPacedRunWithWindowsNamesAndReusedFiles) {
  tswriter::TsBufferWriterOptions o;
  o.index = env.dir() / "live.ts.tsbuffer";
  o.sources = {a, b};
  o.fileSize = 188 * 200;
  o.fileCount = 12;  // half a second of lead at this rate
  o.rate = 8;
  o.nameDirectory = L"C:\\ProgramData\\Server\\Timeshift\\";
  o.reuseNames = true;
  o.keepCopy = true;
  tswriter::TsBufferWriter writer(o);
  std::string error;
  ASSERT_TRUE(writer.Start(&error)) << error;

  FollowingReader follower(o.index);
  ASSERT_EQ(follower.reader.OpenFile(), S_OK);
  std::atomic<bool> done{false};
  std::thread writing([&] {
    writer.Run();
    done.store(true);
  });
  std::thread zapper([&] {
    while (writer.BytesWritten() < 300000 && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    writer.RequestZap();
  });

  // The duration scan's view: the last packet before the end.
  MultiFileReader durationReader;
  durationReader.SetFileName(Wide(o.index).c_str());
  ASSERT_EQ(durationReader.OpenFile(), S_OK);
  std::thread scanning([&] {
    std::vector<BYTE> last(188);
    while (!done.load()) {
      const LONGLONG length = durationReader.GetLength();
      const LONGLONG end = durationReader.EndPosition();
      ULONG got = 0;
      if (length >= 188 && durationReader.ReadAt(last.data(), 188, &got, 0, FILE_END) == S_OK && got == 188) {
        // The writer keeps its copy just after it has written the files.
        std::vector<uint8_t> copy = writer.Written();
        while (copy.size() < static_cast<size_t>(end)) copy = writer.Written();
        ASSERT_EQ(std::memcmp(last.data(), copy.data() + end - 188, 188), 0) << "end " << end;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  follower.Follow(done, [&] { return writer.BytesWritten(); });
  writing.join();
  zapper.join();
  scanning.join();

  ASSERT_EQ(writer.Zaps(), 1);
  const std::vector<uint8_t> written = writer.Written();
  EXPECT_EQ(FirstDifference(follower.data, written), -1)
      << "read " << follower.data.size() << " of " << written.size();
  EXPECT_GE(writer.FilesAdded(), 20);
  EXPECT_GE(writer.FilesRemoved(), 1);

  // The first channel is the first source unchanged; the second is the
  // second source from its start, the same but for its PAT and PMT.
  const uint64_t zapAt = writer.ZapOffsets().at(0);
  const std::vector<uint8_t> sa = Bytes(a), sb = Bytes(b);
  ASSERT_EQ(written.size(), zapAt + sb.size());
  EXPECT_EQ(std::memcmp(written.data(), sa.data(), zapAt), 0);
  int differingPackets = 0;
  for (size_t o2 = 0; o2 + 188 <= sb.size(); o2 += 188)
    differingPackets += std::memcmp(&written[zapAt + o2], &sb[o2], 188) != 0;
  int bad = 0;
  const auto versions = PsiVersions(written, &bad);
  EXPECT_EQ(bad, 0);
  // PAT and PMT appear at version 0 in both sources; after the zap each
  // carries version 1.
  ASSERT_EQ(versions.size(), 4u);
  int unused = 0;
  EXPECT_EQ(versions[2].offset, zapAt + PsiVersions(sb, &unused).at(0).offset);
  EXPECT_EQ(versions[2].pid, 0);
  EXPECT_EQ(versions[2].version, 1);
  EXPECT_EQ(versions[3].version, 1);
  EXPECT_GT(differingPackets, 0);

  // The index names Windows paths; the reader found the files beside it.
  for (const auto& f : follower.reader.Files())
    EXPECT_EQ(fs::path(platform::ToUtf8(f.Name)).parent_path(), env.dir().path());
  RecordIndexRewritesSeen(env);
}

// The program: real-time pacing, a zap by SIGUSR1, a stop by the control
// file; what is left in the ring reads back as the end of what it wrote.
TEST_F(TimeshiftBuffer, WriterProgramZapsOnSignalAndStopsOnControlFile) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  const fs::path program = fs::path(self).parent_path().parent_path() / "tools" / "brisklet-tswriter";
  if (!fs::exists(program)) GTEST_SKIP() << "no " << program;

  const fs::path index = env.dir() / "prog.ts.tsbuffer";
  const fs::path control = env.dir() / "control";
  const fs::path tee = env.dir() / "tee.ts";
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "--out", index.c_str(), "--rate", "4", "--file-size", "37600",
            "--files", "8", "--control", control.c_str(), "--tee", tee.c_str(), "--quiet", a.c_str(), b.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto waitFor = [](const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto teeSize = [&] {
    std::error_code ec;
    const auto size = fs::file_size(tee, ec);
    return ec ? 0 : size;
  };
  ASSERT_TRUE(waitFor([&] { return teeSize() > 100000; }));
  ::kill(child, SIGUSR1);
  ASSERT_TRUE(waitFor([&] { return teeSize() > 400000; }));
  testing_support::WriteFile(control, "stop\n");
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(control));

  const std::vector<uint8_t> written = Bytes(tee);
  int bad = 0;
  const auto versions = PsiVersions(written, &bad);
  EXPECT_EQ(bad, 0);
  ASSERT_GE(versions.size(), 4u);
  EXPECT_EQ(versions[2].version, 1);

  // A new reader's positions begin at the oldest file it finds.
  MultiFileReader reader;
  reader.SetFileName(Wide(index).c_str());
  ASSERT_EQ(reader.OpenFile(), S_OK);
  const LONGLONG length = reader.GetLength();
  ASSERT_GT(length, 0);
  ASSERT_LE(length, 8 * 37600);
  std::vector<BYTE> buf(static_cast<size_t>(length));
  ULONG got = 0;
  ASSERT_EQ(reader.Read(buf.data(), static_cast<ULONG>(buf.size()), &got), S_OK);
  ASSERT_EQ(got, buf.size());
  EXPECT_EQ(std::memcmp(buf.data(), written.data() + written.size() - got, got), 0);
}
