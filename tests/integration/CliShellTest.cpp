// The brisklet program as a user runs it: it loads libbrisklet.so, creates
// the filter through the module's class factory and registers it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "tests/support/TestEnv.h"

namespace {

// One run's result: Brisklet fills it from a pipe and the tests below compare its fields. A status
// of -1 means that popen failed or the shell did not exit normally.
struct CliRun {
  int status;
  std::string out;
};

// The shell parses `args`, so callers must quote where needed. Standard error is merged into
// `out`, so the exact comparisons below also fail on a stray warning.
CliRun Brisklet(const std::string& args) {
  const std::string command = std::string(BRISKLET_BINARY_DIR) + "/brisklet " + args + " 2>&1";
  CliRun run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 512> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) run.out += buffer.data();
  // Reading to the end comes first, so that the program cannot block on a full pipe. pclose
  // returns a wait status: exit code 1 arrives as 256 on Linux, hence the macros.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(CliShell, VersionHelpAndErrors) {
  EXPECT_EQ("brisklet 0.4.6\n", Brisklet("--version").out);
  const CliRun help = Brisklet("--help");
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("register"));
  EXPECT_NE(0, Brisklet("").status);
  const CliRun missing = Brisklet("--module /nonexistent/libbrisklet.so info");
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.out.find("brisklet: "));
}

TEST(CliShell, CreatesTheFilterThroughTheModuleAndRegistersIt) {
  testing_support::IsolatedEnvironment env;
  std::filesystem::remove_all(env.LogDir());  // the program makes the log folder
  const CliRun info = Brisklet("info");
  ASSERT_EQ(0, info.status) << info.out;
  EXPECT_NE(std::string::npos, info.out.find("class: {EF177324-B50A-4516-8282-3F19D1BBB2BA}"));
  EXPECT_NE(std::string::npos, info.out.find("source filter: yes"));
  EXPECT_NE(std::string::npos, info.out.find("libbrisklet.so"));
  // Both lines together show that the filter was created and also destroyed during the `info` run.
  EXPECT_TRUE(env.LogContains("CBriskletFilter::ctor"));
  EXPECT_TRUE(env.LogContains("CBriskletFilter::dtor"));

  // Registry keys are folders under the test's own directory, so plain filesystem checks can
  // inspect them.
  const auto classKey = std::filesystem::path(env.dir().str()) / "config" / "brisklet" / "registry" /
                        "HKEY_CLASSES_ROOT" / "CLSID" / "{EF177324-B50A-4516-8282-3F19D1BBB2BA}";
  const CliRun reg = Brisklet("register");
  ASSERT_EQ(0, reg.status) << reg.out;
  EXPECT_EQ("registered Nestavo File Reader {EF177324-B50A-4516-8282-3F19D1BBB2BA}\n", reg.out);
  EXPECT_TRUE(std::filesystem::is_directory(classKey / "Pins" / "Video"));
  const CliRun unreg = Brisklet("unregister");
  ASSERT_EQ(0, unreg.status) << unreg.out;
  // The whole class folder must go, not just its pins; the check above proved that it existed.
  EXPECT_FALSE(std::filesystem::exists(classKey));
}
