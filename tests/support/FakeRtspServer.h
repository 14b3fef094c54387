// A fake RTSP server for the tests of replies that no real server gives:
// a TCP listener on a free loopback port whose every request is answered
// by a function of the test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// A TCP server on a free port of the loopback that answers each RTSP
// request by `reply` (the request's text in, the whole answer out; empty:
// no answer at all, the connection stays open).
class FakeRtspServer {
 public:
  explicit FakeRtspServer(std::function<std::string(const std::string&)> reply) : m_reply(std::move(reply)) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~FakeRtspServer() {
    m_stop = true;
    shutdown(m_listen, SHUT_RDWR);
    close(m_listen);
    if (m_thread.joinable()) m_thread.join();
  }
  std::string Url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + path; }

 private:
  void Serve() {
    while (!m_stop) {
      const int fd = accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = request.find("\r\n\r\n")) != std::string::npos) {
          const std::string answer = m_reply(request.substr(0, end + 4));
          request.erase(0, end + 4);
          if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      close(fd);
    }
  }

  std::function<std::string(const std::string&)> m_reply;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The CSeq of a request, for the answer to repeat.
inline std::string CSeq(const std::string& request) {
  const size_t at = request.find("CSeq:");
  if (at == std::string::npos) return "0";
  return std::to_string(std::atol(request.c_str() + at + 5));
}

}  // namespace testing_support
