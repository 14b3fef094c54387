// Shared test fixtures: a private temporary folder per test, the data and
// config folders pointed into it, and reading of the day's log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// True in the sanitizer builds. Their code runs several times slower, so
// on a loaded machine how late samples come against the clock says more
// about the machine than about the filter: real-time figures are judged in
// the release build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Creates a fresh folder under the system's temporary folder and removes it
// again on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Points BRISKLET_DATA_DIR and XDG_CONFIG_HOME into a temporary folder,
// creates the log folder there and forgets the log's cached path; restores
// the previous environment on destruction.
class IsolatedEnvironment {
 public:
  IsolatedEnvironment();
  ~IsolatedEnvironment();
  const TempDir& dir() const { return m_dir; }
  std::filesystem::path DataDir() const { return m_dir / "data"; }
  std::filesystem::path LogDir() const;
  // Today's log file and its lines (without line feeds).
  std::filesystem::path TodaysLog() const;
  std::vector<std::string> LogLines() const;
  // The message part of every line (the text after "[threadid]").
  std::vector<std::string> LogMessages() const;
  bool LogContains(const std::string& message) const;
  // For a line that a streaming thread writes after the call that led to
  // it has returned: waits until LogContains(message), at most timeoutMs.
  bool WaitForLog(const std::string& message, int timeoutMs = 10000) const;

 private:
  TempDir m_dir;
  std::string m_oldData, m_oldConfig;
  bool m_hadData = false, m_hadConfig = false;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long ProcessStatusKiB(const char* field);
// Resets the process's peak resident size (VmHWM) to its current one.
void ResetPeakMemory();

// Writes bytes to a file, creating or truncating it.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// Bytes 0..n-1 with a recognisable pattern (byte i is (i * 7 + i / 251) & 0xFF).
std::string PatternBytes(size_t n, size_t offset = 0);

// The repository root (from BRISKLET_SOURCE_DIR, else the compiled-in path).
std::filesystem::path SourceDir();
// The corpus of real recordings: $BRISKLET_CORPUS_DIR when set, else
// ../shared/corpus beside the repository; empty when it is not there.
std::filesystem::path CorpusDir();
// The file `name` (a path inside the corpus); empty when the corpus or the
// file is not there: a test that needs it skips.
std::filesystem::path CorpusFile(const std::string& name);
// A stream of the corpus as its MANIFEST.tsv lists it: the path inside the
// corpus and the whole line (its columns tell what the file holds).
struct CorpusEntry {
  std::string name;
  std::string line;
};
// The manifest's streams in its order (its subtitle files left out); empty
// without a corpus.
std::vector<CorpusEntry> CorpusStreams();
// Their names only.
std::vector<std::string> CorpusStreamNames();

}  // namespace testing_support
