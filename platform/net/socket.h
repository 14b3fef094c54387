// UDP sockets and the wait for readable ones, over Winsock on Windows and
// the POSIX socket calls elsewhere: the RTP receiver and its event loop use
// these and nothing of either system's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::net {

// A socket as the system names it: a SOCKET on Windows, a descriptor
// elsewhere.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// Holds the system's socket library started for as long as it lives
// (WSAStartup and its WSACleanup on Windows; nothing to do elsewhere).
// Start-ups are counted by the system, so every user may hold its own.
class CSocketLibrary {
 public:
  CSocketLibrary();
  ~CSocketLibrary();
  CSocketLibrary(const CSocketLibrary&) = delete;
  CSocketLibrary& operator=(const CSocketLibrary&) = delete;
  bool Started() const { return m_started; }

 private:
  bool m_started;
};

// A non-blocking IPv4 UDP socket bound to a port on every address, not
// inherited by child processes.
class CUdpSocket {
 public:
  enum class ReceiveStatus {
    kData,     // a datagram was read
    kNothing,  // none waiting now (or a transient error, such as a port-unreachable report)
    kFailed,   // the socket failed
  };

  CUdpSocket() = default;
  ~CUdpSocket() { Close(); }
  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;

  // Opens the socket on `port` (0: any free port); false when the system
  // refuses either step. A socket already open is closed first.
  bool Bind(uint16_t port);
  void Close();
  bool IsOpen() const { return m_socket != kInvalidSocket; }
  SocketHandle Handle() const { return m_socket; }
  // The port the socket is bound to (0 when closed).
  uint16_t Port() const { return m_port; }

  // Reads the next datagram into `buffer`; a longer one is cut to `size`
  // bytes. `received` is set with kData.
  ReceiveStatus Receive(void* buffer, size_t size, size_t& received);

  // Asks for a receive buffer of `size` bytes (past the system's limit
  // when the process may); returns the size the system granted, 0 when
  // unknown.
  unsigned SetReceiveBufferSize(unsigned size);

 private:
  CSocketLibrary m_library;
  SocketHandle m_socket = kInvalidSocket;
  uint16_t m_port = 0;
};

struct PollItem {
  SocketHandle socket;
  bool ready;  // set: readable, or failed (a read then tells which)
};

// Waits at most `timeoutMilliseconds` until one of the sockets is readable
// or has failed; returns how many are, 0 when the time ran out, -1 when the
// wait itself failed. With no sockets it sleeps the time.
int WaitReadable(PollItem* items, size_t count, int timeoutMilliseconds);

}  // namespace platform::net
