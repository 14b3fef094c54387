#include "tests/support/RtspTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testing_support {

std::filesystem::path RtspServerBinary() {
  if (const char* env = std::getenv("BRISKLET_RTSPSERVER")) return env;
  // The tests run from <build>/tests; the server is built in <build>/tools.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "rtspserver" /
         "brisklet_rtspserver";
}

RtspServer::RtspServer(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    // The server is the tests' peer, not under test: in a sanitizer build
    // its reports on GStreamer's own threads (not instrumented) must not
    // end it halfway through a test.
    setenv("TSAN_OPTIONS", "report_bugs=0", 1);
    std::vector<char*> argv;
    const std::string binary = RtspServerBinary().string();
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char c;
    if (read(out[0], &c, 1) != 1) break;
    if (c == '\n') {
      if (line.rfind("READY ", 0) == 0) m_port = std::atoi(line.c_str() + 6);
      break;
    }
    line += c;
  }
  close(out[0]);
}

void RtspServer::Kill() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
}

void RtspServer::Freeze() {
  if (m_pid > 0) kill(m_pid, SIGSTOP);
}

}  // namespace testing_support
