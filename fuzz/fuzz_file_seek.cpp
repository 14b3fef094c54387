// A transport-stream file and its ".info" companion, both arbitrary, through
// the file reader, the duration scan and the seek: the input's first byte
// says how many bytes of .info come next (0: none), the rest is the file.
// Seeks go to a few places within and beyond the duration found; the reader
// must end inside the file or at its end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "demux/TsDuration.h"
#include "filter/TsFileSeek.h"
#include "sources/FileReader.h"

namespace {

std::string g_dir;

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/brisklet-fuzz-seek-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  g_dir = pattern;
  setenv("BRISKLET_DATA_DIR", g_dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t infoSize = std::min<size_t>(data[0], size - 1);
  const std::string file = g_dir + "/rec.ts";
  const std::string info = file + ".info";
  unlink(info.c_str());
  if (infoSize > 0 && !WriteAll(info, data + 1, infoSize)) return 0;
  if (!WriteAll(file, data + 1 + infoSize, size - 1 - infoSize)) return 0;
  const LONGLONG fileSize = static_cast<LONGLONG>(size - 1 - infoSize);

  FileReader scanReader;
  FileReader reader;
  for (FileReader* r : {&scanReader, &reader}) {
    r->SetFileName(Wide(file).c_str());
    r->OpenFile();
  }
  CTsDuration duration;
  duration.SetReader(&scanReader);
  duration.ScanDuration();
  const REFERENCE_TIME total = duration.GetDuration();
  for (const REFERENCE_TIME target : {REFERENCE_TIME{0}, total / 3, total / 2, total - 10000000, total + 10000000}) {
    CTsFileSeek seek(duration);
    seek.SetReader(&reader);
    seek.Seek(target);
    const LONGLONG position = reader.GetPosition();
    if (position < 0 || position > std::max(fileSize, reader.GetLength())) {
      std::fprintf(stderr, "position %lld file %lld length %lld\n", static_cast<long long>(position), static_cast<long long>(fileSize), static_cast<long long>(reader.GetLength()));
      std::abort();
    }
    BYTE block[4096];
    ULONG got = 0;
    reader.Read(block, sizeof(block), &got);
    if (got > sizeof(block)) std::abort();
  }
  return 0;
}
