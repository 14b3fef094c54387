// A source filter for testing the pins alone: it owns the audio, video and
// subtitle pins (pins 0, 1 and 2, as in the real filter) and answers their
// IPinHost from plain fields, with a demultiplexer that has no source
// behind it. Seeks are counted, not carried out.
#pragma once

#include <atomic>
#include <memory>

#include "demux/DeMultiplexer.h"
#include "demux/TsDuration.h"
#include "pins/AudioPin.h"
#include "pins/IPinHost.h"
#include "pins/SubtitlePin.h"
#include "pins/VideoPin.h"
#include "platform/dshow/baseclasses.h"
#include "tests/support/QuietDemuxHost.h"

namespace testing_support {

class PinTestHost : public CSource, public IPinHost {
 public:
  // A new host with one reference; NonDelegatingRelease deletes it.
  static PinTestHost* Create();
  ~PinTestHost() override;

  CAudioPin* GetAudioPin() const { return m_audio; }
  CVideoPin* GetVideoPin() const { return m_video; }
  CSubtitlePin* GetSubtitlePin() const { return m_subtitle; }

  // What the pins read, as the test sets it.
  bool timeShifting = false;
  bool liveTv = false;
  bool seeking = false;
  bool stopping = false;
  bool streamCompensated = false;
  std::atomic<bool> compensationClaimed{false};
  REFERENCE_TIME compensation = 0;
  REFERENCE_TIME clockOnStart = 0;
  REFERENCE_TIME addVideoCompensation = 0;
  REFERENCE_TIME compensationRnd = 0;
  REFERENCE_TIME playClock = 0;
  bool referenceClock = true;
  REFERENCE_TIME duration = 0;
  bool forceSeekDone = false;
  // What the pins asked for.
  int seekStarts = 0;
  int seeks = 0;
  bool forceSeekOnRateChange = false;
  double pinRates = 0;  // the last rate SetPinRates gave

  FILTER_STATE GetFilterState() const override { return m_State; }
  bool IsTimeShifting() override { return timeShifting; }
  bool IsLiveTv() override { return liveTv; }
  bool IsSeeking() override { return seeking; }
  bool IsStopping() override { return stopping; }
  bool IsVideoPinConnected() override { return m_video != nullptr && m_video->IsConnected(); }
  bool IsStreamCompensated() override { return streamCompensated; }
  void SetStreamCompensated(bool compensated) override {
    if (!compensated) compensationClaimed = false;
    streamCompensated = compensated;
  }
  bool ClaimCompensation() override {
    bool expected = false;
    return compensationClaimed.compare_exchange_strong(expected, true);
  }
  REFERENCE_TIME GetCompensation() override { return compensation; }
  REFERENCE_TIME GetClockOnStart() override { return clockOnStart; }
  REFERENCE_TIME GetAddVideoCompensation() override { return addVideoCompensation; }
  void SetCompensation(REFERENCE_TIME c, REFERENCE_TIME clock, REFERENCE_TIME addVideo) override {
    compensation = c;
    clockOnStart = clock;
    addVideoCompensation = addVideo;
  }
  REFERENCE_TIME GetCompensationRnd() override { return compensationRnd; }
  bool GetTimelineOrigin(REFERENCE_TIME&) override { return false; }
  void SetCompensationRnd(REFERENCE_TIME rnd) override { compensationRnd = rnd; }
  DWORD GetPauseStartTick() override { return 0; }
  bool GiveSubtitleRendererCompensation() override { return false; }
  REFERENCE_TIME GetPlayClock() override { return playClock; }
  bool HasReferenceClock() override { return referenceClock; }
  HRESULT GetDuration(REFERENCE_TIME* d) override {
    if (d) *d = duration;
    return S_OK;
  }
  CTsDuration GetDurationSnapshot() override { return m_duration; }
  CDeMultiplexer& GetDemultiplexer() override { return *m_demux; }
  bool IsForceSeekDone() override { return forceSeekDone; }
  void SetForceSeekOnRateChange() override { forceSeekOnRateChange = true; }
  void SetPinRates(double rate) override { pinRates = rate; }
  void SeekStart(REFERENCE_TIME*, SeekingPin) override { ++seekStarts; }
  void Seek(REFERENCE_TIME*, bool, const CPcr*) override { ++seeks; }

 private:
  explicit PinTestHost(HRESULT* phr);

  QuietDemuxHost m_demuxHost;
  CTsDuration m_duration;
  std::unique_ptr<CDeMultiplexer> m_demux;
  CCritSec m_seekingLock;
  CAudioPin* m_audio = nullptr;
  CVideoPin* m_video = nullptr;
  CSubtitlePin* m_subtitle = nullptr;
};

}  // namespace testing_support
