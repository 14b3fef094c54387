/*
 * Gives a non-blocking UDP socket and a poll call the same behaviour over Winsock and POSIX. The
 * helpers at the top hide the native type, opening and closing; the methods below them differ per
 * system where error codes or options do. Bind must succeed before Receive or SetReceiveBufferSize
 * can do anything. An event loop passes Handle() to WaitReadable and then calls Receive on the
 * items marked ready.
 */
#include "platform/net/socket.h"

#include <chrono>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace platform::net {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddressLength = int;
NativeSocket Native(SocketHandle s) { return static_cast<SOCKET>(s); }
void CloseNative(SocketHandle s) { closesocket(Native(s)); }
NativeSocket OpenNative() {
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}
bool IsInvalid(NativeSocket s) { return s == INVALID_SOCKET; }
#else
using NativeSocket = int;
using AddressLength = socklen_t;
NativeSocket Native(SocketHandle s) { return static_cast<int>(s); }
void CloseNative(SocketHandle s) { close(Native(s)); }
NativeSocket OpenNative() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }
bool IsInvalid(NativeSocket s) { return s < 0; }
#endif

}  // namespace

#ifdef _WIN32
CSocketLibrary::CSocketLibrary() {
  WSADATA data;
  m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
CSocketLibrary::~CSocketLibrary() {
  // WSACleanup may only balance a start that worked. CUdpSocket closes its socket in its
  // destructor's body, before its m_library member goes, so the library is still up for that call.
  if (m_started) WSACleanup();
}
#else
CSocketLibrary::CSocketLibrary() : m_started(true) {}
CSocketLibrary::~CSocketLibrary() = default;
#endif

bool CUdpSocket::Bind(uint16_t port) {
  Close();
  if (!m_library.Started()) return false;
  const NativeSocket s = OpenNative();
  if (IsInvalid(s)) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  AddressLength len = sizeof(addr);
  // getsockname reads back the port the system chose when 0 was asked for. Until both calls
  // succeed the handle stays local, so a failed Bind leaves the object closed.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseNative(static_cast<SocketHandle>(s));
    return false;
  }
  m_socket = static_cast<SocketHandle>(s);
  // The address holds the port in network byte order: 5004 is 0x138C, kept as bytes 13 8C, and
  // ntohs turns it back.
  m_port = ntohs(addr.sin_port);
  return true;
}

void CUdpSocket::Close() {
  if (m_socket == kInvalidSocket) return;
  CloseNative(m_socket);
  m_socket = kInvalidSocket;
  m_port = 0;
}

CUdpSocket::ReceiveStatus CUdpSocket::Receive(void* buffer, size_t size, size_t& received) {
  if (m_socket == kInvalidSocket) return ReceiveStatus::kFailed;
#ifdef _WIN32
  const int n = recv(Native(m_socket), static_cast<char*>(buffer), static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) {
    switch (WSAGetLastError()) {
      case WSAEMSGSIZE:  // cut to the buffer, as POSIX does silently
        // A 1500-byte datagram read into 1024 bytes gives 1024 here, the same count recv returns
        // on POSIX; the rest is lost.
        received = size;
        return ReceiveStatus::kData;
      // A port-unreachable report for an earlier send is no failure of
      // this socket.
      case WSAEWOULDBLOCK:
      case WSAEINTR:
      case WSAECONNRESET:
        return ReceiveStatus::kNothing;
      default:
        return ReceiveStatus::kFailed;
    }
  }
#else
  const ssize_t n = recv(Native(m_socket), buffer, size, MSG_DONTWAIT);
  if (n < 0) {
    // ECONNREFUSED reports here what WSAECONNRESET does on Windows: an earlier send met a closed
    // port.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
      return ReceiveStatus::kNothing;
    }
    return ReceiveStatus::kFailed;
  }
#endif
  // An empty datagram gives 0, which is data of length 0 and not an end of stream.
  received = static_cast<size_t>(n);
  return ReceiveStatus::kData;
}

unsigned CUdpSocket::SetReceiveBufferSize(unsigned size) {
  if (m_socket == kInvalidSocket) return 0;
  int wanted = static_cast<int>(size);
  const NativeSocket s = Native(m_socket);
#ifdef _WIN32
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&wanted), sizeof(wanted));
  int granted = 0;
  int len = sizeof(granted);
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &len);
#else
  // The forcing variant passes the system's limit when the process may do
  // so; otherwise the plain request is capped by the system.
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
  }
  // Starts at 0 so that a failed query returns 0. Linux doubles the size it is given to cover its
  // own overhead: 100000 set reads back as 200000 when no limit cuts it.
  int granted = 0;
  socklen_t len = sizeof(granted);
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, &granted, &len);
#endif
  return granted > 0 ? static_cast<unsigned>(granted) : 0;
}

int WaitReadable(PollItem* items, size_t count, int timeoutMilliseconds) {
  // Cleared before any return, so a timeout or failure leaves no mark from an earlier wait.
  for (size_t i = 0; i < count; ++i) items[i].ready = false;
  if (count == 0) {
    // WSAPoll refuses an empty set; both systems just wait here.
    if (timeoutMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMilliseconds));
    return 0;
  }
#ifdef _WIN32
  std::vector<WSAPOLLFD> fds(count);
  for (size_t i = 0; i < count; ++i) fds[i] = WSAPOLLFD{Native(items[i].socket), POLLRDNORM, 0};
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(count), timeoutMilliseconds);
  constexpr short kReadyEvents = POLLRDNORM | POLLERR | POLLHUP | POLLNVAL;
#else
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{Native(items[i].socket), POLLIN, 0};
  const int ready = poll(fds.data(), fds.size(), timeoutMilliseconds);
  // poll reports POLLERR and POLLHUP without being asked; they count as ready so that the next
  // Receive picks up the error.
  constexpr short kReadyEvents = POLLIN | POLLERR | POLLHUP;
#endif
  if (ready <= 0) return ready < 0 ? -1 : 0;
  // With three sockets and a datagram on the second alone, the call returns 1 and the flags are
  // false, true, false.
  for (size_t i = 0; i < count; ++i) items[i].ready = (fds[i].revents & kReadyEvents) != 0;
  return ready;
}

}  // namespace platform::net
