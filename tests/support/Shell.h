// Running other programs from a test: ffmpeg and ffprobe as makers and
// judges of streams, and the shell around them.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// `s` in single quotes for the shell, with any single quote in it kept.
std::string Quote(const std::string& s);
std::string Quote(const std::filesystem::path& path);

// Runs `command` in the shell; true when it exits with 0.
bool Shell(const std::string& command);
// The same with its output and errors thrown away.
bool ShellQuiet(const std::string& command);
// The standard output of `command` (everything, bytes as they come); its
// exit status in *status when asked for (-1 when it could not start).
std::string Capture(const std::string& command, int* status = nullptr);

// `tool` is on PATH.
bool HaveTool(const char* tool);
// Both ffmpeg and ffprobe are.
bool HaveFfmpeg();

}  // namespace testing_support
