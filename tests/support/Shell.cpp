/*
 * Runs command lines through the C library's shell calls; the tool checks rest on ShellQuiet and
 * that on Shell, so each of them counts exit status 0 as success.
 */
#include "tests/support/Shell.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

std::string Quote(const std::string& s) {
  std::string out = "'";
  // A single quote closes the quoting, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Quote(const std::filesystem::path& path) { return Quote(path.string()); }

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool ShellQuiet(const std::string& command) { return Shell(command + " >/dev/null 2>&1"); }

std::string Capture(const std::string& command, int* status) {
  std::string out;
  if (status) *status = -1;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int result = pclose(pipe);
  // This is the wait status as pclose gives it: 0 for success, while exit code 1 reads as 256 on
  // Linux.
  if (status) *status = result;
  return out;
}

bool HaveTool(const char* tool) { return ShellQuiet(std::string("command -v ") + tool); }

bool HaveFfmpeg() { return HaveTool("ffmpeg") && HaveTool("ffprobe"); }

}  // namespace testing_support
