#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "sources/RtspConnection.h"

namespace {

// The one-line reasons a failed request gives, from curl's code and the
// socket's error: a refusal reads the same on Linux (errno) and on Windows
// (WSAGetLastError's 10061), where curl reports the latter.
TEST(RtspReason, NamesTheCauseOnEachPlatform) {
  struct Case {
    int curl;
    int os;
    const char* reason;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "connection refused"},
      {CURLE_COULDNT_CONNECT, 10061, "connection refused"},
      {CURLE_OPERATION_TIMEDOUT, 0, "no answer from the server in 10 s"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "unknown host"},
      {CURLE_GOT_NOTHING, 0, "the server closed the connection"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CRtspConnection::Reason(c.curl, c.os, "curl says", 10000), c.reason) << c.curl << "/" << c.os;
  EXPECT_NE(CRtspConnection::Reason(CURLE_COULDNT_CONNECT, ENETUNREACH, "curl says", 10000), "connection refused");
}

}  // namespace
