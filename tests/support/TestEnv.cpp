/*
 * Gives tests a private folder, an environment pointed into it, and helpers for files, process
 * memory and the corpus. IsolatedEnvironment builds on TempDir: it swaps two variables, and its
 * log readers then ask GetLogFilePath for the day's file and derive lines, messages and searches
 * from one another. The variables belong to the whole process, so two such objects must be nested,
 * the inner one destroyed first. The corpus functions build on CorpusDir and give empty results
 * when there is no corpus.
 */
#include "tests/support/TestEnv.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "base/Log.h"

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("brisklet-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000000u));
    std::error_code ec;
    // The result is false both for a name that exists already and on an error, so either leads to
    // another random name and a folder made by another process is not taken over.
    if (fs::create_directory(p, ec)) {
      m_path = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // BRISKLET_KEEP_TEST_DIRS keeps each test's folder (files and log) for a look afterwards.
  if (std::getenv("BRISKLET_KEEP_TEST_DIRS")) {
    std::fprintf(stderr, "kept the test folder %s\n", m_path.c_str());
    return;
  }
  // With an error code, remove_all does not throw filesystem errors out of the destructor; what it
  // cannot remove stays behind.
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

namespace {
// Leaves *old and *had untouched when the variable is unset, so *had must start as false. That
// flag lets Restore tell an unset variable from one set to an empty string.
void Swap(const char* name, const std::string& value, std::string* old, bool* had) {
  if (const char* v = std::getenv(name)) {
    *old = v;
    *had = true;
  }
  ::setenv(name, value.c_str(), 1);
}
void Restore(const char* name, const std::string& old, bool had) {
  if (had) ::setenv(name, old.c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

IsolatedEnvironment::IsolatedEnvironment() {
  Swap("BRISKLET_DATA_DIR", (m_dir / "data").string(), &m_oldData, &m_hadData);
  Swap("XDG_CONFIG_HOME", (m_dir / "config").string(), &m_oldConfig, &m_hadConfig);
  fs::create_directories(LogDir());
  // Comes after the swap, since a path cached earlier would still lead to the previous
  // environment's log.
  brisklet::ResetLogPathForTesting();
}

IsolatedEnvironment::~IsolatedEnvironment() {
  // This body runs before m_dir is destroyed, so the variables no longer point into the folder
  // when it is deleted.
  Restore("BRISKLET_DATA_DIR", m_oldData, m_hadData);
  Restore("XDG_CONFIG_HOME", m_oldConfig, m_hadConfig);
  brisklet::ResetLogPathForTesting();
}

fs::path IsolatedEnvironment::LogDir() const { return DataDir() / "Team Nestavo" / "Nestavo" / "Log"; }

fs::path IsolatedEnvironment::TodaysLog() const {
  char path[kLogPathSize];
  GetLogFilePath(path);
  return path;
}

std::vector<std::string> IsolatedEnvironment::LogLines() const {
  std::vector<std::string> lines;
  std::ifstream in(TodaysLog());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> IsolatedEnvironment::LogMessages() const {
  std::vector<std::string> out;
  for (const std::string& line : LogLines()) {
    // The first ']' ends the thread id, so later brackets stay in the message. A line without one,
    // such as the second line of a message with a line feed in it, is kept whole.
    const size_t close = line.find(']');
    out.push_back(close == std::string::npos ? line : line.substr(close + 1));
  }
  return out;
}

bool IsolatedEnvironment::LogContains(const std::string& message) const {
  for (const std::string& m : LogMessages())
    if (m == message) return true;
  return false;
}

bool IsolatedEnvironment::WaitForLog(const std::string& message, int timeoutMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The log is read before the clock is checked, so a timeout of 0 still looks once. Every round
  // reads the whole file again.
  while (!LogContains(message)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

long ProcessStatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The colon keeps a field from matching a longer name that begins the same way.
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string PatternBytes(size_t n, size_t offset) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const size_t k = i + offset;
    // The k / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is (1792 + 1) & 0xFF = 1. Since k counts from offset, the result equals that slice of a
    // longer pattern.
    s[i] = static_cast<char>((k * 7 + k / 251) & 0xFF);
  }
  return s;
}

fs::path SourceDir() {
  if (const char* d = std::getenv("BRISKLET_SOURCE_DIR"); d && *d) return d;
#ifdef BRISKLET_SOURCE_DIR_DEFAULT
  return BRISKLET_SOURCE_DIR_DEFAULT;
#else
  return fs::current_path();
#endif
}

fs::path CorpusDir() {
  std::error_code ec;
  // A variable that is set but names no folder gives an empty path; the search beside the
  // repository is not tried then.
  if (const char* d = std::getenv("BRISKLET_CORPUS_DIR"); d && *d) return fs::is_directory(d, ec) ? fs::path(d) : fs::path();
  // Beside the repository, or beside the folder of worktrees it sits in.
  for (fs::path dir = SourceDir().parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const fs::path p = dir / "shared" / "corpus";
    if (fs::is_directory(p, ec)) return p;
    // For a source folder /w/x/repo the loop looks under /w/x, then under /w, and goes no higher.
    if (dir == dir.parent_path() || dir == SourceDir().parent_path().parent_path()) break;
  }
  return fs::path();
}

fs::path CorpusFile(const std::string& name) {
  const fs::path dir = CorpusDir();
  if (dir.empty()) return {};
  std::error_code ec;
  const fs::path p = dir / name;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

std::vector<CorpusEntry> CorpusStreams() {
  std::vector<CorpusEntry> entries;
  const fs::path dir = CorpusDir();
  if (dir.empty()) return entries;
  std::ifstream manifest(dir / "MANIFEST.tsv");
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Without a tab, find returns npos and the whole line becomes the name.
    std::string name = line.substr(0, line.find('\t'));
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".srt") == 0) continue;
    entries.push_back({std::move(name), line});
  }
  return entries;
}

std::vector<std::string> CorpusStreamNames() {
  std::vector<std::string> names;
  for (CorpusEntry& entry : CorpusStreams()) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace testing_support
