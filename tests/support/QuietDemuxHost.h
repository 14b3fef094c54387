// The filter's side of the demultiplexer for programs that drive it alone
// (benchmarks, fuzz targets): pins connected as set, a file source that is
// neither live nor seeking, a compensated stream at clock 0. The audio
// selection and media-type change requests are only noted; the caller
// answers them from its own loop, as a host's thread would.
#pragma once

#include "demux/IDemuxHost.h"

namespace testing_support {

class QuietDemuxHost : public IDemuxHost {
 public:
  bool audioConnected = true;
  bool videoConnected = true;
  bool subtitleConnected = true;
  bool subtitleRenderer = false;
  bool audioRequest = false;
  bool rebuild = false;
  CCritSec durationLock;

  bool IsAudioPinConnected() override { return audioConnected; }
  bool IsVideoPinConnected() override { return videoConnected; }
  bool IsSubtitlePinConnected() override { return subtitleConnected; }
  bool AllowSlowMotionDuringZapping() override { return false; }
  bool IsSourceActive() override { return true; }
  bool IsTimeShifting() override { return false; }
  bool IsLiveTv() override { return false; }
  bool IsSeeking() override { return false; }
  bool IsStopping() override { return false; }
  bool IsFilterPaused() override { return false; }
  bool IsStreamCompensated() override { return true; }
  REFERENCE_TIME GetCompensation() override { return 0; }
  REFERENCE_TIME GetPlayClock() override { return 0; }
  bool IsPauseRendererRequested() override { return false; }
  void SetPauseRenderer(bool) override {}
  void SetForceSeek() override {}
  CCritSec* GetDurationLock() override { return &durationLock; }
  void OnMediaTypeChanged(int32_t) override { rebuild = true; }
  void OnVideoFormatChanged(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void OnRequestAudioChange() override { audioRequest = true; }
  bool HasSubtitleRenderer() override { return subtitleRenderer; }
  void NotifySubtitleChannelChange() override {}
  void SetSubtitlePid(int32_t) override {}
  void SetSubtitleFirstPcr(int64_t) override {}
};

}  // namespace testing_support
