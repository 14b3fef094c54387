// Arbitrary ".tsbuffer" index files through the timeshift reader: open,
// reads across the data files, seeks, and a rewrite of the index (the
// server adding and removing files) followed by more reads.
//
// Input: one byte that says where the first index ends, the first index,
// then the second. Data files "data0.ts" to "data3.ts" lie beside the index
// with different lengths, so that reads cross file ends; as a server would
// have written them, every other plain name an index lists is made beside
// it too for the run (a missing file costs the reader's open retries, which
// would only slow the search down).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sources/MultiFileReader.h"

namespace {

std::string g_dir;

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The last path component of each UTF-16LE name in the index's names area,
// when it is plain printable ASCII that can be a file name here.
std::vector<std::string> NamedFiles(const uint8_t* index, size_t size) {
  std::vector<std::string> names;
  if (size < 24) return names;
  std::string current;
  bool plain = true;
  for (size_t at = 16; at + 1 < size - 8; at += 2) {
    const unsigned unit = index[at] | (index[at + 1] << 8);
    if (unit == 0) {
      const size_t cut = current.find_last_of("/\\");
      std::string last = cut == std::string::npos ? current : current.substr(cut + 1);
      if (plain && !last.empty() && last != "." && last != ".." && last.size() < 100) names.push_back(last);
      if (current.empty()) break;
      current.clear();
      plain = true;
      continue;
    }
    if (unit < 0x20 || unit > 0x7E) plain = false;
    current.push_back(static_cast<char>(unit));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("BRISKLET_DATA_DIR", "/nonexistent-brisklet-fuzz", 1);
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_dir = std::string(base) + "/brisklet-fuzz-index-" + std::to_string(getpid());
  std::string make = "mkdir -p '" + g_dir + "'";
  if (std::system(make.c_str()) != 0) std::abort();
  const size_t lengths[4] = {188 * 40, 188 * 3 + 17, 0, 188 * 211};
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes(lengths[i]);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = k % 188 == 0 ? 0x47 : static_cast<uint8_t>(k * 7 + i);
    WriteAll(g_dir + "/data" + std::to_string(i) + ".ts", bytes.data(), bytes.size());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = 1 + (static_cast<size_t>(data[0]) * (size - 1)) / 255;
  const uint8_t* first = data + 1;
  const size_t firstSize = split - 1;
  const uint8_t* second = data + split;
  const size_t secondSize = size - split;
  // An index of 26 bytes or less is "not written yet": opening it waits
  // 1.5 s for the server, which is the reader's time-out and not a find.
  if (firstSize <= static_cast<size_t>(MultiFileReader::kMinIndexSize)) return 0;

  const std::string index = g_dir + "/fuzz.ts.tsbuffer";
  if (!WriteAll(index, first, firstSize)) return 0;
  std::vector<std::string> made;
  for (const auto* part : {&first, &second}) {
    const size_t partSize = part == &first ? firstSize : secondSize;
    for (const std::string& name : NamedFiles(*part, partSize)) {
      const std::string path = g_dir + "/" + name;
      if (name.rfind("data", 0) == 0 || access(path.c_str(), F_OK) == 0) continue;
      std::vector<uint8_t> bytes(188 * (name.size() % 7) + name[0]);
      if (WriteAll(path, bytes.data(), bytes.size())) made.push_back(path);
    }
  }

  struct Cleanup {
    std::vector<std::string>& files;
    ~Cleanup() {
      for (const std::string& f : files) unlink(f.c_str());
    }
  } cleanup{made};

  MultiFileReader reader;
  reader.SetFileName(Wide(index).c_str());
  if (reader.OpenFile() != S_OK) return 0;

  std::vector<BYTE> block(39480);
  ULONG got = 0;
  // Once a read brings nothing (caught up, or a file that will not open)
  // further reads only repeat it.
  bool dry = false;
  auto readSome = [&](int blocks) {
    for (int i = 0; i < blocks && !dry; ++i) {
      got = 0;
      reader.Read(block.data(), static_cast<ULONG>(block.size()), &got);
      if (got > block.size()) std::abort();
      dry = got == 0;
    }
  };
  // An index whose counters disagree costs ten passes with a reopen and a
  // pause on every operation (the reader waits out a server caught
  // mid-write): such an index gets one read, not the whole walk.
  const bool consistent = reader.RefreshIndex() == S_OK;
  readSome(consistent ? 3 : 1);
  if (consistent) {
    LONGLONG start = 0, length = 0;
    reader.GetSize(&start, &length);
    reader.SetPosition(length / 2, FILE_BEGIN);
    readSome(2);
    reader.SetPositionClamped(-1000, 1);
    readSome(1);
    reader.GetLength();
    reader.RefreshCachedPosition();
  }

  // The server rewrites the index; a short one reads as "not ready".
  if (WriteAll(index, second, secondSize) && reader.RefreshIndex() == S_OK) {
    dry = false;
    readSome(2);
    reader.SetPosition(0, FILE_BEGIN);
    readSome(1);
    reader.SetPosition(-1, FILE_END);
    readSome(1);
  }
  reader.CloseFile();
  return 0;
}
