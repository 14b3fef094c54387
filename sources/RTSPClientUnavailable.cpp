// CRTSPClient for builds without the RTSP stack (the Windows build, which
// has neither libcurl nor the POSIX sockets that the RTP receiver uses).
// Every stream fails to open, so that loading an "rtsp://" address or a
// ".tsp" file fails cleanly while files and timeshift buffers play. The
// client never makes a session, a request handle, an event loop or a
// receiver here; the classes behind those members exist in this build only
// as far as CRTSPClient's own members need them.
#include <cstdio>

#include "base/Log.h"
#include "sources/RTSPClient.h"

// Never constructed in this build (their factories are not linked in);
// CRTSPClient's members still name their destructors.
CRtspConnection::~CRtspConnection() = default;
CRtpSource::~CRtpSource() = default;

CRTSPClient::CRTSPClient(CMemoryBuffer* buffer) : m_buffer(buffer) { WriteLog("CRTSPClient::CRTSPClient()"); }

CRTSPClient::~CRTSPClient() { WriteLog("CRTSPClient::~CRTSPClient()"); }

std::string CRTSPClient::GetUrl() const {
  std::lock_guard<std::mutex> lock(m_urlLock);
  return m_url;
}

bool CRTSPClient::Initialize() {
  WriteLog("CRTSPClient::Initialize()");
  m_duration = kDefaultDurationMilliseconds;
  return true;
}

bool CRTSPClient::OpenStream(const char* url) {
  {
    std::lock_guard<std::mutex> lock(m_urlLock);
    std::snprintf(m_url, sizeof(m_url), "%s", url != nullptr ? url : "");
  }
  WriteLog("CRTSPClient::OpenStream() RTSP is not available in this build");
  return false;
}

// No stream is ever open, so there is nothing to play, pause, resume or stop.
bool CRTSPClient::Play(double fStart, double fDuration) {
  m_fStart = fStart;
  m_fDuration = fDuration;
  return false;
}

bool CRTSPClient::Pause() { return false; }

void CRTSPClient::Resume() {}

void CRTSPClient::Stop() {}

void CRTSPClient::StartBufferThread() {}

void CRTSPClient::UpdateStreamDuration() {}

void CRTSPClient::ThreadProc() {}
