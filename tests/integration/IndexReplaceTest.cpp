// The timeshift reader against a writer of another make: a small writer
// written here from the index format alone (not the project's), which
// updates the index either in place or, as is common on Linux, by writing
// a new file and renaming it over the old one. The reader must follow
// both, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/strings.h"
#include "sources/MultiFileReader.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Index: position in the newest file (8 bytes LE), files added (4),
// files removed (4), the names as UTF-16LE strings each ended by a 0, an
// empty string, then files added and removed again.
std::string IndexBytes(uint64_t position, uint32_t added, uint32_t removed, const std::vector<fs::path>& names) {
  std::string out;
  PutLe(out, position, 8);
  PutLe(out, added, 4);
  PutLe(out, removed, 4);
  for (const fs::path& name : names) {
    for (char c : name.string()) PutLe(out, static_cast<unsigned char>(c), 2);
    PutLe(out, 0, 2);
  }
  PutLe(out, 0, 2);
  PutLe(out, added, 4);
  PutLe(out, removed, 4);
  return out;
}

class OtherWriter {
 public:
  OtherWriter(fs::path index, bool byRename) : m_index(std::move(index)), m_byRename(byRename) {}

  // Appends `bytes` to the newest data file (a new one when `newFile`),
  // drops the oldest beyond `keep` files, and writes the index.
  void Write(const std::string& bytes, bool newFile, size_t keep = 3) {
    if (newFile || m_files.empty()) {
      m_files.push_back(m_index.string() + std::to_string(++m_added) + ".ts");
      m_newest = 0;
      std::ofstream(m_files.back(), std::ios::binary | std::ios::trunc);
    }
    {
      std::ofstream out(m_files.back(), std::ios::binary | std::ios::app);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    m_newest += bytes.size();
    while (m_files.size() > keep) {
      fs::remove(m_files.front());
      m_files.erase(m_files.begin());
      ++m_removed;
    }
    const std::string index = IndexBytes(m_newest, m_added, m_removed, m_files);
    if (m_byRename) {
      const fs::path temporary = m_index.string() + ".new";
      std::ofstream(temporary, std::ios::binary | std::ios::trunc).write(index.data(), static_cast<std::streamsize>(index.size()));
      fs::rename(temporary, m_index);
    } else {
      // In place: the file keeps its identity, its bytes change.
      std::fstream out(m_index, std::ios::binary | std::ios::in | std::ios::out);
      if (!out) out.open(m_index, std::ios::binary | std::ios::out | std::ios::trunc);
      out.write(index.data(), static_cast<std::streamsize>(index.size()));
      out.close();
      fs::resize_file(m_index, index.size());
    }
  }

 private:
  fs::path m_index;
  bool m_byRename;
  std::vector<fs::path> m_files;
  uint32_t m_added = 0, m_removed = 0;
  uint64_t m_newest = 0;
};

// Reads everything the reader has now.
std::string ReadAvailable(MultiFileReader& reader) {
  std::string got;
  std::vector<BYTE> block(39480);
  for (;;) {
    ULONG read = 0;
    reader.Read(block.data(), static_cast<ULONG>(block.size()), &read);
    if (read == 0) break;
    got.append(reinterpret_cast<const char*>(block.data()), read);
  }
  return got;
}

}  // namespace

TEST(IndexReplace, ReaderFollowsAWriterThatUpdatesTheIndexInPlaceOrByRename) {
  for (const bool byRename : {false, true}) {
    SCOPED_TRACE(byRename ? "by rename" : "in place");
    testing_support::IsolatedEnvironment env;
    const fs::path index = env.dir() / "live.ts.tsbuffer";
    OtherWriter writer(index, byRename);
    std::string written;
    size_t offset = 0;
    auto chunk = [&](size_t n) {
      const std::string bytes = testing_support::PatternBytes(n, offset);
      offset += n;
      written += bytes;
      return bytes;
    };
    writer.Write(chunk(188 * 300), true);

    MultiFileReader reader;
    const std::wstring name = platform::FromUtf8(index.string());
    ASSERT_EQ(reader.SetFileName(name.c_str()), S_OK);
    ASSERT_EQ(reader.OpenFile(), S_OK);
    std::string got = ReadAvailable(reader);
    // Growth within a file, new files, and the oldest removed while the
    // reader is behind them.
    for (int step = 0; step < 8; ++step) {
      writer.Write(chunk(188 * (100 + 37 * step)), step % 2 == 1);
      got += ReadAvailable(reader);
      ASSERT_EQ(got.size(), written.size()) << "step " << step;
    }
    EXPECT_TRUE(got == written);
    EXPECT_EQ(env.LogContains("MultiFileReader: the index file was replaced, reopening it"), byRename);
  }
}
