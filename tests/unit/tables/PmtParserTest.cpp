/*
 * Feeds hand-built PMT sections to the PMT parser and checks the PID table it fills: which streams
 * become video, audio, subtitle, teletext or other entries, and with what type and language.
 * Parse() turns a spec into a section, FeedSection() cuts that into packets on the parser's PID,
 * and the result is read back through table(). Tests that parse twice with one Parsed check what
 * carries over from section to section, while the loops over cases take a new one each time. The
 * last test writes raw section bodies instead, with length fields that do not fit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tables/PmtParser.h"
#include "tests/support/TestEnv.h"
#include "tools/tsbuilder/TsBuilder.h"

using testing_support::IsolatedEnvironment;
using tsbuilder::Bytes;
using tsbuilder::PmtSpec;
using tsbuilder::Stream;
using tsbuilder::TsBuilder;

namespace {

constexpr uint16_t kPmtPid = 0x1000;

// A section may take more than one packet, so all packets of the builder are handed on in order
// before anyone looks at the result.
void FeedSection(CPmtParser& parser, const Bytes& section) {
  TsBuilder ts;
  ts.Section(kPmtPid, section);
  for (size_t i = 0; i < ts.PacketCount(); ++i) parser.OnTsPacket(ts.PacketAt(i));
}

struct Parsed {
  CPmtParser parser;
  // The PID is set before any packet is fed and has to be the one FeedSection() writes on.
  Parsed() { parser.SetPid(kPmtPid); }
  const CPidTable& table() const { return parser.GetPidInfo(); }
};

void Parse(Parsed& p, const PmtSpec& spec) { FeedSection(p.parser, tsbuilder::PmtSection(spec)); }

// Stops at the first NUL, so it does not show what lies behind the text; tests that care about the
// padding compare all seven bytes instead.
std::string Lang(const AudioPidInfo& a) { return std::string(a.Lang); }

}  // namespace

// The PIDs are numbered so that a record's index gives its PID: video from 0x101, audio from
// 0x110. HEVC on 0x105 comes after the audio streams in the PMT yet is the fifth video record,
// since order is kept within each list. The program descriptor in front has to be stepped over to
// reach the first stream.
TEST(PmtParser, StreamTypesMapToVideoAndAudioRecordsInPmtOrder) {
  Parsed p;
  Parse(p, {.programNumber = 0x1234,
            .pcrPid = 0x101,
            .programDescriptors = {tsbuilder::Descriptor(0x09, {1, 2, 3, 4})},
            .streams = {{0x1B, 0x101},
                        {0x02, 0x102},
                        {0x01, 0x103},
                        {0x10, 0x104},
                        {0x03, 0x110},
                        {0x04, 0x111},
                        {0x0F, 0x112},
                        {0x11, 0x113},
                        {0x81, 0x114},
                        {0x84, 0x115},
                        {0x87, 0x116},  // ATSC E-AC-3
                        {0x82, 0x117},  // DTS
                        {0x86, 0x118},  // DTS-HD
                        {0x24, 0x105},  // HEVC
                        {0x83, 0x121},  // not taken outside an HDMV program
                        {0x05, 0x123}}});
  const CPidTable& t = p.table();
  ASSERT_TRUE(p.parser.IsReady());
  EXPECT_EQ(t.PmtPid, kPmtPid);
  EXPECT_EQ(t.PcrPid, 0x101);
  EXPECT_EQ(t.ServiceId, 0x1234);
  const int videoTypes[] = {0x1B, 0x02, 0x01, 0x10, 0x24};
  ASSERT_EQ(t.videoPids.size(), std::size(videoTypes));
  for (size_t i = 0; i < std::size(videoTypes); ++i) {
    EXPECT_EQ(t.videoPids[i].Pid, 0x101 + i);
    EXPECT_EQ(t.videoPids[i].StreamType, videoTypes[i]);
  }
  // Some stream types are folded together: 0x87 is recorded as 0x84 and 0x86 as 0x82, so the type
  // in the PMT cannot be read back from an audio record.
  const int audioTypes[] = {0x03, 0x04, 0x0F, 0x11, 0x81, 0x84, 0x84, 0x82, 0x82};
  ASSERT_EQ(t.audioPids.size(), std::size(audioTypes));
  for (size_t i = 0; i < std::size(audioTypes); ++i) {
    EXPECT_EQ(t.audioPids[i].Pid, 0x110 + i);
    EXPECT_EQ(t.audioPids[i].AudioServiceType, audioTypes[i]);
    // Without a language descriptor the text is UNK and the other four bytes are zero. The
    // explicit length of 7 keeps those NULs in the comparison.
    EXPECT_EQ(std::string(t.audioPids[i].Lang, 7), std::string("UNK\0\0\0\0", 7));
  }
  EXPECT_TRUE(t.subtitlePids.empty());
  // What is not delivered is still listed, with its codec.
  ASSERT_EQ(t.otherPids.size(), 2u);
  EXPECT_EQ(t.otherPids[0].Pid, 0x121);
  EXPECT_EQ(t.otherPids[0].StreamType, 0x83);
  EXPECT_STREQ(t.otherPids[0].Codec, "unknown");
  EXPECT_STREQ(t.otherPids[1].Codec, "data");
}

// The codec follows from the stream type, the stream's descriptors and the program's registration
// together. An EAC3 registration overrides stream type 0x81, while an MPEG audio type keeps its
// own type despite a DTS descriptor. A program registration can work either way: 0x86 is DTS on
// its own but gives no audio under CUEI, and 0x85 gives none on its own but becomes 0x82 under
// HDMV.
TEST(PmtParser, RegistrationsAndDescriptorsNameTheAudioCodec) {
  using tsbuilder::Descriptor;
  using tsbuilder::Iso639;
  using tsbuilder::Registration;
  struct Case {
    const char* what;
    uint8_t streamType;
    std::vector<Bytes> descriptors;
    std::vector<Bytes> programDescriptors;
    int type;  // the one record's type; 0: no audio record
  } cases[] = {
      {"E-AC-3 as ffmpeg writes it", 0x87, {Registration("EAC3"), Descriptor(0xCC, {0x00})}, {}, 0x84},
      {"ATSC AC-3", 0x81, {Registration("AC-3"), Descriptor(0x81, {0x04, 0x30, 0x04, 0x00})}, {}, 0x81},
      {"E-AC-3 registered on 0x81", 0x81, {Registration("EAC3")}, {}, 0x84},
      {"private data, AC-3 registration", 0x06, {Iso639("deu"), Registration("AC-3")}, {}, 0x81},
      {"private data, ATSC E-AC-3 descriptor", 0x06, {Descriptor(0xCC, {0x00})}, {}, 0x84},
      {"private data, DVB DTS descriptor", 0x06, {Descriptor(0x7B, {0x00, 0x00, 0x00, 0x00, 0x00})}, {}, 0x82},
      {"private data, DTS registration", 0x06, {Registration("DTS2")}, {}, 0x82},
      {"DVB AC-3 and its registration: one record", 0x06, {tsbuilder::Ac3Descriptor(), Registration("AC-3")}, {}, 0x81},
      {"registration on a video type", 0x02, {Registration("AC-3")}, {}, 0},
      {"DTS descriptor on an MPEG audio type", 0x04, {Descriptor(0x7B, {0, 0, 0, 0, 0})}, {}, 0x04},
      {"0x86 of an SCTE program", 0x86, {}, {Registration("CUEI")}, 0},
      {"LPCM of an HDMV program", 0x80, {}, {Registration("HDMV")}, 0x80},
      {"DTS-HD of an HDMV program", 0x85, {}, {Registration("HDMV")}, 0x82},
      {"0x85 elsewhere", 0x85, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p;
    Parse(p, {.programDescriptors = c.programDescriptors, .streams = {{c.streamType, 0x200, c.descriptors}}});
    const CPidTable& t = p.table();
    // These cases check only that no audio record appears; which other list takes the stream is
    // left open here.
    if (c.type == 0) {
      EXPECT_TRUE(t.audioPids.empty());
      continue;
    }
    // One record is expected even where stream type, registration and descriptor all name the
    // codec, so a later sign must refine the record and not add another.
    ASSERT_EQ(t.audioPids.size(), 1u);
    EXPECT_EQ(t.audioPids[0].AudioServiceType, c.type);
    EXPECT_TRUE(t.videoPids.empty());
    EXPECT_TRUE(t.otherPids.empty());
  }
  Parsed p;
  Parse(p, {.streams = {{0x06, 0x200, {Iso639("deu"), Registration("EAC3")}}}});
  ASSERT_EQ(p.table().audioPids.size(), 1u);
  EXPECT_EQ(Lang(p.table().audioPids[0]), "deu");
}

// A private data stream has no audio record until a descriptor names its codec. A language read
// before that has to be held until the record exists, and one read afterwards has to be written
// into the record already there.
TEST(PmtParser, Ac3AndIsoLanguageInEitherOrder) {
  using tsbuilder::Ac3Descriptor;
  using tsbuilder::Eac3Descriptor;
  using tsbuilder::Iso639;
  struct Case {
    std::vector<Bytes> descriptors;
    uint16_t type;
  } cases[] = {
      {{Iso639("deu"), Ac3Descriptor()}, 0x81},
      {{Ac3Descriptor(), Iso639("deu")}, 0x81},
      {{Iso639("deu"), Eac3Descriptor()}, 0x84},
      {{Eac3Descriptor(), Iso639("deu")}, 0x84},
  };
  for (const Case& c : cases) {
    Parsed p;
    Parse(p, {.pcrPid = 0x100, .streams = {{0x06, 0x200, c.descriptors}}});
    ASSERT_EQ(p.table().audioPids.size(), 1u);
    EXPECT_EQ(p.table().audioPids[0].Pid, 0x200);
    EXPECT_EQ(Lang(p.table().audioPids[0]), "deu");
    EXPECT_EQ(p.table().audioPids[0].AudioServiceType, c.type);
  }
}

TEST(PmtParser, RecordsComeInDescriptorOrderAndAPidMayRepeat) {
  // Stream type 0x81 with an AC-3 descriptor gives two records: the one of
  // the stream type, then the one of the descriptor; the language reaches
  // both.
  Parsed p;
  Parse(p, {.streams = {{0x81, 0x300, {tsbuilder::Ac3Descriptor(), tsbuilder::Iso639("fra")}}}});
  // An AC-3 registration on 0x81 adds no second record, but this descriptor does, so code that
  // reads audioPids must not treat the PID as a unique key.
  ASSERT_EQ(p.table().audioPids.size(), 2u);
  for (const AudioPidInfo& a : p.table().audioPids) {
    EXPECT_EQ(a.Pid, 0x300);
    EXPECT_EQ(a.AudioServiceType, 0x81);
    EXPECT_EQ(Lang(a), "fra");
  }
}

TEST(PmtParser, TwoLanguagesOfOneDescriptor) {
  Parsed p;
  Parse(p, {.streams = {{0x04, 0x200, {tsbuilder::Iso639(std::vector<std::string>{"eng", "ger"})}}}});
  ASSERT_EQ(p.table().audioPids.size(), 1u);
  // The two codes are joined without a separator and fill six of the seven bytes; the last stays
  // NUL.
  EXPECT_EQ(std::string(p.table().audioPids[0].Lang, 7), std::string("engger\0", 7));
  // Three languages: only the first is taken.
  Parse(p, {.streams = {{0x04, 0x200, {tsbuilder::Iso639(std::vector<std::string>{"eng", "ger", "fra"})}}}});
  // Both sections carry the spec's default version, yet the second is decoded and replaces the
  // audio list: had its record been appended, "engger" would still stand at index 0.
  EXPECT_EQ(std::string(p.table().audioPids[0].Lang, 7), std::string("eng\0\0\0\0", 7));
}

TEST(PmtParser, PendingLanguageGoesToItsOwnPid) {
  // Two languages wait for AC-3 descriptors of repeated PIDs; each must end
  // up on its own PID.
  using tsbuilder::Ac3Descriptor;
  using tsbuilder::Iso639;
  Parsed p;
  // Both languages are waiting when the first AC-3 descriptor arrives. With room for just one,
  // "fra" would have replaced "eng" and 0x201 would get the wrong language, so the waiting ones
  // must be told apart by PID.
  Parse(p, {.streams = {{0x06, 0x201, {Iso639("eng")}},
                        {0x06, 0x202, {Iso639("fra")}},
                        {0x06, 0x201, {Ac3Descriptor()}},
                        {0x06, 0x202, {Ac3Descriptor()}}}});
  ASSERT_EQ(p.table().audioPids.size(), 2u);
  EXPECT_EQ(Lang(p.table().audioPids[0]), "eng");
  EXPECT_EQ(Lang(p.table().audioPids[1]), "fra");
}

TEST(PmtParser, DvbSubtitlesOnlyOnPrivateDataStreams) {
  Parsed p;
  // 0x210 lists two languages but gives one record, under the first of them. 0x211 has a
  // subtitling descriptor too, but its stream type 0x05 keeps it out of the subtitle list.
  Parse(p, {.streams = {{0x06, 0x210, {tsbuilder::Subtitling(std::vector<tsbuilder::SubtitlingEntry>{{"fin"}, {"swe"}})}},
                        {0x05, 0x211, {tsbuilder::Subtitling("nor")}},
                        {0x06, 0x212, {tsbuilder::Subtitling("dan"), tsbuilder::Iso639("isl")}}}});
  const CPidTable& t = p.table();
  ASSERT_EQ(t.subtitlePids.size(), 2u);
  EXPECT_EQ(t.subtitlePids[0].Pid, 0x210);
  EXPECT_EQ(t.subtitlePids[0].SubtitleServiceType, 0x06);
  EXPECT_STREQ(t.subtitlePids[0].Lang, "fin");
  EXPECT_EQ(t.subtitlePids[1].Pid, 0x212);
  EXPECT_STREQ(t.subtitlePids[1].Lang, "isl");  // a later ISO 639 descriptor names it
  EXPECT_TRUE(t.audioPids.empty());
}

TEST(PmtParser, TeletextSubtitlePages) {
  // The page number is the magazine times 100 plus the page byte read as two decimal digits:
  // magazine 1 with 0x50 gives 150, not 180. The entry of type 0x01, page 100, is not stored,
  // while types 0x02 and 0x05 are.
  const Bytes teletext = tsbuilder::Teletext({{"deu", 0x02, 1, 0x50}, {"deu", 0x01, 1, 0x00}, {"eng", 0x05, 0, 0x88}});
  Parsed p;
  Parse(p, {.streams = {{0x06, 0x230, {teletext}}}});
  // Pages are kept from section to section, so a new one has to be checked against those already
  // stored; otherwise this second PMT would leave four entries instead of two.
  Parse(p, {.version = 1, .streams = {{0x06, 0x230, {teletext}}}});  // a repeated PMT adds nothing
  const CPidTable& t = p.table();
  EXPECT_EQ(t.TeletextPid, 0x230);
  ASSERT_EQ(t.TeletextInfo.size(), 2u);
  EXPECT_EQ(t.TeletextInfo[0].Page, 150);
  EXPECT_EQ(t.TeletextInfo[0].ServiceType, 0x02);
  EXPECT_EQ(std::string(t.TeletextInfo[0].Lang, 3), "deu");
  EXPECT_EQ(t.TeletextInfo[1].Page, 88);
  EXPECT_EQ(t.TeletextInfo[1].ServiceType, 0x05);
  EXPECT_TRUE(t.HasTeletextPage(150));
  EXPECT_FALSE(t.HasTeletextPage(100));
  // A PMT without teletext resets the PID but keeps the pages.
  Parse(p, {.version = 2, .streams = {{0x02, 0x100}}});
  EXPECT_EQ(p.table().TeletextPid, 0);
  EXPECT_EQ(p.table().TeletextInfo.size(), 2u);
}

TEST(PmtParser, StreamType0x80IsVideoUnlessMarkedHdmv) {
  Parsed plain;
  // A bare 0x80 is recorded as MPEG-2 video, so the record holds 0x02 and not the type from the
  // PMT.
  Parse(plain, {.streams = {{0x80, 0x1011}}});
  ASSERT_EQ(plain.table().videoPids.size(), 1u);
  EXPECT_EQ(plain.table().videoPids[0].StreamType, 0x02);
  EXPECT_TRUE(plain.table().audioPids.empty());

  Parsed hdmv;
  // The registration follows the type byte within the stream's entry, so 0x1100 cannot be settled
  // as video before its descriptors are read. The mark outlasts its stream: 0x1101 has no
  // descriptor and still gives no video record, nor does it add an audio one.
  Parse(hdmv, {.streams = {{0x80, 0x1100, {tsbuilder::Registration("HDMV")}}, {0x80, 0x1101}}});
  EXPECT_TRUE(hdmv.table().videoPids.empty());  // once seen, the rest of the section is LPCM too
  ASSERT_EQ(hdmv.table().audioPids.size(), 1u);
  EXPECT_EQ(hdmv.table().audioPids[0].Pid, 0x1100);
  EXPECT_EQ(hdmv.table().audioPids[0].AudioServiceType, 0x80);

  Parsed other;
  // A registration other than HDMV leaves 0x80 as video.
  Parse(other, {.streams = {{0x80, 0x1100, {tsbuilder::Registration("AC-3")}}}});
  ASSERT_EQ(other.table().videoPids.size(), 1u);
}

TEST(PmtParser, EmptyPmtAndOtherTables) {
  Parsed p;
  // The right PID is not enough: a section with table id 0x42 must not be taken for a PMT.
  FeedSection(p.parser, tsbuilder::LongSection({.tableId = 0x42, .body = Bytes(20, 0)}));
  EXPECT_FALSE(p.parser.IsReady());
  // A PMT without streams still counts as received, so a ready parser may hold a table with
  // nothing to play.
  Parse(p, {.programNumber = 9, .pcrPid = 0x100});
  EXPECT_TRUE(p.parser.IsReady());
  EXPECT_EQ(p.table().PcrPid, 0);  // set only by stream entries
  EXPECT_EQ(p.table().PmtPid, kPmtPid);
  EXPECT_EQ(p.table().ServiceId, 9);
  EXPECT_TRUE(p.table().videoPids.empty());
}

namespace {

// A PMT section with a CRC, built from raw body bytes (after
// last_section_number).
Bytes RawPmt(const Bytes& body) { return tsbuilder::LongSection({.tableId = 0x02, .tableIdExtension = 1, .body = body}); }

}  // namespace

// section_length covers five header bytes, the body and four CRC bytes, so it is the body size
// plus 9. In "descriptor at the end" the body has 9 bytes, section_length is 18, and the
// descriptor would start at index 8 + 9 = 17, the first CRC byte. In "language at the end" the
// body has 11 bytes and the language would start at index 19, again the first CRC byte, so it must
// not be read as text.
TEST(PmtParser, LengthsThatRunPastTheSectionStopTheWalk) {
  IsolatedEnvironment env;
  struct Case {
    const char* what;
    Bytes body;
    // Includes a stream whose own descriptors are broken, since its type and PID were read before
    // them; that is why "descriptor too long" expects 2.
    size_t videoRecords;
    // Null means that the log is not looked at, not that it must be empty.
    const char* log;
  } cases[] = {
      // A descriptor whose length runs past the section: streams before it stay.
      {"descriptor too long",
       {0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x01, 0xF0, 0x04, 0x0A, 0xF0, 0x64, 0x65},
       2, nullptr},
      // ES_info_length far beyond the section: the descriptor header lands in the CRC.
      {"es info too long", {0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xFF, 0xFF, 0x05, 0x00}, 1, nullptr},
      // program_info_length past the end: no stream loop at all.
      {"program info too long", {0xE1, 0x00, 0xFF, 0xFF, 0x02, 0xE1, 0x00, 0xF0, 0x00}, 0, nullptr},
      // Program descriptors whose lengths overshoot program_info_length.
      {"program descriptors overshoot", {0xE1, 0x00, 0xF0, 0x02, 0x09, 0xFF, 0x02, 0xE1, 0x00, 0xF0, 0x00}, 0, nullptr},
      // A descriptor that starts at section_length - 1: check1.
      {"descriptor at the end", {0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xF0, 0x02}, 1, "pmt parser check1"},
      // An ISO 639 descriptor whose language would reach the CRC: check2.
      {"language at the end", {0xE1, 0x00, 0xF0, 0x00, 0x03, 0xE1, 0x00, 0xF0, 0x05, 0x0A, 0x03}, 0, "pmt parser check2"},
  };
  for (const Case& c : cases) {
    Parsed p;
    FeedSection(p.parser, RawPmt(c.body));
    // A bad length ends the walk but does not reject the section: the parser becomes ready with
    // whatever it had gathered by then, even if that is nothing.
    EXPECT_TRUE(p.parser.IsReady()) << c.what;
    EXPECT_EQ(p.table().videoPids.size(), c.videoRecords) << c.what;
    if (c.log) {
      EXPECT_TRUE(env.LogContains(c.log)) << c.what;
    }
  }
}
