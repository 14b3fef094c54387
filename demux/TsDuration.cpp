#include "demux/TsDuration.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <vector>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "demux/ClockRebase.h"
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
  m_followClockJumps = other.m_followClockJumps;
  m_frontStays = other.m_frontStays;
  m_runs = other.m_runs;
  m_droppedSeconds = other.m_droppedSeconds;
  m_runsScanned = other.m_runsScanned;
  m_knownRuns = other.m_knownRuns;
  m_knownStart = other.m_knownStart;
  m_knownEnd = other.m_knownEnd;
  m_shiftHistory = other.m_shiftHistory;
  m_probeSeen = other.m_probeSeen;
  m_probeLast = other.m_probeLast;
  m_probePackets = other.m_probePackets;
  m_probeSawPcrPid = other.m_probeSawPcrPid;
  m_startByte = other.m_startByte;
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
  if (m_search == PcrSearch::Probe) {
    // The runs of the clock are found by the PCRs themselves, also where the
    // program is timed by PES timestamps (a PMT that names no PCR PID
    // while the video's packets carry PCRs): the search inside a run counts
    // by them too.
    const LONGLONG index = m_probePackets++;
    if (header.Pid == m_pcrPid) m_probeSawPcrPid = true;
    field.Decode(header, packet);
    if (!field.Pcr.Valid) return;
    const int pid = header.Pid;
    auto seen = std::find_if(m_probeSeen.begin(), m_probeSeen.end(), [&](const ProbeSeen& p) { return p.pid == pid; });
    if (seen == m_probeSeen.end()) m_probeSeen.push_back(ProbeSeen{pid, field.Pcr, index});
    else if (m_probeLast) *seen = ProbeSeen{pid, field.Pcr, index};
    return;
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
    case PcrSearch::Probe:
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
  // The runs taken during the passes, and the start and end PCRs and the
  // length they were taken for.
  bool runsTaken = false;
  struct {
    uint64_t start, end;
    LONGLONG length;
  } runsFor = {0, 0, 0};
  for (;;) {
    m_search = PcrSearch::Start;
    startPcr.Reset();
    maxPcr.Reset();
    m_reader->SetPosition(0, FILE_BEGIN);
    Reset();
    m_fallbackSeen.assign(m_ptsClockFallbacks.size(), false);
    LONGLONG read = 0;
    while (!startPcr.Valid) {
      ULONG got = 0;
      if (FAILED(m_reader->Read(block.data(), kScanBlockSize, &got)) || got == 0) {
        readFailed = true;
        break;
      }
      m_startByte = read;
      FeedData(block.data(), static_cast<int>(got));
      read += got;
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
    if (endPcr.Base < startPcr.Base && m_followClockJumps && m_frontStays && !runsTaken) {
      // A recording's clock that jumps down (parts joined, a channel
      // change) reads so on every pass: when its runs explain the end,
      // another pass finds the same, and the runs are taken at once.
      runsTaken = true;
      runsFor = {startPcr.Base, endPcr.Base, m_reader->GetLength()};
      TakeClockRuns();
      if (RunsExplainEnd()) break;
    }
    if (endPcr.Base < startPcr.Base) {
      // Where the clock is followed across jumps, the runs may explain an
      // end below the start (a channel change, say): that
      // is told after the runs are scanned.
      if (kScanPasses - passes > kQuietPasses && !m_followClockJumps)
        WriteLog("Abnormal start PCR, endPcr %" PRId64 ", startPcr %" PRId64, static_cast<int64_t>(endPcr.Base),
                 static_cast<int64_t>(startPcr.Base));
      Sleep(kPassRetryMilliseconds);
    }
    if (endPcr.Base >= startPcr.Base || passes == 0) break;
  }

  // The runs first: where the clock jumps, the end PCR below the start is
  // no wrap, and the search for the highest PCR would read back over all
  // of the runs after the first one each time.
  if (!readFailed && m_followClockJumps && startPcr.Valid && endPcr.Valid) {
    if (!runsTaken || runsFor.start != startPcr.Base || runsFor.end != endPcr.Base ||
        runsFor.length != m_reader->GetLength())
      TakeClockRuns();
    if (endPcr.Base < startPcr.Base && m_runs.size() <= 1)
      WriteLog("Abnormal start PCR, endPcr %" PRId64 ", startPcr %" PRId64, static_cast<int64_t>(endPcr.Base),
               static_cast<int64_t>(startPcr.Base));
  }
  if (!readFailed && !(m_followClockJumps && m_runs.size() > 1)) {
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

REFERENCE_TIME CTsDuration::GetDuration() const {
  if (HasClockJumps()) return brisklet::MsToUnits(static_cast<int32_t>(SumOfSpans() * 1000.0));
  return DurationFrom(startPcr);
}

REFERENCE_TIME CTsDuration::GetTotalDuration() const {
  if (m_followClockJumps && m_runsScanned)
    return brisklet::MsToUnits(static_cast<int32_t>((SumOfSpans() + m_droppedSeconds) * 1000.0));
  return DurationFrom(firstStartPcr);
}

double CTsDuration::ClockRun::Span() const {
  if (!first.Valid || !last.Valid) return 0;
  return std::max<double>(0, static_cast<double>(CClockRebase::Step(first.Base, last.Base)) / 90000.0);
}

double CTsDuration::SumOfSpans() const {
  double sum = 0;
  for (const ClockRun& run : m_runs) sum += run.Span();
  return sum;
}

double CTsDuration::StartShiftSeconds() const {
  if (m_followClockJumps && m_runsScanned) return m_droppedSeconds;
  return startPcr.ToSeconds() - firstStartPcr.ToSeconds();
}

bool CTsDuration::LocatePosition(double seconds, size_t* run, double* inRun) const {
  if (!HasClockJumps()) return false;
  double before = 0;
  for (size_t i = 0; i < m_runs.size(); ++i) {
    const double span = m_runs[i].Span();
    if (seconds < before + span || i + 1 == m_runs.size()) {
      *run = i;
      *inRun = std::clamp(seconds - before, 0.0, span);
      return true;
    }
    before += span;
  }
  return false;
}

void CTsDuration::LogClockRuns() const {
  if (!HasClockJumps()) return;
  WriteLog("The clock jumps in the source: %d runs, %f s in all", static_cast<int>(m_runs.size()), SumOfSpans());
  for (const ClockRun& run : m_runs)
    WriteLog("  run at %" PRId64 "..%" PRId64 ": PCR %f to %f, %f s", static_cast<int64_t>(run.fromByte),
             static_cast<int64_t>(run.toByte), run.first.ToSeconds(), run.last.ToSeconds(), run.Span());
}

CPcr CTsDuration::PcrAtPosition(double seconds) const {
  constexpr uint64_t kClockMask = (uint64_t{1} << 33) - 1;
  CPcr from = startPcr;
  size_t run = 0;
  double inRun = seconds;
  if (LocatePosition(seconds, &run, &inRun)) from = m_runs[run].first;
  CPcr at;
  at.Base = (from.Base + static_cast<uint64_t>(std::max(inRun, 0.0) * 90000.0)) & kClockMask;
  at.Valid = from.Valid;
  return at;
}

int64_t CTsDuration::ClockShiftAtPosition(double seconds) const {
  size_t run = 0;
  double inRun = 0;
  if (!LocatePosition(seconds, &run, &inRun)) return 0;
  int64_t shift = 0;
  for (size_t i = 1; i <= run; ++i) shift += CClockRebase::Step(m_runs[i - 1].last.Base, m_runs[i].first.Base);
  return (shift % CClockRebase::kWrapTicks + CClockRebase::kWrapTicks) % CClockRebase::kWrapTicks;
}

void CTsDuration::AdoptClockRuns(const std::vector<ClockRun>& runs) {
  // A scan that found no clock keeps the runs of the last one: the start
  // shift counts on from them.
  if (runs.empty()) return;
  if (m_runsScanned && !m_runs.empty() &&
      (runs.front().first.Base != m_runs.front().first.Base || runs.front().pid != m_runs.front().pid)) {
    // Where the new start lies on the old runs: in a run whose clock
    // reaches it, followed by the same runs as the new ones (a writer that
    // zaps back and forth starts the same channel's clock again, so a PCR
    // alone may lie in several runs). The nearest such run wins: the front
    // moves on by little between two scans.
    const uint64_t start = runs.front().first.Base;
    double before = 0;
    double moved = -1;
    size_t bestMatches = 0;
    for (size_t k = 0; k < m_runs.size(); ++k) {
      const double span = m_runs[k].Span();
      const double into = static_cast<double>(CClockRebase::Step(m_runs[k].first.Base, start)) / 90000.0;
      if (m_runs[k].pid == runs.front().pid && into >= 0 && into <= span + 0.5) {
        size_t matches = 1;
        for (size_t i = 1; i < runs.size() && k + i < m_runs.size(); ++i, ++matches)
          if (runs[i].first.Base != m_runs[k + i].first.Base || runs[i].pid != m_runs[k + i].pid) break;
        if (moved < 0 || matches > bestMatches) {
          moved = before + std::min(into, span);
          bestMatches = matches;
        }
      }
      before += span;
    }
    // Nothing of the old runs is left: all of it was cut off.
    m_droppedSeconds += moved >= 0 ? moved : before;
  }
  m_runs = runs;
  m_runsScanned = true;
  if (!runs.empty() && (m_shiftHistory.empty() || m_shiftHistory.back().first != runs.front().first.Base)) {
    if (m_shiftHistory.size() == kShiftHistory) m_shiftHistory.erase(m_shiftHistory.begin());
    m_shiftHistory.emplace_back(runs.front().first.Base, m_droppedSeconds);
  }
}

bool CTsDuration::ShiftSince(const CPcr& start, double* moved) const {
  if (!(m_followClockJumps && m_runsScanned)) {
    *moved = startPcr.ToSeconds() - start.ToSeconds();
    return true;
  }
  for (auto it = m_shiftHistory.rbegin(); it != m_shiftHistory.rend(); ++it) {
    if (it->first != start.Base) continue;
    *moved = m_droppedSeconds - it->second;
    return true;
  }
  return false;
}

bool CTsDuration::ProbeClock(LONGLONG at, LONGLONG limit, bool last, ClockProbe* probe) {
  std::vector<BYTE> block(kRunProbeBlock);
  m_search = PcrSearch::Probe;
  m_probeLast = last;
  m_probeSeen.clear();
  m_probePackets = 0;
  m_probeSawPcrPid = false;
  Reset();
  const LONGLONG size = PacketSize() > 0 ? PacketSize() : 188;
  at = (at / size) * size;
  probe->at = at;
  m_reader->SetPosition(at, FILE_BEGIN);
  const auto preferred = [&] {
    for (const ProbeSeen& seen : m_probeSeen)
      if (seen.pid == m_pcrPid) return true;
    return false;
  };
  while (at < limit && (last || !preferred())) {
    // Read no more than up to the limit (rounded up to whole packets), so
    // that what is found lies before the next probe.
    LONGLONG want = std::min<LONGLONG>(kRunProbeBlock, limit - at);
    want = ((want + size - 1) / size) * size;
    ULONG got = 0;
    if (FAILED(m_reader->Read(block.data(), static_cast<ULONG>(std::min<LONGLONG>(want, kRunProbeBlock)), &got)) ||
        got == 0)
      break;
    FeedData(block.data(), static_cast<int>(got));
    at += got;
  }
  m_search = PcrSearch::None;
  // The clock of the PCR PID; where it has none, that of the one PID that
  // carries PCRs there (a channel of the writer's after a change, with its
  // PCR on another PID). Several others, or packets of the PCR PID that
  // only carried no PCR here (another program of a multiplex times its own
  // packets): no probe.
  probe->pid = -1;
  const ProbeSeen* chosen = nullptr;
  for (const ProbeSeen& seen : m_probeSeen)
    if (seen.pid == m_pcrPid) chosen = &seen;
  if (chosen == nullptr && m_probeSeen.size() == 1 && !m_probeSawPcrPid) chosen = &m_probeSeen.front();
  if (chosen == nullptr) return false;
  probe->pid = chosen->pid;
  probe->pcr = chosen->pcr;
  // The packets of a probe follow each other from its start (it begins on
  // a packet boundary).
  probe->pcrAt = probe->at + chosen->packet * size;
  return true;
}

bool CTsDuration::IsJump(const ClockProbe& a, const ClockProbe& b, double bytesPerTick) const {
  if (a.pid != b.pid) return true;
  const int64_t step = CClockRebase::Step(a.pcr.Base, b.pcr.Base);
  if (step < -CClockRebase::kMaxBackwardTicks) return true;
  double allowed = static_cast<double>(CClockRebase::kMaxForwardTicks);
  if (bytesPerTick > 0) allowed += kRateSlack * static_cast<double>(b.at - a.at) / bytesPerTick;
  return static_cast<double>(step) > allowed;
}

void CTsDuration::TakeClockRuns() {
  if (!m_knownRuns.empty() && m_knownRuns.back().toByte == m_reader->GetLength() &&
      m_knownStart.Base == startPcr.Base && m_knownEnd.Base == endPcr.Base)
    AdoptClockRuns(m_knownRuns);
  else
    ScanClockRuns();
}

bool CTsDuration::RunsExplainEnd() const {
  if (m_runs.size() < 2 || !m_runs.back().last.Valid || m_runs.back().last.Base != endPcr.Base) return false;
  for (size_t i = 0; i < m_runs.size(); ++i) {
    const ClockRun& run = m_runs[i];
    if (!run.first.Valid || !run.last.Valid || run.fromByte >= run.toByte) return false;
    if (i > 0 && run.fromByte != m_runs[i - 1].toByte) return false;
  }
  return true;
}

void CTsDuration::ScanClockRuns() {
  const LONGLONG length = m_reader->GetLength();
  std::map<LONGLONG, ClockProbe> probes;
  int budget = kMaxRunProbes;
  const LONGLONG step = std::max<LONGLONG>(length / kRunProbes, kRunProbeBlock);
  // The first probe at the front; where it finds no clock, the start PCR
  // in the block the start scan found it in.
  // (PES timestamps are no PCRs: without them the probes alone count.)
  ClockProbe probe;
  if (ProbeClock(0, std::min(step, length), false, &probe)) probes[0] = probe;
  else if (!m_clockFromPts)
    probes[std::min(m_startByte, length)] =
        ClockProbe{std::min(m_startByte, length), startPcr, m_pcrPid, std::min(m_startByte, length)};
  for (LONGLONG at = step; at < length && budget > 0; at += step, --budget)
    if (ProbeClock(at, std::min(at + step, length), false, &probe)) probes.emplace(at, probe);
  // The last probe: the last PCR of the source's last block, else the end
  // PCR the backward scan found.
  const LONGLONG tail = std::max<LONGLONG>(probes.empty() ? 0 : probes.rbegin()->first + 1, length - kScanBlockSize);
  if (tail < length && ProbeClock(tail, length, true, &probe))
    probes[length] = ClockProbe{length, probe.pcr, probe.pid, probe.pcrAt};
  else if (!m_clockFromPts) probes[length] = ClockProbe{length, endPcr, m_pcrPid, length};
  if (probes.empty()) {
    // No clock found: the runs of the last scan stay.
    AdoptClockRuns({});
    return;
  }

  // The source's rate, from the probes between which the clock moved
  // forward by a plausible step: the median, so that jumps do not count.
  const auto rate = [&] {
    std::vector<double> rates;
    for (auto it = probes.begin(), next = std::next(it); next != probes.end(); ++it, ++next) {
      if (it->second.pid != next->second.pid) continue;
      const int64_t ticks = CClockRebase::Step(it->second.pcr.Base, next->second.pcr.Base);
      if (ticks > 0) rates.push_back(static_cast<double>(next->first - it->first) / static_cast<double>(ticks));
    }
    if (rates.empty()) return 0.0;
    std::nth_element(rates.begin(), rates.begin() + static_cast<ptrdiff_t>(rates.size() / 2), rates.end());
    return rates[rates.size() / 2];
  }();

  // Halves every pair of neighbours between which the clock jumped until
  // they are a packet apart: the first of them then holds the last PCR of
  // the old clock and the second finds the first of the new one.
  std::vector<std::pair<LONGLONG, LONGLONG>> pending;
  for (auto it = probes.begin(), next = std::next(it); next != probes.end(); ++it, ++next)
    if (IsJump(it->second, next->second, rate)) pending.emplace_back(it->first, next->first);
  while (!pending.empty() && budget > 0) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    const LONGLONG size = PacketSize() > 0 ? PacketSize() : 188;
    const LONGLONG middle = ((from + (to - from) / 2) / size) * size;
    if (middle <= from) continue;
    --budget;
    if (!ProbeClock(middle, to, false, &probe) ||
        (probe.pcr.Base == probes[to].pcr.Base && probe.pid == probes[to].pid)) {
      // No other PCR from the middle on up to `to`: the clock changed
      // before the middle, and the first PCR after the middle is the one
      // `to` found.
      ClockProbe same = probes[to];
      same.at = middle;
      probes.emplace(middle, same);
      pending.emplace_back(from, middle);
      continue;
    }
    probe.at = middle;
    probes.emplace(middle, probe);
    if (IsJump(probes[from], probe, rate)) pending.emplace_back(from, middle);
    if (IsJump(probe, probes[to], rate)) pending.emplace_back(middle, to);
  }

  std::vector<ClockRun> runs;
  const ClockProbe* previous = nullptr;
  for (const auto& [at, p] : probes) {
    if (runs.empty() || IsJump(*previous, p, rate)) {
      // A later run begins with the packet of its first PCR: the bytes
      // before it still carry the old clock's times.
      const LONGLONG begin = runs.empty() ? at : std::clamp(p.pcrAt, at, length);
      if (!runs.empty()) runs.back().toByte = begin;
      ClockRun run;
      run.fromByte = begin;
      run.first = p.pcr;
      run.pid = p.pid;
      runs.push_back(run);
    }
    runs.back().last = p.pcr;
    runs.back().toByte = length;
    previous = &p;
  }
  AdoptClockRuns(runs);
}
