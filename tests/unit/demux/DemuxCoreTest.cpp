// Reading and start-up, the start-up rule for audio, the two waits, PAT
// requests and the end of a memory source.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sources/MemoryBuffer.h"
#include "sources/MemoryReader.h"
#include "tests/unit/demux/DemuxStreams.h"

namespace demux_test {
namespace {

DWORD g_now = 100000;
DWORD FakeNow() { return g_now; }

class DemuxCoreTest : public DemuxFixture {
 protected:
  void AudioPes(uint64_t pts, size_t size = 200) {
    ts.Pes(kAudioPid, {.streamId = 0xC0, .pts = pts, .payload = Filler(size)});
  }
};

TEST_F(DemuxCoreTest, StartEndsOnceAnAudioOnlyProgramIsKnownAndRewinds) {
  Program(AudioProgram());
  for (int i = 0; i < 400; ++i) AudioPes(kSecond + static_cast<uint64_t>(i) * 2160, 600);
  const std::filesystem::path file = env.dir() / "audio.ts";
  testing_support::WriteFile(file, ts.Str());
  FileReader reader;
  reader.SetFileName(file.wstring().c_str());
  ASSERT_EQ(reader.OpenFile(), S_OK);
  demux->SetFileReader(&reader);
  demux->SetTickSourceForTesting(&FastTicks);
  demux->Start();
  EXPECT_EQ(reader.GetPosition(), 0) << "rewound after the first block";
  EXPECT_TRUE(env.LogContains("demux:flushing"));
  EXPECT_FALSE(env.LogContains("demux:endoffile"));
  EXPECT_EQ(demux->GetAudioStreamCount(), 1);
  demux->SetFileReader(nullptr);
}

// The audio stops halfway through a recording: the audio pin's wait for it
// reads ahead only while the video queue holds under its limit, so the
// reader does not run to the end of the file with all the video queued,
// and the video plays on to the end.
TEST_F(DemuxCoreTest, AStreamThatStopsComingDoesNotRunTheReaderToTheEnd) {
  Program(MpegProgram());
  constexpr int kPictures = 400;
  constexpr size_t kPictureSize = 100000;
  for (int i = 0; i < kPictures; ++i) {
    const uint64_t pts = kSecond + static_cast<uint64_t>(i) * 3600;
    const Bytes picture = i % 12 == 0 ? Concat({MpegSequenceHeader(), MpegPicture(0, 1, kPictureSize)})
                                      : MpegPicture(i % 12, 2, kPictureSize);
    ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = pts, .payload = picture});
    if (i < 50) AudioPes(pts, 600);  // two seconds of audio, then none
    if (i % 10 == 0) ts.Pcr(kVideoPid, pts - 9000);
  }
  const std::filesystem::path file = env.dir() / "audio-stops.ts";
  testing_support::WriteFile(file, ts.Str());
  FileReader reader;
  reader.SetFileName(file.wstring().c_str());
  ASSERT_EQ(reader.OpenFile(), S_OK);
  demux->SetFileReader(&reader);
  demux->SetTickSourceForTesting(&FastTicks);
  demux->Start();
  host.RebuildIfAsked();

  size_t audio = 0;
  for (int i = 0; i < 2000; ++i) {
    std::unique_ptr<CBuffer> sample(demux->GetAudio());
    if (sample) ++audio;
    REFERENCE_TIME first = 0, last = 0;
    demux->GetVideoBufferPts(first, last);
  }
  EXPECT_GT(audio, 0u);
  EXPECT_FALSE(demux->EndOfFile());
  EXPECT_LT(reader.GetPosition(), static_cast<LONGLONG>(ts.Size()) - (8 << 20))
      << "the wait for audio read on towards the end";

  size_t video = 0;
  for (int idle = 0; idle < 50;) {
    std::unique_ptr<CBuffer> sample(demux->GetVideo());
    demux->GetAudio();
    if (sample) {
      ++video;
      idle = 0;
    } else {
      ++idle;
    }
  }
  EXPECT_GE(video, static_cast<size_t>(kPictures - 2)) << "the video did not play on to the end";
  demux->SetFileReader(nullptr);
}

TEST_F(DemuxCoreTest, StartOnAnEmptyFileGivesUpWithoutFlushing) {
  const std::filesystem::path file = env.dir() / "empty.ts";
  testing_support::WriteFile(file, "");
  FileReader reader;
  reader.SetFileName(file.wstring().c_str());
  ASSERT_EQ(reader.OpenFile(), S_OK);
  demux->SetFileReader(&reader);
  demux->SetTickSourceForTesting(&FastTicks);
  demux->Start();
  EXPECT_TRUE(env.LogContains("demux:endoffile"));
  EXPECT_FALSE(env.LogContains("demux:flushing"));
  EXPECT_TRUE(demux->EndOfFile());
  demux->SetFileReader(nullptr);
}

TEST_F(DemuxCoreTest, FirstAudioWaitsUntil200MsAreQueued) {
  struct Case {
    uint64_t spanTicks;
    bool videoConnected;
    bool released;
  };
  const Case cases[] = {{199 * 90, false, false}, {200 * 90, false, true}, {900 * 90, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spanTicks / 90);
    host.videoConnected = c.videoConnected;
    ts.Clear();
    Recreate();
    Program(AudioProgram());
    AudioPes(kSecond);
    AudioPes(kSecond + c.spanTicks);
    AudioPes(kSecond + c.spanTicks + 2160);
    Feed();
    host.RebuildIfAsked();
    const std::unique_ptr<CBuffer> sample = demux->GetAudio();
    EXPECT_EQ(sample != nullptr, c.released);
    EXPECT_EQ(demux->m_bAudioVideoReady.load(), c.released);
  }
}

// The audio queued counts up to where its latest PES ends by its frames: a
// PES of 216 ms of MPEG audio is enough on its own (a muxer's long PES, the
// next of which comes only that much later live), one of 192 ms is not,
// and neither are bytes that are no frames.
TEST_F(DemuxCoreTest, FirstAudioCountsTheFramesOfItsLatestPes) {
  struct Case {
    const char* name;
    uint8_t bitRateByte;  // MPEG-1 layer II at 48 kHz: 0x44 64 kbit/s, 0xE4 384 kbit/s
    int frames;           // of 24 ms each
    bool frameHeaders;
    bool released;
  };
  const Case cases[] = {{"216 ms", 0x44, 9, true, true},
                        {"192 ms", 0x44, 8, true, false},
                        {"216 ms in two samples", 0xE4, 9, true, true},
                        {"no frames", 0x44, 9, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.videoConnected = false;
    ts.Clear();
    Recreate();
    Program(AudioProgram());
    const size_t frameSize = c.bitRateByte == 0x44 ? 192 : 1152;
    Bytes payload = Filler(frameSize * static_cast<size_t>(c.frames));
    for (size_t at = 0; c.frameHeaders && at < payload.size(); at += frameSize) {
      payload[at] = 0xFF;
      payload[at + 1] = 0xFD;
      payload[at + 2] = c.bitRateByte;
      payload[at + 3] = 0x00;
    }
    ts.Pes(kAudioPid, {.streamId = 0xC0, .pts = kSecond, .payload = payload});
    // The next PES start completes it (a file).
    AudioPes(kSecond + 90 * 24 * static_cast<uint64_t>(c.frames));
    Feed();
    host.RebuildIfAsked();
    const std::unique_ptr<CBuffer> sample = demux->GetAudio();
    EXPECT_EQ(sample != nullptr, c.released);
  }
}

// A file whose first 200 ms of audio span several read blocks: the first
// call reads ahead until the rule is met and returns the first sample;
// where the file ends before that, the call gives up at the end.
TEST_F(DemuxCoreTest, FirstAudioReadsAheadUntilTheStartUpRuleIsMet) {
  struct Case {
    int pes;
    bool released;
  };
  const Case cases[] = {{40, true}, {6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pes);
    host.videoConnected = false;
    ts.Clear();
    Recreate();
    Program(AudioProgram());
    // 24 ms of audio in 43 packets each: 200 ms take about four blocks.
    for (int i = 0; i < c.pes; ++i) AudioPes(kSecond + static_cast<uint64_t>(i) * 2160, 8000);
    const std::filesystem::path file = env.dir() / "long-pes.ts";
    testing_support::WriteFile(file, ts.Str());
    FileReader reader;
    reader.SetFileName(file.wstring().c_str());
    ASSERT_EQ(reader.OpenFile(), S_OK);
    demux->SetFileReader(&reader);
    demux->SetTickSourceForTesting(&FastTicks);
    demux->Start();
    host.RebuildIfAsked();
    std::unique_ptr<CBuffer> sample(demux->GetAudio());
    EXPECT_EQ(sample != nullptr, c.released);
    if (c.released) {
      EXPECT_LT(reader.GetPosition(), reader.GetLength()) << "read only as far as the rule needs";
    }
    demux->SetFileReader(nullptr);
  }
}

TEST_F(DemuxCoreTest, WaitsEndOnTheirOwnAfter5Seconds) {
  demux->SetTickSourceForTesting(&FakeNow);
  struct Wait {
    const char* name;
    void (CDeMultiplexer::*set)(bool);
    bool (CDeMultiplexer::*is)();
    const char* alert;
  };
  const Wait waits[] = {
      {"media change", &CDeMultiplexer::SetMediaChanging, &CDeMultiplexer::IsMediaChanging,
       "demux: Alert: Wait for Media change cancelled on 5 secs timeout"},
      {"audio selection", &CDeMultiplexer::SetAudioChanging, &CDeMultiplexer::IsAudioChanging,
       "demux: Alert: Wait for Audio stream selection cancelled on 5 secs timeout"},
  };
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.name);
    g_now = 0xFFFFF000;  // across the wrap of the tick counter
    (demux.get()->*w.set)(true);
    g_now += 5000;
    EXPECT_TRUE((demux.get()->*w.is)());
    EXPECT_FALSE(env.LogContains(w.alert));
    g_now += 1;
    EXPECT_FALSE((demux.get()->*w.is)());
    EXPECT_TRUE(env.LogContains(w.alert));
    (demux.get()->*w.set)(true);
    (demux.get()->*w.set)(false);
    EXPECT_FALSE((demux.get()->*w.is)());
  }
  EXPECT_TRUE(env.LogContains("demux:Wait for media format change:1"));
  EXPECT_TRUE(env.LogContains("demux:Wait for Audio stream selection :0"));
}

TEST_F(DemuxCoreTest, RequestNewPatCountsModulo16) {
  struct Case {
    int calls;
    int32_t expected;
  };
  for (const Case& c : {Case{1, 0}, Case{4, 3}, Case{16, 15}, Case{17, 0}}) {
    Recreate();
    for (int i = 0; i < c.calls; ++i) demux->RequestNewPat();
    EXPECT_EQ(demux->RequestedPatVersion(), c.expected) << c.calls;
  }
  EXPECT_TRUE(env.LogContains("Request new PAT = 15"));
}

TEST_F(DemuxCoreTest, RequestedPatHoldsRoutingUntilItArrivesOrTimesOut) {
  demux->SetTickSourceForTesting(&FakeNow);
  g_now = 50000;
  Program(AudioProgram());
  AudioPes(kSecond);
  Feed();
  demux->RequestNewPat();  // asks for version 1
  EXPECT_FALSE(demux->IsNewPatReady());
  AudioPes(2 * kSecond);  // completes the first PES: held back
  AudioPes(3 * kSecond);
  Feed();
  EXPECT_TRUE(TakeAllAudio().empty());

  // The requested version arrives: routing resumes at the next packet.
  ProgramSpec next = AudioProgram();
  next.patVersion = 1;
  Program(next);
  AudioPes(4 * kSecond);
  AudioPes(5 * kSecond);
  Feed();
  EXPECT_TRUE(demux->IsNewPatReady());
  std::vector<TakenSample> samples = TakeAllAudio();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].ptsBase, 4 * kSecond);

  // A request that is never answered stops holding after 10 s.
  demux->RequestNewPat();
  AudioPes(6 * kSecond);
  g_now += 9999;
  Feed();
  EXPECT_TRUE(TakeAllAudio().empty());
  g_now += 1;
  AudioPes(7 * kSecond);
  AudioPes(8 * kSecond);
  Feed();
  samples = TakeAllAudio();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].ptsBase, 7 * kSecond);

  demux->ResetPatVersion();
  EXPECT_TRUE(demux->IsNewPatReady());
}

TEST_F(DemuxCoreTest, MemorySourceEndsAfterMoreThan2SecondsWithoutData) {
  struct Case {
    const char* name;
    DWORD idle;
    bool timeShifting;
    bool paused;
    bool ends;
  };
  const Case cases[] = {
      {"2000 ms", 2000, false, false, false},
      {"2001 ms", 2001, false, false, true},
      {"timeshifting", 60000, true, false, false},
      {"paused", 60000, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recreate();
    host.timeShifting = c.timeShifting;
    host.paused = c.paused;
    CMemoryBuffer buffer;
    CMemoryReader reader(&buffer);
    demux->SetFileReader(&reader);
    demux->SetTickSourceForTesting(&FakeNow);
    g_now = 1000;
    demux->m_lastDataTick = g_now;
    g_now += c.idle;
    EXPECT_EQ(demux->GetAudio(), nullptr);
    EXPECT_EQ(demux->EndOfFile(), c.ends);
    demux->SetFileReader(nullptr);
  }
}

TEST_F(DemuxCoreTest, DamagedAndScrambledPacketsAreNotRouted) {
  Program(AudioProgram());
  const Bytes pes = tsbuilder::PesPacket({.streamId = 0xC0, .pts = kSecond, .payload = Filler(100)});
  ts.Packet({.pid = kAudioPid, .payloadUnitStart = true, .transportError = true, .payload = pes, .padWithFF = false});
  ts.Packet({.pid = kAudioPid, .payloadUnitStart = true, .scrambling = 3, .payload = pes, .padWithFF = false});
  ts.Packet({.pid = kAudioPid, .payloadUnitStart = true, .scrambling = 2, .payload = pes, .padWithFF = false});
  AudioPes(2 * kSecond);
  Feed();
  EXPECT_TRUE(TakeAllAudio().empty());
}

// Two pin threads read and take samples while the host's thread flushes and
// switches audio streams, as seeks and stream selection do.
TEST_F(DemuxCoreTest, PinThreadsAndHostThreadShareTheDemultiplexer) {
  Program({{{0x02, kVideoPid}, {0x03, kAudioPid}, {0x81, kAudioPid2}}});
  for (int i = 0; i < 1500; ++i) {
    const uint64_t t = kSecond + static_cast<uint64_t>(i) * 3600;
    ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = t,
                       .payload = Concat({i % 12 == 0 ? MpegSequenceHeader() : Bytes{}, MpegPicture(i % 12, i % 12 ? 2 : 1, 1500)})});
    ts.Pes(kAudioPid, {.streamId = 0xC0, .pts = t, .payload = Filler(600)});
    ts.Pes(kAudioPid2, {.streamId = 0xBD, .pts = t, .payload = Filler(600)});
    if (i % 10 == 0) ts.Pcr(kVideoPid, t);
  }
  const std::filesystem::path file = env.dir() / "stream.ts";
  testing_support::WriteFile(file, ts.Str());
  FileReader reader;
  reader.SetFileName(file.wstring().c_str());
  ASSERT_EQ(reader.OpenFile(), S_OK);
  demux->SetFileReader(&reader);

  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  auto pin = [&](bool audio) {
    while (!done) {
      host.RebuildIfAsked();
      const std::unique_ptr<CBuffer> sample = audio ? demux->GetAudio() : demux->GetVideo();
      if (sample != nullptr) ++taken;
      if (demux->EndOfFile()) done = true;
    }
  };
  std::thread audioPin(pin, true);
  std::thread videoPin(pin, false);
  for (int i = 0; i < 200 && !done; ++i) {
    demux->SetAudioStream(i % 2);
    if (i % 3 == 0) demux->Flush();
    REFERENCE_TIME first = 0;
    REFERENCE_TIME last = 0;
    demux->GetAudioBufferPts(first, last);
    demux->GetVideoBufferPts(first, last);
    std::this_thread::yield();
  }
  // Let the pins run to the end.
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  audioPin.join();
  videoPin.join();
  EXPECT_GT(taken.load(), 0);
  demux->SetFileReader(nullptr);
}

}  // namespace
}  // namespace demux_test
