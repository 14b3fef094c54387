// New programs, stream selection, stream lists and audio media types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/dshow/mediatype.h"
#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

class DemuxChannelTest : public DemuxFixture {
 protected:
  size_t CountLog(const std::string& line) {
    const std::vector<std::string> log = env.LogMessages();
    return static_cast<size_t>(std::count(log.begin(), log.end(), line));
  }
  void AudioPes(uint16_t pid, uint64_t pts) {
    ts.Pes(pid, {.streamId = 0xC0, .pts = pts, .payload = Filler(300)});
  }
  void MpegPicturePes(uint64_t pts, bool sequence) {
    ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = pts,
                       .payload = Concat({sequence ? MpegSequenceHeader() : Bytes{}, MpegPicture(0, sequence ? 1 : 2)})});
  }
};

TEST_F(DemuxChannelTest, RepeatedReportsAndNewPatVersionsOfTheSameProgramChangeNothing) {
  const ProgramSpec program = MpegProgram();
  Program(program);
  for (int i = 0; i < 3; ++i) {
    MpegPicturePes(kSecond + static_cast<uint64_t>(i) * 3600, true);
    AudioPes(kAudioPid, kSecond + static_cast<uint64_t>(i) * 2160);
  }
  Program(program);  // the same tables again
  Feed();
  EXPECT_EQ(CountLog("New channel found (PAT/PMT/SDT changed)"), 1u);
  EXPECT_EQ(host.audioChangeRequests, 1);
  std::vector<TakenSample> audio = TakeAllAudio();
  std::vector<TakenSample> video = TakeAllVideo();
  ASSERT_EQ(audio.size(), 2u);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_TRUE(audio[0].discontinuity && video[0].discontinuity);
  EXPECT_FALSE(audio[1].discontinuity || video[1].discontinuity);

  // Identical tables under a new PAT version: the program goes on, nothing
  // is flushed, the host is not asked again.
  ProgramSpec again = program;
  again.patVersion = 1;
  const std::vector<int32_t> changesBefore = host.mediaTypeChanges;
  MpegPicturePes(2 * kSecond, true);
  AudioPes(kAudioPid, 2 * kSecond);
  Program(again);
  for (int i = 0; i < 3; ++i) {
    MpegPicturePes(3 * kSecond + static_cast<uint64_t>(i) * 3600, true);
    AudioPes(kAudioPid, 3 * kSecond + static_cast<uint64_t>(i) * 2160);
  }
  Feed();
  EXPECT_TRUE(env.LogContains("OnNewChannel pat version:0->1 keeps the program"));
  EXPECT_EQ(host.audioChangeRequests, 1);
  EXPECT_EQ(host.mediaTypeChanges, changesBefore);
  audio = TakeAllAudio();
  video = TakeAllVideo();
  ASSERT_EQ(audio.size(), 4u);
  ASSERT_EQ(video.size(), 4u);
  EXPECT_EQ(audio[1].ptsBase, 2 * kSecond) << "what was queued stays";
  EXPECT_EQ(video[1].ptsBase, 2 * kSecond);
  EXPECT_FALSE(audio[0].discontinuity || video[0].discontinuity);
}

// Two recordings of the same streams joined: new tables, and the
// counters of the second part start anew at a PES start. That is no loss:
// the last picture before the join (complete only at the next start code)
// and the last audio PES are kept. The same jump without new tables is a
// loss, as before.
TEST_F(DemuxChannelTest, ACounterJumpAtAPesStartAfterNewTablesIsAJoin) {
  for (const bool join : {true, false}) {
    SCOPED_TRACE(join ? "new tables at the jump" : "no new tables");
    ts.Clear();
    Recreate();
    const ProgramSpec program = MpegProgram();
    Program(program);
    for (int i = 0; i < 3; ++i) {
      MpegPicturePes(kSecond + static_cast<uint64_t>(i) * 3600, true);
      AudioPes(kAudioPid, kSecond + static_cast<uint64_t>(i) * 2160);
    }
    Feed();
    const auto losses = [&] {
      const std::vector<std::string> log = env.LogMessages();
      return std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("Continuity error") != std::string::npos;
      });
    };
    const auto lossesBefore = losses();
    if (join) {
      ProgramSpec again = program;
      again.patVersion = 1;
      Program(again);
    }
    ts.ContinuityJump(kVideoPid, 6);
    ts.ContinuityJump(kAudioPid, 6);
    for (int i = 0; i < 3; ++i) {
      MpegPicturePes(3 * kSecond + static_cast<uint64_t>(i) * 3600, true);
      AudioPes(kAudioPid, 3 * kSecond + static_cast<uint64_t>(i) * 2160);
    }
    Feed();
    EXPECT_EQ(losses() - lossesBefore, join ? 0 : 2) << "a loss on the video and the audio PID";
    std::vector<TakenSample> video = TakeAllVideo();
    std::vector<TakenSample> audio = TakeAllAudio();
    // Each stream's last PES waits for a successor.
    EXPECT_EQ(video.size(), join ? 5u : 4u);
    EXPECT_EQ(audio.size(), join ? 5u : 4u);
    if (video.size() >= 3) {
      EXPECT_EQ(video[2].ptsBase, join ? kSecond + 7200 : 3 * kSecond);
    }
  }
}

// Start forgets the program (a new run of the source): the program the
// tables' parser holds is reported again with the next packet, so that
// routing goes on without waiting for the next PMT.
TEST_F(DemuxChannelTest, StartHasTheProgramReportedAgain) {
  Program(MpegProgram());
  for (int i = 0; i < 3; ++i) {
    MpegPicturePes(kSecond + static_cast<uint64_t>(i) * 3600, true);
    AudioPes(kAudioPid, kSecond + static_cast<uint64_t>(i) * 2160);
  }
  Feed();
  EXPECT_EQ(demux->PatVersion(), 0);
  demux->SetTickSourceForTesting(&FastTicks);
  demux->Start();  // no reader: gives up at once, the program unknown
  EXPECT_EQ(demux->PatVersion(), -1);
  TakeAllAudio();
  TakeAllVideo();

  ts.Pcr(kVideoPid, 2 * kSecond);
  for (int i = 0; i < 3; ++i) {
    MpegPicturePes(2 * kSecond + static_cast<uint64_t>(i) * 3600, true);
    AudioPes(kAudioPid, 2 * kSecond + static_cast<uint64_t>(i) * 2160);
  }
  Feed();
  EXPECT_EQ(demux->PatVersion(), 0);
  EXPECT_EQ(CountLog("New channel found (PAT/PMT/SDT changed)"), 2u);
  std::vector<uint64_t> audio;
  for (const TakenSample& s : TakeAllAudio()) audio.push_back(s.ptsBase);
  EXPECT_EQ(audio, (std::vector<uint64_t>{2 * kSecond, 2 * kSecond + 2160}));
  EXPECT_EQ(TakeAllVideo().size(), 2u);
}

// In a multiplex the packets of the other programs are dropped at once;
// the PIDs that routing takes follow the chosen program's tables: audio
// that a new PMT version moves to another PID is delivered from there.
TEST_F(DemuxChannelTest, OtherProgramsAreDroppedAndTheChosenProgramsNewPidsFollowed) {
  constexpr uint16_t kOtherPmt = 0x200, kOtherVideo = 0x201, kOtherAudio = 0x202;
  const auto tables = [&](uint8_t patVersion, uint8_t pmtVersion, uint16_t audioPid) {
    ts.Pat({{1, kPmtPid}, {2, kOtherPmt}}, patVersion);
    ts.Pmt(kPmtPid, {.programNumber = 1, .version = pmtVersion, .pcrPid = kVideoPid,
                     .streams = {{0x02, kVideoPid}, {0x03, audioPid}}});
    ts.Pmt(kOtherPmt, {.programNumber = 2, .pcrPid = kOtherVideo, .streams = {{0x02, kOtherVideo}, {0x03, kOtherAudio}}});
  };
  tables(0, 0, kAudioPid);
  ts.Pcr(kVideoPid, kSecond);
  ts.Pcr(kOtherVideo, 50 * kSecond);
  for (int i = 0; i < 4; ++i) {
    MpegPicturePes(kSecond + static_cast<uint64_t>(i) * 3600, true);
    AudioPes(kAudioPid, kSecond + static_cast<uint64_t>(i) * 2160);
    AudioPes(kOtherAudio, 50 * kSecond + static_cast<uint64_t>(i) * 2160);
    AudioPes(kAudioPid2, 70 * kSecond + static_cast<uint64_t>(i) * 2160);
  }
  // The chosen program's audio moves to kAudioPid2; the old PID goes on
  // carrying something.
  tables(0, 1, kAudioPid2);
  for (int i = 0; i < 4; ++i) {
    MpegPicturePes(2 * kSecond + static_cast<uint64_t>(i) * 3600, true);
    AudioPes(kAudioPid, 60 * kSecond + static_cast<uint64_t>(i) * 2160);
    AudioPes(kAudioPid2, 2 * kSecond + static_cast<uint64_t>(i) * 2160);
    AudioPes(kOtherAudio, 51 * kSecond + static_cast<uint64_t>(i) * 2160);
  }
  Feed();
  std::vector<uint64_t> times;
  for (const TakenSample& s : TakeAllAudio())
    if (s.hasPts) times.push_back(s.ptsBase);
  // A PES is complete once the next one starts: the last of the old PID is
  // dropped at the switch, the last of the new one stays pending.
  const std::vector<uint64_t> expected = {kSecond,     kSecond + 2160,     kSecond + 4320,
                                          2 * kSecond, 2 * kSecond + 2160, 2 * kSecond + 4320};
  EXPECT_EQ(times, expected);
}

TEST_F(DemuxChannelTest, ANewAudioTypeOrVideoTypeIsAnnounced) {
  struct Case {
    const char* name;
    ProgramSpec second;
    std::vector<int32_t> mediaTypeChanges;  // after the second program
    bool formatChangePending;
  };
  const Case cases[] = {
      {"same single audio type", {{{0x02, kVideoPid}, {0x03, kAudioPid2}}}, {}, false},
      {"other single audio type", {{{0x02, kVideoPid}, {0x81, kAudioPid2}}}, {1}, false},
      // Nothing is announced for several streams; the host's choice of the
      // first one then changes the audio type.
      {"two audio streams of another type", {{{0x02, kVideoPid}, {0x81, kAudioPid2}, {0x81, kAudioPid}}}, {1}, false},
      {"MPEG-2 video to H.264", {{{0x1B, kVideoPid}, {0x03, kAudioPid}}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts.Clear();
    Recreate();
    host.audioChangeRequests = 0;
    host.mediaTypeChanges.clear();
    // The first program is found while the pins are not connected yet, as
    // when a source is loaded.
    host.audioConnected = host.videoConnected = false;
    Program(MpegProgram());
    Feed();
    host.audioConnected = host.videoConnected = true;
    ASSERT_TRUE(host.mediaTypeChanges.empty());
    ProgramSpec second = c.second;
    second.patVersion = 1;
    Program(second);
    Feed();
    // In a recording the new types are announced once the pins have taken
    // the old program's samples and come back for more.
    TakeOldProgramSamples();
    EXPECT_EQ(host.mediaTypeChanges, c.mediaTypeChanges);
    EXPECT_EQ(demux->IsVideoFormatChangePending(), c.formatChangePending);
    EXPECT_EQ(demux->IsMediaChanging(), !c.mediaTypeChanges.empty() || c.formatChangePending);
    EXPECT_EQ(host.audioChangeRequests, 2);
  }
  // The pending change is announced once the H.264 format is known.
  host.RebuildIfAsked();
  ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = kSecond, .payload = H264AccessUnit(true, true)});
  ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = kSecond + 3600, .payload = H264AccessUnit(true, false)});
  Feed();
  TakeOldProgramSamples();
  EXPECT_EQ(host.mediaTypeChanges, std::vector<int32_t>{3});
  EXPECT_FALSE(demux->IsVideoFormatChangePending());
  EXPECT_TRUE(env.LogContains("DeMultiplexer: OnMediaFormatChange triggered by mpeg2Parser"));
}

TEST_F(DemuxChannelTest, SetAudioStreamFlushesOnlyForANewMediaType) {
  host.audioConnected = host.videoConnected = false;  // loading
  Program({{{0x02, kVideoPid}, {0x03, kAudioPid}, {0x03, kAudioPid2}, {0x81, 0x106}}});
  Feed();
  host.audioConnected = host.videoConnected = true;
  ASSERT_EQ(demux->GetAudioStreamCount(), 3);

  EXPECT_TRUE(demux->SetAudioStream(3)) << "the count is not an index";
  EXPECT_TRUE(demux->SetAudioStream(-1));
  EXPECT_TRUE(env.LogContains("SetAudioStream : 3"));

  const size_t flushes = CountLog("demux:flushing");
  EXPECT_FALSE(demux->SetAudioStream(1));
  EXPECT_EQ(CountLog("demux:flushing"), flushes) << "same type";
  int32_t index = -1;
  demux->GetAudioStream(index);
  EXPECT_EQ(index, 1);

  demux->SetAudioChanging(true);
  EXPECT_FALSE(demux->SetAudioStream(2));
  EXPECT_EQ(CountLog("demux:flushing"), flushes + 1);
  EXPECT_EQ(host.mediaTypeChanges.back(), 1);
  EXPECT_EQ(host.forceSeeks, 1);
  EXPECT_TRUE(demux->IsMediaChanging());
  EXPECT_FALSE(demux->IsAudioChanging());

  // Back to MPEG audio while the media type is still changing.
  EXPECT_FALSE(demux->SetAudioStream(0));
  EXPECT_TRUE(env.LogContains("SetAudioStream : Media already changing"));
  EXPECT_EQ(CountLog("demux:flushing"), flushes + 1);
}

// An audio stream of another type chosen while a media change is under way
// is not announced then; it follows that change when the host's rebuild of
// the pins did not give the audio pin its type, and only then.
TEST_F(DemuxChannelTest, AnAudioChangeDuringAMediaChangeFollowsIt) {
  for (const bool choiceBeforeReconnect : {true, false}) {
    SCOPED_TRACE(choiceBeforeReconnect ? "chosen before the pins are connected again" : "chosen after that");
    ts.Clear();
    Recreate();
    host.mediaTypeChanges.clear();
    host.forceSeeks = 0;
    host.audioConnected = host.videoConnected = false;  // loading
    Program({{{0x02, kVideoPid}, {0x03, kAudioPid}, {0x81, kAudioPid2}}});
    Feed();
    host.audioConnected = host.videoConnected = true;
    demux->GetAudioStreamMediaType(0, host.audioType);  // the pin connects with stream 0's type
    demux->SetMediaChanging(true);  // a change under way, as a new program's video brings
    host.mediaTypeChanges.push_back(3);
    host.rebuildPending = true;

    const size_t flushes = CountLog("demux:flushing");
    const auto choose = [&] {
      EXPECT_FALSE(demux->SetAudioStream(1));
      EXPECT_TRUE(env.LogContains("SetAudioStream : Media already changing"));
    };
    if (choiceBeforeReconnect) {
      choose();
      host.RebuildIfAsked();  // the pin is connected with stream 1's type
    } else {
      // The pins are connected again, then the choice comes, then the
      // filter is told of the rebuild.
      int32_t index = -1;
      demux->GetAudioStream(index);
      demux->GetAudioStreamMediaType(index, host.audioType);
      choose();
      {
        std::lock_guard<std::mutex> lock(host.recordLock);
        host.rebuildPending = false;
      }
      demux->OnGraphRebuilt();
    }
    const bool follows = !choiceBeforeReconnect;
    const std::vector<int32_t> announced = follows ? std::vector<int32_t>{3, 1} : std::vector<int32_t>{3};
    EXPECT_EQ(host.mediaTypeChanges, announced);
    EXPECT_EQ(demux->IsMediaChanging(), follows);
    EXPECT_EQ(CountLog("demux:flushing"), flushes + (follows ? 1 : 0));
    EXPECT_EQ(host.forceSeeks, follows ? 1 : 0);
    // The rebuild for the audio change ends the wait, with nothing more.
    host.RebuildIfAsked();
    EXPECT_FALSE(demux->IsMediaChanging());
    EXPECT_EQ(host.mediaTypeChanges.size(), follows ? 2u : 1u);
    CMediaType wanted;
    demux->GetAudioStreamMediaType(1, wanted);
    EXPECT_TRUE(host.audioType == wanted);
  }
}

struct SubtitleChoice {
  int32_t count = -1;
  int32_t answer = -1;
  std::string languages;
};
SubtitleChoice g_choice;
void ChooseSubtitle(int32_t count, const SubtitleStreamInfo* streams, int32_t* selected) {
  g_choice.count = count;
  for (int32_t i = 0; i < count; ++i) g_choice.languages += streams[i].language;
  *selected = g_choice.answer;
}

TEST_F(DemuxChannelTest, StreamListsAndTheSubtitleResetCallback) {
  demux->SetSubtitleResetCallback(&ChooseSubtitle);
  g_choice = SubtitleChoice{};
  g_choice.answer = 5;
  const ProgramSpec program{{{0x02, kVideoPid},
                             {0x03, kAudioPid, {tsbuilder::Iso639("deu")}},
                             {0x06, kSubtitlePid, {tsbuilder::Subtitling("deu")}},
                             {0x06, kSubtitlePid + 0x10, {tsbuilder::Subtitling("fra")}}}};
  Program(program);
  Feed();
  EXPECT_EQ(g_choice.count, 2);
  EXPECT_EQ(g_choice.languages, "deufra");
  EXPECT_TRUE(env.LogContains("Calling SetSubtitleStream from OnNewChannel:  5"));
  int32_t selected = -1;
  demux->GetSubtitleStream(selected);
  EXPECT_EQ(selected, 0) << "an index beyond the list is ignored";

  // A new version that changes the program's streams lists them again.
  ProgramSpec next = program;
  next.patVersion = 1;
  next.streams.pop_back();
  next.streams.push_back({0x06, kSubtitlePid + 0x20, {tsbuilder::Subtitling("eng")}});
  g_choice = SubtitleChoice{};
  g_choice.answer = 1;
  Program(next);
  Feed();
  demux->GetSubtitleStream(selected);
  EXPECT_EQ(selected, 1);

  char name[7] = {'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  demux->GetAudioStreamInfo(0, name);
  EXPECT_STREQ(name, "deu");
  demux->GetAudioStreamInfo(1, name);
  EXPECT_EQ(std::string(name, 3), std::string(3, '\0'));
  char language[4] = {};
  EXPECT_FALSE(demux->GetSubtitleStreamLanguage(0, language));
  EXPECT_STREQ(language, "deu");
  EXPECT_TRUE(demux->GetSubtitleStreamLanguage(2, language));
  int32_t count = 0;
  demux->GetSubtitleStreamCount(count);
  EXPECT_EQ(count, 2);
  int32_t type = -1;
  EXPECT_FALSE(demux->GetCurrentSubtitleStreamType(type));
  EXPECT_TRUE(demux->SetSubtitleStream(2));
  EXPECT_FALSE(demux->SetSubtitleStream(0));
}

TEST_F(DemuxChannelTest, AudioMediaTypesAreConstantBlocksByStreamType) {
  struct Case {
    int32_t streamType;
    GUID subtype;
    std::vector<uint8_t> format;
  };
  const GUID aacSubtype = {0x00FF, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  const GUID latmSubtype = {0x01FF, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  // Little-endian WAVEFORMATEX, then MPEG1WAVEFORMAT or the AAC config.
  const std::vector<uint8_t> blockA = {0x50, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00,
                                       0x00, 0x03, 0x00, 0x00, 0x16, 0x00, 0x02, 0x00, 0x00, 0xE8, 0x03, 0x00,
                                       0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> blockB = blockA;
  blockB[12] = 0x01;  // nBlockAlign 1
  blockB[13] = 0x00;
  blockB[30] = 0x16;  // fwHeadFlags
  const std::vector<uint8_t> aac = {0xFF, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0xCE, 0x3E,
                                    0x00, 0x00, 0xAE, 0x02, 0x00, 0x00, 0x02, 0x00, 0x11, 0x90};
  const std::vector<uint8_t> ac3 = {0x00, 0x20, 0x06, 0x00, 0x80, 0xBB, 0x00, 0x00, 0xC0,
                                    0x5D, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
  // WAVE_FORMAT_DTS, 6 channels, 48 kHz, 192000 bytes/s, block 2048.
  const std::vector<uint8_t> dts = {0x08, 0x00, 0x06, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00,
                                    0xEE, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
  const Case cases[] = {
      {0x03, MEDIASUBTYPE_MPEG1Payload, blockA}, {0x04, MEDIASUBTYPE_MPEG2_AUDIO, blockB},
      {0x0F, aacSubtype, aac},                    {0x11, latmSubtype, aac},
      {0x81, MEDIASUBTYPE_DOLBY_AC3, ac3},        {0x84, MEDIASUBTYPE_DOLBY_DDPLUS, ac3},
      {0x87, MEDIASUBTYPE_DOLBY_DDPLUS, ac3},     {0x82, BRISKLET_MEDIASUBTYPE_DTS, dts},
      {0x86, BRISKLET_MEDIASUBTYPE_DTS, dts},
  };
  std::vector<tsbuilder::Stream> streams = {{0x02, kVideoPid}};
  for (size_t i = 0; i < std::size(cases); ++i)
    streams.push_back({static_cast<uint8_t>(cases[i].streamType), static_cast<uint16_t>(0x110 + i)});
  Program({streams});
  Feed();
  ASSERT_EQ(demux->GetAudioStreamCount(), static_cast<int32_t>(std::size(cases)));
  for (size_t i = 0; i <= std::size(cases); ++i) {
    // One past the list: the MPEG-2 audio type.
    const Case& c = i < std::size(cases) ? cases[i] : cases[1];
    SCOPED_TRACE(i);
    CMediaType type;
    demux->GetAudioStreamMediaType(static_cast<int32_t>(i), type);
    EXPECT_TRUE(IsEqualGUID(*type.Type(), MEDIATYPE_Audio));
    EXPECT_TRUE(IsEqualGUID(*type.Subtype(), c.subtype));
    EXPECT_TRUE(IsEqualGUID(*type.FormatType(), FORMAT_WaveFormatEx));
    EXPECT_EQ(type.lSampleSize, 1u);
    EXPECT_FALSE(type.IsFixedSize());
    EXPECT_FALSE(type.IsTemporalCompressed());
    EXPECT_EQ(std::vector<uint8_t>(type.Format(), type.Format() + type.FormatLength()), c.format);
  }
}

// Frames of `count` copies of a header, each `size` bytes.
Bytes Frames(const Bytes& header, size_t size, size_t count) {
  Bytes frame = header;
  frame.resize(size, 0x55);
  Bytes all;
  for (size_t i = 0; i < count; ++i) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// A stream of an MPEG audio type is offered as the format its frames are
// in: AAC in ADTS and AC-3 take their own media types, MPEG audio keeps the
// stream's. Found while loading, the type is there when the pin connects;
// found with the pin connected, it is announced as a media type change:
// live after a flush and with a forced seek, in a recording without either,
// the samples queued kept for the new type.
TEST_F(DemuxChannelTest, AStreamOfAnMpegAudioTypeIsOfferedAsItsFramesShow) {
  const GUID aacSubtype = {0x00FF, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  // ADTS: AAC LC, 48 kHz, two channels, 300-byte frames.
  const Bytes adts = {0xFF, 0xF1, 0x4C, 0x80, 0x25, 0x9F, 0xFC};
  // AC-3: 48 kHz, 192 kbit/s (768-byte frames), bsid 8.
  const Bytes ac3 = {0x0B, 0x77, 0x00, 0x00, 0x14, 0x40, 0x00, 0x00};
  // MPEG-1 layer II, 256 kbit/s, 48 kHz (768-byte frames).
  const Bytes mp2 = {0xFF, 0xFD, 0xC4, 0x04, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    uint8_t streamType;
    Bytes frames;
    GUID subtype;
  };
  const Case cases[] = {
      {"ADTS under MPEG-2 audio", 0x04, Frames(adts, 300, 12), aacSubtype},
      {"ADTS under MPEG-1 audio", 0x03, Frames(adts, 300, 12), aacSubtype},
      {"AC-3 under MPEG-2 audio", 0x04, Frames(ac3, 768, 5), MEDIASUBTYPE_DOLBY_AC3},
      {"MPEG-1 layer II under MPEG-2 audio", 0x04, Frames(mp2, 768, 5), MEDIASUBTYPE_MPEG2_AUDIO},
      {"MPEG-1 layer II as typed", 0x03, Frames(mp2, 768, 5), MEDIASUBTYPE_MPEG1Payload},
  };
  for (const int run : {0, 1, 2}) {
    const bool connected = run > 0;
    const bool live = run == 2;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (connected ? ", pin connected" : ", loading") + (live ? ", live" : ""));
      host.liveTv = live;
      ts.Clear();
      Recreate();
      host.mediaTypeChanges.clear();
      host.forceSeeks = 0;
      host.audioConnected = host.videoConnected = false;
      Program({{{0x02, kVideoPid}, {c.streamType, kAudioPid}}});
      Feed();
      host.audioConnected = host.videoConnected = connected;
      for (int i = 0; i < 2; ++i)
        ts.Pes(kAudioPid, {.streamId = 0xC0, .pts = kSecond + static_cast<uint64_t>(i) * 9000, .payload = c.frames});
      Feed();
      CMediaType type;
      demux->GetAudioStreamMediaType(0, type);
      EXPECT_TRUE(IsEqualGUID(*type.Subtype(), c.subtype));
      const bool changed = !IsEqualGUID(c.subtype, MEDIASUBTYPE_MPEG2_AUDIO) &&
                           !IsEqualGUID(c.subtype, MEDIASUBTYPE_MPEG1Payload);
      EXPECT_EQ(host.mediaTypeChanges, connected && changed ? std::vector<int32_t>{1} : std::vector<int32_t>{});
      EXPECT_EQ(host.forceSeeks, live && changed ? 1 : 0);
      REFERENCE_TIME first = 0, last = 0;
      EXPECT_EQ(demux->GetAudioBufferPts(first, last), connected && !(live && changed) ? 1 : 0) << "the first PES";
      host.audioConnected = host.videoConnected = true;
    }
  }
}

// What the frames showed holds through a new version of the program that
// keeps the stream: the pin is not offered the program's type meanwhile.
TEST_F(DemuxChannelTest, TheFramesTypeHoldsWhenTheProgramIsReportedAgain) {
  const Bytes adts = {0xFF, 0xF1, 0x4C, 0x80, 0x25, 0x9F, 0xFC};
  host.audioConnected = host.videoConnected = false;
  Program({{{0x02, kVideoPid}, {0x04, kAudioPid}}});
  Feed();
  for (int i = 0; i < 2; ++i)
    ts.Pes(kAudioPid, {.streamId = 0xC0, .pts = kSecond + static_cast<uint64_t>(i) * 9000,
                       .payload = Frames(adts, 300, 12)});
  Feed();
  host.audioConnected = host.videoConnected = true;
  ProgramSpec again = {{{0x02, kVideoPid}, {0x04, kAudioPid}, {0x04, kAudioPid2}}};
  again.patVersion = 1;
  again.pmtVersion = 1;
  Program(again);
  Feed();
  CMediaType type;
  demux->GetAudioStreamMediaType(0, type);
  EXPECT_EQ(type.Format() != nullptr ? reinterpret_cast<const WAVEFORMATEX*>(type.Format())->wFormatTag : 0, 0x00FF);
  EXPECT_TRUE(host.mediaTypeChanges.empty());
}

TEST_F(DemuxChannelTest, HdmvLpcmGetsTheBluRayLpcmType) {
  Program({{{0x02, kVideoPid}, {0x80, kAudioPid, {tsbuilder::Registration("HDMV")}}}});
  Feed();
  ASSERT_EQ(demux->GetAudioStreamCount(), 1);
  CMediaType type(&MEDIATYPE_Video);
  demux->GetAudioStreamMediaType(0, type);
  EXPECT_TRUE(IsEqualGUID(*type.Type(), MEDIATYPE_Audio));
  EXPECT_TRUE(IsEqualGUID(*type.Subtype(), BRISKLET_MEDIASUBTYPE_HDMV_LPCM_AUDIO));
  EXPECT_TRUE(IsEqualGUID(*type.FormatType(), FORMAT_WaveFormatEx));
  // PCM, 2 channels, 48 kHz, 16 bits.
  const std::vector<uint8_t> lpcm = {0x01, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00,
                                     0xEE, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(type.Format(), type.Format() + type.FormatLength()), lpcm);
}

// The block names the layout the first frame's header gives (its third byte:
// channel assignment and sampling frequency; its fourth: the depth), read
// as libavcodec's Blu-ray LPCM decoder reads it; a header of reserved
// values leaves the common layout.
TEST_F(DemuxChannelTest, HdmvLpcmBlockTakesTheLayoutOfTheFirstFrameHeader) {
  struct Case {
    uint8_t layout, depth;
    WORD channels;
    DWORD rate;
    WORD bits;
  };
  const Case cases[] = {
      {0x31, 0x40, 2, 48000, 16},   // stereo, 48 kHz, 16 bits
      {0x94, 0xC0, 6, 96000, 24},   // 3/2+LFE, 96 kHz, 24 bits
      {0x15, 0x80, 1, 192000, 20},  // mono, 192 kHz, 20 bits
      {0xB1, 0x40, 8, 48000, 16},   // 3/4+LFE
      {0x41, 0x40, 3, 48000, 16},   // 3/0
      {0x21, 0x40, 2, 48000, 16},   // reserved assignment: the common layout
      {0x32, 0x40, 2, 48000, 16},   // reserved frequency
      {0x31, 0x00, 2, 48000, 16},   // reserved depth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.layout} << " " << int{c.depth});
    Recreate();
    host.mediaTypeChanges.clear();
    Program({{{0x02, kVideoPid}, {0x80, kAudioPid, {tsbuilder::Registration("HDMV")}}}});
    ts.Pes(kAudioPid, {.streamId = 0xBD, .pts = kSecond, .payload = Concat({{0x03, 0xC0, c.layout, c.depth}, Filler(960)})});
    Feed();
    CMediaType type;
    demux->GetAudioStreamMediaType(0, type);
    ASSERT_EQ(type.FormatLength(), sizeof(WAVEFORMATEX));
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.Format());
    EXPECT_EQ(wfx->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wfx->nChannels, c.channels);
    EXPECT_EQ(wfx->nSamplesPerSec, c.rate);
    EXPECT_EQ(wfx->wBitsPerSample, c.bits);
    EXPECT_EQ(wfx->nBlockAlign, c.channels * (c.bits > 16 ? 3 : 2));
    EXPECT_EQ(wfx->nAvgBytesPerSec, c.rate * wfx->nBlockAlign);
    EXPECT_TRUE(host.mediaTypeChanges.empty()) << "the pin is not connected";
  }
}

// A pin that connected before the first header was read took the common
// layout: another layout is announced as a change of the audio type, the
// common one is not.
TEST_F(DemuxChannelTest, HdmvLpcmLayoutReadWithThePinConnectedChangesTheTypeWhenItDiffers) {
  for (const uint8_t layout : {uint8_t{0x94}, uint8_t{0x31}}) {
    SCOPED_TRACE(int{layout});
    Recreate();
    host.mediaTypeChanges.clear();
    host.audioConnected = true;
    Program({.streams = {{0x80, kAudioPid, {tsbuilder::Registration("HDMV")}}}, .pcrPid = kAudioPid});
    Feed();
    host.RebuildIfAsked();
    host.mediaTypeChanges.clear();
    ts.Pes(kAudioPid, {.streamId = 0xBD, .pts = kSecond, .payload = Concat({{0x03, 0xC0, layout, 0x40}, Filler(960)})});
    Feed();
    if (layout == 0x31) {
      EXPECT_TRUE(host.mediaTypeChanges.empty());
    } else {
      EXPECT_EQ(host.mediaTypeChanges, std::vector<int32_t>{1});
    }
  }
}

// A new program whose LPCM stream comes on the same PID is read again: the
// block follows its layout, not the one the program before had.
TEST_F(DemuxChannelTest, HdmvLpcmOfANewProgramIsReadAgain) {
  ProgramSpec program = {.streams = {{0x80, kAudioPid, {tsbuilder::Registration("HDMV")}}}, .pcrPid = kAudioPid};
  Program(program);
  ts.Pes(kAudioPid, {.streamId = 0xBD, .pts = kSecond, .payload = Concat({{0x03, 0xC0, 0x94, 0xC0}, Filler(960)})});
  Feed();
  program.patVersion = 1;
  program.pmtVersion = 1;
  program.pcrPid = kVideoPid;  // another table: a new program
  Program(program);
  ts.Pes(kAudioPid, {.streamId = 0xBD, .pts = 2 * kSecond, .payload = Concat({{0x03, 0xC0, 0x31, 0x40}, Filler(960)})});
  Feed();
  CMediaType type;
  demux->GetAudioStreamMediaType(0, type);
  ASSERT_EQ(type.FormatLength(), sizeof(WAVEFORMATEX));
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.Format());
  EXPECT_EQ(wfx->nChannels, 2);
  EXPECT_EQ(wfx->nSamplesPerSec, 48000u);
  EXPECT_EQ(wfx->wBitsPerSample, 16);
}

}  // namespace
}  // namespace demux_test
