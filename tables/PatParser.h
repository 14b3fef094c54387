// Follows the PAT on PID 0, keeps one PMT parser per PMT PID it lists and
// reports the first program whose PMT has arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tables/ChannelInfo.h"
#include "tables/PmtParser.h"
#include "transport/SectionDecoder.h"

class CPatParser : public CSectionDecoder {
 public:
  CPatParser();
  ~CPatParser() override;

  // Not owned; null stops the reports.
  void SetCallback(IPatParserCallback* callback) { m_callback = callback; }

  // Offers the packet to every PMT parser and to the PAT decoder, then
  // reports the first ready program to the callback. Reports repeat with
  // every packet; the callback compares and returns when nothing changed.
  void OnTsPacket(const uint8_t* packet);
  // The header of the packet last given to OnTsPacket, decoded there.
  const CTsHeader& PacketHeader() const { return m_packetHeader; }

  void OnSectionReady(CSection& section) override;

  // 0 while no PMT has arrived, otherwise the number of PMT parsers.
  int ChannelCount() const;
  // Copies the table of parser `index` into info.PidTable (PatVersion is
  // left alone); false for an index out of range or a parser not ready.
  bool GetChannel(int index, CChannelInfo& info);
  // Deletes every PMT parser; the next PAT starts afresh.
  void CleanUp();

 private:
  static constexpr uint16_t kMinPmtPid = 0x0010;
  static constexpr uint16_t kMaxPmtPid = 0x1FFE;

  void DecodePat(const CSection& section);

  std::vector<std::unique_ptr<CPmtParser>> m_pmtParsers;
  int32_t m_patVersion = -1;
  bool m_notifyPending = false;
  IPatParserCallback* m_callback = nullptr;
  // Decoded once per packet for all the decoders.
  CTsHeader m_packetHeader;
  // The record handed to the callback; reused so that the report of every
  // packet allocates nothing once its lists have grown.
  CChannelInfo m_report;
};
