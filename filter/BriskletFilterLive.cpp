// A source that goes silent: when a recording has ended, and when a live
// source has stalled or its server has gone, which ends the run with
// EC_ERRORABORT and a reason the host can show.
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "filter/BriskletFilter.h"
#include "platform/win32/time.h"

namespace {

// A live source silent this long while the graph runs has stalled: the
// request time-out of the RTSP client, so that a silent server and a
// request to it are given up alike.
constexpr DWORD kLiveSilenceMilliseconds = static_cast<DWORD>(CRTSPClient::kRequestTimeoutMilliseconds);
// A live RTSP server silent this long is asked whether it is still there,
// and again at most this often.
constexpr DWORD kLiveProbeMilliseconds = 2000;

}  // namespace

bool CBriskletFilter::HasSourceEnded(DWORD silentMs) {
  const bool running = m_State == State_Running;
  if (!m_bTimeShifting) {
    // A recording. One over RTSP that went quiet without the server's
    // goodbye has ended only if the server is still there to say so.
    if (IsFileSource() || !running || m_rtspClient->ByeReceived()) return true;
    std::string why;
    if (!m_rtspClient->ServerAnswers(&why)) FailSource("the RTSP server stopped in the middle of the recording: " + why);
    return true;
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
  if (IsFileSource() || silentMs < kLiveProbeMilliseconds) return false;
  const DWORD now = GetTickCount();
  if (m_bProbed.load() && now - m_lastProbeTick.load() < kLiveProbeMilliseconds) return false;
  m_bProbed = true;
  m_lastProbeTick = now;
  std::string why;
  if (m_rtspClient->ServerAnswers(&why)) return false;
  FailSource("the RTSP server stopped: " + why);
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
  const size_t n = std::min(m_sourceError.size(), static_cast<size_t>(size - 1));
  std::memcpy(text, m_sourceError.data(), n);
  text[n] = 0;
  return m_sourceError.empty() ? S_FALSE : S_OK;
}

void CBriskletFilter::SetSourceNote(const std::string& note) {
  std::lock_guard<std::mutex> lock(m_sourceErrorLock);
  m_sourceNote = note;
}

STDMETHODIMP CBriskletFilter::GetSourceNote(char* text, int size) {
  if (text == nullptr || size <= 0) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_sourceErrorLock);
  const size_t n = std::min(m_sourceNote.size(), static_cast<size_t>(size - 1));
  std::memcpy(text, m_sourceNote.data(), n);
  text[n] = 0;
  return m_sourceNote.empty() ? S_FALSE : S_OK;
}
