// The RTSP client takes the server's word on where a PLAY starts: the
// Range of its answer, a refused range (456, as VLC answers for a stream
// it cannot seek) played from where the server can, and a description
// without a range read as a stream without a duration. A fake server
// gives each answer; the client talks to it through its real stack.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sources/MemoryBuffer.h"
#include "sources/RTSPClient.h"
#include "tests/support/FakeRtspServer.h"
#include "tests/support/TestEnv.h"

namespace {

struct PlayAnswer {
  const char* name;
  const char* sdpRange;    // the a=range line, or nullptr for none
  int statusToRange;       // the answer to a PLAY with a Range
  const char* rangeReply;  // the Range header of a PLAY's 200, or nullptr
};

std::string Reply(const PlayAnswer& a, const std::string& request) {
  const std::string cseq = testing_support::CSeq(request);
  const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
  if (request.rfind("DESCRIBE", 0) == 0) {
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=tv\r\nt=0 0\r\n";
    if (a.sdpRange) sdp += std::string(a.sdpRange) + "\r\n";
    sdp += "m=video 0 RTP/AVP 33\r\na=control:track0\r\n";
    return ok + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  }
  if (request.rfind("SETUP", 0) == 0) {
    const size_t at = request.find("client_port=");
    const std::string ports = request.substr(at + 12, request.find_first_of(";\r", at + 12) - at - 12);
    return ok + "Transport: RTP/AVP;unicast;client_port=" + ports + ";server_port=40000-40001\r\nSession: 5150;timeout=60\r\n\r\n";
  }
  if (request.rfind("PLAY", 0) == 0) {
    if (request.find("\r\nRange:") != std::string::npos && a.statusToRange != 200)
      return "RTSP/1.0 " + std::to_string(a.statusToRange) + " Header Field Not Valid for Resource\r\nCSeq: " + cseq +
             "\r\nSession: 5150\r\n\r\n";
    std::string answer = ok + "Session: 5150\r\n";
    if (a.rangeReply) answer += std::string("Range: ") + a.rangeReply + "\r\n";
    return answer + "\r\n";
  }
  return ok + "Session: 5150\r\n\r\n";
}

}  // namespace

TEST(RtspServerWord, PlayStartsWhereTheServerSaysAndARefusedRangeStillPlays) {
  struct Case {
    PlayAnswer answer;
    double expectedFrom;  // PlayAnsweredFrom(); -1: unknown
    bool refused;
    int durationMs;
  } cases[] = {
      {{"answers npt=0- to a PLAY from 30", "a=range:npt=0-", 200, "npt=0.000-"}, 0.0, false, 0},
      {{"answers the range asked for", "a=range:npt=0-120", 200, "npt=30.000-120"}, 30.0, false, 120000},
      {{"says nothing of the range", "a=range:npt=0-120", 200, nullptr}, 30.0, false, 120000},
      {{"refuses the range (456) and plays", nullptr, 456, nullptr}, -1.0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.name);
    testing_support::IsolatedEnvironment env;
    const PlayAnswer answer = c.answer;
    testing_support::FakeRtspServer server([answer](const std::string& request) { return Reply(answer, request); });
    CMemoryBuffer buffer;
    CRTSPClient client(&buffer);
    ASSERT_TRUE(client.Initialize());
    ASSERT_TRUE(client.OpenStream(server.Url("/stream1").c_str())) << client.LastError();
    EXPECT_EQ(client.GetStreamDuration(), c.durationMs);
    ASSERT_TRUE(client.Play(30.0, 0.0)) << client.LastError();
    EXPECT_DOUBLE_EQ(client.LastPlayFrom(), 30.0);
    EXPECT_DOUBLE_EQ(client.PlayAnsweredFrom(), c.expectedFrom);
    EXPECT_EQ(client.RangeRefused(), c.refused);
    EXPECT_EQ(env.LogContains("CRTSPClient: the server refused the range npt=30.000- (server said 456 Header Field Not "
                              "Valid for Resource); playing from where it can"),
              c.refused);
    client.Stop();
  }
}

// Answers that curl takes for failures of its own still say what the
// server said: VLC answers a path it does not serve with a 404 that
// carries no CSeq.
TEST(RtspServerWord, AnAnswerWithoutCSeqStillSaysWhatTheServerSaid) {
  struct Case {
    const char* answer;
    const char* error;
  } cases[] = {
      {"RTSP/1.0 404 Not found\r\nContent-Length: 0\r\n\r\n", "server said 404 Not found"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "the server's answer does not carry the request's CSeq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    testing_support::IsolatedEnvironment env;
    const std::string answer = c.answer;
    testing_support::FakeRtspServer server([answer](const std::string&) { return answer; });
    CMemoryBuffer buffer;
    CRTSPClient client(&buffer);
    ASSERT_TRUE(client.Initialize());
    EXPECT_FALSE(client.OpenStream(server.Url("/other").c_str()));
    EXPECT_EQ(client.LastError(), c.error);
  }
}
