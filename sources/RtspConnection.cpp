/*
 * Sends RTSP requests one at a time over a single libcurl handle and turns each outcome into a
 * bool, a filled Response and a readable error text. Every public request takes the lock, sets any
 * option of its own and hands over to Perform, which runs the transfer while OnHeader and OnBody
 * fill the Response. Those callbacks end an oversized reply early by noting why and returning 0.
 * Failed requests leave their reason for LastError, worded by Reason for curl errors and by SaidBy
 * for refusals from the server.
 */
#include "sources/RtspConnection.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// curl_global_init is not thread-safe in every build; run it once, on the
// first connection.
void GlobalInit() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later callers wait for the first call to finish.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

// Returning less than was handed in makes curl end the request.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<CRtspConnection::Response*>(user);
  const size_t bytes = size * count;
  // Subtracting from the limit avoids an overflow in a sum. The difference cannot wrap, because
  // this same check keeps the stored body at or under the limit.
  if (bytes > CRtspConnection::kMaxBodyBytes - response->body.size()) {
    response->tooLarge = "a body of more than " + std::to_string(CRtspConnection::kMaxBodyBytes) + " bytes";
    return 0;
  }
  response->body.append(data, bytes);
  return bytes;
}

// curl calls this once per header line, line ending included. Each accepted path returns the full
// byte count, since any other value aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<CRtspConnection::Response*>(user);
  const size_t bytes = size * count;
  // This total runs over the whole request: a new status line clears the headers but not the
  // count, so a run of answers shares one limit.
  response->headerBytes += bytes;
  if (bytes > CRtspConnection::kMaxHeaderLineBytes) {
    response->tooLarge = "a header line of " + std::to_string(bytes) + " bytes (at most " +
                         std::to_string(CRtspConnection::kMaxHeaderLineBytes) + ")";
    return 0;
  }
  if (response->headerBytes > CRtspConnection::kMaxHeaderBytes) {
    response->tooLarge = "more than " + std::to_string(CRtspConnection::kMaxHeaderBytes) + " bytes of header lines";
    return 0;
  }
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("RTSP/", 0) == 0) {
    // A new status line starts a new answer (curl may report more than one).
    response->statusLine = line;
    response->headers.clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are accepted and ignored.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  // Names are stored in lower case for Header's lookup. The cast to unsigned char matters because
  // tolower is undefined for negative values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = colon + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  // "CSeq: 3" is stored as "cseq" with the value "3". A repeated header replaces the earlier one.
  response->headers[name] = line.substr(start);
  if (name == "content-length") {
    // A body announced larger than the limit is refused before a byte of
    // it is read or kept.
    const std::string& value = response->headers[name];
    // strtoull sets errno only on failure, so an old ERANGE would otherwise look like an overflow
    // here.
    errno = 0;
    char* end = nullptr;
    const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
    // A value without digits leaves end at its start and is let through; OnBody still limits what
    // arrives. "-1" converts to the largest unsigned value and is refused.
    if (end != value.c_str() && (errno == ERANGE || length > CRtspConnection::kMaxBodyBytes)) {
      response->tooLarge = "a body of " + value.substr(0, 24) + " bytes announced (at most " +
                           std::to_string(CRtspConnection::kMaxBodyBytes) + ")";
      return 0;
    }
  }
  return size * count;
}

// "RTSP/1.0 404 Not Found" reads "404 Not Found"; the status alone
// without a status line.
std::string SaidBy(const CRtspConnection::Response& response) {
  std::string said = response.statusLine;
  if (said.rfind("RTSP/", 0) == 0 && said.find(' ') != std::string::npos) said = said.substr(said.find(' ') + 1);
  return said.empty() ? std::to_string(response.status) : said;
}

}  // namespace

// On Windows curl reports the socket's error as WSAGetLastError gives it:
// WSAECONNREFUSED, not the C library's ECONNREFUSED.
constexpr int kWinsockConnectionRefused = 10061;

std::string CRtspConnection::Reason(int curlCode, int osError, const std::string& curlMessage,
                                    long timeoutMilliseconds) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
      // curl says "Couldn't connect to server" for every cause; the
      // socket's errno tells a refusal apart.
      if (osError == ECONNREFUSED || osError == kWinsockConnectionRefused) return "connection refused";
      return osError != 0 ? std::string("cannot connect: ") + std::strerror(osError) : "cannot connect: " + curlMessage;
    case CURLE_OPERATION_TIMEDOUT: {
      char text[64];
      // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 200 ms reads as 1
      // rather than 0.
      std::snprintf(text, sizeof(text), "no answer from the server in %ld s", (timeoutMilliseconds + 999) / 1000);
      return text;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return "unknown host";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "the server closed the connection";
    case CURLE_URL_MALFORMAT:
      return "not a valid address";
    default:
      return curlMessage;
  }
}

// The name must already be in lower case. The pointer refers into this Response and is lost when
// the Response is reset or its headers are cleared.
const std::string* CRtspConnection::Response::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

// When no handle can be made, m_curl stays null and m_lastError keeps the reason; later requests
// then fail in Perform without overwriting it.
CRtspConnection::CRtspConnection(const char* userAgent, long timeoutMilliseconds)
    : m_curl(nullptr), m_timeoutMilliseconds(timeoutMilliseconds) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    m_lastError = "curl_easy_init failed";
    return;
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMilliseconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds);
  curl_easy_setopt(curl, CURLOPT_RTSP_CLIENT_CSEQ, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "rtsp");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  m_curl = curl;
}

// Takes no lock, so no request may still be running on another thread.
CRtspConnection::~CRtspConnection() {
  if (m_curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

// Runs one request; the caller must hold m_lock, as the handle and m_lastError are shared. True
// means that the transfer succeeded with a status from 200 to 299.
bool CRtspConnection::Perform(long request, const std::string& url, Response& response) {
  response = Response{};
  if (m_curl == nullptr) return false;
  CURL* curl = static_cast<CURL*>(m_curl);
  // curl writes into this local array, so the handle's pointer to it is cleared before the
  // function returns.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, request);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // Options that belong to one request only.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(curl, CURLOPT_RTSP_TRANSPORT, nullptr);
  // Checked before curl's code, because a callback that returned 0 shows up there only as a
  // general write error.
  if (!response.tooLarge.empty()) {
    m_lastError = "the reply is too large: " + response.tooLarge;
    return false;
  }
  if (code == CURLE_RTSP_CSEQ_ERROR && !response.statusLine.empty()) {
    // An answer without the request's CSeq: VLC answers a path it does not
    // serve so ("RTSP/1.0 404 Not found" and no CSeq). Its status line
    // still says why.
    long status = 0;
    // For "RTSP/1.0 404 Not found", %*s skips "1.0" and %ld reads 404. If nothing matches, the
    // status that curl reported stays.
    if (std::sscanf(response.statusLine.c_str(), "RTSP/%*s %ld", &status) == 1) response.status = status;
    if (response.status < 200 || response.status > 299) {
      m_lastError = "server said " + SaidBy(response);
      return false;
    }
    m_lastError = "the server's answer does not carry the request's CSeq";
    return false;
  }
  if (code != CURLE_OK) {
    long osError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
    m_lastError = Reason(code, static_cast<int>(osError), error[0] != 0 ? error : curl_easy_strerror(code), m_timeoutMilliseconds);
    return false;
  }
  if (response.status < 200 || response.status > 299) {
    m_lastError = "server said " + SaidBy(response);
    return false;
  }
  return true;
}

bool CRtspConnection::Describe(const std::string& url, Response& response) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Perform(CURL_RTSPREQ_DESCRIBE, url, response);
}

bool CRtspConnection::Setup(const std::string& url, const std::string& transport, Response& response) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Set under the same lock as the request, since Perform clears the transport afterwards and
  // another request must not pick it up.
  if (m_curl != nullptr) curl_easy_setopt(static_cast<CURL*>(m_curl), CURLOPT_RTSP_TRANSPORT, transport.c_str());
  return Perform(CURL_RTSPREQ_SETUP, url, response);
}

bool CRtspConnection::Play(const std::string& url, std::optional<double> from, Response& response) {
  std::lock_guard<std::mutex> lock(m_lock);
  char range[64];
  if (from && m_curl != nullptr) {
    // A start of 12.5 becomes "npt=12.500-", an open-ended range. Without a start no range is set,
    // and Perform has already cleared that of an earlier request.
    std::snprintf(range, sizeof(range), "npt=%.3f-", *from);
    curl_easy_setopt(static_cast<CURL*>(m_curl), CURLOPT_RANGE, range);
  }
  return Perform(CURL_RTSPREQ_PLAY, url, response);
}

bool CRtspConnection::Pause(const std::string& url, Response& response) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Perform(CURL_RTSPREQ_PAUSE, url, response);
}

bool CRtspConnection::Teardown(const std::string& url, Response& response) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Perform(CURL_RTSPREQ_TEARDOWN, url, response);
}

bool CRtspConnection::GetParameter(const std::string& url, Response& response) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Perform(CURL_RTSPREQ_GET_PARAMETER, url, response);
}

bool CRtspConnection::Options(const std::string& url, Response& response) {
  std::lock_guard<std::mutex> lock(m_lock);
  return Perform(CURL_RTSPREQ_OPTIONS, url, response);
}

// curl keeps the session id from the server's replies and sends it with later requests; clearing
// it lets the next SETUP begin a new session.
void CRtspConnection::ForgetSession() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_curl != nullptr) curl_easy_setopt(static_cast<CURL*>(m_curl), CURLOPT_RTSP_SESSION_ID, nullptr);
}

// Returns a copy made under the lock, so a call waits for a request in progress. A successful
// request does not clear the text, so it is meaningful only after a failure.
std::string CRtspConnection::LastError() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lastError;
}
