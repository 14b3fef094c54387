/*
 * Encodes sections, descriptors, adaptation fields and PES packets into byte vectors with
 * stateless functions, and cuts them into 188-byte packets with a builder. The builder's state is
 * the output so far and the next continuity counter of each PID. Sections and PES data are split
 * into packet descriptions that go through Packet, which appends what MakePacket returns; Raw and
 * Garbage append bytes directly. Calls take effect in the order they are made, so their order is
 * both the packet order and the counter order of the stream.
 */
#include "tools/tsbuilder/TsBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace tsbuilder {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = kPacketSize - kHeaderSize;

void PutU16(Bytes& out, uint16_t v) {
  // High byte first, the byte order of multi-byte fields in a transport stream.
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutLanguage(Bytes& out, const std::string& language) {
  // The code takes exactly three bytes: a shorter one is padded with spaces, a longer one is cut.
  for (size_t i = 0; i < 3; ++i) out.push_back(i < language.size() ? static_cast<uint8_t>(language[i]) : ' ');
}

// The 6-byte PCR field: 33-bit base, 6 reserved bits (all ones), 9-bit
// extension.
void PutPcr(Bytes& out, uint64_t base, uint16_t extension) {
  out.push_back(static_cast<uint8_t>(base >> 25));
  out.push_back(static_cast<uint8_t>(base >> 17));
  out.push_back(static_cast<uint8_t>(base >> 9));
  out.push_back(static_cast<uint8_t>(base >> 1));
  // This byte is shared: the lowest base bit on top, the six reserved bits, then the highest
  // extension bit. Base 1 with extension 256 gives 0xFF here and 0x00 in the next byte.
  out.push_back(static_cast<uint8_t>((base & 1) << 7 | 0x7E | ((extension >> 8) & 1)));
  out.push_back(static_cast<uint8_t>(extension));
}

// A PTS or DTS field: 4-bit prefix, 33 bits split 3/15/15, marker bits.
void PutTimestamp(Bytes& out, uint8_t prefix, uint64_t t) {
  // The marker bit ends the first, third and fifth byte. With prefix 2 and t = 90000 the five
  // bytes are 21 00 05 BF 21 in hex.
  out.push_back(static_cast<uint8_t>(prefix << 4 | ((t >> 30) & 0x07) << 1 | 1));
  out.push_back(static_cast<uint8_t>(t >> 22));
  out.push_back(static_cast<uint8_t>(((t >> 15) & 0x7F) << 1 | 1));
  out.push_back(static_cast<uint8_t>(t >> 7));
  out.push_back(static_cast<uint8_t>((t & 0x7F) << 1 | 1));
}

void PutCrc(Bytes& section) {
  // The CRC covers everything already in the section, so this has to be the last step of building
  // it. Running the same CRC over the finished section then gives 0.
  const uint32_t crc = Crc32Mpeg2(section.data(), section.size());
  for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<uint8_t>(crc >> shift));
}

}  // namespace

uint32_t Crc32Mpeg2(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      // Bits go in from the highest of each byte. The polynomial is applied when the incoming bit
      // differs from the one about to be shifted out. There is no final inversion, so empty input
      // returns the start value 0xFFFFFFFF.
      const bool in = ((data[i] >> bit) & 1) != 0;
      const bool top = (crc & 0x80000000u) != 0;
      crc <<= 1;
      if (in != top) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

Bytes LongSection(const SectionSpec& spec) {
  // table_id_extension .. last_section_number (5 bytes), body, CRC (4).
  const size_t length = 5 + spec.body.size() + 4;
  // section_length has 12 bits. With the 9 bytes counted besides the body, the body can have at
  // most 4086 bytes.
  if (length > 4095) throw std::invalid_argument("section too long");
  Bytes s;
  s.push_back(spec.tableId);
  s.push_back(static_cast<uint8_t>(0xB0 | (length >> 8)));  // syntax 1, '0', reserved '11'
  s.push_back(static_cast<uint8_t>(length));
  PutU16(s, spec.tableIdExtension);
  // The version sits above the current_next bit, and the top two bits are reserved ones. Version 3
  // with currentNext set gives 0xC7; a version above 31 loses its high bits.
  s.push_back(static_cast<uint8_t>(0xC0 | (spec.version & 0x1F) << 1 | (spec.currentNext ? 1 : 0)));
  s.push_back(spec.sectionNumber);
  s.push_back(spec.lastSectionNumber);
  s.insert(s.end(), spec.body.begin(), spec.body.end());
  PutCrc(s);
  return s;
}

Bytes ShortSection(uint8_t tableId, const Bytes& body) {
  Bytes s;
  s.push_back(tableId);
  // The length counts the body alone, since no CRC follows. A body of 300 bytes (0x12C) gives 0x71
  // here and 0x2C in the next byte.
  s.push_back(static_cast<uint8_t>(0x70 | (body.size() >> 8)));  // syntax 0, private '1', reserved '11'
  s.push_back(static_cast<uint8_t>(body.size()));
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

Bytes WithBadCrc(Bytes section) {
  // XOR with a nonzero value is sure to change the byte, so a correct CRC becomes a wrong one.
  // Applying it twice restores the section; an empty one is returned as it is.
  if (!section.empty()) section.back() ^= 0x5A;
  return section;
}

Bytes PatSection(const PatSpec& spec) {
  SectionSpec s;
  s.tableId = 0x00;
  s.tableIdExtension = spec.transportStreamId;
  s.version = spec.version;
  for (const Program& p : spec.programs) {
    PutU16(s.body, p.programNumber);
    // The three reserved bits above the 13-bit PID are set to ones, so PID 0x100 is written as E1
    // 00.
    PutU16(s.body, static_cast<uint16_t>(0xE000 | p.pid));
  }
  return LongSection(s);
}

Bytes PmtSection(const PmtSpec& spec) {
  SectionSpec s;
  s.tableId = 0x02;
  s.tableIdExtension = spec.programNumber;
  s.version = spec.version;
  PutU16(s.body, static_cast<uint16_t>(0xE000 | spec.pcrPid));
  // The length stands ahead of the descriptors, so their sizes are summed first. One
  // single-language Iso639 descriptor has 6 bytes and gives F0 06. Each stream below does the same
  // for its own descriptors.
  size_t programInfo = 0;
  for (const Bytes& d : spec.programDescriptors) programInfo += d.size();
  PutU16(s.body, static_cast<uint16_t>(0xF000 | programInfo));
  for (const Bytes& d : spec.programDescriptors) s.body.insert(s.body.end(), d.begin(), d.end());
  for (const Stream& st : spec.streams) {
    s.body.push_back(st.streamType);
    PutU16(s.body, static_cast<uint16_t>(0xE000 | st.pid));
    size_t esInfo = 0;
    for (const Bytes& d : st.descriptors) esInfo += d.size();
    PutU16(s.body, static_cast<uint16_t>(0xF000 | esInfo));
    for (const Bytes& d : st.descriptors) s.body.insert(s.body.end(), d.begin(), d.end());
  }
  return LongSection(s);
}

Bytes Descriptor(uint8_t tag, const Bytes& body) {
  // The descriptor's length field is a single byte. The descriptor functions below all end here,
  // so their lists are limited by this check too.
  if (body.size() > 255) throw std::invalid_argument("descriptor too long");
  Bytes d(2 + body.size());
  d[0] = tag;
  d[1] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), d.begin() + 2);
  return d;
}

Bytes Iso639(const std::string& language, uint8_t audioType) {
  // Naming the vector type selects the list overload.
  return Iso639(std::vector<std::string>{language}, audioType);
}

Bytes Iso639(const std::vector<std::string>& languages, uint8_t audioType) {
  Bytes body;
  for (const std::string& l : languages) {
    // Each language takes 4 bytes, so 63 of them fit into a descriptor and a 64th makes Descriptor
    // throw.
    PutLanguage(body, l);
    body.push_back(audioType);
  }
  return Descriptor(0x0A, body);
}

Bytes Ac3Descriptor() { return Descriptor(0x6A, {0x00}); }
Bytes Eac3Descriptor() { return Descriptor(0x7A, {0x00}); }
Bytes AacDescriptor(uint8_t profileAndLevel) { return Descriptor(0x7C, {profileAndLevel, 0x00}); }

Bytes Subtitling(const std::vector<SubtitlingEntry>& entries) {
  Bytes body;
  for (const SubtitlingEntry& e : entries) {
    // An entry takes 8 bytes, which limits the list to 31 entries.
    PutLanguage(body, e.language);
    body.push_back(e.type);
    PutU16(body, e.compositionPage);
    PutU16(body, e.ancillaryPage);
  }
  return Descriptor(0x59, body);
}

// Only the language is given; the type and both page numbers keep the defaults of SubtitlingEntry.
Bytes Subtitling(const std::string& language) { return Subtitling(std::vector<SubtitlingEntry>{{language}}); }

Bytes Teletext(const std::vector<TeletextEntry>& entries) {
  Bytes body;
  for (const TeletextEntry& e : entries) {
    PutLanguage(body, e.language);
    // The type fills the upper five bits and the magazine the lower three: type 2 in magazine 1
    // gives 0x11.
    body.push_back(static_cast<uint8_t>(e.type << 3 | (e.magazine & 0x07)));
    body.push_back(e.page);
  }
  return Descriptor(0x56, body);
}

Bytes Registration(const std::string& formatIdentifier) {
  Bytes body(formatIdentifier.begin(), formatIdentifier.end());
  return Descriptor(0x05, body);
}

Bytes AdaptationField(const AdaptationSpec& spec) {
  Bytes f;
  f.push_back(0);  // adaptation_field_length, set below
  uint8_t flags = 0;
  if (spec.discontinuity) flags |= 0x80;
  if (spec.randomAccess) flags |= 0x40;
  if (spec.esPriority) flags |= 0x20;
  if (spec.pcrBase) flags |= 0x10;
  if (spec.opcrBase) flags |= 0x08;
  if (spec.spliceCountdown) flags |= 0x04;
  f.push_back(flags);
  // Optional fields take no bytes when absent, and a reader finds them by the flags alone. They
  // must therefore follow in this order: PCR, OPCR, splice countdown.
  if (spec.pcrBase) PutPcr(f, *spec.pcrBase, spec.pcrExtension);
  if (spec.opcrBase) PutPcr(f, *spec.opcrBase, spec.opcrExtension);
  if (spec.spliceCountdown) f.push_back(*spec.spliceCountdown);
  f.insert(f.end(), spec.stuffing, 0xFF);
  // The length does not count its own byte. A field with just a PCR has 8 bytes (length, flags, 6
  // for the PCR) and says 7.
  f[0] = static_cast<uint8_t>(f.size() - 1);
  return f;
}

Bytes PesPacket(const PesSpec& spec) {
  Bytes optional;
  uint8_t ptsDtsFlags = 0;
  // The prefix nibble has to agree with the flags: 3 for a PTS that a DTS follows, 1 for the DTS,
  // 2 for a PTS on its own.
  if (spec.pts && spec.dts) {
    ptsDtsFlags = 0xC0;
    PutTimestamp(optional, 0x3, *spec.pts);
    PutTimestamp(optional, 0x1, *spec.dts);
  } else if (spec.pts) {
    ptsDtsFlags = 0x80;
    PutTimestamp(optional, 0x2, *spec.pts);
  } else if (spec.dts) {
    // DTS without PTS is forbidden; written anyway for fault tests.
    ptsDtsFlags = 0x40;
    PutTimestamp(optional, 0x1, *spec.dts);
  }
  Bytes p{0x00, 0x00, 0x01, spec.streamId};
  // The 3 counts the two flag bytes and the header length byte. A PTS and 100 bytes of payload
  // give 3 + 5 + 100 = 108.
  const size_t length = 3 + optional.size() + spec.payload.size();
  // A length that does not fit into 16 bits is written as 0, just like one that is unbounded by
  // request.
  PutU16(p, spec.unboundedLength || length > 0xFFFF ? 0 : static_cast<uint16_t>(length));
  p.push_back(static_cast<uint8_t>(0x80 | (spec.dataAlignment ? 0x04 : 0)));  // '10', not scrambled
  p.push_back(ptsDtsFlags);
  p.push_back(static_cast<uint8_t>(optional.size()));  // PES_header_data_length
  p.insert(p.end(), optional.begin(), optional.end());
  p.insert(p.end(), spec.payload.begin(), spec.payload.end());
  return p;
}

uint8_t TsBuilder::NextContinuity(uint16_t pid, bool hasPayload) {
  // A PID seen for the first time gets an entry of 0, so its count starts there.
  uint8_t& next = m_next[pid];
  const uint8_t cc = next;
  // The counter steps only with packets that carry payload.
  if (hasPayload) next = (next + 1) & 0x0F;
  return cc;
}

Bytes TsBuilder::MakePacket(const PacketSpec& spec) {
  Bytes af;
  if (spec.adaptation) af = AdaptationField(*spec.adaptation);
  const Bytes payload = spec.hasPayload ? spec.payload : Bytes{};
  // Checked before a counter is taken, so a rejected packet leaves the PID's count as it was.
  if (kHeaderSize + af.size() + payload.size() > kPacketSize) throw std::invalid_argument("packet overflow");

  size_t room = kPacketSize - kHeaderSize - af.size() - payload.size();
  if (room > 0 && (!spec.padWithFF || !spec.hasPayload)) {
    // Fill with adaptation-field stuffing.
    if (af.empty()) {
      // An adaptation field of one byte has room for its length alone. From two bytes on, length
      // and flags come first and the rest is stuffing: a payload of 180 bytes leaves 4, written as
      // 03 00 FF FF.
      if (room == 1) {
        af.push_back(0);  // an empty adaptation field of length 0
      } else {
        AdaptationSpec empty;
        empty.stuffing = room - 2;
        af = AdaptationField(empty);
      }
    } else {
      // The field already there is stretched and its length corrected. A PCR field of 8 bytes in a
      // packet without payload grows to 184 and says 183.
      af.insert(af.end(), room, 0xFF);
      af[0] = static_cast<uint8_t>(af.size() - 1);
    }
    room = 0;
  }

  // A counter given by the caller does not touch the PID's own count, so a duplicate can be
  // inserted without shifting the packets after it.
  const uint8_t cc = spec.continuity ? (*spec.continuity & 0x0F) : NextContinuity(spec.pid, spec.hasPayload);
  Bytes p;
  p.reserve(kPacketSize);
  p.push_back(spec.syncByte);
  p.push_back(static_cast<uint8_t>((spec.transportError ? 0x80 : 0) | (spec.payloadUnitStart ? 0x40 : 0) |
                                   (spec.priority ? 0x20 : 0) | ((spec.pid >> 8) & 0x1F)));
  p.push_back(static_cast<uint8_t>(spec.pid));
  const uint8_t control = static_cast<uint8_t>((af.empty() ? 0 : 0x20) | (spec.hasPayload ? 0x10 : 0));
  p.push_back(static_cast<uint8_t>((spec.scrambling & 0x03) << 6 | control | cc));
  p.insert(p.end(), af.begin(), af.end());
  p.insert(p.end(), payload.begin(), payload.end());
  // Room is left here only when a payload is padded with 0xFF; the adaptation field has taken it
  // otherwise. Either way the packet ends at 188 bytes.
  p.insert(p.end(), room, 0xFF);
  return p;
}

TsBuilder& TsBuilder::Packet(const PacketSpec& spec) {
  // Built before anything is appended, so an exception leaves the output unchanged.
  const Bytes p = MakePacket(spec);
  m_data.insert(m_data.end(), p.begin(), p.end());
  return *this;
}

TsBuilder& TsBuilder::Section(uint16_t pid, const Bytes& section) { return Sections(pid, {section}); }

TsBuilder& TsBuilder::Sections(uint16_t pid, const std::vector<Bytes>& sections, const Bytes& leadIn) {
  // Lay the section bytes out as one run and note where each begins.
  Bytes run(leadIn);
  std::vector<size_t> starts;
  for (const Bytes& s : sections) {
    starts.push_back(run.size());
    run.insert(run.end(), s.begin(), s.end());
  }
  size_t pos = 0;
  size_t nextStart = 0;  // index into starts
  bool first = true;
  // The first pass runs even with nothing to write, so an empty run still produces one packet.
  while (pos < run.size() || first) {
    first = false;
    PacketSpec spec;
    spec.pid = pid;
    size_t room = kMaxPayload;
    // A packet in which a section begins has a pointer_field.
    while (nextStart < starts.size() && starts[nextStart] < pos) ++nextStart;
    const bool begins = nextStart < starts.size() && starts[nextStart] < pos + room - 1;
    if (begins) --room;
    // A single section of 200 bytes puts 183 bytes behind the pointer_field of its first packet
    // and the other 17 into a second, which MakePacket pads with 167 bytes of 0xFF.
    const size_t n = std::min(room, run.size() - pos);
    spec.payload.resize((begins ? 1 : 0) + n);
    if (begins) {
      spec.payloadUnitStart = true;
      // Counts the bytes of the earlier section that stand before the start: a leadIn of 10 bytes
      // gives 10.
      spec.payload[0] = static_cast<uint8_t>(starts[nextStart] - pos);  // pointer_field
    }
    std::copy(run.begin() + static_cast<long>(pos), run.begin() + static_cast<long>(pos + n),
              spec.payload.begin() + (begins ? 1 : 0));
    pos += n;
    Packet(spec);
  }
  return *this;
}

TsBuilder& TsBuilder::Pat(const std::vector<Program>& programs, uint8_t version, uint16_t transportStreamId) {
  PatSpec spec;
  spec.programs = programs;
  spec.version = version;
  spec.transportStreamId = transportStreamId;
  return Pat(spec);
}

TsBuilder& TsBuilder::Pat(const PatSpec& spec) { return Section(kPatPid, PatSection(spec)); }

TsBuilder& TsBuilder::Pmt(uint16_t pmtPid, const PmtSpec& spec) { return Section(pmtPid, PmtSection(spec)); }

TsBuilder& TsBuilder::Pes(uint16_t pid, const PesSpec& spec) {
  const Bytes pes = PesPacket(spec);
  size_t pos = 0;
  bool first = true;
  while (pos < pes.size()) {
    PacketSpec p;
    p.pid = pid;
    // Padding bytes behind the payload would be read as PES data, so a short last packet is filled
    // in front of it instead. A PES packet of 200 bytes splits into 184 and 16, the latter behind
    // a 168-byte adaptation field.
    p.padWithFF = false;
    p.payloadUnitStart = first;
    size_t room = kMaxPayload;
    if (first && spec.firstAdaptation) {
      p.adaptation = spec.firstAdaptation;
      // The field is encoded here just to learn its size; MakePacket encodes it again. With a PCR
      // alone it takes 8 bytes and leaves 176.
      room -= AdaptationField(*spec.firstAdaptation).size();
    }
    const size_t n = std::min(room, pes.size() - pos);
    p.payload.assign(pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + n));
    pos += n;
    first = false;
    Packet(p);
  }
  return *this;
}

TsBuilder& TsBuilder::Pcr(uint16_t pid, uint64_t base, uint16_t extension, bool discontinuity) {
  PacketSpec p;
  p.pid = pid;
  // Without payload the PID's counter does not step, and MakePacket stretches the field over the
  // whole packet.
  p.hasPayload = false;
  AdaptationSpec a;
  a.pcrBase = base;
  a.pcrExtension = extension;
  a.discontinuity = discontinuity;
  p.adaptation = a;
  return Packet(p);
}

TsBuilder& TsBuilder::Null(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    PacketSpec p;
    p.pid = kNullPid;
    // A fixed counter keeps null packets out of m_next.
    p.continuity = 0;
    Packet(p);
  }
  return *this;
}

TsBuilder& TsBuilder::Raw(const Bytes& bytes) {
  // Nothing is aligned: a length that is no multiple of 188 moves later packets off the grid that
  // PacketAt and PacketCount assume.
  m_data.insert(m_data.end(), bytes.begin(), bytes.end());
  return *this;
}

TsBuilder& TsBuilder::Garbage(size_t count, uint32_t seed) {
  // The shift-and-XOR generator would stay at 0 forever, so seed 0 is replaced by 1. Equal seeds
  // give equal bytes.
  uint32_t x = seed ? seed : 1;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint8_t b = static_cast<uint8_t>(x >> 11);
    if (b == 0x47) b = 0x46;
    m_data.push_back(b);
  }
  return *this;
}

TsBuilder& TsBuilder::Truncated(const PacketSpec& spec, size_t keep) {
  // MakePacket takes the counter as for a whole packet, so the next packet of the PID counts on
  // from the cut one. A keep above 188 writes it whole.
  const Bytes p = MakePacket(spec);
  m_data.insert(m_data.end(), p.begin(), p.begin() + static_cast<long>(std::min(keep, p.size())));
  return *this;
}

TsBuilder& TsBuilder::ContinuityJump(uint16_t pid, uint8_t skip) {
  uint8_t& next = m_next[pid];
  // Counts modulo 16, so a skip of 16 changes nothing, while 1 looks like a single lost packet.
  next = (next + skip) & 0x0F;
  return *this;
}

}  // namespace tsbuilder
