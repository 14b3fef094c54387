// Writes MPEG-2 transport streams for tests and demos: PAT and PMT sections
// with correct CRCs, arbitrary sections split over packets, PES packets with
// timestamps, adaptation fields with PCRs, null packets, and deliberate
// faults. Continuity counters are kept per PID.
//
//   tsbuilder::TsBuilder ts;
//   ts.Pat({{1, 0x100}});
//   ts.Pmt(0x100, {.programNumber = 1, .pcrPid = 0x101,
//                  .streams = {{0x02, 0x101}, {0x03, 0x102, {tsbuilder::Iso639("deu")}}}});
//   ts.Pes(0x101, {.streamId = 0xE0, .pts = 90000, .payload = frame});
//   WriteFile(path, ts.Str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsbuilder {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kPacketSize = 188;
inline constexpr uint16_t kPatPid = 0x0000;
inline constexpr uint16_t kNullPid = 0x1FFF;

// CRC-32/MPEG-2, computed bit by bit (independent of the filter's table).
uint32_t Crc32Mpeg2(const uint8_t* data, size_t size);

// ---- Sections ------------------------------------------------------------

// A long-form section (syntax indicator 1): table_id, section_length,
// table_id_extension, version, current_next, section numbers, the body and
// the CRC_32. `section_length` is computed.
struct SectionSpec {
  uint8_t tableId = 0;
  uint16_t tableIdExtension = 0;
  uint8_t version = 0;
  bool currentNext = true;
  uint8_t sectionNumber = 0;
  uint8_t lastSectionNumber = 0;
  Bytes body = {};
};
Bytes LongSection(const SectionSpec& spec);
// A short-form section (syntax indicator 0, no CRC): table_id, length, body.
Bytes ShortSection(uint8_t tableId, const Bytes& body);
// Flips bits of the CRC_32 at the end of a section.
Bytes WithBadCrc(Bytes section);

struct Program {
  uint16_t programNumber = {};  // 0 names the network PID
  uint16_t pid = {};
};
struct PatSpec {
  uint16_t transportStreamId = 1;
  uint8_t version = 0;
  std::vector<Program> programs = {};
};
Bytes PatSection(const PatSpec& spec);

struct Stream {
  uint8_t streamType = {};
  uint16_t pid = {};
  std::vector<Bytes> descriptors = {};
};
struct PmtSpec {
  uint16_t programNumber = 1;
  uint8_t version = 0;
  uint16_t pcrPid = kNullPid;
  std::vector<Bytes> programDescriptors = {};
  std::vector<Stream> streams = {};
};
Bytes PmtSection(const PmtSpec& spec);

// ---- Descriptors ---------------------------------------------------------

Bytes Descriptor(uint8_t tag, const Bytes& body);
// ISO 639 language (0x0A): one entry per code, each with audio_type.
Bytes Iso639(const std::string& language, uint8_t audioType = 0);
Bytes Iso639(const std::vector<std::string>& languages, uint8_t audioType = 0);
Bytes Ac3Descriptor();         // 0x6A, no optional fields
Bytes Eac3Descriptor();        // 0x7A, no optional fields
Bytes AacDescriptor(uint8_t profileAndLevel = 0x50);  // 0x7C
struct SubtitlingEntry {
  std::string language = {};
  uint8_t type = 0x10;
  uint16_t compositionPage = 1;
  uint16_t ancillaryPage = 1;
};
Bytes Subtitling(const std::vector<SubtitlingEntry>& entries);  // 0x59
Bytes Subtitling(const std::string& language);
struct TeletextEntry {
  std::string language = {};
  uint8_t type = 0;  // 0x01 initial page, 0x02 subtitle page, 0x05 hearing impaired
  uint8_t magazine = 0;  // 0..7 (0 is magazine 8)
  uint8_t page = 0;  // two BCD digits, e.g. 0x50 for page x50
};
Bytes Teletext(const std::vector<TeletextEntry>& entries);  // 0x56
Bytes Registration(const std::string& formatIdentifier);    // 0x05, e.g. "HDMV", "AC-3"

// ---- Packets ---------------------------------------------------------------

struct AdaptationSpec {
  bool discontinuity = false;
  bool randomAccess = false;
  bool esPriority = false;
  std::optional<uint64_t> pcrBase = {};  // 33 bits
  uint16_t pcrExtension = 0;        // 0..299
  std::optional<uint64_t> opcrBase = {};
  uint16_t opcrExtension = 0;
  std::optional<uint8_t> spliceCountdown = {};
  // 0xFF bytes added at the end of the field.
  size_t stuffing = 0;
};
Bytes AdaptationField(const AdaptationSpec& spec);  // with its length byte

struct PacketSpec {
  uint16_t pid = 0;
  bool payloadUnitStart = false;
  bool transportError = false;
  bool priority = false;
  uint8_t scrambling = 0;             // transport_scrambling_control, 0..3
  std::optional<uint8_t> continuity = {};  // default: the PID's next counter
  uint8_t syncByte = 0x47;
  std::optional<AdaptationSpec> adaptation = {};
  bool hasPayload = true;
  Bytes payload = {};
  // Fill a short payload with 0xFF bytes (as PSI does) rather than with
  // adaptation-field stuffing (as PES does).
  bool padWithFF = true;
};

struct PesSpec {
  uint8_t streamId = 0xE0;
  std::optional<uint64_t> pts = {};
  std::optional<uint64_t> dts = {};
  Bytes payload = {};
  // PES_packet_length 0 (allowed for video) instead of the real length.
  bool unboundedLength = false;
  bool dataAlignment = false;
  // Adaptation field of the first packet (PCR, random access, ...).
  std::optional<AdaptationSpec> firstAdaptation = {};
};
// The PES packet bytes: start code, stream id, length, header and payload.
Bytes PesPacket(const PesSpec& spec);

class TsBuilder {
 public:
  // One packet as described; a payload that is too long is an error
  // (std::invalid_argument).
  TsBuilder& Packet(const PacketSpec& spec);

  // One section from the start of a fresh packet (pointer_field 0),
  // continued over as many packets as it needs; the last is padded with
  // 0xFF.
  TsBuilder& Section(uint16_t pid, const Bytes& section);
  // Several sections written back to back over packets; every packet in
  // which a section begins carries the payload unit start and a
  // pointer_field to it. `leadIn` bytes of a section assumed in progress
  // are written before the first (after the pointer_field), for tests of
  // a continuation.
  TsBuilder& Sections(uint16_t pid, const std::vector<Bytes>& sections, const Bytes& leadIn = {});

  TsBuilder& Pat(const std::vector<Program>& programs, uint8_t version = 0, uint16_t transportStreamId = 1);
  TsBuilder& Pat(const PatSpec& spec);
  TsBuilder& Pmt(uint16_t pmtPid, const PmtSpec& spec);

  // A PES packet split over packets: payload_unit_start on the first, the
  // last filled up with adaptation-field stuffing.
  TsBuilder& Pes(uint16_t pid, const PesSpec& spec);
  // An adaptation-field-only packet carrying a PCR.
  TsBuilder& Pcr(uint16_t pid, uint64_t base, uint16_t extension = 0, bool discontinuity = false);
  TsBuilder& Null(size_t count = 1);

  // Faults.
  TsBuilder& Raw(const Bytes& bytes);
  TsBuilder& Garbage(size_t count, uint32_t seed = 1);  // never contains 0x47
  // The next packet as `spec` would write it, cut after `keep` bytes.
  TsBuilder& Truncated(const PacketSpec& spec, size_t keep);
  // Moves the PID's next continuity counter on by `skip`.
  TsBuilder& ContinuityJump(uint16_t pid, uint8_t skip = 1);
  void SetContinuity(uint16_t pid, uint8_t next) { m_next[pid] = next & 0x0F; }

  const Bytes& Data() const { return m_data; }
  std::string Str() const { return std::string(m_data.begin(), m_data.end()); }
  size_t Size() const { return m_data.size(); }
  size_t PacketCount() const { return m_data.size() / kPacketSize; }
  // The i-th 188-byte slot of the output.
  const uint8_t* PacketAt(size_t index) const { return m_data.data() + index * kPacketSize; }
  void Clear() {
    m_data.clear();
    m_next.clear();
  }

  // One packet's bytes, without appending (the continuity counter of the
  // PID is used up all the same).
  Bytes MakePacket(const PacketSpec& spec);

 private:
  uint8_t NextContinuity(uint16_t pid, bool hasPayload);

  Bytes m_data;
  std::map<uint16_t, uint8_t> m_next;
};

}  // namespace tsbuilder
