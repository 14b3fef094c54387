#include "sources/RTSPClient.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "base/Log.h"
#include "platform/win32/thread.h"

namespace {

const char* const kApplicationName = "Quorrin";

// The "timeout=" parameter of a Session header, in seconds; 0 when absent
// or not a positive number. A time-out too long to count in milliseconds is
// taken as the longest that can.
constexpr long long kMaxSessionTimeoutSeconds = std::numeric_limits<int>::max() / 1000;

int SessionTimeout(const std::string& session) {
  const size_t pos = session.find("timeout=");
  if (pos == std::string::npos) return 0;
  errno = 0;
  const long long seconds = std::strtoll(session.c_str() + pos + 8, nullptr, 10);
  if (seconds <= 0) return 0;
  if (errno == ERANGE || seconds > kMaxSessionTimeoutSeconds) return static_cast<int>(kMaxSessionTimeoutSeconds);
  return static_cast<int>(seconds);
}

std::string Trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return !tail.empty() && s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

CRTSPClient::CRTSPClient(CMemoryBuffer* buffer) : m_buffer(buffer) { WriteLog("CRTSPClient::CRTSPClient()"); }

CRTSPClient::~CRTSPClient() {
  WriteLog("CRTSPClient::~CRTSPClient()");
  // The buffer thread calls into this object: it ends before anything it
  // uses goes away.
  m_bRunning = false;
  StopThread(kStopWaitMilliseconds);
  if (m_bHaveSession.load()) {
    shutdown();
  } else {
    StopKeepAlive();
    CAutoLock lock(&m_libLock);
    m_client.reset();
    m_bHaveClient = false;
  }
  CAutoLock lock(&m_libLock);
  m_env.reset();
}

std::string CRTSPClient::LastError() const {
  std::lock_guard<std::mutex> lock(m_resultLock);
  return m_resultMsg;
}

bool CRTSPClient::ServerAnswers(std::string* why) {
  CRtspConnection prober(kApplicationName, kProbeTimeoutMilliseconds);
  CRtspConnection::Response response;
  if (prober.Options(GetUrl(), response)) return true;
  m_bServerGone = true;
  if (why) *why = prober.LastError();
  WriteLog("CRTSPClient::ServerAnswers no:%s", prober.LastError().c_str());
  return false;
}

uint64_t CRTSPClient::PacketsReceived() const {
  uint64_t packets = 0;
  for (const auto& p : m_progress) packets += p.packets.load(std::memory_order_relaxed);
  return packets;
}

double CRTSPClient::SecondsReceived() const {
  double longest = 0;
  for (size_t i = 0; i < kMaxSubsessions; ++i) {
    const unsigned rate = m_clockRates[i].load();
    if (rate == 0) continue;
    longest = std::max(longest, static_cast<double>(m_progress[i].ticks.load(std::memory_order_relaxed)) / rate);
  }
  return longest;
}

std::string CRTSPClient::GetUrl() const {
  std::lock_guard<std::mutex> lock(m_urlLock);
  return m_url;
}

bool CRTSPClient::Initialize() {
  WriteLog("CRTSPClient::Initialize()");
  m_duration = kDefaultDurationMilliseconds;
  // One event loop and one request handle at a time: what an earlier
  // session left behind goes first.
  if (m_bHaveSession.load()) shutdown();
  CAutoLock lock(&m_libLock);
  m_client.reset();
  m_bHaveClient = false;
  m_env.reset(NestavoTaskScheduler::createNew());
  WriteLog("CRTSPClient::createClient()");
  auto client = std::make_unique<CRtspConnection>(kApplicationName, kRequestTimeoutMilliseconds);
  if (!client->IsValid()) {
    SetResult(client->LastError());
    WriteLog("Failed to create %s %s", m_programName, m_resultMsg.c_str());
    shutdown();
    return false;
  }
  m_client = std::move(client);
  m_bHaveClient = true;
  return true;
}

void CRTSPClient::ApplyRange(const std::string& sdp, bool logRange) {
  const auto range = rtsp::FindNptRange(sdp);
  if (!range) {
    // No range at all (VLC's live output): a stream without a duration,
    // not the two hours assumed before any description came.
    if (logRange) WriteLog("CRTSPClient: the description has no range: a stream without a duration");
    m_duration = 0;
    return;
  }
  if (logRange) WriteLog("rangestart:%f rangeend:%f", range->start, range->end);
  m_duration = rtsp::RangeDurationMilliseconds(*range);
}

bool CRTSPClient::OpenStream(const char* url) {
  WriteLog("CRTSPClient::OpenStream()");
  CAutoLock lock(&m_libLock);
  // A session still open from before is torn down, not leaked.
  if (m_session) {
    StopKeepAlive();
    closeMediaSinks();
    clientTearDownSession();
    m_session.reset();
    m_bHaveSession = false;
  }
  // What the new session receives counts from nothing, also when it fails
  // to open.
  for (size_t i = 0; i < kMaxSubsessions; ++i) {
    m_progress[i].packets = 0;
    m_progress[i].ticks = 0;
    m_clockRates[i] = 0;
  }
  m_bOffersTs = false;
  {
    std::lock_guard<std::mutex> urlLock(m_urlLock);
    std::snprintf(m_url, sizeof(m_url), "%s", url != nullptr ? url : "");
  }
  const std::string address = GetUrl();
  // A failure ran shutdown, which left no request handle: make one, as
  // Initialize does, so that OpenStream works on its own.
  if (!m_client && !Initialize()) return false;

  WriteLog("CRTSPClient::getSDPDescriptionFromURL()");
  CRtspConnection::Response describe;
  ++m_describeCount;
  const bool described = m_client->Describe(address, describe);
  if (!described || describe.body.empty()) {
    SetResult(described ? "the server sent an empty description" : m_client->LastError());
    WriteLog("Failed to get a SDP description from URL %s %s", brisklet::LogEscaped(address.c_str()).c_str(),
             brisklet::LogEscaped(m_resultMsg.c_str()).c_str());
    shutdown();
    return false;
  }
  ApplyRange(describe.body, true);

  const auto sdp = rtsp::ParseSdp(describe.body);
  if (!sdp) {
    SetResult("no transport stream in the reply (not an SDP description)");
    WriteLog("Failed to create a MediaSession object from the SDP description:%s ", m_resultMsg.c_str());
    shutdown();
    return false;
  }
  if (sdp->media.empty()) {
    SetResult("no transport stream in the reply (no media in the description)");
    WriteLog("This session has no media subsessions");
    shutdown();
    return false;
  }
  std::string base = address;
  if (const std::string* h = describe.Header("content-base")) {
    base = Trimmed(*h);
  } else if (const std::string* h2 = describe.Header("content-location")) {
    base = Trimmed(*h2);
  }
  auto session = std::make_unique<MediaSession>();
  session->sessionUrl = rtsp::ResolveControlUrl(base, sdp->control);
  if (sdp->media.size() > kMaxSubsessions)
    WriteLog("The description holds %u media; the first %u are set up", static_cast<unsigned>(sdp->media.size()),
             static_cast<unsigned>(kMaxSubsessions));
  for (const rtsp::SdpMedia& media : sdp->media) {
    if (session->subsessions.size() >= kMaxSubsessions) break;
    auto sub = std::make_unique<Subsession>();
    sub->media = media;
    sub->controlUrl = rtsp::ResolveControlUrl(media.control.empty() ? session->sessionUrl : base, media.control);
    sub->client = this;
    session->subsessions.push_back(std::move(sub));
  }
  m_session = std::move(session);
  m_bHaveSession = true;
  m_bByeReceived = false;
  m_bServerGone = false;
  m_bOffersTs = std::any_of(m_session->subsessions.begin(), m_session->subsessions.end(), [](const auto& sub) {
    return sub->media.payloadType == 33 || strcasecmp(sub->media.codecName.c_str(), "MP2T") == 0;
  });

  int initiated = 0;
  size_t index = 0;
  for (auto& sub : m_session->subsessions) {
    const size_t slot = index++;
    std::string error;
    if (sub->media.protocol.rfind("RTP/AVP", 0) != 0 || sub->media.protocol == "RTP/AVP/TCP") {
      error = "unsupported protocol " + sub->media.protocol;
    } else {
      sub->source = CRtpSource::createNew(*m_env, sub->media.payloadType, error);
    }
    if (!sub->source) {
      SetResult(error);
      WriteLog("Unable to create receiver for %s %s %s", sub->media.medium.c_str(), sub->Codec(), m_resultMsg.c_str());
      continue;
    }
    ++initiated;
    const int port = sub->source->ClientPort();
    WriteLog("Created receiver for %s %s %d %d ", sub->media.medium.c_str(), sub->Codec(), port, port + 1);
    WriteLog("rtsp:increaseReceiveBufferTo to %u for s:%d", kReceiveBufferSize,
             static_cast<int>(sub->source->RtpSocket()));
    sub->source->increaseReceiveBufferTo(kReceiveBufferSize);
    sub->source->setPacketReorderingThresholdTime(kReorderingThresholdMicroseconds);
    // MP2T's RTP clock runs at 90 kHz when the description names none.
    m_clockRates[slot] = sub->media.clockRate > 0 ? sub->media.clockRate : 90000;
    sub->source->SetProgress(&m_progress[slot]);
  }
  if (initiated == 0) {
    // No MP2T stream among the media: nothing this filter can play.
    SetResult("no transport stream in the reply");
    shutdown();
    return false;
  }
  if (!setupStreams()) {
    shutdown();
    return false;
  }

  for (auto& sub : m_session->subsessions) {
    if (!sub->source || !sub->setUp) continue;
    sub->sink = CMemorySink::createNew(*m_env, m_buffer, kSinkBufferSize);
    if (sub->sink == nullptr) {
      SetResult("cannot create the sink");
      WriteLog("Failed to create FileSink %s", m_resultMsg.c_str());
      shutdown();
      return false;
    }
    WriteLog("Created output sink:");
    sub->sink->startPlaying(sub->source.get(), subsessionAfterPlaying, sub.get());
    sub->source->setByeHandler(subsessionByeHandler, sub.get(), true);
  }
  StartKeepAlive(m_sessionTimeoutSeconds);
  return true;
}

bool CRTSPClient::setupStreams() {
  WriteLog("CRTSPClient::setupStreams()");
  int setUp = 0;
  m_sessionTimeoutSeconds = kDefaultSessionTimeoutSeconds;
  for (auto& sub : m_session->subsessions) {
    if (!sub->source) continue;
    WriteLog("CRTSPClient::clientSetupSubsession()");
    const int port = sub->source->ClientPort();
    char transport[96];
    std::snprintf(transport, sizeof(transport), "RTP/AVP;unicast;client_port=%d-%d", port, port + 1);
    CRtspConnection::Response response;
    ++m_setupCount;
    if (!m_client->Setup(sub->controlUrl, transport, response)) {
      SetResult(m_client->LastError());
      WriteLog("Failed to setup %s %s %s", sub->media.medium.c_str(), sub->Codec(), m_resultMsg.c_str());
      continue;
    }
    sub->setUp = true;
    ++setUp;
    if (const std::string* session = response.Header("session")) {
      if (const int timeout = SessionTimeout(*session)) m_sessionTimeoutSeconds = timeout;
    }
    WriteLog("Setup %s %s %d %d", sub->media.medium.c_str(), sub->Codec(), port, port + 1);
  }
  return setUp > 0;
}

bool CRTSPClient::Play(double fStart, double fDuration) {
  WriteLog("CRTSPClient::Play from %f / %f", static_cast<double>(static_cast<float>(fStart)),
           static_cast<double>(static_cast<float>(fDuration)));
  m_fStart = fStart;
  m_fDuration = fDuration;
  m_bPaused = false;
  const std::string address = GetUrl();
  if (m_bBufferThreadActive.load()) {
    Stop();
    m_buffer->Clear();
    if (!Initialize() || !OpenStream(address.c_str())) {
      shutdown();
      return false;
    }
  }
  if (!m_bHaveClient.load() || !m_bHaveSession.load()) {
    m_buffer->Clear();
    if (!Initialize() || !OpenStream(address.c_str())) {
      shutdown();
      return false;
    }
  }
  return startPlayingStreams();
}

bool CRTSPClient::startPlayingStreams() {
  WriteLog("CRTSPClient::startPlayingStreams()");
  if (!clientStartPlayingSession()) {
    WriteLog("Failed to start playing session:%s ", m_resultMsg.c_str());
    shutdown();
    return false;
  }
  WriteLog("Started playing session");
  StartBufferThread();
  return true;
}

bool CRTSPClient::clientStartPlayingSession() {
  WriteLog("CRTSPClient::clientStartPlayingSession()");
  CAutoLock lock(&m_libLock);
  if (!m_client || !m_session) {
    SetResult("no session");
    return false;
  }
  double from = m_fStart;
  // The server's length in whole seconds, as the start is placed by it.
  const double serverSeconds = static_cast<double>(m_duration.load() / 1000);
  if (m_fDuration > 0) {
    // Relative to the end: the caller's distance from its own end, measured
    // back from the end of the server's range.
    from = serverSeconds - std::max(m_fDuration - m_fStart, 0.0);
  }
  // A range cannot start before the stream.
  if (from < 0) from = 0;
  WriteLog("CRTSPClient::clientStartPlayingSession() play from %.3f / %.3f", from, m_duration.load() / 1000.0);
  CRtspConnection::Response response;
  m_bRangeRefused = false;
  std::string refusal;
  if (!m_client->Play(m_session->sessionUrl, from, response)) {
    if (response.status != kRangeRefusedStatus && response.status != kInvalidRangeStatus) {
      SetResult(m_client->LastError());
      return false;
    }
    // A server that cannot seek this stream (VLC answers 456) still plays
    // it, from where it can.
    refusal = m_client->LastError();
    WriteLog("CRTSPClient: the server refused the range npt=%.3f- (%s); playing from where it can", from,
             refusal.c_str());
    m_bRangeRefused = true;
    if (!m_client->Play(m_session->sessionUrl, std::nullopt, response)) {
      SetResult(m_client->LastError());
      return false;
    }
  }
  m_lastPlayFrom = from;
  // The server's word on where it plays from; without a Range in the answer
  // the start asked for, unless the server refused it (then unknown).
  std::optional<rtsp::NptRange> npt;
  if (const std::string* range = response.Header("range")) npt = rtsp::ParseRangeHeader(*range);
  double answered = m_bRangeRefused ? -1 : from;
  if (npt) answered = npt->startIsNow ? serverSeconds : npt->start;
  if (answered >= 0 && std::abs(answered - from) > kRangeToleranceSeconds)
    WriteLog("CRTSPClient: the server plays from %.3f, not from %.3f", answered, from);
  m_playAnsweredFrom = answered;
  {
    std::lock_guard<std::mutex> answerLock(m_answerLock);
    m_playAnswer = rtsp::PlayAnswer{};
    if (!m_bRangeRefused) m_playAnswer.asked = from;
    m_playAnswer.answered = npt;
    m_playAnswer.serverSeconds = serverSeconds;
    m_playAnswer.callerDuration = m_fDuration;
    m_rangeRefusal = refusal;
  }
  ApplyRtpInfo(response, true);
  return true;
}

std::optional<double> CRTSPClient::PlayStartOnTimeline(double liveEdge) const {
  std::lock_guard<std::mutex> lock(m_answerLock);
  rtsp::PlayAnswer play = m_playAnswer;
  play.liveEdge = liveEdge;
  return rtsp::StartOnCallerTimeline(play);
}

std::string CRTSPClient::RangeRefusal() const {
  std::lock_guard<std::mutex> lock(m_answerLock);
  return m_rangeRefusal;
}

void CRTSPClient::ApplyRtpInfo(const CRtspConnection::Response& response, bool seek) {
  const std::string* info = response.Header("rtp-info");
  if (info == nullptr || !m_session) return;
  // url=<control>;seq=<n>;rtptime=<t>, one entry per stream, comma-separated
  size_t pos = 0;
  while (pos <= info->size()) {
    size_t comma = info->find(',', pos);
    if (comma == std::string::npos) comma = info->size();
    const std::string entry = info->substr(pos, comma - pos);
    pos = comma + 1;
    std::string url;
    long seq = -1;
    size_t p = 0;
    while (p <= entry.size()) {
      size_t semi = entry.find(';', p);
      if (semi == std::string::npos) semi = entry.size();
      const std::string field = Trimmed(entry.substr(p, semi - p));
      p = semi + 1;
      if (field.rfind("url=", 0) == 0) url = field.substr(4);
      if (field.rfind("seq=", 0) == 0) seq = std::strtol(field.c_str() + 4, nullptr, 10);
    }
    if (seq < 0 || seq > 0xFFFF) continue;
    for (auto& sub : m_session->subsessions) {
      if (!sub->source) continue;
      const bool matches = m_session->subsessions.size() == 1 || url == sub->controlUrl ||
                           EndsWith(sub->controlUrl, url) || EndsWith(url, sub->media.control);
      if (matches) {
        sub->source->Rebase(static_cast<uint16_t>(seq), seek);
        break;
      }
    }
  }
}

bool CRTSPClient::Pause() {
  WriteLog("CRTSPClient::Pause()");
  // Not under the library lock: the buffer thread holds it for every step
  // and would keep it from this thread.
  if (m_bHaveClient.load() && m_bHaveSession.load()) {
    WriteLog("CRTSPClient::Pause() stopthread");
    StopThread(kPauseWaitMilliseconds);
    WriteLog("CRTSPClient::Pause() thread stopped");
    CAutoLock lock(&m_libLock);
    if (m_client && m_session) {
      CRtspConnection::Response response;
      // A server that cannot pause (VLC answers 405) goes on sending; what
      // it sends meanwhile is not read, and the stream plays on live.
      if (!m_client->Pause(m_session->sessionUrl, response))
        WriteLog("CRTSPClient::Pause() the server did not pause: %s", m_client->LastError().c_str());
    }
    m_bPaused = true;
  }
  WriteLog("CRTSPClient::Pause() done");
  return true;
}

void CRTSPClient::Resume() {
  {
    CAutoLock lock(&m_libLock);
    if (!m_client || !m_session) return;
    CRtspConnection::Response response;
    m_resumeAnsweredFrom = -1;
    if (m_client->Play(m_session->sessionUrl, std::nullopt, response)) {
      // Without a range the server plays on from where it paused; its
      // answer names that place.
      if (const std::string* range = response.Header("range")) {
        if (const auto npt = rtsp::ParseRangeHeader(*range); npt && !npt->startIsNow) {
          m_resumeAnsweredFrom = npt->start;
          WriteLog("CRTSPClient::Resume() the server plays on from %.3f", npt->start);
        }
      }
      ApplyRtpInfo(response, false);
    } else {
      WriteLog("CRTSPClient::Resume() failed: %s", m_client->LastError().c_str());
    }
  }
  StartBufferThread();
  m_bPaused = false;
}

void CRTSPClient::StartBufferThread() {
  WriteLog("CRTSPClient::StartBufferThread");
  if (!m_bBufferThreadActive.load()) {
    StartThread();
    m_bBufferThreadActive = true;
  }
  WriteLog("CRTSPClient::StartBufferThread done");
}

void CRTSPClient::Stop() {
  WriteLog("CRTSPClient:Stop");
  if (m_bBufferThreadActive.load()) {
    WriteLog("CRTSPClient::StopBufferThread");
    m_bRunning = false;
    StopThread(kStopWaitMilliseconds);
    m_bBufferThreadActive = false;
    WriteLog("CRTSPClient::StopBufferThread done");
  }
  shutdown();
  m_buffer->Clear();
  WriteLog("CRTSPClient:Stop done");
}

void CRTSPClient::closeMediaSinks() {
  if (!m_session) return;
  WriteLog("CRTSPClient::closeMediaSinks()");
  for (auto& sub : m_session->subsessions) {
    delete sub->sink;
    sub->sink = nullptr;
  }
}

void CRTSPClient::clientTearDownSession() {
  if (!m_session) return;
  WriteLog("CRTSPClient::tearDownStreams()");
  WriteLog("CRTSPClient::clientTearDownSession()");
  if (m_client) {
    CRtspConnection::Response response;
    if (!m_bServerGone.load()) m_client->Teardown(m_session->sessionUrl, response);
    m_client->ForgetSession();
  }
}

void CRTSPClient::shutdown() {
  WriteLog("CRTSPClient::shutdown()");
  // The keep-alive thread never takes the library lock, so it can be
  // joined while that lock is held.
  StopKeepAlive();
  CAutoLock lock(&m_libLock);
  closeMediaSinks();
  clientTearDownSession();
  m_session.reset();
  m_bHaveSession = false;
  m_client.reset();
  m_bHaveClient = false;
}

void CRTSPClient::ThreadProc() {
  m_bBufferThreadActive = true;
  m_bRunning = true;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  WriteLog("CRTSPClient:: thread started:%d", static_cast<int>(GetCurrentThreadId()));
  for (;;) {
    {
      CAutoLock lock(&m_libLock);
      if (!m_env) break;
    }
    if (WaitForStop(0)) break;
    // The stop event is looked at before every step too, not only after
    // every ten: with no data coming each step waits its full second, and
    // Pause would otherwise hold the caller for ten of them.
    for (int step = 0; step < kStepsPerStopCheck && m_bRunning.load() && !WaitForStop(0); ++step) {
      CAutoLock lock(&m_libLock);
      if (!m_env) break;
      m_env->doEventLoop();
    }
    // Stop clears the flag before it sets the stop event; leaving here
    // spares the loop a spin in between.
    if (!m_bRunning.load()) break;
  }
  WriteLog("CRTSPClient:: thread stopped:%d", static_cast<int>(GetCurrentThreadId()));
  m_bBufferThreadActive = false;
}

void CRTSPClient::UpdateStreamDuration() {
  const std::string address = GetUrl();
  if (!m_bHaveClient.load()) {
    WriteLog("UpdateStreamDuration: Failed to get a SDP description from URL %s %s",
             brisklet::LogEscaped(address.c_str()).c_str(), "no RTSP client");
    return;
  }
  // A handle of its own: the session's handle and the event loop belong to
  // the other threads.
  CRtspConnection describer(kApplicationName, kDurationRequestTimeoutMilliseconds);
  CRtspConnection::Response response;
  ++m_describeCount;
  if (!describer.Describe(address, response) || response.body.empty()) {
    WriteLog("UpdateStreamDuration: Failed to get a SDP description from URL %s %s",
             brisklet::LogEscaped(address.c_str()).c_str(), brisklet::LogEscaped(describer.LastError().c_str()).c_str());
    return;
  }
  ApplyRange(response.body, false);
}

void CRTSPClient::StartKeepAlive(int timeoutSeconds) {
  StopKeepAlive();
  if (!m_session) return;
  // Half the session time-out, and not more often than once a second.
  const int interval =
      static_cast<int>(std::clamp<long long>(static_cast<long long>(timeoutSeconds) * 1000 / 2, 1000,
                                             std::numeric_limits<int>::max()));
  {
    std::lock_guard<std::mutex> lock(m_keepAliveLock);
    m_bKeepAliveStop = false;
  }
  m_keepAlive = std::thread(&CRTSPClient::KeepAliveLoop, this, m_session->sessionUrl, interval);
}

void CRTSPClient::StopKeepAlive() {
  if (!m_keepAlive.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_keepAliveLock);
    m_bKeepAliveStop = true;
  }
  m_keepAliveWake.notify_all();
  m_keepAlive.join();
}

void CRTSPClient::KeepAliveLoop(std::string url, int intervalMilliseconds) {
  // The request handle lives until StopKeepAlive has joined this thread;
  // requests on it are serialised by the handle itself.
  CRtspConnection* client = m_client.get();
  bool useOptions = false;
  bool loggedFailure = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_keepAliveLock);
      if (m_keepAliveWake.wait_for(lock, std::chrono::milliseconds(intervalMilliseconds),
                                   [this] { return m_bKeepAliveStop; })) {
        return;
      }
    }
    if (client == nullptr) return;
    CRtspConnection::Response response;
    bool ok = useOptions ? client->Options(url, response) : client->GetParameter(url, response);
    if (!ok && !useOptions && (response.status == 405 || response.status == 501 || response.status == 551)) {
      // The server does not know GET_PARAMETER: OPTIONS keeps the session
      // alive on most servers too.
      useOptions = true;
      ok = client->Options(url, response);
    }
    ++m_keepAliveCount;
    if (!ok && !loggedFailure) {
      WriteLog("CRTSPClient::keepAlive failed:%s", client->LastError().c_str());
      loggedFailure = true;
    }
  }
}

void CRTSPClient::subsessionAfterPlaying(void* /*clientData*/) { WriteLog("CRTSPClient::subsessionAfterPlaying()"); }

void CRTSPClient::subsessionByeHandler(void* clientData) {
  WriteLog("CRTSPClient::subsessionByeHandler()");
  if (auto* sub = static_cast<Subsession*>(clientData); sub != nullptr && sub->client != nullptr)
    sub->client->m_bByeReceived = true;
}
