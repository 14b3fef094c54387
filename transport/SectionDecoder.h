// Reassembles the PSI sections of one PID from its transport packets and
// hands each complete, verified section to OnSectionReady.
#pragma once

#include <cstdint>

#include "transport/Section.h"
#include "transport/TsHeader.h"

// Common base of the PSI decoders.
class CDvbUtil {
 public:
  virtual ~CDvbUtil() = default;
};

class CSectionDecoder : public CDvbUtil {
 public:
  CSectionDecoder() = default;
  CSectionDecoder(const CSectionDecoder&) = delete;
  CSectionDecoder& operator=(const CSectionDecoder&) = delete;
  ~CSectionDecoder() override = default;

  // -1 (the initial value) means no PID: every packet is ignored.
  void SetPid(int pid) { m_pid = pid; }
  int GetPid() const { return m_pid; }

  // Abandons the section in progress.
  void Reset() { m_section.Reset(); }

  // Decodes the packet's header and assembles from it.
  void OnTsPacket(const uint8_t* packet);
  // Assembles from a packet whose header the caller decoded already; calls
  // OnSectionReady for every section the packet completes, in order.
  void OnTsPacket(const CTsHeader& header, const uint8_t* packet);

  // Receives a complete section whose CRC (for syntax indicator 1) is
  // intact. The section is reset as soon as the handler returns.
  virtual void OnSectionReady(CSection& /*section*/) {}

 private:
  static constexpr int kMaxPassesPerPacket = 100;

  void Assemble(const CTsHeader& header, const uint8_t* packet);
  int StartSection(const uint8_t* packet, int start, int length);
  int AppendSection(const uint8_t* packet, int start, int missing);
  int CompleteSectionLength(const uint8_t* packet, int start, int end);
  bool InProgress() const { return m_section.BufferPos > 0; }

  int m_pid = -1;
  CSection m_section;
  CTsHeader m_header;
};
