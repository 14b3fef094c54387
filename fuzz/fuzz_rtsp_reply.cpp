// Replies of an RTSP server, arbitrary, through the whole client: a server
// on the loopback answers each request with the next part of the input
// (parts separated by "\n--\n"), as the status line, the headers (Session,
// Content-Length, Content-Base, RTP-Info) and the SDP body; the client
// opens the stream, plays and stops. A request the input has no answer for,
// or an answer that promises more than it holds, ends with the server
// hanging up shortly after, so that no input waits for the client's
// time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sources/MemoryBuffer.h"
#include "sources/RTSPClient.h"

namespace {

int g_listener = -1;
int g_port = 0;

std::atomic<bool> g_done{false};

// Answers the requests of one connection, then hangs up; returns the index
// of the next reply.
size_t ServeConnection(int c, const std::vector<std::string>& replies, size_t next) {
  std::string in;
  char buf[4096];
  while (!g_done && next < replies.size()) {
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, 150) <= 0) break;
    const ssize_t n = recv(c, buf, sizeof(buf), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    size_t end;
    while (next < replies.size() && (end = in.find("\r\n\r\n")) != std::string::npos) {
      const std::string request = in.substr(0, end);
      in.erase(0, end + 4);
      // The CSeq the client sent is put where the reply holds "CSeq: #".
      std::string reply = replies[next++];
      const size_t at = request.find("CSeq:");
      const std::string cseq = at == std::string::npos ? "1" : request.substr(at + 5, request.find("\r\n", at) - at - 5);
      for (size_t mark; (mark = reply.find("CSeq: #")) != std::string::npos;) reply.replace(mark + 6, 1, cseq);
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  // A short wait lets the client read the last answer before the hang-up.
  pollfd q{c, POLLIN, 0};
  poll(&q, 1, 50);
  close(c);
  return next;
}

// Takes every connection until the client is done: one that comes after the
// replies ran out is hung up at once.
void Serve(const std::vector<std::string>& replies) {
  size_t next = 0;
  while (!g_done) {
    pollfd p{g_listener, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int c = accept(g_listener, nullptr, nullptr);
    if (c < 0) continue;
    next = ServeConnection(c, replies, next);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/brisklet-fuzz-rtsp-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  setenv("BRISKLET_DATA_DIR", pattern, 1);
  g_listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(g_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(g_listener, 4) != 0)
    std::abort();
  getsockname(g_listener, reinterpret_cast<sockaddr*>(&addr), &len);
  g_port = ntohs(addr.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> replies;
  for (size_t pos = 0; pos <= text.size() && replies.size() < 8;) {
    size_t cut = text.find("\n--\n", pos);
    if (cut == std::string_view::npos) cut = text.size();
    replies.emplace_back(text.substr(pos, cut - pos));
    pos = cut + 4;
  }
  g_done = false;
  std::thread server(Serve, replies);
  CMemoryBuffer buffer;
  {
    CRTSPClient client(&buffer);
    if (client.Initialize()) {
      const std::string url = "rtsp://127.0.0.1:" + std::to_string(g_port) + "/rec";
      if (client.OpenStream(url.c_str())) {
        client.Play(0.0, 0.0);
        if (client.GetStreamDuration() < 0) std::abort();
        client.Stop();
      }
    }
  }
  g_done = true;
  server.join();
  return 0;
}
