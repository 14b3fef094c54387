// The GStreamer RTSP test server (tools/rtspserver) as a child process of
// a test: started with its arguments, its port read from its "READY <port>"
// line, killed by its pid when the test ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// $BRISKLET_RTSPSERVER, else the server built beside the test programs
// (<build>/tools/rtspserver/brisklet_rtspserver).
std::filesystem::path RtspServerBinary();

class RtspServer {
 public:
  explicit RtspServer(const std::vector<std::string>& args);
  ~RtspServer() { Kill(); }
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  void Kill();
  // Stops the server's process without closing anything: its sockets stay
  // open and nothing is answered.
  void Freeze();
  // 0 when the server did not come up within 15 s.
  int Port() const { return m_port; }
  std::string Url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + path; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace testing_support
