#include "demux/TsDuration.h"

#include <cinttypes>
#include <vector>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "platform/win32/thread.h"
#include "sources/FileReader.h"
#include "transport/AdaptionField.h"
#include "transport/PesClock.h"
#include "transport/TsHeader.h"

CTsDuration::CTsDuration() = default;

CTsDuration::CTsDuration(const CTsDuration& other) : CPacketSync() { *this = other; }

CTsDuration& CTsDuration::operator=(const CTsDuration& other) {
  if (this == &other) return *this;
  m_pcrPidFilter = other.m_pcrPidFilter;
  m_pcrPid = other.m_pcrPid;
  m_clockFromPts = other.m_clockFromPts;
  m_ptsClockFallbacks = other.m_ptsClockFallbacks;
  m_fallbackSeen = other.m_fallbackSeen;
  startPcr = other.startPcr;
  endPcr = other.endPcr;
  maxPcr = other.maxPcr;
  firstStartPcr = other.firstStartPcr;
  m_reader = other.m_reader;
  m_search = other.m_search;
  SetPacketSize(other.PacketSize());
  return *this;
}

CTsDuration::~CTsDuration() = default;

void CTsDuration::SetPcrs(const CPcr& start, const CPcr& end, const CPcr& maximum) {
  startPcr = start;
  endPcr = end;
  maxPcr = maximum;
  if (!firstStartPcr.Valid) firstStartPcr = start;
}

void CTsDuration::OnTsPacket(const uint8_t* packet) {
  CTsHeader header(packet);
  CAdaptionField field;
  if (m_search == PcrSearch::Start && header.PayloadUnitStartIndicator) {
    for (size_t i = 0; i < m_ptsClockFallbacks.size() && i < m_fallbackSeen.size(); ++i) {
      CPcr clock;
      if (m_ptsClockFallbacks[i] == header.Pid && !m_fallbackSeen[i] && PesClockOfPacket(header, packet, clock))
        m_fallbackSeen[i] = true;
    }
  }
  if (m_clockFromPts) {
    if (header.Pid != m_pcrPidFilter || !PesClockOfPacket(header, packet, field.Pcr)) return;
  } else {
    field.Decode(header, packet);
    if (!field.Pcr.Valid) return;
  }
  const int pid = header.Pid;
  switch (m_search) {
    case PcrSearch::None:
      break;
    case PcrSearch::Start:
      if (m_pcrPidFilter < 0 || (m_pcrPidFilter > 0 && m_pcrPidFilter == pid)) {
        m_pcrPid = pid;
        startPcr = field.Pcr;
        m_search = PcrSearch::None;
        if (!firstStartPcr.Valid) firstStartPcr = startPcr;
      }
      break;
    case PcrSearch::End:
      if (pid == m_pcrPid) endPcr = field.Pcr;
      break;
    case PcrSearch::Max:
      // The start itself counts: when it is the only PCR before the wrap, it
      // is also the highest, and the span after it must not come out
      // negative.
      if (pid == m_pcrPid && field.Pcr.ToSeconds() >= startPcr.ToSeconds()) maxPcr = field.Pcr;
      break;
  }
}

void CTsDuration::ScanBackwards(const CPcr& until) {
  std::vector<BYTE> block(kScanBlockSize);
  LONGLONG distance = kScanBlockSize;
  const LONGLONG length = m_reader->GetLength();
  while (!until.Valid) {
    // A move before the front of the source would fail and leave the reader
    // where it was, so the first bytes of a source shorter than the
    // distance are read from offset 0 instead, once.
    const bool atFront = distance >= length;
    if (atFront) m_reader->SetPosition(0, FILE_BEGIN);
    else m_reader->SetPosition(-distance, FILE_END);
    ULONG got = 0;
    if (FAILED(m_reader->Read(block.data(), kScanBlockSize, &got)) || got == 0) break;
    Reset();
    FeedData(block.data(), static_cast<int>(got));
    if (atFront) break;
    distance += kScanBlockSize;
  }
}

void CTsDuration::ScanDuration() {
  if (!m_reader) return;
  std::vector<BYTE> block(kScanBlockSize);
  int passes = kScanPasses;
  bool readFailed = false;
  for (;;) {
    m_search = PcrSearch::Start;
    startPcr.Reset();
    maxPcr.Reset();
    m_reader->SetPosition(0, FILE_BEGIN);
    Reset();
    m_fallbackSeen.assign(m_ptsClockFallbacks.size(), false);
    while (!startPcr.Valid) {
      ULONG got = 0;
      if (FAILED(m_reader->Read(block.data(), kScanBlockSize, &got)) || got == 0) {
        readFailed = true;
        break;
      }
      FeedData(block.data(), static_cast<int>(got));
    }
    m_search = PcrSearch::None;
    if (readFailed && !startPcr.Valid) {
      // The PCR PID carries no PCR (or the stream that was to time the
      // program carries no PES): the program is timed by the PES of the
      // first of its streams that has any; a PID the PMT lists may never
      // come.
      int fallback = -1;
      for (size_t i = 0; i < m_ptsClockFallbacks.size() && fallback < 0; ++i)
        if (m_fallbackSeen[i] && !(m_clockFromPts && m_ptsClockFallbacks[i] == m_pcrPidFilter))
          fallback = m_ptsClockFallbacks[i];
      if (fallback > 0) {
        WriteLog("No PCR on PID %x, the clock is taken from the PES timestamps of PID %x",
                 static_cast<unsigned>(m_pcrPidFilter), static_cast<unsigned>(fallback));
        m_clockFromPts = true;
        m_pcrPidFilter = fallback;
        readFailed = false;
        continue;
      }
    }
    if (readFailed) break;

    m_search = PcrSearch::End;
    endPcr.Reset();
    m_reader->GetLength();  // a timeshift reader refreshes its files here
    ScanBackwards(endPcr);
    m_search = PcrSearch::None;

    --passes;
    if (endPcr.Base < startPcr.Base) {
      if (kScanPasses - passes > kQuietPasses)
        WriteLog("Abnormal start PCR, endPcr %" PRId64 ", startPcr %" PRId64, static_cast<int64_t>(endPcr.Base),
                 static_cast<int64_t>(startPcr.Base));
      Sleep(kPassRetryMilliseconds);
    }
    if (endPcr.Base >= startPcr.Base || passes == 0) break;
  }

  if (!readFailed) {
    if (passes == 0)
      WriteLog("PCR rollover normally found ! endPcr %" PRId64 ", startPcr %" PRId64,
               static_cast<int64_t>(endPcr.Base), static_cast<int64_t>(startPcr.Base));
    else if (kScanPasses - passes - 1 >= kLoggedRetries)
      WriteLog("Recovered wrong start PCR, seek to 'begin' on reused file ! ( Retried %d times )",
               kScanPasses - passes - 1);

    if (endPcr.Base < startPcr.Base) {
      m_search = PcrSearch::Max;
      ScanBackwards(maxPcr);
      m_search = PcrSearch::None;
    }
  }

  m_reader->SetPosition(-1, FILE_END);
  BYTE last = 0;
  ULONG got = 0;
  m_reader->Read(&last, 1, &got);
}

REFERENCE_TIME CTsDuration::DurationFrom(const CPcr& start) const {
  double seconds;
  if (maxPcr.Valid) seconds = (maxPcr.ToSeconds() - start.ToSeconds()) + endPcr.ToSeconds();
  else seconds = endPcr.ToSeconds() - start.ToSeconds();
  const int32_t milliseconds = static_cast<int32_t>(seconds * 1000.0);
  return brisklet::MsToUnits(milliseconds);
}

REFERENCE_TIME CTsDuration::GetDuration() const { return DurationFrom(startPcr); }

REFERENCE_TIME CTsDuration::GetTotalDuration() const { return DurationFrom(firstStartPcr); }
