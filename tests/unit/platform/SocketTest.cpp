// The UDP socket layer on real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/net/socket.h"

using platform::net::CUdpSocket;
using platform::net::PollItem;
using platform::net::WaitReadable;

namespace {

void SendTo(uint16_t port, const std::string& bytes) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(bytes.size()));
  close(s);
}

}  // namespace

// Datagrams come one per read, a long one cut to the buffer without its
// rest leaking into the next read; an empty socket says so without failing.
TEST(UdpSocket, ReadsWholeDatagramsAndWaitsForThem) {
  CUdpSocket socket;
  ASSERT_TRUE(socket.Bind(0));
  ASSERT_NE(socket.Port(), 0);
  PollItem item{socket.Handle(), true};
  EXPECT_EQ(WaitReadable(&item, 1, 0), 0);
  EXPECT_FALSE(item.ready);

  SendTo(socket.Port(), std::string(100, 'a'));
  SendTo(socket.Port(), "second");
  EXPECT_EQ(WaitReadable(&item, 1, 5000), 1);
  EXPECT_TRUE(item.ready);
  char buffer[10];
  size_t n = 0;
  ASSERT_EQ(socket.Receive(buffer, sizeof(buffer), n), CUdpSocket::ReceiveStatus::kData);
  EXPECT_EQ(std::string(buffer, n), std::string(10, 'a'));
  ASSERT_EQ(WaitReadable(&item, 1, 5000), 1);
  ASSERT_EQ(socket.Receive(buffer, sizeof(buffer), n), CUdpSocket::ReceiveStatus::kData);
  EXPECT_EQ(std::string(buffer, n), "second");
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), n), CUdpSocket::ReceiveStatus::kNothing);

  socket.Close();
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), n), CUdpSocket::ReceiveStatus::kFailed);
}

// A port in use is refused and leaves the socket closed, so that the RTP
// receiver can look for another pair.
TEST(UdpSocket, PortInUseIsRefused) {
  CUdpSocket first, second;
  ASSERT_TRUE(first.Bind(0));
  EXPECT_FALSE(second.Bind(first.Port()));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.Port(), 0);
}
