#include "sources/RtpSource.h"

#include <cstring>
#include <vector>

using platform::net::CUdpSocket;

namespace {

// The largest UDP payload.
constexpr size_t kMaxDatagram = 65536;
// Datagrams read per readable event, so that one busy socket cannot hold
// the step forever.
constexpr int kMaxReadsPerEvent = 256;
constexpr int kPortPairAttempts = 32;
// A step of the RTP clock larger than this (10 s at 90 kHz), forwards or
// back, is a new time base, not stream time that passed.
constexpr int64_t kMaxTimestampStep = 900000;

timeval Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

}  // namespace

std::unique_ptr<CRtpSource> CRtpSource::createNew(NestavoTaskScheduler& scheduler, int payloadType,
                                                  std::string& error) {
  // RTP takes an even port and RTCP the next one (RFC 3550): take any free
  // port, and try again while it is odd or its neighbour is taken.
  for (int attempt = 0; attempt < kPortPairAttempts; ++attempt) {
    auto rtp = std::make_unique<CUdpSocket>();
    if (!rtp->Bind(0)) break;
    const uint16_t port = rtp->Port();
    if (port % 2 == 0 && port < 65534) {
      auto rtcp = std::make_unique<CUdpSocket>();
      if (rtcp->Bind(static_cast<uint16_t>(port + 1))) {
        return std::unique_ptr<CRtpSource>(new CRtpSource(scheduler, payloadType, std::move(rtp), std::move(rtcp)));
      }
    }
  }
  error = "cannot bind an RTP/RTCP port pair";
  return nullptr;
}

CRtpSource::CRtpSource(NestavoTaskScheduler& scheduler, int payloadType, std::unique_ptr<CUdpSocket> rtpSocket,
                       std::unique_ptr<CUdpSocket> rtcpSocket)
    : m_scheduler(scheduler),
      m_payloadType(payloadType),
      m_rtpSocket(std::move(rtpSocket)),
      m_rtcpSocket(std::move(rtcpSocket)),
      m_port(m_rtpSocket->Port()),
      m_scratch(kMaxDatagram) {
  m_scheduler.setBackgroundHandling(m_rtpSocket->Handle(), [this] { OnRtpReadable(); });
  m_scheduler.setBackgroundHandling(m_rtcpSocket->Handle(), [this] { OnRtcpReadable(); });
}

CRtpSource::~CRtpSource() {
  if (m_deliveryTask != 0) m_scheduler.unscheduleDelayedTask(m_deliveryTask);
  m_scheduler.disableBackgroundHandling(m_rtpSocket->Handle());
  m_scheduler.disableBackgroundHandling(m_rtcpSocket->Handle());
}

unsigned CRtpSource::increaseReceiveBufferTo(unsigned size) { return m_rtpSocket->SetReceiveBufferSize(size); }

void CRtpSource::getNextFrame(uint8_t* to, unsigned maxSize, AfterGettingFunc* afterGetting, void* afterGettingData,
                              OnCloseFunc* onClose, void* onCloseData) {
  m_to = to;
  m_maxSize = maxSize;
  m_afterGetting = afterGetting;
  m_afterGettingData = afterGettingData;
  m_onClose = onClose;
  m_onCloseData = onCloseData;
  // Packets may be waiting already; they go out from the event loop, not
  // from inside this call, so that a sink asking again from its completion
  // does not recurse.
  if (!m_delivering && m_reorder.HeldCount() > 0) ScheduleDelivery(0);
}

void CRtpSource::stopGettingFrames() {
  m_afterGetting = nullptr;
  m_onClose = nullptr;
  if (m_deliveryTask != 0) m_scheduler.unscheduleDelayedTask(m_deliveryTask);
}

void CRtpSource::setByeHandler(ByeHandlerFunc* handler, void* clientData, bool activeParticipantsOnly) {
  m_byeHandler = handler;
  m_byeData = clientData;
  m_byeActiveOnly = activeParticipantsOnly;
}

void CRtpSource::OnRtpReadable() {
  const uint64_t now = NestavoTaskScheduler::NowMicroseconds();
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    size_t n = 0;
    const auto status = m_rtpSocket->Receive(m_scratch.data(), m_scratch.size(), n);
    if (status == CUdpSocket::ReceiveStatus::kNothing) break;
    if (status == CUdpSocket::ReceiveStatus::kFailed) {
      HandleClosure();
      return;
    }
    std::vector<uint8_t> datagram(m_scratch.begin(), m_scratch.begin() + static_cast<std::ptrdiff_t>(n));
    const auto header = rtsp::ParseRtpHeader(datagram);
    if (!header || (m_payloadType >= 0 && header->payloadType != m_payloadType)) {
      ++m_foreign;
      continue;
    }
    if (m_haveSsrc && header->ssrc != m_ssrc) {
      // A new sender starts a sequence space of its own, and a clock.
      m_reorder.Reset();
      m_haveTimestamp = false;
    }
    m_haveSsrc = true;
    m_ssrc = header->ssrc;
    CountPacket(header->timestamp);
    rtsp::CRtpReorderBuffer::Packet packet;
    packet.sequence = header->sequence;
    packet.arrivalMicroseconds = now;
    packet.payloadOffset = header->payloadOffset;
    packet.payloadLength = header->payloadLength;
    packet.datagram = std::move(datagram);
    m_reorder.Add(std::move(packet));
  }
  DeliverReady();
}

void CRtpSource::CountPacket(uint32_t timestamp) {
  if (m_progress == nullptr) return;
  m_progress->packets.fetch_add(1, std::memory_order_relaxed);
  // Only forward steps from the latest timestamp count: a packet that
  // arrives out of order steps back a little and adds nothing.
  const int64_t step = static_cast<int32_t>(timestamp - m_maxTimestamp);
  if (!m_haveTimestamp || step > kMaxTimestampStep || step < -kMaxTimestampStep) {
    m_haveTimestamp = true;
    m_maxTimestamp = timestamp;
    return;
  }
  if (step <= 0) return;
  m_maxTimestamp = timestamp;
  m_progress->ticks.fetch_add(static_cast<uint64_t>(step), std::memory_order_relaxed);
}

void CRtpSource::OnRtcpReadable() {
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    uint8_t datagram[2048];
    size_t n = 0;
    if (m_rtcpSocket->Receive(datagram, sizeof(datagram), n) != CUdpSocket::ReceiveStatus::kData || n == 0) break;
    for (uint32_t ssrc : rtsp::ParseRtcpByeSources({datagram, n})) {
      if (m_byeActiveOnly && (!m_haveSsrc || ssrc != m_ssrc)) continue;
      ByeHandlerFunc* handler = m_byeHandler;
      m_byeHandler = nullptr;  // once
      if (handler != nullptr) handler(m_byeData);
      return;
    }
  }
}

void CRtpSource::DeliverReady() {
  m_delivering = true;
  while (m_afterGetting != nullptr) {
    auto packet = m_reorder.Next(NestavoTaskScheduler::NowMicroseconds());
    if (!packet) break;
    const auto payload = packet->Payload();
    const unsigned size = payload.size() > m_maxSize ? m_maxSize : static_cast<unsigned>(payload.size());
    const unsigned truncated = static_cast<unsigned>(payload.size()) - size;
    if (size > 0) std::memcpy(m_to, payload.data(), size);
    AfterGettingFunc* done = m_afterGetting;
    m_afterGetting = nullptr;
    done(m_afterGettingData, size, truncated, Now(), 0);
  }
  m_delivering = false;
  // A held packet behind a gap goes out once it has waited the threshold,
  // even when nothing else arrives; with no sink asking, getNextFrame
  // schedules the delivery instead.
  if (m_afterGetting == nullptr) return;
  if (const auto at = m_reorder.NextReleaseTime()) ScheduleDelivery(*at);
}

void CRtpSource::ScheduleDelivery(uint64_t at) {
  if (m_deliveryTask != 0) {
    if (m_deliveryDue <= at) return;
    m_scheduler.unscheduleDelayedTask(m_deliveryTask);
  }
  const uint64_t now = NestavoTaskScheduler::NowMicroseconds();
  m_deliveryDue = at;
  m_deliveryTask = m_scheduler.scheduleDelayedTask(at > now ? static_cast<int64_t>(at - now) : 0, [this] {
    m_deliveryTask = 0;
    DeliverReady();
  });
}

void CRtpSource::HandleClosure() {
  m_scheduler.disableBackgroundHandling(m_rtpSocket->Handle());
  m_scheduler.disableBackgroundHandling(m_rtcpSocket->Handle());
  OnCloseFunc* onClose = m_onClose;
  m_afterGetting = nullptr;
  m_onClose = nullptr;
  if (onClose != nullptr) onClose(m_onCloseData);
}
