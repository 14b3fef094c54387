// A plain filter stand-in for the demultiplexer's tests: every flag the
// demultiplexer reads is a field, every notification is recorded. It answers
// the request for an audio stream as a TV host does, by selecting the first
// stream, and leaves the graph rebuild after a media type change to the test
// (RebuildIfAsked), as a host does it later on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "platform/dshow/mediatype.h"
#include "sources/FileReader.h"
#include "tools/tsbuilder/TsBuilder.h"

namespace demux_test {

class TestDemuxHost : public IDemuxHost {
 public:
  bool audioConnected = true;
  bool videoConnected = true;
  bool subtitleConnected = false;
  bool allowSlowMotion = false;
  bool sourceActive = true;
  bool timeShifting = false;
  bool liveTv = false;
  bool seeking = false;
  bool stopping = false;
  bool paused = false;
  bool streamCompensated = false;
  REFERENCE_TIME compensation = 0;
  REFERENCE_TIME playClock = 0;
  std::atomic<bool> pauseRenderer{false};
  bool subtitleRenderer = false;
  // Select stream 0 when asked to choose an audio stream.
  bool answerAudioRequest = true;
  CDeMultiplexer* demux = nullptr;

  std::atomic<int> forceSeeks{0};
  std::atomic<int> audioChangeRequests{0};
  std::atomic<int> subtitleChannelChanges{0};
  bool rebuildPending = false;
  // The audio pin's media type as of the last rebuild that named it.
  CMediaType audioType;
  std::vector<int32_t> mediaTypeChanges;
  std::vector<std::array<int32_t, 7>> videoFormatChanges;
  std::vector<int32_t> subtitlePids;
  std::vector<int64_t> subtitleFirstPcrs;
  CCritSec durationLock;
  // Notifications may come from several threads at once.
  std::mutex recordLock;

  // The host's graph rebuild: the audio pin, when the change names it, is
  // connected again with the type the demultiplexer offers now, and the
  // filter is told (IBrisklet::OnGraphRebuild).
  void RebuildIfAsked() {
    int32_t mask = 0;
    {
      std::lock_guard<std::mutex> lock(recordLock);
      if (!rebuildPending || demux == nullptr) return;
      rebuildPending = false;
      mask = mediaTypeChanges.empty() ? 0 : mediaTypeChanges.back();
    }
    if ((mask & 1) != 0) {
      int32_t index = 0;
      demux->GetAudioStream(index);
      CMediaType offered;
      demux->GetAudioStreamMediaType(index, offered);
      audioType = offered;
    }
    demux->OnGraphRebuilt();
  }

  bool IsAudioPinConnected() override { return audioConnected; }
  bool IsVideoPinConnected() override { return videoConnected; }
  bool IsSubtitlePinConnected() override { return subtitleConnected; }
  bool AllowSlowMotionDuringZapping() override { return allowSlowMotion; }
  bool AudioPinHasMediaType(const CMediaType& type) override { return audioType == type; }
  bool IsSourceActive() override { return sourceActive; }
  bool IsTimeShifting() override { return timeShifting; }
  bool IsLiveTv() override { return liveTv; }
  bool IsSeeking() override { return seeking; }
  bool IsStopping() override { return stopping; }
  bool IsFilterPaused() override { return paused; }
  bool IsStreamCompensated() override { return streamCompensated; }
  REFERENCE_TIME GetCompensation() override { return compensation; }
  REFERENCE_TIME GetPlayClock() override { return playClock; }
  bool IsPauseRendererRequested() override { return pauseRenderer; }
  void SetPauseRenderer(bool pause) override { pauseRenderer = pause; }
  void SetForceSeek() override { ++forceSeeks; }
  CCritSec* GetDurationLock() override { return &durationLock; }
  void OnMediaTypeChanged(int32_t mask) override {
    std::lock_guard<std::mutex> lock(recordLock);
    mediaTypeChanges.push_back(mask);
    rebuildPending = true;
  }
  void OnVideoFormatChanged(int32_t streamType, int32_t width, int32_t height, int32_t aspectX, int32_t aspectY,
                            int32_t bitRate, int32_t interlaced) override {
    std::lock_guard<std::mutex> lock(recordLock);
    videoFormatChanges.push_back({streamType, width, height, aspectX, aspectY, bitRate, interlaced});
  }
  void OnRequestAudioChange() override {
    ++audioChangeRequests;
    if (answerAudioRequest && demux != nullptr) demux->SetAudioStream(0);
  }
  bool HasSubtitleRenderer() override { return subtitleRenderer; }
  void NotifySubtitleChannelChange() override { ++subtitleChannelChanges; }
  void SetSubtitlePid(int32_t pid) override { subtitlePids.push_back(pid); }
  void SetSubtitleFirstPcr(int64_t pcrBase) override { subtitleFirstPcrs.push_back(pcrBase); }
};

// A sample as a pin received it.
struct TakenSample {
  std::vector<uint8_t> bytes;
  bool hasPts = false;
  uint64_t ptsBase = 0;
  bool hasTime = false;
  REFERENCE_TIME mediaTime = 0;
  bool discontinuity = false;
  int32_t frameType = 0;
  // How many new programs the host had been told of (with a subtitle
  // renderer present) when the pin took the sample.
  int programsSeen = 0;
};

inline TakenSample Take(std::unique_ptr<CBuffer> sample) {
  TakenSample taken;
  taken.bytes.assign(sample->Data(), sample->Data() + sample->Length());
  taken.hasPts = sample->Pts().Valid;
  taken.ptsBase = sample->Pts().Base;
  taken.hasTime = sample->MediaTime(taken.mediaTime);
  taken.discontinuity = sample->GetDiscontinuity();
  taken.frameType = sample->m_frameType;
  return taken;
}

// What the pins took from a whole source.
struct DemuxRun {
  std::vector<TakenSample> audio;
  std::vector<TakenSample> video;
  VideoFormatSummary format;
  CPidTable pids;
  bool endOfFile = false;
};

// The tick counter of a run: the real one plus an offset that grows by
// 250 ms at each reading while FastTicks is in use, so that a start-up that
// waits out its 5 s on a source that has ended costs a fraction of that, and
// the ticks stay monotonic when the run goes back to RunTicks.
inline DWORD g_tickOffset = 0;
inline DWORD RunTicks() { return GetTickCount() + g_tickOffset; }
inline DWORD FastTicks() {
  g_tickOffset += 250;
  return RunTicks();
}

// Plays a file as the filter and its pins do: Load (the start-up read with the
// pins still unconnected, then the duration scan), then the audio and video
// pins taking samples in turn until the source has ended and nothing more
// comes.
inline DemuxRun RunDemux(const std::filesystem::path& file, TestDemuxHost& host) {
  DemuxRun run;
  const std::wstring name = file.wstring();
  FileReader mainReader;
  FileReader durationReader;
  mainReader.SetFileName(name.c_str());
  durationReader.SetFileName(name.c_str());
  if (FAILED(mainReader.OpenFile()) || FAILED(durationReader.OpenFile())) return run;
  CTsDuration duration;
  CDeMultiplexer demux(host, duration);
  host.demux = &demux;
  const bool audioConnected = host.audioConnected;
  const bool videoConnected = host.videoConnected;
  host.audioConnected = host.videoConnected = false;
  demux.SetFileReader(&mainReader);
  demux.SetTickSourceForTesting(&FastTicks);
  demux.Start();
  demux.SetTickSourceForTesting(&RunTicks);
  duration.SetReader(&durationReader);
  duration.ScanDuration();
  mainReader.SetPosition(0, FILE_BEGIN);
  host.audioConnected = audioConnected;
  host.videoConnected = videoConnected;

  int idle = 0;
  for (int guard = 0; guard < 10000000 && idle < 50; ++guard) {
    host.RebuildIfAsked();
    std::unique_ptr<CBuffer> audio = demux.GetAudio();
    const bool gotAudio = audio != nullptr;
    if (gotAudio) {
      run.audio.push_back(Take(std::move(audio)));
      run.audio.back().programsSeen = host.subtitleChannelChanges;
    }
    std::unique_ptr<CBuffer> video = demux.GetVideo();
    const bool gotVideo = video != nullptr;
    if (gotVideo) {
      run.video.push_back(Take(std::move(video)));
      run.video.back().programsSeen = host.subtitleChannelChanges;
    }
    if (!gotAudio && !gotVideo && demux.EndOfFile()) ++idle;
    else idle = 0;
  }
  run.format = demux.GetVideoFormat();
  run.pids = demux.GetPidTable();
  run.endOfFile = demux.EndOfFile();
  host.demux = nullptr;
  return run;
}

}  // namespace demux_test
