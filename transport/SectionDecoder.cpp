#include "transport/SectionDecoder.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "transport/Crc32.h"

namespace {

constexpr uint8_t kStuffingByte = 0xFF;
// Bytes of a section before and including section_length.
constexpr int kSectionHeadSize = 3;
// The last packet position from which a section's head (table_id and the
// two section_length bytes) can still be read whole.
constexpr int kLastHeadStart = kTsPacketSize - 4;
// An adaptation field longer than this leaves no payload in the packet.
constexpr int kMaxAdaptationFieldLength = kTsPacketSize - 5;

// section_length of a section whose head starts at `start`; -1 when the
// head does not fit in the packet.
int GetSectionLength(const uint8_t* packet, int start) {
  if (start >= kLastHeadStart) return -1;
  return (packet[start + 1] & 0x0F) * 256 + packet[start + 2];
}

}  // namespace

void CSectionDecoder::OnTsPacket(const uint8_t* packet) {
  if (m_pid < 0 || packet == nullptr) return;
  m_header.Decode(packet);
  OnTsPacket(m_header, packet);
}

void CSectionDecoder::OnTsPacket(const CTsHeader& header, const uint8_t* packet) {
  try {
    Assemble(header, packet);
  } catch (...) {
    WriteLog("exception in CSectionDecoder::OnTsPacket");
    // A section that was complete when its handler threw is dropped, so that
    // it is not handed over again with every later packet of the PID.
    if (m_section.SectionLength > 0 && m_section.BufferPos >= m_section.SectionLength + kSectionHeadSize)
      m_section.Reset();
  }
}

int CSectionDecoder::StartSection(const uint8_t* packet, int start, int length) {
  m_section.Reset();
  int copied;
  if (length >= 0 && start + length <= kLastHeadStart) copied = length + kSectionHeadSize;
  else copied = kTsPacketSize - start;
  std::memcpy(m_section.Data, packet + start, static_cast<size_t>(copied));
  m_section.BufferPos = copied;
  m_section.DecodeHeader();
  return start + copied;
}

int CSectionDecoder::AppendSection(const uint8_t* packet, int start, int missing) {
  // `missing` counts from section_length on, so the section still lacks
  // missing + 3 bytes.
  int copied;
  if (start + missing <= kLastHeadStart) copied = missing + kSectionHeadSize;
  else copied = kTsPacketSize - start;
  std::memcpy(m_section.Data + m_section.BufferPos, packet + start, static_cast<size_t>(copied));
  m_section.BufferPos += copied;
  return start + copied;
}

// A section head split across packets: take the head bytes still missing
// from [start, end) and decode section_length once all three are held.
int CSectionDecoder::CompleteSectionLength(const uint8_t* packet, int start, int end) {
  while (m_section.BufferPos < kSectionHeadSize && start < end) m_section.Data[m_section.BufferPos++] = packet[start++];
  if (m_section.BufferPos >= kSectionHeadSize) m_section.SectionLength = (m_section.Data[1] & 0x0F) * 256 + m_section.Data[2];
  return start;
}

void CSectionDecoder::Assemble(const CTsHeader& header, const uint8_t* packet) {
  if (header.TransportErrorIndicator) {
    // The packet's PID cannot be trusted: it may have been one of this PID.
    // Whether it was, the next packet of the PID tells.
    if (InProgress()) m_errorInSection = true;
    return;
  }
  if (m_pid < 0 || m_pid >= kNullPid || header.Pid != m_pid || !header.HasPayload) return;
  // A section goes on past a packet in error only when the continuity
  // counter shows that no packet of this PID was lost with it; a damaged
  // capture has such packets everywhere, of every PID, and a table that
  // spans packets would seldom be whole otherwise. The CRC_32 still judges
  // what is assembled.
  const int cc = header.ContinuityCounter;
  if (m_errorInSection && (m_lastContinuity < 0 || cc != ((m_lastContinuity + 1) & 0x0F))) m_section.Reset();
  m_errorInSection = false;
  m_lastContinuity = cc;
  // An adaptation field of 184 bytes or more leaves no payload; its 8-bit
  // payload offset may even wrap back into the header.
  if (header.HasAdaptationField && header.AdaptationFieldLength > kMaxAdaptationFieldLength) return;

  int start = header.PayloadOffset;
  if (start >= kTsPacketSize) return;
  const bool unitStart = header.PayloadUnitStartIndicator;
  // Where the pointer_field says the first new section begins; a value past
  // the packet is no position in it.
  int newStart = kTsPacketSize;
  // The section in progress continues in this packet right behind the
  // pointer_field and must end at newStart.
  bool continuing = false;
  if (unitStart) {
    newStart = start + 1 + packet[start];
    if (newStart > kTsPacketSize) newStart = kTsPacketSize;
    if (InProgress()) {
      start += 1;
      continuing = true;
    } else {
      start = newStart;
    }
  }

  for (int pass = 1;; ++pass) {
    if (start >= kTsPacketSize) return;

    if (!InProgress()) {
      if (!unitStart || packet[start] == kStuffingByte) return;
      start = StartSection(packet, start, GetSectionLength(packet, start));
    }

    const int end = continuing ? newStart : kTsPacketSize;
    bool abandonAndRestart = false;
    if (m_section.SectionLength < 0) {
      start = CompleteSectionLength(packet, start, end);
      if (m_section.SectionLength < 0) {
        if (!continuing || newStart >= kTsPacketSize) return;  // the head goes on in the next packet
        abandonAndRestart = true;
      }
    }
    if (!abandonAndRestart) {
      if (m_section.SectionLength == 0) {
        m_section.Reset();
        return;
      }
      const int missing = m_section.SectionLength + kSectionHeadSize - m_section.BufferPos;
      if (missing < 0) {
        m_section.Reset();
        return;
      }
      // The pointer_field puts a new section where the pending one would
      // still need bytes: a packet was lost in between, the pending section
      // cannot be whole, and the new one is taken from its own start.
      if (continuing && newStart < kTsPacketSize && start + missing > newStart) abandonAndRestart = true;
    }

    if (abandonAndRestart) {
      m_section.Reset();
      start = newStart;
    } else {
      start = AppendSection(packet, start, m_section.SectionLength - m_section.BufferPos);
      if (m_section.IsComplete() && m_section.SectionLength > 0) {
        const int size = m_section.SectionLength + kSectionHeadSize;
        bool intact = m_section.SectionSyntaxIndicator != 1 || GetCrc32(m_section.Data, size) == 0;
        if (!intact && m_takeRepeatedBadCrc) {
          intact = TakeDespiteCrc(size);
        } else if (intact) {
          m_badCrcCopies = 0;
          m_failedCopies.clear();
        }
        if (intact) OnSectionReady(m_section);
        m_section.Reset();
        if (continuing && newStart < kTsPacketSize) start = newStart;  // the pointer_field names the next section
        else if (!intact) return;                                     // the rest of the packet is dropped
      }
    }
    continuing = false;

    if (pass > kMaxPassesPerPacket) {
      WriteLog(
          "!!! CSectionDecoder::OnTsPacket Entered infinite loop. pid: %X start: %d BufferPos: %d SectionLength: %d - "
          "Discarding section and moving to next packet",
          header.Pid, start, m_section.BufferPos, m_section.SectionLength);
      m_section.Reset();
      return;
    }
  }
}

bool CSectionDecoder::TakeDespiteCrc(int size) {
  const uint8_t* data = m_section.Data;
  const bool same = m_badCrcCopies > 0 && m_badCrcCopy.size() == static_cast<size_t>(size) &&
                    std::equal(m_badCrcCopy.begin(), m_badCrcCopy.end(), data);
  if (!same) {
    m_badCrcCopy.assign(data, data + size);
    m_badCrcCopies = 1;
    return TakeVoted(size);
  }
  if (m_badCrcCopies < kIdenticalCopiesTaken) ++m_badCrcCopies;
  if (m_badCrcCopies < kIdenticalCopiesTaken) return false;
  if (m_badCrcCopies == kIdenticalCopiesTaken) {
    WriteLog("Section of table %x on PID %x fails its CRC_32 in %d identical copies: taken as it is",
             static_cast<unsigned>(data[0]), static_cast<unsigned>(m_pid), kIdenticalCopiesTaken);
    ++m_badCrcCopies;  // logged once
  }
  return true;
}

bool CSectionDecoder::TakeVoted(int size) {
  // Bit errors hit each copy of a repeated table in other places: where at
  // most a few copies of the same section are hit at any one byte, the
  // value most copies hold there is the true one. The CRC_32 judges the
  // result, so a vote over copies of different tables (a new version whose
  // copies are damaged too) or with too many errors is refused.
  const auto length = static_cast<size_t>(size);
  if (!m_failedCopies.empty() && m_failedCopies.front().size() != length) m_failedCopies.clear();
  if (m_failedCopies.size() >= kVotedCopies) m_failedCopies.erase(m_failedCopies.begin());
  m_failedCopies.emplace_back(m_section.Data, m_section.Data + size);
  if (m_failedCopies.size() < static_cast<size_t>(kIdenticalCopiesTaken)) return false;

  std::vector<uint8_t> voted(length);
  for (size_t i = 0; i < length; ++i) {
    // The value held by most copies; on a tie, the earliest of them.
    uint8_t best = 0;
    int bestVotes = 0;
    for (const std::vector<uint8_t>& candidate : m_failedCopies) {
      const uint8_t value = candidate[i];
      int votes = 0;
      for (const std::vector<uint8_t>& copy : m_failedCopies) votes += copy[i] == value;
      if (votes > bestVotes) {
        best = value;
        bestVotes = votes;
      }
    }
    voted[i] = best;
  }
  if (GetCrc32(voted.data(), size) != 0) return false;
  std::memcpy(m_section.Data, voted.data(), length);
  m_section.DecodeHeader();
  if (!m_voteLogged) {
    WriteLog("Section of table %x on PID %x fails its CRC_32 in every copy: %d copies voted byte by byte give one "
             "that passes it, taken",
             static_cast<unsigned>(voted[0]), static_cast<unsigned>(m_pid), static_cast<int>(m_failedCopies.size()));
    m_voteLogged = true;
  }
  return true;
}
