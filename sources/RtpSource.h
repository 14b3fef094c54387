// The receiving end of one RTP subsession: an even/odd pair of UDP sockets
// for RTP and RTCP on the buffer thread's scheduler, the reordering window,
// and frames handed out one payload at a time to the sink that asks.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/socket.h"
#include "sources/NestavoTaskScheduler.h"
#include "sources/RtpPacket.h"

class CRtpSource {
 public:
  // The completion of getNextFrame: the payload bytes copied, those cut off
  // because the target was too small, the arrival time, and a duration that
  // RTP does not know (0).
  using AfterGettingFunc = void(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                timeval presentationTime, unsigned durationInMicroseconds);
  using OnCloseFunc = void(void* clientData);
  using ByeHandlerFunc = void(void* clientData);

  // Binds the socket pair on an even port and the next one (any address).
  // `payloadType` is the type the session announced (-1: accept any).
  // Null on failure, with the reason in `error`.
  static std::unique_ptr<CRtpSource> createNew(NestavoTaskScheduler& scheduler, int payloadType, std::string& error);
  ~CRtpSource();
  CRtpSource(const CRtpSource&) = delete;
  CRtpSource& operator=(const CRtpSource&) = delete;

  uint16_t ClientPort() const { return m_port; }
  platform::net::SocketHandle RtpSocket() const { return m_rtpSocket->Handle(); }
  platform::net::SocketHandle RtcpSocket() const { return m_rtcpSocket->Handle(); }

  // Asks for a receive buffer of `size` bytes on the RTP socket; returns the
  // size the system granted.
  unsigned increaseReceiveBufferTo(unsigned size);
  void setPacketReorderingThresholdTime(unsigned microseconds) { m_reorder.SetThreshold(microseconds); }
  // The sequence number announced for the PLAY that was just sent.
  void Rebase(uint16_t sequence, bool seek) { m_reorder.Rebase(sequence, seek); }

  // Asks for the next payload in sequence order, copied into `to` (at most
  // `maxSize` bytes). The completion runs later on the scheduler's thread,
  // never inside this call. `onClose` runs instead when the socket fails.
  void getNextFrame(uint8_t* to, unsigned maxSize, AfterGettingFunc* afterGetting, void* afterGettingData,
                    OnCloseFunc* onClose, void* onCloseData);
  void stopGettingFrames();
  bool isCurrentlyAwaitingData() const { return m_afterGetting != nullptr; }

  // Called once for a BYE; with `activeParticipantsOnly` only for a BYE
  // from the sender whose packets this source has received.
  void setByeHandler(ByeHandlerFunc* handler, void* clientData, bool activeParticipantsOnly = true);

  // What has come from the sender, readable from any thread: its packets,
  // and how far its RTP clock has moved over them (in its ticks; the
  // stream time the packets cover).
  struct Progress {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> ticks{0};
  };
  // Counts into `progress` (not owned; null: no counting) from now on.
  void SetProgress(Progress* progress) { m_progress = progress; }

  const rtsp::CRtpReorderBuffer::Statistics& Stats() const { return m_reorder.Stats(); }
  uint64_t DroppedForeignPackets() const { return m_foreign; }

 private:
  CRtpSource(NestavoTaskScheduler& scheduler, int payloadType, std::unique_ptr<platform::net::CUdpSocket> rtpSocket,
             std::unique_ptr<platform::net::CUdpSocket> rtcpSocket);

  void OnRtpReadable();
  void OnRtcpReadable();
  void DeliverReady();
  void ScheduleDelivery(uint64_t at);
  void HandleClosure();
  void CountPacket(uint32_t timestamp);

  NestavoTaskScheduler& m_scheduler;
  int m_payloadType;
  std::unique_ptr<platform::net::CUdpSocket> m_rtpSocket;
  std::unique_ptr<platform::net::CUdpSocket> m_rtcpSocket;
  uint16_t m_port;
  std::vector<uint8_t> m_scratch;  // one datagram as read

  rtsp::CRtpReorderBuffer m_reorder;
  bool m_haveSsrc = false;
  uint32_t m_ssrc = 0;
  uint64_t m_foreign = 0;  // undecodable or of another payload type
  Progress* m_progress = nullptr;
  bool m_haveTimestamp = false;
  uint32_t m_maxTimestamp = 0;  // the latest in RTP's modular order

  uint8_t* m_to = nullptr;
  unsigned m_maxSize = 0;
  AfterGettingFunc* m_afterGetting = nullptr;
  void* m_afterGettingData = nullptr;
  OnCloseFunc* m_onClose = nullptr;
  void* m_onCloseData = nullptr;
  bool m_delivering = false;
  NestavoTaskScheduler::TaskToken m_deliveryTask = 0;
  uint64_t m_deliveryDue = 0;

  ByeHandlerFunc* m_byeHandler = nullptr;
  void* m_byeData = nullptr;
  bool m_byeActiveOnly = true;
};
