// The RTSP client against a real RTSP server (GStreamer's, in
// tools/rtspserver) serving a stream that ffmpeg made. The judges are the
// served file's own packets and ffprobe's view of that file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sources/MemoryBuffer.h"
#include "sources/RTSPClient.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/Shell.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using testing_support::IsolatedEnvironment;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPacket = 188;

long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

using testing_support::Capture;

using testing_support::RtspServer;

// A 12 s MPEG-2 video + MP2 audio stream made by ffmpeg, the bytes of the
// file, and ffprobe's video packet times and byte positions.
struct Stream {
  TempDir dir;
  fs::path path;
  std::string bytes;
  double durationSeconds = 0;  // ffprobe's
  std::vector<std::pair<double, long>> videoPackets;  // pts_time, pos
};

// Made once for the whole run; its folder goes at exit.
std::unique_ptr<Stream> g_stream;

const Stream& TheStream() {
  if (g_stream) return *g_stream;
  g_stream = std::make_unique<Stream>();
  g_stream->path = g_stream->dir / "rec.ts";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 "
                           "-t 12 -c:v mpeg2video -g 12 -b:v 800k -c:a mp2 -bitexact -f mpegts '" +
                           g_stream->path.string() + "'";
  if (std::system(make.c_str()) != 0) return *g_stream;
  g_stream->bytes = testing_support::ReadFile(g_stream->path);
  g_stream->durationSeconds = std::atof(
      Capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + g_stream->path.string() + "'").c_str());
  const std::string packets = Capture(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos -of csv=p=0 '" + g_stream->path.string() +
      "'");
  size_t pos = 0;
  while (pos < packets.size()) {
    size_t eol = packets.find('\n', pos);
    if (eol == std::string::npos) eol = packets.size();
    const std::string line = packets.substr(pos, eol - pos);
    pos = eol + 1;
    double t = 0;
    long p = 0;
    if (std::sscanf(line.c_str(), "%lf,%ld", &t, &p) == 2) g_stream->videoPackets.emplace_back(t, p);
  }
  return *g_stream;
}

std::string Drain(CMemoryBuffer& buffer) {
  std::string out;
  const DWORD n = buffer.Size();
  if (n == 0) return out;
  out.resize(n);
  EXPECT_EQ(buffer.ReadBuffer(reinterpret_cast<BYTE*>(out.data()), static_cast<int>(n)), n);
  return out;
}

bool WaitForBytes(CMemoryBuffer& buffer, DWORD n, long timeoutMs) {
  const auto start = Clock::now();
  while (buffer.Size() < n) {
    if (MsSince(start) > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Where `received` lies in the file: the byte offset of its first packet,
// or -1 when its first packets are not a run of the file's packets.
long OffsetInFile(const std::string& file, const std::string& received) {
  const size_t probe = std::min<size_t>(received.size(), 8 * kPacket);
  if (probe < kPacket) return -1;
  size_t at = 0;
  while ((at = file.find(received.data(), at, probe)) != std::string::npos) {
    if (at % kPacket == 0) return static_cast<long>(at);
    ++at;
  }
  return -1;
}

void ExpectTransportPackets(const std::string& received) {
  ASSERT_EQ(received.size() % kPacket, 0u);
  for (size_t i = 0; i < received.size(); i += kPacket) {
    ASSERT_EQ(static_cast<unsigned char>(received[i]), 0x47) << "no sync byte at " << i;
  }
}

// ffprobe's time of the first video packet at or after a byte offset,
// from the start of the stream.
double StreamTimeAt(const Stream& s, long offset) {
  const double start = s.videoPackets.front().first;
  for (const auto& [t, pos] : s.videoPackets) {
    if (pos >= offset) return t - start;
  }
  return s.videoPackets.back().first - start;
}

class RtspClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing_support::RtspServerBinary())) GTEST_SKIP() << "no RTSP test server built (" << testing_support::RtspServerBinary() << ")";
    const Stream& s = TheStream();
    ASSERT_FALSE(s.bytes.empty()) << "ffmpeg could not make the stream";
    ASSERT_FALSE(s.videoPackets.empty());
  }
  std::unique_ptr<RtspServer> StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--file", TheStream().path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<RtspServer>(args);
    EXPECT_GT(server->Port(), 0) << "the RTSP test server did not start";
    return server;
  }

  IsolatedEnvironment env;
};

}  // namespace

TEST_F(RtspClientTest, PlaysTheRecordingsPacketsInOrderAndPausesWithoutANewSession) {
  auto server = StartServer();
  const Stream& s = TheStream();
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  ASSERT_TRUE(client.OpenStream(server->Url("/rec").c_str()));
  // The range's end is the file's length by its PCRs; ffprobe agrees within
  // a frame or two.
  EXPECT_NEAR(client.GetStreamDuration() / 1000.0, s.durationSeconds, 0.2);
  EXPECT_FALSE(client.IsBufferThreadActive());

  ASSERT_TRUE(client.Play(0.0, 0.0));
  EXPECT_TRUE(client.IsBufferThreadActive());
  ASSERT_TRUE(WaitForBytes(buffer, 150000, 5000));
  std::string received = Drain(buffer);

  ASSERT_TRUE(client.Pause());
  EXPECT_TRUE(client.IsPaused());
  EXPECT_FALSE(client.IsBufferThreadActive());
  received += Drain(buffer);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(buffer.Size(), 0u) << "data went on arriving while paused";

  client.Resume();
  EXPECT_FALSE(client.IsPaused());
  ASSERT_TRUE(WaitForBytes(buffer, 150000, 5000));
  received += Drain(buffer);
  EXPECT_EQ(client.DescribeCount(), 1);
  EXPECT_EQ(client.SetupCount(), 1);

  // Everything, across the pause, is one unbroken run of the file's
  // packets from its first packet on.
  ExpectTransportPackets(received);
  EXPECT_EQ(OffsetInFile(s.bytes, received), 0);
  ASSERT_LE(received.size(), s.bytes.size());
  EXPECT_TRUE(s.bytes.compare(0, received.size(), received) == 0) << "received bytes differ from the file";

  // Stop does not wait out the buffer thread (its wait is the bound).
  const auto start = Clock::now();
  client.Stop();
  EXPECT_LT(MsSince(start), static_cast<long>(CRTSPClient::kStopWaitMilliseconds));
  EXPECT_FALSE(client.IsBufferThreadActive());
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_TRUE(env.LogContains("CRTSPClient::StopBufferThread done"));
  EXPECT_TRUE(env.LogContains("CRTSPClient::tearDownStreams()"));
}

TEST_F(RtspClientTest, PlayFromAPositionDeliversDataFromNearThatPosition) {
  auto server = StartServer();
  const Stream& s = TheStream();
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  ASSERT_TRUE(client.OpenStream(server->Url("/rec").c_str()));

  struct Case {
    double start, callerDuration, expectedFrom;
  };
  // The second case positions relative to the end: 2 s into a caller's
  // 10 s is 8 s before the end, and the server's whole seconds end at 11.
  const int serverSeconds = client.GetStreamDuration() / 1000;
  for (const Case& c : {Case{6.0, 0.0, 6.0}, Case{2.0, 10.0, serverSeconds - 8.0}, Case{1.5, 0.0, 1.5}}) {
    SCOPED_TRACE(c.start);
    ASSERT_TRUE(client.Play(c.start, c.callerDuration));
    EXPECT_DOUBLE_EQ(client.LastPlayFrom(), c.expectedFrom);
    ASSERT_TRUE(WaitForBytes(buffer, 40 * kPacket, 5000));
    const std::string received = Drain(buffer);
    ExpectTransportPackets(received);
    const long offset = OffsetInFile(s.bytes, received);
    ASSERT_GE(offset, 0) << "not a run of the file's packets";
    EXPECT_TRUE(s.bytes.compare(static_cast<size_t>(offset), received.size(), received) == 0);
    // Judged by ffprobe's times of the file, not by the restarted timestamps.
    EXPECT_NEAR(StreamTimeAt(s, offset), c.expectedFrom, 1.0);
  }
  // Each Play while streaming started over with a new description.
  EXPECT_EQ(client.DescribeCount(), 3);
  client.Stop();
}

TEST_F(RtspClientTest, DurationFollowsTheRangeForms) {
  auto server = StartServer();
  struct Case {
    const char* path;
    int expected;  // -1: the file's length
  };
  for (const Case& c : {Case{"/rec", -1}, Case{"/rec?sdprange=blank", -1}, Case{"/rec?sdprange=open", 0},
                        Case{"/rec?sdprange=now", 0}, Case{"/rec?sdprange=none", 0}, Case{"/stream", 0}}) {
    SCOPED_TRACE(c.path);
    CMemoryBuffer buffer;
    CRTSPClient client(&buffer);
    ASSERT_TRUE(client.Initialize());
    ASSERT_TRUE(client.OpenStream(server->Url(c.path).c_str()));
    if (c.expected < 0) {
      EXPECT_NEAR(client.GetStreamDuration() / 1000.0, TheStream().durationSeconds, 0.2);
    } else {
      EXPECT_EQ(client.GetStreamDuration(), c.expected);
    }
    client.Stop();
  }
}

TEST_F(RtspClientTest, LiveStreamDeliversTransportPackets) {
  auto server = StartServer();
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  ASSERT_TRUE(client.OpenStream(server->Url("/stream").c_str()));
  ASSERT_TRUE(client.Play(0.0, 0.0));
  ASSERT_TRUE(WaitForBytes(buffer, 100 * kPacket, 5000));
  const std::string received = Drain(buffer);
  ExpectTransportPackets(received);
  // The live mount sends the looped file: its packets, in the file's order.
  EXPECT_GE(OffsetInFile(TheStream().bytes, received.substr(0, 8 * kPacket)), 0);
  client.Stop();
}

TEST_F(RtspClientTest, UpdateStreamDurationSeesAGrowingRecording) {
  auto server = StartServer({"--grow-from", "3"});
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  ASSERT_TRUE(client.OpenStream(server->Url("/growing").c_str()));
  const int first = client.GetStreamDuration();
  ASSERT_TRUE(client.Play(0.0, 0.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  client.UpdateStreamDuration();
  const int second = client.GetStreamDuration();
  EXPECT_NEAR(second - first, 2000, 600);
  // Data still flows: the range request did not disturb the session.
  buffer.Clear();
  EXPECT_TRUE(WaitForBytes(buffer, 20 * kPacket, 3000));
  client.Stop();
  // Without a client (after Stop) the request is not made.
  client.UpdateStreamDuration();
  EXPECT_TRUE(env.LogContains("UpdateStreamDuration: Failed to get a SDP description from URL " +
                              server->Url("/growing") + " no RTSP client"));
}

TEST_F(RtspClientTest, RefusedDescribeFailsAndTheNextOpenMakesANewClient) {
  auto server = StartServer();
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  EXPECT_FALSE(client.OpenStream(server->Url("/nothing").c_str()));
  EXPECT_TRUE(env.LogContains("Failed to get a SDP description from URL " + server->Url("/nothing") +
                              " server said 404 Not Found"));
  EXPECT_EQ(client.LastError(), "server said 404 Not Found");
  EXPECT_FALSE(client.Play(0.0, 0.0));
  // The failure left no request handle; OpenStream makes one itself.
  EXPECT_TRUE(client.OpenStream(server->Url("/rec").c_str()));
  EXPECT_TRUE(client.Play(0.0, 0.0));
  EXPECT_TRUE(WaitForBytes(buffer, 20 * kPacket, 5000));
  client.Stop();
}

TEST_F(RtspClientTest, ServerWithoutDataOrGoneMidStreamDoesNotHang) {
  auto server = StartServer();
  {
    CMemoryBuffer buffer;
    CRTSPClient client(&buffer);
    ASSERT_TRUE(client.Initialize());
    ASSERT_TRUE(client.OpenStream(server->Url("/mute").c_str()));
    ASSERT_TRUE(client.Play(0.0, 0.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Nothing at all: no packet, and no goodbye either.
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_FALSE(client.ByeReceived());
    const auto start = Clock::now();
    client.Stop();
    EXPECT_LT(MsSince(start), static_cast<long>(CRTSPClient::kStopWaitMilliseconds));
  }
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  ASSERT_TRUE(client.OpenStream(server->Url("/rec").c_str()));
  ASSERT_TRUE(client.Play(0.0, 0.0));
  ASSERT_TRUE(WaitForBytes(buffer, 20 * kPacket, 5000));
  server->Kill();
  auto start = Clock::now();
  ASSERT_TRUE(client.Pause());
  client.Resume();
  client.UpdateStreamDuration();
  client.Stop();
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_FALSE(client.Play(0.0, 0.0));
  EXPECT_FALSE(client.IsBufferThreadActive());
}

TEST_F(RtspClientTest, SilentServerTimesOut) {
  // A listener that takes the connection and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/rec";
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  const auto start = Clock::now();
  EXPECT_FALSE(client.OpenStream(url.c_str()));
  const long took = MsSince(start);
  EXPECT_GE(took, CRTSPClient::kRequestTimeoutMilliseconds - 500);
  EXPECT_LT(took, CRTSPClient::kRequestTimeoutMilliseconds + 3000);
  close(listener);
}

TEST_F(RtspClientTest, EndOfRecordingSendsByeAndKeepAliveHoldsAPausedSession) {
  auto server = StartServer({"--timeout", "2"});
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  ASSERT_TRUE(client.OpenStream(server->Url("/rec").c_str()));
  ASSERT_TRUE(client.Play(8.0, 0.0));
  ASSERT_TRUE(WaitForBytes(buffer, 20 * kPacket, 5000));
  ASSERT_TRUE(client.Pause());
  // Paused longer than the server lets a silent session live (its 2 s
  // time-out and a grace of 5 s): only the keep-alive keeps the session.
  std::this_thread::sleep_for(std::chrono::milliseconds(8000));
  EXPECT_GE(client.KeepAliveCount(), 2);
  buffer.Clear();
  client.Resume();
  ASSERT_TRUE(WaitForBytes(buffer, 20 * kPacket, 3000)) << "the paused session was lost";
  // The rest of the recording, then the server's BYE.
  const auto start = Clock::now();
  while (!env.LogContains("CRTSPClient::subsessionByeHandler()") && MsSince(start) < 10000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(env.LogContains("CRTSPClient::subsessionByeHandler()"));
  client.Stop();
}

namespace {

// An RTSP server that answers as a hostile one would: each request gets the
// reply `answer` makes from its method and CSeq; `flood` bytes of body are
// then written behind a DESCRIBE reply, until the client hangs up.
class ScriptedServer {
 public:
  using Answer =
      std::function<std::string(const std::string& method, const std::string& cseq, const std::string& request)>;
  ScriptedServer(Answer answer, size_t flood = 0) : m_answer(std::move(answer)), m_flood(flood) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(m_listener, 4);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    m_stop = true;
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
  }
  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/rec"; }
  size_t FloodWritten() const { return m_written.load(); }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(m_listener, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      while (!m_stop) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        const ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          const std::string request = in.substr(0, end);
          in.erase(0, end + 4);
          const std::string method = request.substr(0, request.find(' '));
          std::string cseq;
          const size_t at = request.find("CSeq:");
          if (at != std::string::npos) cseq = request.substr(at + 5, request.find("\r\n", at) - at - 5);
          const std::string reply = m_answer(method, cseq, request);
          send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          if (method == "DESCRIBE" && m_flood > 0) Flood(c);
        }
      }
      close(c);
    }
  }
  void Flood(int c) {
    const std::string chunk(64 * 1024, 'x');
    while (!m_stop && m_written < m_flood) {
      const ssize_t n = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      m_written += static_cast<size_t>(n);
    }
  }

  Answer m_answer;
  size_t m_flood;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_written{0};
  std::thread m_thread;
};

std::string Reply(const std::string& cseq, const std::string& headers, const std::string& body = {}) {
  return "RTSP/1.0 200 OK\r\nCSeq:" + cseq + "\r\n" + headers +
         (body.empty() ? "" : "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
         "\r\n" + body;
}

std::string Description(int media) {
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\na=range:npt=0-30\r\n";
  for (int i = 0; i < media; ++i)
    sdp += "m=video 0 RTP/AVP 33\r\na=control:stream=" + std::to_string(i) + "\r\n";
  return sdp;
}

// Sends RTP datagrams of 65 000 bytes (payload type 33) to a port as fast
// as the socket takes them, until stopped. Every 64th sequence number is
// left out, so that the datagrams behind each gap are held in the reorder
// window until the gap times out or the window is full.
class RtpFlood {
 public:
  explicit RtpFlood(int port) : m_port(port), m_thread([this] { Run(); }) {}
  ~RtpFlood() {
    m_stop = true;
    m_thread.join();
  }
  size_t Sent() const { return m_sent.load(); }

 private:
  void Run() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(m_port));
    std::string datagram(65000, '\x47');
    datagram[0] = '\x80';
    datagram[1] = 33;
    for (uint16_t sequence = 1; !m_stop; ++sequence) {
      if (sequence % 64 == 0) continue;
      datagram[2] = static_cast<char>(sequence >> 8);
      datagram[3] = static_cast<char>(sequence & 0xFF);
      datagram[8] = datagram[9] = datagram[10] = datagram[11] = 0x11;  // SSRC
      if (sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) ++m_sent;
    }
    close(s);
  }

  int m_port;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_sent{0};
  std::thread m_thread;
};

}  // namespace

// What a server sends is bounded: a DESCRIBE body that does not end is
// refused once past its limit (the request fails, nothing more is kept), and
// a description of a thousand media sets up no more than the client takes.
// A Session time-out too long to count in milliseconds is taken as the
// longest that can (the sanitizer build catches an overflow).
TEST_F(RtspClientTest, HostileRepliesAreBounded) {
  {
    ScriptedServer flood(
        [](const std::string&, const std::string& cseq, const std::string&) {
          return "RTSP/1.0 200 OK\r\nCSeq:" + cseq + "\r\nContent-Type: application/sdp\r\nContent-Length: 2000000000\r\n\r\n";
        },
        size_t{200} << 20);
    CMemoryBuffer buffer;
    CRTSPClient client(&buffer);
    ASSERT_TRUE(client.Initialize());
    EXPECT_FALSE(client.OpenStream(flood.Url().c_str()));
    EXPECT_LT(flood.FloodWritten(), size_t{100} << 20) << "the client read on past its limit";
    EXPECT_NE(client.LastError().find("2000000000 bytes announced"), std::string::npos) << client.LastError();
  }
  // Each limit fails the request at once, with what was passed in the
  // message: not the request time-out that a body never sent would reach.
  struct Limit {
    const char* name;
    std::string headers;
    size_t bodyBytes;  // of a description padded with attribute lines
    const char* error;  // in LastError; nullptr: the reply is taken
  };
  std::string manyLines;
  for (int i = 0; i < 70; ++i) manyLines += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  const Limit limits[] = {
      {"Content-Length 2000000000, no body sent", "Content-Length: 2000000000\r\n", 0, "a body of 2000000000 bytes announced"},
      {"a body one byte over 1 MiB", "", CRtspConnection::kMaxBodyBytes + 1, "a body of 1048577 bytes announced"},
      {"a body of 1 MiB", "", CRtspConnection::kMaxBodyBytes, nullptr},
      {"a header line of 9000 bytes", "X-Pad: " + std::string(9000, 'p') + "\r\n", 0, "a header line of 9009 bytes"},
      {"a header line of 8 KiB", "X-Pad: " + std::string(8 * 1024 - 9, 'p') + "\r\n", 0, nullptr},
      {"70 header lines of 1000 bytes", manyLines, 0, "more than 65536 bytes of header lines"},
  };
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.name);
    ScriptedServer server([&limit](const std::string& method, const std::string& cseq, const std::string&) {
      if (method != "DESCRIBE") return Reply(cseq, "Session: x\r\n");
      if (limit.bodyBytes == 0 && limit.headers.find("Content-Length") != std::string::npos)
        return "RTSP/1.0 200 OK\r\nCSeq:" + cseq + "\r\nContent-Type: application/sdp\r\n" + limit.headers + "\r\n";
      std::string sdp = Description(1);
      while (sdp.size() < limit.bodyBytes) sdp += "a=x-pad:" + std::string(std::min<size_t>(1000, limit.bodyBytes - sdp.size()), 'p') + "\r\n";
      if (limit.bodyBytes > 0) sdp.resize(limit.bodyBytes);
      return Reply(cseq, limit.headers, sdp);
    });
    CMemoryBuffer buffer;
    CRTSPClient client(&buffer);
    ASSERT_TRUE(client.Initialize());
    const bool opened = client.OpenStream(server.Url().c_str());
    if (limit.error == nullptr) {
      // Taken: the description gets past DESCRIBE (its SETUP may fail here).
      EXPECT_EQ(client.LastError().find("too large"), std::string::npos) << client.LastError();
      EXPECT_EQ(client.GetStreamDuration(), 30000);
    } else {
      EXPECT_FALSE(opened);
      EXPECT_NE(client.LastError().find(std::string("the reply is too large: ") + limit.error), std::string::npos)
          << client.LastError();
    }
    client.Stop();
  }
  {
    ScriptedServer many([](const std::string& method, const std::string& cseq, const std::string&) {
      if (method == "DESCRIBE") return Reply(cseq, "", Description(1000));
      if (method == "SETUP") return Reply(cseq, "Session: x;timeout=2147484\r\nTransport: RTP/AVP;unicast;client_port=1-2;server_port=3-4\r\n");
      return Reply(cseq, "Session: x\r\n");
    });
    CMemoryBuffer buffer;
    CRTSPClient client(&buffer);
    ASSERT_TRUE(client.Initialize());
    client.OpenStream(many.Url().c_str());
    EXPECT_LE(client.SetupCount(), static_cast<int>(CRTSPClient::kMaxSubsessions));
    EXPECT_GE(client.SetupCount(), 1);
    EXPECT_EQ(client.GetStreamDuration(), 30000);
    client.Stop();
  }
}

// A peer that floods RTP with the largest datagrams while the session
// plays: the reorder window keeps to its cap in bytes (the process grows by
// less than 64 MiB; the sanitizer builds, which hold freed memory back,
// only print it), the data still reaches the buffer, and Stop ends the
// session within its wait for the buffer thread, the flood going on all
// the while.
TEST_F(RtspClientTest, StopEndsASessionThatAPeerFloods) {
  std::atomic<int> clientPort{0};
  ScriptedServer server([&](const std::string& method, const std::string& cseq, const std::string& request) {
    if (method == "DESCRIBE") return Reply(cseq, "", Description(1));
    if (method == "SETUP") {
      const size_t at = request.find("client_port=");
      if (at != std::string::npos) clientPort = std::atoi(request.c_str() + at + 12);
      return Reply(cseq, "Session: flood\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(clientPort.load()) +
                             "-" + std::to_string(clientPort.load() + 1) + ";server_port=3-4\r\n");
    }
    return Reply(cseq, "Session: flood\r\n");
  });
  CMemoryBuffer buffer;
  CRTSPClient client(&buffer);
  ASSERT_TRUE(client.Initialize());
  ASSERT_TRUE(client.OpenStream(server.Url().c_str())) << client.LastError();
  ASSERT_GT(clientPort.load(), 0);
  testing_support::ResetPeakMemory();
  const long residentBefore = testing_support::ProcessStatusKiB("VmRSS");
  ASSERT_TRUE(client.Play(0.0, 0.0)) << client.LastError();
  RtpFlood flood(clientPort.load());
  // Some 1.3 GB sent; the held datagrams go out as their gaps are given up.
  const auto start = Clock::now();
  while (flood.Sent() < 20000 && MsSince(start) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(flood.Sent(), 20000u);
  // The kernel drops most of the flood, so every datagram that gets through
  // waits out its gap; in a sanitized build on a loaded machine the first
  // MiB has taken over 30 s.
  ASSERT_TRUE(WaitForBytes(buffer, 1 << 20, 90000)) << flood.Sent() << " datagrams sent";
  const long growthKiB = testing_support::ProcessStatusKiB("VmHWM") - residentBefore;
  const auto t0 = Clock::now();
  client.Stop();
  const long stopMs = MsSince(t0);
  if (!testing_support::kSanitizedBuild) {
    EXPECT_LT(growthKiB, 64 * 1024) << "the reorder window grew past its cap";
  }
  EXPECT_LT(stopMs, static_cast<long>(CRTSPClient::kStopWaitMilliseconds)) << "Stop waited out the buffer thread";
  EXPECT_TRUE(env.LogContains("CRTSPClient:Stop done"));
  EXPECT_EQ(buffer.Size(), 0u);
  std::printf("  %zu datagrams of 65000 bytes sent, peak growth %ld KiB, Stop took %ld ms\n", flood.Sent(), growthKiB,
              stopMs);
}

