// What the output pins need of the filter that owns them: the filter's
// state and the seeking and stopping flags, the time compensation of the
// run (which the audio pin computes and the others read), the play clock,
// the duration, the demultiplexer, the seeks they ask for, and the subtitle
// renderer's share of the compensation. The filter implements it.
//
// Calls come on a pin's streaming thread (the sample loops) or on the
// graph's thread (seeking, connection, duration).
#pragma once

#include "platform/dshow/interfaces.h"
#include "platform/win32/types.h"

class CDeMultiplexer;
class CPcr;
class CTsDuration;

class IPinHost {
 public:
  virtual ~IPinHost() = default;

  // ---- Filter state and flags
  virtual FILTER_STATE GetFilterState() const = 0;
  virtual bool IsTimeShifting() = 0;
  // m_bLiveTv.
  virtual bool IsLiveTv() = 0;
  // A seek is under way: the pins take no samples.
  virtual bool IsSeeking() = 0;
  // m_bStopping.
  virtual bool IsStopping() = 0;
  // The video pin exists and its connection was completed.
  virtual bool IsVideoPinConnected() = 0;

  // ---- Time compensation of the run
  // Set by the audio pin once the values below are stored; the other pins
  // read them only after they see it set.
  virtual bool IsStreamCompensated() = 0;
  // Clearing the flag also ends the claim below.
  virtual void SetStreamCompensated(bool compensated) = 0;
  // The pin about to compensate the run claims it first: false when the
  // other pin already did (the video pin compensates alone when the source
  // ends before the audio pin got to it), and then waits to see the flag.
  virtual bool ClaimCompensation() = 0;
  // m_compensation, m_clockOnStart and m_addVideoCompensation.
  virtual REFERENCE_TIME GetCompensation() = 0;
  virtual REFERENCE_TIME GetClockOnStart() = 0;
  virtual REFERENCE_TIME GetAddVideoCompensation() = 0;
  virtual void SetCompensation(REFERENCE_TIME compensation, REFERENCE_TIME clockOnStart,
                               REFERENCE_TIME addVideoCompensation) = 0;
  // m_compensationRnd: the rounding carried from one compensation to the next.
  virtual REFERENCE_TIME GetCompensationRnd() = 0;
  virtual void SetCompensationRnd(REFERENCE_TIME rnd) = 0;
  // A recording with video has one timeline, that of a run from its start:
  // the media time of the key frame its video begins with. Runs after a
  // seek keep to it, so the same picture has the same time either way.
  // False where each run is timed from its own first samples (live
  // sources, programs without video, no key frame known).
  virtual bool GetTimelineOrigin(REFERENCE_TIME& origin) = 0;
  // The tick count at the last Pause (the start of a zap).
  virtual DWORD GetPauseStartTick() = 0;
  // Hands the subtitle renderer the address of the compensation, which it
  // reads from then on; false (and nothing logged) without a renderer.
  virtual bool GiveSubtitleRendererCompensation() = 0;

  // ---- Clock, duration, demultiplexer
  // The filter's running time.
  virtual REFERENCE_TIME GetPlayClock() = 0;
  // The graph gave the filter a reference clock. Without one the graph runs
  // as fast as it can (an extract), and the pins do not pace their samples.
  virtual bool HasReferenceClock() = 0;
  // The duration of the source, under the duration lock.
  virtual HRESULT GetDuration(REFERENCE_TIME* duration) = 0;
  // A copy of the duration estimator taken under the duration lock.
  virtual CTsDuration GetDurationSnapshot() = 0;
  virtual CDeMultiplexer& GetDemultiplexer() = 0;

  // ---- Seeking
  // Whether the seek a rate change forces has been done since the last Run
  // or Stop, and the request that a rate change forces it.
  virtual bool IsForceSeekDone() = 0;
  virtual void SetForceSeekOnRateChange() = 0;
  // A pin's rate changed to `rate` (above 0): every pin takes it before the
  // seek it forces, so that each new segment carries it, whichever pin the
  // graph told first.
  virtual void SetPinRates(double rate) = 0;
  // A changed start position or rate of a pin's IMediaSeeking. The graph
  // tells every pin of a seek: `from` names the pin, so that the copies
  // after the first are known as such.
  enum class SeekingPin { Audio, Video };
  virtual void SeekStart(REFERENCE_TIME* position, SeekingPin from) = 0;
  // Moves the source; `from` is the start PCR the position was counted from.
  virtual void Seek(REFERENCE_TIME* position, bool unused, const CPcr* from) = 0;
};
