// The extract's output file: what goes in comes out in order, whether it
// was gathered in the buffer or written straight from the caller's pieces,
// and a file that cannot be written says so with its path and reason.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/OutputFile.h"
#include "tests/support/TestEnv.h"

using host::OutputFile;

namespace {

std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Bytes that differ from place to place, so that a piece out of order or
// written twice shows.
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) & 0xFF);
  return s;
}

struct Case {
  const char* name;
  // Each write is a list of piece sizes; one piece goes through the
  // one-buffer call.
  std::vector<std::vector<size_t>> writes;
};

TEST(OutputFile, WritesComeOutInOrder) {
  const size_t kDirect = OutputFile::kDirectBytes;
  const size_t kBuffer = OutputFile::kBufferBytes;
  const std::vector<size_t> manyPieces(IOV_MAX + 10, 5);  // more than one gathering write holds
  const Case cases[] = {
      {"small ones gather", {{10}, {188}, {3, 4, 5}, {1}}},
      {"a large one after small ones", {{100}, {kDirect}, {7}}},
      {"a large gathered one", {{4, kDirect - 100, 4, 200}, {50}}},
      {"small ones fill the buffer", std::vector<std::vector<size_t>>(40, {kDirect - 1})},
      {"exactly the buffer", {{kBuffer / 2 + 1}, {kDirect - 1}, {kBuffer / 2}}},
      {"empty pieces", {{0}, {0, 3, 0}, {}, {0, kDirect, 0}}},
      {"more pieces than one call takes", {manyPieces, {1}, {manyPieces}}},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "out.bin";
    OutputFile file;
    ASSERT_TRUE(file.Open(path.string())) << c.name;
    std::string want;
    int seed = 0;
    for (const std::vector<size_t>& sizes : c.writes) {
      std::vector<std::string> pieces;
      for (size_t size : sizes) pieces.push_back(Pattern(size, ++seed));
      std::vector<iovec> list;
      for (std::string& piece : pieces) {
        list.push_back({piece.data(), piece.size()});
        want += piece;
      }
      if (list.size() == 1) {
        file.Write(pieces[0].data(), pieces[0].size());
      } else {
        file.Write(list.data(), static_cast<int>(list.size()));
      }
    }
    EXPECT_TRUE(file.Close()) << c.name << ": " << file.Error();
    EXPECT_FALSE(file.Failed()) << c.name;
    const std::string got = Contents(path);
    EXPECT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;
  }
}

// A full disk: the first failure is kept, with the path and the reason,
// whether it shows on a write straight from the caller's memory or only
// when the buffer is written out at the close.
TEST(OutputFile, AFullDiskFailsWithPathAndReason) {
  const std::string big = Pattern(OutputFile::kDirectBytes, 1);
  for (const bool direct : {true, false}) {
    OutputFile file;
    ASSERT_TRUE(file.Open("/dev/full"));
    if (direct) {
      file.Write(big.data(), big.size());
      EXPECT_TRUE(file.Failed());
    } else {
      file.Write("abc", 3);
      EXPECT_FALSE(file.Failed()) << "buffered, not yet written";
    }
    file.Write("more", 4);
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(file.Error(), "/dev/full: No space left on device") << direct;
  }
}

TEST(OutputFile, AFileThatCannotBeMadeSaysWhy) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "no-such-folder" / "out.bin").string();
  OutputFile file;
  EXPECT_FALSE(file.Open(path));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Error(), path + ": No such file or directory");
  file.Write("abc", 3);  // dropped, no crash
  EXPECT_FALSE(file.Close());
}

}  // namespace
