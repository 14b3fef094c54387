// One RTSP control connection on a libcurl handle: each request is one
// blocking curl_easy_perform, with CSeq and Session kept by curl.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

class CRtspConnection {
 public:
  // A reply is refused (the request fails) once its body, one header line
  // or its header block pass these, or as soon as its Content-Length
  // announces a larger body: an SDP description or a parameter reply is a
  // few kilobytes, a header line a few dozen bytes.
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  static constexpr size_t kMaxHeaderLineBytes = 8 * 1024;
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;

  struct Response {
    long status = 0;          // 0 when no answer came
    size_t headerBytes = 0;   // of the header lines taken so far
    std::string tooLarge;     // why it was refused for passing a limit above; empty when not
    std::string statusLine;   // "RTSP/1.0 404 Not Found"
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case; the last of a name wins
    const std::string* Header(const std::string& lowerName) const;
  };

  // `timeoutMilliseconds` bounds each request, connection included.
  CRtspConnection(const char* userAgent, long timeoutMilliseconds);
  ~CRtspConnection();
  CRtspConnection(const CRtspConnection&) = delete;
  CRtspConnection& operator=(const CRtspConnection&) = delete;

  bool IsValid() const { return m_curl != nullptr; }

  // Each returns true for a 2xx answer; otherwise LastError() says why in
  // a few words: "connection refused", "no answer from the server in 10 s",
  // "server said 404 Not Found", or curl's message.
  bool Describe(const std::string& url, Response& response);
  bool Setup(const std::string& url, const std::string& transport, Response& response);
  // PLAY; with `from` it asks for "Range: npt=<from>-", without it resumes.
  bool Play(const std::string& url, std::optional<double> from, Response& response);
  bool Pause(const std::string& url, Response& response);
  bool Teardown(const std::string& url, Response& response);
  // The keep-alive requests: an empty GET_PARAMETER, or OPTIONS.
  bool GetParameter(const std::string& url, Response& response);
  bool Options(const std::string& url, Response& response);

  // Drops the session identifier that the last SETUP gave.
  void ForgetSession();
  std::string LastError() const;
  // The few words for a failed transfer: a CURLcode, the socket's errno
  // and curl's message.
  static std::string Reason(int curlCode, int osError, const std::string& curlMessage, long timeoutMilliseconds);

 private:
  bool Perform(long request, const std::string& url, Response& response);

  mutable std::mutex m_lock;  // one request at a time on the handle
  void* m_curl;               // CURL*
  long m_timeoutMilliseconds;
  std::string m_lastError;
};
