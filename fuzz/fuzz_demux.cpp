// The whole demultiplexer over arbitrary bytes, as the filter drives it:
// a reader over the input, the start-up read that finds the program, the
// duration scan, then the pins taking audio, video and subtitle samples
// until the source has ended.
//
// The input is prefixed with a PAT, a PMT and a PCR that name a program on
// the PIDs ffmpeg's muxer uses (video 0x100 carrying the PCR, audio 0x101),
// with a second audio stream, DVB subtitles and teletext beside them, so
// that every path is reachable from the first packet. The first input byte
// chooses the stream types, the reader (file or memory) and which pins are
// connected; the rest is the stream.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "platform/dshow/mediatype.h"
#include "sources/FileReader.h"
#include "sources/MemoryBuffer.h"
#include "sources/MemoryReader.h"
#include "tests/support/QuietDemuxHost.h"
#include "tools/tsbuilder/TsBuilder.h"

namespace {

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
constexpr uint16_t kSubtitlePid = 0x102;
constexpr uint16_t kSecondAudioPid = 0x103;
constexpr uint16_t kTeletextPid = 0x104;

// A clock that moves on by 250 ms on every reading, about what reading a
// block takes on a slow live source: the start-up limit, the waits and the
// idle end of a memory source pass after some twenty reads, as they can in
// a real run, without waiting for them in real time (a second per reading
// passed the 5 s start-up before a picture could parse).
DWORD g_tick = 0;
DWORD FastTicks() { return g_tick += 250; }

void OnTeletextPacket(const uint8_t* packet, int32_t length) {
  volatile uint8_t sink = packet[0] ^ packet[length - 1];
  (void)sink;
}
void OnTeletextEvent(int32_t, int64_t) {}
void OnTeletextServiceInfo(int32_t, int32_t, int32_t, int32_t, int32_t) {}
void OnSubtitleReset(int32_t count, const SubtitleStreamInfo* streams, int32_t* selected) {
  if (count > 0 && streams != nullptr) *selected = 0;
}

using FuzzHost = testing_support::QuietDemuxHost;

struct Choice {
  uint8_t videoType;  // 0: no video stream
  uint8_t audioType;
  std::vector<tsbuilder::Bytes> audioDescriptors;
};

Choice Choose(uint8_t config) {
  static const uint8_t kVideo[4] = {0x02, 0x1B, 0x01, 0};
  Choice c{kVideo[config & 3], 0x03, {}};
  switch ((config >> 2) & 7) {
    case 0: c.audioType = 0x03; break;
    case 1: c.audioType = 0x04; break;
    case 2: c.audioType = 0x0F; break;
    case 3: c.audioType = 0x11; break;
    case 4: c.audioType = 0x81; break;
    case 5: c.audioType = 0x06; c.audioDescriptors = {tsbuilder::Ac3Descriptor()}; break;
    case 6: c.audioType = 0x06; c.audioDescriptors = {tsbuilder::Eac3Descriptor()}; break;
    default: c.audioType = 0x06; c.audioDescriptors = {tsbuilder::AacDescriptor()}; break;
  }
  return c;
}

tsbuilder::Bytes Prefix(const Choice& c) {
  tsbuilder::TsBuilder ts;
  ts.Pat({{1, kPmtPid}});
  tsbuilder::PmtSpec pmt;
  pmt.programNumber = 1;
  pmt.pcrPid = kVideoPid;
  if (c.videoType != 0) pmt.streams.push_back({c.videoType, kVideoPid, {}});
  auto first = c.audioDescriptors;
  first.push_back(tsbuilder::Iso639("eng"));
  pmt.streams.push_back({c.audioType, kAudioPid, first});
  pmt.streams.push_back({0x03, kSecondAudioPid, {tsbuilder::Iso639("deu")}});
  pmt.streams.push_back({0x06, kSubtitlePid, {tsbuilder::Subtitling("eng")}});
  pmt.streams.push_back({0x06, kTeletextPid, {tsbuilder::Teletext({{"eng", 0x02, 1, 0x50}, {"deu", 0x05, 8, 0x77}})}});
  ts.Pmt(kPmtPid, pmt);
  ts.Pcr(kVideoPid, 0);
  return ts.Data();
}

std::string TempPath() {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/brisklet-fuzz-demux-" + std::to_string(getpid()) + ".ts";
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void Touch(const CBuffer* sample) {
  if (sample == nullptr) return;
  volatile uint8_t sink = 0;
  if (sample->Length() > 0) sink = sample->Data()[0] ^ sample->Data()[sample->Length() - 1];
  REFERENCE_TIME time = 0;
  sample->MediaTime(time);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines go nowhere: the data folder has no log folder.
  setenv("BRISKLET_DATA_DIR", "/nonexistent-brisklet-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t config = data[0];
  const Choice choice = Choose(config);
  tsbuilder::Bytes stream = Prefix(choice);
  stream.insert(stream.end(), data + 1, data + size);
  const bool memorySource = (config & 0x20) != 0;

  FuzzHost host;
  host.subtitleRenderer = true;
  CTsDuration duration;
  CMemoryBuffer buffer;
  CMemoryReader memoryReader(&buffer);
  FileReader fileReader;
  FileReader durationReader;
  const std::string path = TempPath();
  FileReader* reader = &memoryReader;
  if (memorySource) {
    // The RTSP thread delivers in blocks of its own size.
    for (size_t at = 0; at < stream.size(); at += 1316) {
      const size_t n = stream.size() - at < 1316 ? stream.size() - at : 1316;
      buffer.PutBuffer(stream.data() + at, static_cast<int>(n));
    }
  } else {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
    fileReader.SetFileName(Wide(path).c_str());
    durationReader.SetFileName(Wide(path).c_str());
    if (fileReader.OpenFile() != S_OK || durationReader.OpenFile() != S_OK) return 0;
    reader = &fileReader;
  }

  {
    CDeMultiplexer demux(host, duration);
    demux.SetTickSourceForTesting(&FastTicks);
    demux.m_bRelaxedMode = (config & 0x40) != 0;
    demux.SetTeletextTSPacketCallback(&OnTeletextPacket);
    demux.SetTeletextEventCallback(&OnTeletextEvent);
    demux.SetTeletextServiceInfoCallback(&OnTeletextServiceInfo);
    demux.SetSubtitleResetCallback(&OnSubtitleReset);
    demux.SetFileReader(reader);

    // Load: the pins are not connected yet.
    host.audioConnected = host.videoConnected = host.subtitleConnected = false;
    demux.Start();
    if (!memorySource) {
      duration.SetReader(&durationReader);
      duration.ScanDuration();
      fileReader.SetPosition(0, FILE_BEGIN);
    }
    host.audioConnected = true;
    host.videoConnected = (config & 0x80) == 0;
    host.subtitleConnected = true;

    int idle = 0;
    for (int round = 0; round < 200000 && idle < 8; ++round) {
      if (host.audioRequest) {
        host.audioRequest = false;
        demux.SetAudioStream(round & 1 ? 1 : 0);
      }
      if (host.rebuild) {
        host.rebuild = false;
        demux.SetMediaChanging(false);
      }
      const std::unique_ptr<CBuffer> audio = demux.GetAudio();
      const std::unique_ptr<CBuffer> video = demux.GetVideo();
      const std::unique_ptr<CBuffer> subtitle = demux.GetSubtitle();
      const bool none = audio == nullptr && video == nullptr && subtitle == nullptr;
      Touch(audio.get());
      Touch(video.get());
      Touch(subtitle.get());
      idle = none && demux.EndOfFile() ? idle + 1 : 0;
    }

    // What the pins ask for when they connect.
    CMediaType type;
    demux.GetVideoStreamMediaType(type);
    for (int32_t i = 0, n = demux.GetAudioStreamCount(); i < n && i < 8; ++i) {
      char name[8] = {};
      demux.GetAudioStreamInfo(i, name);
      CMediaType audioType;
      demux.GetAudioStreamMediaType(i, audioType);
    }
  }
  if (!memorySource) {
    fileReader.CloseFile();
    durationReader.CloseFile();
    unlink(path.c_str());
  }
  return 0;
}
