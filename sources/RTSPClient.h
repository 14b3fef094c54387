// The RTSP client of the filter: describes the stream, sets up its
// subsessions over RTP/UDP, plays, pauses, resumes and tears down, and runs
// the receiving event loop on a thread of its own (the buffer thread),
// which fills the filter's memory buffer through one CMemorySink per
// subsession. Requests go through libcurl, one blocking request at a time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/TSThread.h"
#include "platform/win32/sync.h"
#include "sources/MemoryBuffer.h"
#include "sources/MemorySink.h"
#include "sources/NestavoTaskScheduler.h"
#include "sources/RtpSource.h"
#include "sources/RtspConnection.h"
#include "sources/Sdp.h"

class CRTSPClient : public TSThread {
 public:
  // The duration assumed until the server announces a range.
  static constexpr int kDefaultDurationMilliseconds = 7200000;
  static constexpr int kSinkBufferSize = 20000;
  static constexpr unsigned kReceiveBufferSize = 2000000;
  static constexpr unsigned kReorderingThresholdMicroseconds = 1000000;
  static constexpr DWORD kStopWaitMilliseconds = 20000;
  static constexpr DWORD kPauseWaitMilliseconds = 10000;
  // Event-loop steps between two looks at the stop event.
  static constexpr int kStepsPerStopCheck = 10;
  // Every request waits at most this long for its answer (the range request
  // of the duration thread less, so that its tick is not held up long).
  static constexpr long kRequestTimeoutMilliseconds = 10000;
  static constexpr long kDurationRequestTimeoutMilliseconds = 5000;
  // A question whether the server is still there, asked when its stream
  // went silent: a server that has gone refuses at once, a frozen one is
  // given this long.
  static constexpr long kProbeTimeoutMilliseconds = 2000;
  // RFC 2326's session time-out when the server names none.
  static constexpr int kDefaultSessionTimeoutSeconds = 60;
  // Media of a description beyond these are not set up: each costs a
  // request and a socket pair, and a TV stream has one or two.
  static constexpr size_t kMaxSubsessions = 8;
  static constexpr size_t kAddressSize = 2048;
  // The answers of a server that does not take the Range of a PLAY:
  // "Header Field Not Valid for Resource" and "Invalid Range".
  static constexpr long kRangeRefusedStatus = 456;
  static constexpr long kInvalidRangeStatus = 457;
  // An answered start this close to the one asked for is the same.
  static constexpr double kRangeToleranceSeconds = rtsp::kSameStartSeconds;

  explicit CRTSPClient(CMemoryBuffer* buffer);
  ~CRTSPClient() override;

  // Creates the event loop and the request handle; false (after shutdown)
  // when the handle cannot be made.
  bool Initialize();
  // Describes the stream, sets up its subsessions and attaches the sinks;
  // nothing plays yet. Creates the request handle first when a failure
  // left none.
  bool OpenStream(const char* url);
  // (Re)starts streaming at `fStart` seconds; a caller that knows its own
  // length `fDuration` (> 0) positions relative to the server's end.
  bool Play(double fStart, double fDuration);
  bool Pause();
  void Resume();
  void Stop();
  void StartBufferThread();
  // Asks the server for the description again, on a request handle of its
  // own, and takes the duration from its range.
  void UpdateStreamDuration();

  bool IsPaused() const { return m_bPaused.load(); }
  bool IsBufferThreadActive() const { return m_bBufferThreadActive.load(); }
  int GetStreamDuration() const { return m_duration.load(); }

  void ThreadProc() override;

  // Why the last OpenStream, Play or Resume failed, in a few words
  // ("connection refused", "server said 404 Not Found", ...).
  std::string LastError() const;
  // The server said goodbye (RTCP BYE) on a subsession of this session:
  // its stream ended on purpose.
  bool ByeReceived() const { return m_bByeReceived.load(); }
  // What the session of the last OpenStream has received: RTP packets, and
  // the stream time they cover by the sender's RTP clock (the longest of
  // its subsessions), in seconds. Readable from any thread.
  uint64_t PacketsReceived() const;
  // The description of the last OpenStream names an MP2T stream.
  bool OffersTransportStream() const { return m_bOffersTs.load(); }
  double SecondsReceived() const;
  // Asks the server (OPTIONS, on a handle of its own) whether it still
  // answers; false with `why` set when it does not.
  bool ServerAnswers(std::string* why);

  // Test hooks: the address given to the last OpenStream, the position
  // asked for by the last PLAY with a range, and how many DESCRIBE and
  // SETUP requests this client has sent.
  std::string GetUrl() const;
  double LastPlayFrom() const { return m_lastPlayFrom.load(); }
  // Where the server said the last PLAY starts (its Range answer), the
  // start asked for when it said nothing, -1 when it refused the range and
  // did not say.
  double PlayAnsweredFrom() const { return m_playAnsweredFrom.load(); }
  // The server refused the range of the last PLAY and plays from where it
  // can.
  bool RangeRefused() const { return m_bRangeRefused.load(); }
  // Where the stream of the last PLAY (a start or a resume) lies on the
  // timeline of the position given to Play, in seconds, by the server's
  // answer; `liveEdge` is that timeline's end, where a live stream plays.
  // nullopt when the answer named no start.
  std::optional<double> PlayStartOnTimeline(double liveEdge) const;
  // Where the server said the last resume plays on from (its Range
  // answer), -1 when it did not say.
  double ResumeAnsweredFrom() const { return m_resumeAnsweredFrom.load(); }
  // Why the server refused the range of the last PLAY ("server said 456
  // ..."); empty when it did not.
  std::string RangeRefusal() const;
  int DescribeCount() const { return m_describeCount.load(); }
  int SetupCount() const { return m_setupCount.load(); }
  int KeepAliveCount() const { return m_keepAliveCount.load(); }

 private:
  struct Subsession {
    rtsp::SdpMedia media;
    std::string controlUrl;
    std::unique_ptr<CRtpSource> source;
    CMemorySink* sink = nullptr;  // owned; closed by closeMediaSinks
    bool setUp = false;
    CRTSPClient* client = nullptr;
    const char* Codec() const { return media.codecName.empty() ? "?" : media.codecName.c_str(); }
  };
  struct MediaSession {
    std::string sessionUrl;  // aggregate control URL for PLAY, PAUSE, TEARDOWN
    std::vector<std::unique_ptr<Subsession>> subsessions;
  };

  void shutdown();
  void closeMediaSinks();
  bool setupStreams();
  bool startPlayingStreams();
  bool clientStartPlayingSession();
  void clientTearDownSession();
  // Takes the range of a description into the duration; logs the range
  // when `logRange`.
  void ApplyRange(const std::string& sdp, bool logRange);
  // Re-bases every subsession's reordering on the RTP-Info of a PLAY.
  void ApplyRtpInfo(const CRtspConnection::Response& response, bool seek);
  void StartKeepAlive(int timeoutSeconds);
  void StopKeepAlive();
  void KeepAliveLoop(std::string url, int intervalMilliseconds);
  void SetResult(const std::string& message) {
    std::lock_guard<std::mutex> lock(m_resultLock);
    m_resultMsg = message;
  }

  static void subsessionAfterPlaying(void* clientData);
  static void subsessionByeHandler(void* clientData);

  CMemoryBuffer* m_buffer;  // not owned
  // Guards the event loop, the session and its sockets against the buffer
  // thread, which holds it for each step.
  CCritSec m_libLock;
  std::unique_ptr<NestavoTaskScheduler> m_env;
  mutable std::mutex m_resultLock;
  std::string m_resultMsg;  // why the last operation failed
  std::atomic<bool> m_bByeReceived{false};
  std::atomic<bool> m_bOffersTs{false};
  // ServerAnswers found the server gone: the session is closed without a
  // TEARDOWN that would only wait for the request time-out.
  std::atomic<bool> m_bServerGone{false};
  std::unique_ptr<CRtspConnection> m_client;
  std::unique_ptr<MediaSession> m_session;
  // Whether a request handle and a session exist, readable without the
  // library lock while the buffer thread runs.
  std::atomic<bool> m_bHaveSession{false};
  std::atomic<bool> m_bHaveClient{false};
  const char* m_programName = "RTSP";
  uint16_t m_tunnelPort = 0;
  std::atomic<bool> m_bBufferThreadActive{false};
  std::atomic<int> m_duration{kDefaultDurationMilliseconds};
  double m_fStart = 0;
  double m_fDuration = 0;
  mutable std::mutex m_urlLock;
  char m_url[kAddressSize] = {0};
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bPaused{false};

  // Keep-alive of the session while it exists, playing or paused.
  std::thread m_keepAlive;
  std::mutex m_keepAliveLock;
  std::condition_variable m_keepAliveWake;
  bool m_bKeepAliveStop = false;
  int m_sessionTimeoutSeconds = kDefaultSessionTimeoutSeconds;

  std::atomic<double> m_lastPlayFrom{-1};
  std::atomic<double> m_playAnsweredFrom{-1};
  std::atomic<bool> m_bRangeRefused{false};
  std::atomic<double> m_resumeAnsweredFrom{-1};
  mutable std::mutex m_answerLock;
  rtsp::PlayAnswer m_playAnswer;  // of the last PLAY
  std::string m_rangeRefusal;
  // Filled by each subsession's RTP source on the buffer thread; the clock
  // rate of each, 0 for none.
  std::array<CRtpSource::Progress, kMaxSubsessions> m_progress;
  std::array<std::atomic<unsigned>, kMaxSubsessions> m_clockRates{};
  std::atomic<int> m_describeCount{0};
  std::atomic<int> m_setupCount{0};
  std::atomic<int> m_keepAliveCount{0};
};
