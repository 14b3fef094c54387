// The receiving path on real loopback sockets: hand-made RTP and RTCP
// datagrams in, the memory buffer's bytes out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sources/MemoryBuffer.h"
#include "sources/MemorySink.h"
#include "sources/NestavoTaskScheduler.h"
#include "sources/RtpSource.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;

namespace {

class Sender {
 public:
  Sender() : m_socket(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { close(m_socket); }
  void Send(uint16_t port, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(m_socket, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

 private:
  int m_socket;
};

std::vector<uint8_t> Rtp(uint16_t seq, const std::string& payload, uint8_t pt = 33, uint32_t ssrc = 0xCAFE0001,
                         uint32_t ts = 0) {
  std::vector<uint8_t> d = {0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  // Grown and filled in place: GCC 12 warns wrongly (-Warray-bounds) about
  // the vector insert here.
  const size_t header = d.size();
  d.resize(header + payload.size());
  std::copy(payload.begin(), payload.end(), d.begin() + static_cast<std::ptrdiff_t>(header));
  return d;
}

std::vector<uint8_t> Bye(uint32_t ssrc) {
  return {0x81, 203, 0x00, 0x01, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
          static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
}

std::string Take(CMemoryBuffer& buffer) {
  std::string out(buffer.Size(), '\0');
  if (!out.empty()) buffer.ReadBuffer(reinterpret_cast<BYTE*>(out.data()), static_cast<int>(out.size()));
  return out;
}

struct Receiver {
  IsolatedEnvironment env;
  std::unique_ptr<NestavoTaskScheduler> scheduler{NestavoTaskScheduler::createNew()};
  CMemoryBuffer buffer;
  std::unique_ptr<CRtpSource> source;
  std::unique_ptr<CMemorySink> sink;
  int byes = 0;
  int closed = 0;

  Receiver() {
    std::string error;
    source = CRtpSource::createNew(*scheduler, 33, error);
    if (!source) return;
    sink.reset(CMemorySink::createNew(*scheduler, &buffer, 20000));
    sink->startPlaying(source.get(), [](void* self) { ++static_cast<Receiver*>(self)->closed; }, this);
    source->setByeHandler([](void* self) { ++static_cast<Receiver*>(self)->byes; }, this, true);
  }
  // Runs steps for about `ms` milliseconds.
  void Steps(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) scheduler->SingleStep(10000);
  }
};

}  // namespace

TEST(RtpSource, BindsAnEvenPortPairWithTheReceiveBuffer) {
  auto scheduler = std::unique_ptr<NestavoTaskScheduler>(NestavoTaskScheduler::createNew());
  std::string error;
  auto source = CRtpSource::createNew(*scheduler, 33, error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(source->ClientPort() % 2, 0);
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(static_cast<int>(source->RtcpSocket()), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohs(a.sin_port), source->ClientPort() + 1);
  // The system may cap the size; it never grants less than asked of a
  // plain default socket's buffer.
  EXPECT_GT(source->increaseReceiveBufferTo(2000000), 200000u);
}

TEST(RtpSource, PayloadsReachTheMemoryBufferInSequenceOrder) {
  Receiver r;
  ASSERT_TRUE(r.source);
  Sender s;
  const uint16_t port = r.source->ClientPort();
  s.Send(port, Rtp(65534, "aa"));
  s.Send(port, Rtp(0, "cc"));      // ahead of 65535
  s.Send(port, Rtp(65535, "bb"));  // fills the gap, across the wrap
  s.Send(port, Rtp(1, "dd"));
  s.Send(port, Rtp(1, "dd"));          // duplicate
  s.Send(port, Rtp(2, "XX", 96));      // another payload type
  s.Send(port, {0x80, 33, 0, 3});      // not a whole header
  s.Send(port, Rtp(2, "ee"));
  r.Steps(100);
  EXPECT_EQ(Take(r.buffer), "aabbccddee");
  EXPECT_EQ(r.source->Stats().duplicates + r.source->Stats().stale, 1u);
  EXPECT_EQ(r.source->DroppedForeignPackets(), 2u);
}

// The stream time the packets cover, by the sender's RTP clock: steps
// forward count, across the 32-bit wrap; a packet out of order, a jump to
// a new time base and a new sender's first packet add nothing.
TEST(RtpSource, ProgressCountsTheStreamTimeThePacketsCover) {
  Receiver r;
  ASSERT_TRUE(r.source);
  CRtpSource::Progress progress;
  r.source->SetProgress(&progress);
  Sender s;
  const uint16_t port = r.source->ClientPort();
  const uint32_t t0 = 0xFFFF0000u;  // wraps 65536 ticks later
  s.Send(port, Rtp(1, "a", 33, 0xCAFE0001, t0));
  s.Send(port, Rtp(3, "c", 33, 0xCAFE0001, t0 + 90000));   // 1 s, across the wrap
  s.Send(port, Rtp(2, "b", 33, 0xCAFE0001, t0 + 45000));   // late: no step back
  s.Send(port, Rtp(4, "d", 33, 0xCAFE0001, t0 + 135000));  // 0.5 s more
  s.Send(port, Rtp(5, "e", 33, 0xCAFE0001, 0x40000000));   // a new time base
  s.Send(port, Rtp(6, "f", 33, 0xCAFE0001, 0x40000000 + 9000));
  s.Send(port, Rtp(1, "g", 33, 0xBEEF0002, 777));          // a new sender
  s.Send(port, Rtp(2, "h", 33, 0xBEEF0002, 777 + 900));
  r.Steps(100);
  EXPECT_EQ(progress.packets.load(), 8u);
  EXPECT_EQ(progress.ticks.load(), 135000u + 9000u + 900u);
}

TEST(RtpSource, AGapIsGivenUpAfterTheThresholdWithoutFurtherPackets) {
  Receiver r;
  ASSERT_TRUE(r.source);
  r.source->setPacketReorderingThresholdTime(200000);
  Sender s;
  s.Send(r.source->ClientPort(), Rtp(10, "a"));
  s.Send(r.source->ClientPort(), Rtp(12, "c"));
  r.Steps(100);
  EXPECT_EQ(Take(r.buffer), "a");
  r.Steps(250);  // nothing arrives meanwhile: the scheduler's timer lets 12 out
  EXPECT_EQ(Take(r.buffer), "c");
  s.Send(r.source->ClientPort(), Rtp(11, "b"));  // too late now
  s.Send(r.source->ClientPort(), Rtp(13, "d"));
  r.Steps(50);
  EXPECT_EQ(Take(r.buffer), "d");
}

TEST(RtpSource, ByeFromTheActiveSenderOnly) {
  Receiver r;
  ASSERT_TRUE(r.source);
  Sender s;
  const uint16_t rtcp = static_cast<uint16_t>(r.source->ClientPort() + 1);
  s.Send(rtcp, Bye(0xCAFE0001));  // no packet from that sender yet
  r.Steps(50);
  EXPECT_EQ(r.byes, 0);
  s.Send(r.source->ClientPort(), Rtp(1, "x"));
  r.Steps(50);
  s.Send(rtcp, Bye(0x12345678));  // someone else
  r.Steps(50);
  EXPECT_EQ(r.byes, 0);
  s.Send(rtcp, Bye(0xCAFE0001));
  s.Send(rtcp, Bye(0xCAFE0001));
  r.Steps(50);
  EXPECT_EQ(r.byes, 1);
}

TEST(RtpSource, OversizedFrameIsCutToTheSinkBuffer) {
  Receiver r;
  ASSERT_TRUE(r.source);
  Sender s;
  s.Send(r.source->ClientPort(), Rtp(1, std::string(30000, 'z')));
  r.Steps(50);
  EXPECT_EQ(r.buffer.Size(), 20000u);
}

TEST(TaskScheduler, DelayedTasksRunWhenDueAndCanBeCancelled) {
  auto scheduler = std::unique_ptr<NestavoTaskScheduler>(NestavoTaskScheduler::createNew());
  std::vector<int> ran;
  scheduler->scheduleDelayedTask(30000, [&] { ran.push_back(2); });
  scheduler->scheduleDelayedTask(0, [&] { ran.push_back(1); });
  auto token = scheduler->scheduleDelayedTask(10000, [&] { ran.push_back(99); });
  scheduler->unscheduleDelayedTask(token);
  EXPECT_EQ(token, 0u);
  const auto start = std::chrono::steady_clock::now();
  scheduler->SingleStep(1000000);  // returns when the first task is due, not after a second
  EXPECT_EQ(ran, std::vector<int>{1});
  scheduler->SingleStep(1000000);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // With nothing to do a step waits its maximum.
  const auto idle = std::chrono::steady_clock::now();
  scheduler->SingleStep(50000);
  EXPECT_GE(std::chrono::steady_clock::now() - idle, std::chrono::milliseconds(45));
}
