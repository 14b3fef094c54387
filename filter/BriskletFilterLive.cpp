// A source that goes silent: when a recording has ended, and when a live
// source has stalled or its server has gone, which ends the run with
// EC_ERRORABORT and a reason the host can show.
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "filter/BriskletFilter.h"
#include "platform/win32/time.h"

using brisklet::LogSeconds;

namespace {

// A live source silent this long while the graph runs has stalled: the
// request time-out of the RTSP client, so that a silent server and a
// request to it are given up alike.
constexpr DWORD kLiveSilenceMilliseconds = static_cast<DWORD>(CRTSPClient::kRequestTimeoutMilliseconds);
// A live RTSP server silent this long is asked whether it is still there,
// and again at most this often.
constexpr DWORD kLiveProbeMilliseconds = 2000;
// A recording over RTSP whose stream stops this close to the end of the
// range its server announced has ended. The two clocks differ a little:
// the range may be counted by presentation times (up to a second beyond
// the PCRs, and its last frame), rounded, or from the sender's own clock;
// what was received is counted from the first packet's RTP time to the
// last one's. A stream that stops earlier was cut short.
constexpr double kRecordingEndToleranceSeconds = 2.0;

}  // namespace

bool CBriskletFilter::HasSourceEnded(DWORD silentMs) {
  const bool running = m_State == State_Running;
  if (!m_bTimeShifting) {
    if (IsFileSource()) return true;
    return HasRtspRecordingEnded(silentMs, running);
  }
  if (!running) return false;
  if (silentMs >= kLiveSilenceMilliseconds) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s in %u s",
                  IsFileSource() ? "no new data in the timeshift buffer" : "no data from the server",
                  static_cast<unsigned>(kLiveSilenceMilliseconds / 1000));
    FailSource(text);
    return true;
  }
  if (IsFileSource()) return false;
  return HasRtspServerGone(silentMs);
}

bool CBriskletFilter::HasRtspServerGone(DWORD silentMs) {
  if (silentMs < kLiveProbeMilliseconds) return false;
  const DWORD now = GetTickCount();
  if (m_bProbed.load() && now - m_lastProbeTick.load() < kLiveProbeMilliseconds) return false;
  m_bProbed = true;
  m_lastProbeTick = now;
  std::string why;
  if (m_rtspClient->ServerAnswers(&why)) return false;
  FailSource("the RTSP server stopped: " + why);
  return true;
}

bool CBriskletFilter::HasRtspRecordingEnded(DWORD silentMs, bool running) {
  // A session that has received nothing has not ended: it has not begun.
  // Running, its server is given the request time-out to start sending.
  if (m_rtspClient->PacketsReceived() == 0) {
    if (!running) return false;
    // A server that has gone is not waited for.
    if (HasRtspServerGone(silentMs)) return true;
    if (silentMs < kLiveSilenceMilliseconds) return false;
    char text[64];
    std::snprintf(text, sizeof(text), "no data from the server in %u s",
                  static_cast<unsigned>(kLiveSilenceMilliseconds / 1000));
    FailSource(text);
    return true;
  }
  if (!running) return true;
  // Where the stream stopped, by the server's RTP clock from where the
  // session started, against the end of the range the server announced
  // (none for an open range: then the end is not known).
  const double announced = static_cast<double>(m_rtspClient->GetStreamDuration()) / 1000.0;
  const double reached = LogSeconds(m_rtspSessionStart.load()) + m_rtspClient->SecondsReceived();
  if (announced <= 0 || reached + kRecordingEndToleranceSeconds >= announced) {
    WriteLog("RTSP recording ended at %.3f s of %.3f s", reached, announced);
    return true;
  }
  // Ended early. The server's BYE says it ended the stream on purpose, and
  // one that still answers has stopped sending; one that answers no more
  // has gone.
  std::string why;
  if (!m_rtspClient->ByeReceived() && !m_rtspClient->ServerAnswers(&why)) {
    FailSource("the RTSP server stopped in the middle of the recording: " + why);
    return true;
  }
  char text[128];
  std::snprintf(text, sizeof(text), "the RTSP server ended the stream at %.2f s of %.2f s%s", reached, announced,
                m_rtspClient->ByeReceived() ? "" : " (it sends no more)");
  FailSource(text);
  return true;
}

void CBriskletFilter::FailSource(const std::string& why) {
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(m_sourceErrorLock);
    if (m_sourceError.empty()) m_sourceError = why;
    report = !m_bSourceFailedReported;
    m_bSourceFailedReported = true;
  }
  WriteLog("source failed: %s", why.c_str());
  if (report) NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
}

void CBriskletFilter::SetOpenError(const std::string& why) {
  std::lock_guard<std::mutex> lock(m_sourceErrorLock);
  m_sourceError = why;
  WriteLog("open failed: %s", why.c_str());
}

namespace {

// Copies `value` into the caller's `text` of `size` bytes, cut to fit and
// NUL-ended; S_FALSE when there is nothing to say.
HRESULT CopyText(const std::string& value, char* text, int size) {
  const size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
  std::memcpy(text, value.data(), n);
  text[n] = 0;
  return value.empty() ? S_FALSE : S_OK;
}

}  // namespace

void CBriskletFilter::ClearSourceError() {
  std::lock_guard<std::mutex> lock(m_sourceErrorLock);
  m_sourceError.clear();
  m_sourceNote.clear();
  m_bSourceFailedReported = false;
  m_bProbed = false;
}

STDMETHODIMP CBriskletFilter::GetSourceError(char* text, int size) {
  if (text == nullptr || size <= 0) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_sourceErrorLock);
  return CopyText(m_sourceError, text, size);
}

void CBriskletFilter::SetSourceNote(const std::string& note) {
  std::lock_guard<std::mutex> lock(m_sourceErrorLock);
  m_sourceNote = note;
}

STDMETHODIMP CBriskletFilter::GetSourceNote(char* text, int size) {
  if (text == nullptr || size <= 0) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_sourceErrorLock);
  return CopyText(m_sourceNote, text, size);
}
