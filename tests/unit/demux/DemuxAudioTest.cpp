// Audio PES samples, subtitle packets, teletext packets and the late-sample
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sources/MemoryBuffer.h"
#include "sources/MemoryReader.h"
#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

// A PES split over packets as the builder does it, with the continuity
// counter moved on before packet `jumpBefore` (-1: none).
void PesWithJump(tsbuilder::TsBuilder& ts, uint16_t pid, const tsbuilder::PesSpec& spec, int jumpBefore) {
  const Bytes pes = tsbuilder::PesPacket(spec);
  size_t pos = 0;
  for (int index = 0; pos < pes.size(); ++index) {
    const size_t n = std::min<size_t>(184, pes.size() - pos);
    if (index == jumpBefore) ts.ContinuityJump(pid);
    ts.Packet({.pid = pid,
               .payloadUnitStart = index == 0,
               .payload = Bytes(pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + n)),
               .padWithFF = false});
    pos += n;
  }
}

tsbuilder::PesSpec AudioPes(uint64_t pts, size_t size, uint8_t seed = 1) {
  return {.streamId = 0xC0, .pts = pts, .payload = Filler(size, seed)};
}

class DemuxAudioTest : public DemuxFixture {};

TEST_F(DemuxAudioTest, PesIsCutInto8192ByteSamplesAndOnlyTheFirstIsTimed) {
  Program(AudioProgram());
  const tsbuilder::PesSpec first = AudioPes(kSecond, 20000);
  ts.Pes(kAudioPid, first);
  ts.Pes(kAudioPid, AudioPes(2 * kSecond, 100));
  Feed();

  const std::vector<TakenSample> samples = TakeAllAudio();
  ASSERT_EQ(samples.size(), 3u) << "the second PES is complete only when a third begins";
  EXPECT_EQ(samples[0].bytes.size(), 8178u);
  EXPECT_EQ(samples[1].bytes.size(), 8192u);
  EXPECT_EQ(samples[2].bytes.size(), 3630u);
  Bytes joined;
  for (const TakenSample& s : samples) joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
  EXPECT_EQ(joined, first.payload);
  EXPECT_TRUE(samples[0].hasTime);
  EXPECT_EQ(samples[0].mediaTime, 10000000);
  EXPECT_FALSE(samples[1].hasTime);
  EXPECT_FALSE(samples[2].hasTime);
  EXPECT_FALSE(samples[1].discontinuity || samples[2].discontinuity);
}

// Live, the next PES start comes a PES's duration later: a PES whose header
// gives its length is queued with its last packet, and what the PID carries
// after its end and before the next start belongs to no PES. From a file,
// and for a PES of open length, the next PES start completes it.
TEST_F(DemuxAudioTest, LiveAPesThatGivesItsLengthIsCompleteWithItsLastPacket) {
  struct Case {
    const char* name;
    bool live;
    bool openLength;
    bool queuedAlone;
  };
  const Case cases[] = {{"live", true, false, true},
                        {"from a file", false, false, false},
                        {"live, open length", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.timeShifting = c.live;
    ts.Clear();
    Recreate();
    Program(AudioProgram());
    tsbuilder::PesSpec first = AudioPes(kSecond, 1000, 1);
    first.unboundedLength = c.openLength;
    ts.Pes(kAudioPid, first);
    Feed();
    std::vector<TakenSample> samples = TakeAllAudio();
    ASSERT_EQ(samples.size(), c.queuedAlone ? 1u : 0u);
    if (c.live && !c.openLength) {
      EXPECT_EQ(samples[0].bytes, first.payload);
      EXPECT_EQ(samples[0].mediaTime, 10000000);
      // Payload after the end of the PES, then the next PES.
      ts.Packet({.pid = kAudioPid, .payloadUnitStart = false, .payload = Filler(184, 9), .padWithFF = false});
      const tsbuilder::PesSpec second = AudioPes(2 * kSecond, 500, 2);
      ts.Pes(kAudioPid, second);
      Feed();
      samples = TakeAllAudio();
      ASSERT_EQ(samples.size(), 1u);
      EXPECT_EQ(samples[0].bytes, second.payload);
      EXPECT_FALSE(samples[0].discontinuity);
    } else {
      ts.Pes(kAudioPid, AudioPes(2 * kSecond, 500, 2));
      Feed();
      samples = TakeAllAudio();
      // Live, the next PES, which gives its length, is complete too.
      ASSERT_EQ(samples.size(), c.live ? 2u : 1u);
      EXPECT_EQ(samples[0].bytes, first.payload);
    }
  }
  host.timeShifting = false;
}

// A faulty second PES of four: which PES survive, and which sample carries
// the discontinuity mark (the very first one carries the mark of the new
// program).
TEST_F(DemuxAudioTest, FaultsDropOnePesAndMarkTheNextSample) {
  enum class Fault { JumpExactly10s, JumpAbove10s, ContinuityGapInside, RepeatedCounter, NoStartCode, NoPayload };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<uint64_t> keptPts;  // PTS of the kept PES, in order
    std::vector<bool> marks;
    const char* logLine;
  };
  const uint64_t t0 = kSecond;
  const uint64_t tenSeconds = 10 * kSecond;
  const Case cases[] = {
      {"difference of exactly 10 s", Fault::JumpExactly10s, {t0, t0 + tenSeconds, t0 + tenSeconds + 9000},
       {true, false, false}, nullptr},
      {"difference above 10 s", Fault::JumpAbove10s, {t0, t0 + tenSeconds + 10 + 9000}, {true, true},
       "DeMultiplexer::FillAudio pts jump found : 10.000111 11.000111, 1.000000"},
      // Each PES takes three packets: counters 0-2, then 3-5.
      {"continuity gap inside the PES", Fault::ContinuityGapInside, {t0, 3 * kSecond}, {true, true},
       "Audio Continuity error... 5 ( prev 3 )"},
      {"repeated continuity counter", Fault::RepeatedCounter, {t0, 3 * kSecond}, {true, true},
       "Audio Continuity error... 5 ( prev 5 )"},
      {"PES without start code", Fault::NoStartCode, {t0, 3 * kSecond}, {true, true}, "Pes header 0-0-1 fail"},
      {"PES without payload", Fault::NoPayload, {t0, 3 * kSecond}, {true, true}, " No data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::IsolatedEnvironment caseEnv;
    ts.Clear();
    Recreate();
    Program(AudioProgram());
    ts.Pes(kAudioPid, AudioPes(t0, 500));
    uint64_t next = 3 * kSecond;
    switch (c.fault) {
      case Fault::JumpExactly10s:
        ts.Pes(kAudioPid, AudioPes(t0 + tenSeconds, 500));
        next = t0 + tenSeconds + 9000;
        break;
      case Fault::JumpAbove10s:
        ts.Pes(kAudioPid, AudioPes(t0 + tenSeconds + 10, 500));
        next = t0 + tenSeconds + 10 + 9000;  // the jump became the reference
        break;
      case Fault::ContinuityGapInside: PesWithJump(ts, kAudioPid, AudioPes(2 * kSecond, 500), 1); break;
      case Fault::RepeatedCounter: {
        PesWithJump(ts, kAudioPid, AudioPes(2 * kSecond, 500), -1);
        const uint8_t* last = ts.PacketAt(ts.PacketCount() - 1);
        ts.Raw(Bytes(last, last + 188));  // the same packet again
        break;
      }
      case Fault::NoStartCode:
        ts.Packet({.pid = kAudioPid, .payloadUnitStart = true, .payload = Filler(184)});
        break;
      case Fault::NoPayload: ts.Pes(kAudioPid, AudioPes(2 * kSecond, 0)); break;
    }
    ts.Pes(kAudioPid, AudioPes(next, 500));
    ts.Pes(kAudioPid, AudioPes(next + 9000, 500));
    Feed();

    const std::vector<TakenSample> samples = TakeAllAudio();
    ASSERT_EQ(samples.size(), c.keptPts.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].ptsBase, c.keptPts[i]) << i;
      EXPECT_EQ(samples[i].discontinuity, c.marks[i]) << i;
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(caseEnv.LogContains(c.logLine)) << c.logLine;
    }
  }
}

// One PES cut into packets, each packet's payload and whether it starts
// the PES.
struct PesPackets {
  Bytes payload;  // the PES payload, as the sample must carry it
  std::vector<Bytes> pieces;
};

PesPackets CutPes(const tsbuilder::PesSpec& spec) {
  PesPackets out{spec.payload, {}};
  const Bytes pes = tsbuilder::PesPacket(spec);
  for (size_t pos = 0; pos < pes.size(); pos += 184)
    out.pieces.emplace_back(pes.begin() + static_cast<long>(pos),
                            pes.begin() + static_cast<long>(std::min(pes.size(), pos + 184)));
  return out;
}

// Two MPEG audio streams of the same type whose packets alternate, A then
// B; the host switches from A to B between two packets. Whatever the
// counters do, the samples are whole PES: A's up to the last one completed
// before the switch, then B's from its first PES that starts after it, and
// that one carries the mark.
TEST_F(DemuxAudioTest, AudioSwitchDeliversWholePesOfOneStreamAndMarksTheNewOne) {
  // A's PES take 4 packets, B's 5, so the streams' PES starts fall apart.
  std::vector<PesPackets> pesA, pesB;
  for (int i = 0; i < 10; ++i) {
    const uint64_t pts = kSecond + static_cast<uint64_t>(i) * 2160;
    pesA.push_back(CutPes(AudioPes(pts, 700, static_cast<uint8_t>(0x10 + i))));
    pesB.push_back(CutPes(AudioPes(pts, 900, static_cast<uint8_t>(0x80 + i))));
  }
  struct Slot {
    size_t pes;
    size_t piece;
  };
  auto slots = [](const std::vector<PesPackets>& list) {
    std::vector<Slot> out;
    for (size_t p = 0; p < list.size(); ++p)
      for (size_t k = 0; k < list[p].pieces.size(); ++k) out.push_back({p, k});
    return out;
  };
  const std::vector<Slot> slotsA = slots(pesA), slotsB = slots(pesB);

  struct Case {
    const char* name;
    size_t switchBefore;  // index of the first B packet routed after the switch
    bool lockStep;        // B's counter is A's previous one + 1
  };
  const Case cases[] = {
      {"B mid-PES, counters in lock step", 7, true},
      {"B mid-PES, counters unrelated", 7, false},
      {"B's next packet starts a PES, counters in lock step", 10, true},
      {"A at a PES start, B mid-PES, counters in lock step", 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts.Clear();
    Recreate();
    Program({{{0x03, kAudioPid}, {0x03, kAudioPid2}}, kAudioPid});
    auto write = [&](size_t from, size_t to) {
      for (size_t j = from; j < to; ++j) {
        for (const bool isB : {false, true}) {
          const std::vector<Slot>& list = isB ? slotsB : slotsA;
          if (j >= list.size()) continue;
          const PesPackets& pes = (isB ? pesB : pesA)[list[j].pes];
          const uint8_t counter = isB ? static_cast<uint8_t>(c.lockStep ? j + 1 : j + 7) : static_cast<uint8_t>(j);
          ts.Packet({.pid = isB ? kAudioPid2 : kAudioPid,
                     .payloadUnitStart = list[j].piece == 0,
                     .continuity = static_cast<uint8_t>(counter & 0x0F),
                     .payload = pes.pieces[list[j].piece],
                     .padWithFF = false});
        }
      }
    };
    // Every A packet up to the one before B's packet `switchBefore`.
    write(0, c.switchBefore);
    ts.Packet({.pid = kAudioPid, .payloadUnitStart = slotsA[c.switchBefore].piece == 0,
               .continuity = static_cast<uint8_t>(c.switchBefore & 0x0F),
               .payload = pesA[slotsA[c.switchBefore].pes].pieces[slotsA[c.switchBefore].piece],
               .padWithFF = false});
    Feed();
    ASSERT_FALSE(demux->SetAudioStream(1));
    // The rest: B's packet `switchBefore` first, then both again.
    const size_t j = c.switchBefore;
    ts.Packet({.pid = kAudioPid2, .payloadUnitStart = slotsB[j].piece == 0,
               .continuity = static_cast<uint8_t>((c.lockStep ? j + 1 : j + 7) & 0x0F),
               .payload = pesB[slotsB[j].pes].pieces[slotsB[j].piece],
               .padWithFF = false});
    write(j + 1, std::max(slotsA.size(), slotsB.size()));
    Feed();

    // A's PES completed before the switch: those whose successor started
    // at or before A's packet `switchBefore`.
    std::vector<const PesPackets*> expected;
    for (size_t p = 0; p + 1 < pesA.size(); ++p) {
      const auto next = std::find_if(slotsA.begin(), slotsA.end(), [&](const Slot& s) { return s.pes == p + 1; });
      if (static_cast<size_t>(next - slotsA.begin()) <= c.switchBefore) expected.push_back(&pesA[p]);
    }
    const size_t fromA = expected.size();
    // B's PES that start at or after its packet `switchBefore`, but the
    // last, which nothing completes.
    for (size_t p = 0; p + 1 < pesB.size(); ++p) {
      const auto start = std::find_if(slotsB.begin(), slotsB.end(), [&](const Slot& s) { return s.pes == p; });
      if (static_cast<size_t>(start - slotsB.begin()) >= c.switchBefore) expected.push_back(&pesB[p]);
    }

    const std::vector<TakenSample> samples = TakeAllAudio();
    EXPECT_EQ(samples.size(), expected.size());
    for (size_t i = 0; i < std::min(samples.size(), expected.size()); ++i) {
      EXPECT_EQ(samples[i].bytes, expected[i]->payload) << "sample " << i << " is not one whole PES";
      // The first sample carries the mark of the new program.
      EXPECT_EQ(samples[i].discontinuity, i == 0 || i == fromA) << "sample " << i;
    }
  }
}

TEST_F(DemuxAudioTest, ContinuityCounterWrapsWithoutError) {
  Program(AudioProgram());
  ts.SetContinuity(kAudioPid, 14);
  ts.Pes(kAudioPid, AudioPes(kSecond, 600));  // counters 14, 15, 0, 1
  ts.Pes(kAudioPid, AudioPes(2 * kSecond, 10));
  Feed();
  EXPECT_EQ(TakeAllAudio().size(), 1u);
  EXPECT_FALSE(env.LogContains("Audio Continuity error... 0 ( prev f )"));
}

// Routing opens with the first timestamp of the stream that clocks the
// program (its video, else its audio) when no PCR came before it: a late
// first PCR, or none at all, loses no sample.
TEST_F(DemuxAudioTest, RoutingOpensAtTheFirstPcrOrClockTimestamp) {
  for (const uint16_t pcrPid : {kAudioPid, uint16_t{0x1FFF}}) {
    Recreate();
    ts.Pat({{1, kPmtPid}});
    ts.Pmt(kPmtPid, {.pcrPid = pcrPid, .streams = {{0x03, kAudioPid}}});
    ts.Pes(kAudioPid, AudioPes(kSecond, 100));
    ts.Pes(kAudioPid, AudioPes(2 * kSecond, 100));
    if (pcrPid == kAudioPid) ts.Pcr(kAudioPid, kSecond);
    ts.Pes(kAudioPid, AudioPes(3 * kSecond, 100));
    ts.Pes(kAudioPid, AudioPes(4 * kSecond, 100));
    Feed();
    const std::vector<TakenSample> samples = TakeAllAudio();
    ASSERT_EQ(samples.size(), 3u) << pcrPid;
    EXPECT_EQ(samples[0].ptsBase, kSecond) << pcrPid;
  }
}

TEST_F(DemuxAudioTest, QueuesKeepAtMost8001Samples) {
  host.subtitleConnected = true;
  host.subtitleRenderer = true;
  Program({{{0x03, kAudioPid}, {0x06, kSubtitlePid, {tsbuilder::Subtitling("deu")}}}, kAudioPid});
  constexpr int kPes = 8003;
  for (int i = 0; i < kPes; ++i) {
    ts.Pes(kAudioPid, AudioPes(kSecond + static_cast<uint64_t>(i) * 90, 10));
    ts.Pes(kSubtitlePid, {.streamId = 0xBD, .pts = kSecond, .payload = Filler(10, static_cast<uint8_t>(i))});
  }
  Feed();
  REFERENCE_TIME first = 0;
  REFERENCE_TIME last = 0;
  EXPECT_EQ(demux->GetAudioBufferPts(first, last), 8001);
  const std::vector<TakenSample> audio = TakeAllAudio();
  ASSERT_EQ(audio.size(), 8001u);
  // 8002 PES were complete; the oldest went.
  EXPECT_EQ(audio.front().ptsBase, kSecond + 90);
  // The source has ended: what is queued is still taken.
  demux->SetEndOfFile(true);
  const std::vector<TakenSample> subtitles = TakeAllSubtitles();
  ASSERT_EQ(subtitles.size(), 8001u);
  EXPECT_EQ(subtitles.front().bytes[187], Filler(10, 2)[9]) << "the third subtitle packet comes first";
}

// An audio PES that never ends is dropped once past its cap and the stream
// resyncs at the next PES start; the queue holds a bounded count of bytes
// when nobody takes from it.
TEST_F(DemuxAudioTest, PesAndQueueAreBoundedInBytes) {
  Program(AudioProgram());
  ts.Pes(kAudioPid, AudioPes(kSecond, 100));
  ts.Pes(kAudioPid, AudioPes(2 * kSecond, CDeMultiplexer::kMaxAudioPesBytes + 20000));
  ts.Pes(kAudioPid, AudioPes(3 * kSecond, 100));
  ts.Pes(kAudioPid, AudioPes(4 * kSecond, 100));
  Feed();
  EXPECT_TRUE(env.LogContains("demux:aud PES longer than 1048576 bytes dropped"));
  const std::vector<TakenSample> samples = TakeAllAudio();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].ptsBase, kSecond);
  EXPECT_EQ(samples[1].ptsBase, 3 * kSecond);
  EXPECT_TRUE(samples[1].discontinuity);

  ts.Clear();
  Recreate();
  Program(AudioProgram());
  const size_t pesCount = CDeMultiplexer::kMaxQueuedAudioBytes / 8000 + 100;
  for (size_t i = 0; i < pesCount; ++i) ts.Pes(kAudioPid, AudioPes(kSecond + i * 1800, 8000));
  Feed();
  REFERENCE_TIME first = 0;
  REFERENCE_TIME last = 0;
  const int32_t queued = demux->GetAudioBufferPts(first, last);
  EXPECT_LE(static_cast<size_t>(queued) * 8000, CDeMultiplexer::kMaxQueuedAudioBytes);
  EXPECT_GT(static_cast<size_t>(queued) * 8000, CDeMultiplexer::kMaxQueuedAudioBytes - 8192);
}

TEST_F(DemuxAudioTest, SubtitlePacketsNeedTheRendererAndCarryThePcrOfTheirPesStart) {
  host.subtitleConnected = true;
  const ProgramSpec program{{{0x02, kVideoPid}, {0x06, kSubtitlePid, {tsbuilder::Subtitling("eng")}}}};
  Program(program);
  ts.Pes(kSubtitlePid, {.streamId = 0xBD, .pts = kSecond, .payload = Filler(400)});
  Feed();
  EXPECT_TRUE(TakeAllSubtitles().empty()) << "no renderer, no subtitle PID";
  EXPECT_TRUE(host.subtitlePids.empty());

  host.subtitleRenderer = true;
  duration.firstStartPcr.Base = 12345;
  duration.firstStartPcr.Valid = true;
  // Three packets; a new PCR between them does not change their stamp.
  const Bytes pes = tsbuilder::PesPacket({.streamId = 0xBD, .pts = 2 * kSecond, .payload = Filler(400)});
  ts.Pcr(kVideoPid, 2 * kSecond);
  for (size_t pos = 0, index = 0; pos < pes.size(); pos += 184, ++index) {
    const size_t n = std::min<size_t>(184, pes.size() - pos);
    ts.Packet({.pid = kSubtitlePid,
               .payloadUnitStart = index == 0,
               .payload = Bytes(pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + n)),
               .padWithFF = false});
    if (index == 0) ts.Pcr(kVideoPid, 3 * kSecond);
  }
  ts.Packet({.pid = kSubtitlePid, .adaptation = tsbuilder::AdaptationSpec{}, .hasPayload = false});
  Feed();

  EXPECT_EQ(host.subtitlePids, std::vector<int32_t>{kSubtitlePid});
  EXPECT_EQ(host.subtitleFirstPcrs, std::vector<int64_t>{12345});
  EXPECT_TRUE(env.LogContains("Calling SetSubtitlePid"));
  EXPECT_TRUE(env.LogContains(" done - SetFirstPcr"));
  const std::vector<TakenSample> samples = TakeAllSubtitles();
  ASSERT_EQ(samples.size(), 3u) << "the packet without payload is not queued";
  for (const TakenSample& s : samples) {
    EXPECT_EQ(s.bytes.size(), 188u);
    EXPECT_EQ(s.bytes[0], 0x47);
    EXPECT_EQ(s.ptsBase, 2 * kSecond);
  }

  demux->SetHoldSubtitle(true);
  ts.Pes(kSubtitlePid, {.streamId = 0xBD, .pts = 4 * kSecond, .payload = Filler(10)});
  Feed();
  EXPECT_TRUE(TakeAllSubtitles().empty()) << "held";
  demux->SetHoldSubtitle(false);
  EXPECT_EQ(TakeAllSubtitles().size(), 1u);
}

struct TeletextRecord {
  std::vector<std::string> calls;
  std::vector<int64_t> eventValues;
};
TeletextRecord g_teletext;

void OnTeletextPacket(const uint8_t* packet, int32_t length) {
  g_teletext.calls.push_back("packet " + std::to_string(length) + " " + std::to_string(packet[0]));
}
void OnTeletextEvent(int32_t code, int64_t value) {
  g_teletext.calls.push_back("event " + std::to_string(code));
  if (code == 5) g_teletext.eventValues.push_back(value);
}
void OnTeletextServiceInfo(int32_t page, int32_t type, int32_t l1, int32_t l2, int32_t l3) {
  g_teletext.calls.push_back("info " + std::to_string(page) + " " + std::to_string(type) + " " +
                             std::string{static_cast<char>(l1), static_cast<char>(l2), static_cast<char>(l3)});
}

TEST_F(DemuxAudioTest, TeletextReportsServiceInfoOnceAndTimesEachPacket) {
  g_teletext = {};
  const Bytes teletext = tsbuilder::Teletext({{"deu", 0x02, 1, 0x50}, {"eng", 0x05, 2, 0x88}});
  const ProgramSpec program{{{0x02, kVideoPid}, {0x06, kTeletextPid, {teletext}}}};
  Program(program, 5 * kSecond);
  ts.Pes(kTeletextPid, {.streamId = 0xBD, .pts = kSecond, .payload = Filler(40)});
  Feed();
  EXPECT_TRUE(g_teletext.calls.empty()) << "no callbacks installed";

  demux->SetTeletextServiceInfoCallback(&OnTeletextServiceInfo);
  demux->SetTeletextEventCallback(&OnTeletextEvent);
  demux->SetTeletextTSPacketCallback(&OnTeletextPacket);
  duration.firstStartPcr.Base = 2 * kSecond;
  host.compensation = 10000000;  // 1 s
  ts.Pes(kTeletextPid, {.streamId = 0xBD, .pts = kSecond, .payload = Filler(40)});
  ts.Pes(kTeletextPid, {.streamId = 0xBD, .pts = kSecond, .payload = Filler(40)});
  Feed();
  const std::vector<std::string> expected = {"info 150 2 deu", "info 288 5 eng", "event 5", "packet 188 71",
                                             "event 5", "packet 188 71"};
  EXPECT_EQ(g_teletext.calls, expected);
  // 5 s of stream PCR - 1 s of compensation - 2 s of first PCR.
  EXPECT_EQ(g_teletext.eventValues, (std::vector<int64_t>{2 * 90000, 2 * 90000}));
  EXPECT_TRUE(env.LogContains("Calling Teletext Service info callback"));

  demux->CallTeletextEventCallback(0, -1);
  EXPECT_EQ(g_teletext.calls.back(), "event 0");
}

// The late checks compare like with like: the sample's media time against the
// compensated play clock. With a first PCR of 1000 s a raw PTS would lead by
// some 1000 s and never be late.
TEST_F(DemuxAudioTest, LateSamplesAtTheLiveEndAskForARendererPause) {
  struct Case {
    const char* name;
    bool video;
    double clockSeconds;  // compensation + play clock
    bool pause;
    const char* logLine;
  };
  // The sample checked has media time 1.000 s.
  const Case cases[] = {
      {"audio 0.5 s ahead", false, 0.5, false, "Demux : Audio to render 0.500 Sec"},
      {"audio 0.05 s ahead", false, 0.95, true,
       "Demux : Audio to render too late= 0.050 Sec, rendering will be paused for a while"},
      {"video 0.3 s ahead", true, 0.7, false, "Demux : Video to render 0.300 Sec"},
      {"video 0.1 s ahead", true, 0.9, true,
       "Demux : Video to render too late = 0.100 Sec, rendering will be paused for a while"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::IsolatedEnvironment caseEnv;
    host.pauseRenderer = false;
    host.streamCompensated = true;
    host.compensation = static_cast<REFERENCE_TIME>(c.clockSeconds * 5000000);
    host.playClock = static_cast<REFERENCE_TIME>(c.clockSeconds * 5000000);
    ts.Clear();
    Recreate();
    duration.firstStartPcr.Base = 1000 * kSecond;
    duration.firstStartPcr.Valid = true;
    CMemoryBuffer buffer;
    CMemoryReader reader(&buffer);
    demux->SetFileReader(&reader);

    const uint64_t t = 1001 * kSecond;
    Program(H264Program(), 1000 * kSecond);
    if (c.video) ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = t, .payload = H264AccessUnit(true, true)});
    else ts.Pes(kAudioPid, AudioPes(t, 300));
    ts.Null();
    buffer.PutBuffer(ts.Data().data(), static_cast<int>(ts.Size()));
    host.RebuildIfAsked();
    demux->GetAudio();
    // The next read is short again: the live end is reached before the
    // sample above is completed by the next PES.
    const size_t before = ts.Size();
    if (c.video) ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = t + 3600, .payload = H264AccessUnit(true, false)});
    else ts.Pes(kAudioPid, AudioPes(t + 2160, 300));
    ts.Null();
    buffer.PutBuffer(ts.Data().data() + before, static_cast<int>(ts.Size() - before));
    demux->GetAudio();

    EXPECT_EQ(host.pauseRenderer, c.pause);
    EXPECT_TRUE(caseEnv.LogContains(c.logLine)) << c.logLine;
    demux->SetFileReader(nullptr);
  }
}

}  // namespace
}  // namespace demux_test
