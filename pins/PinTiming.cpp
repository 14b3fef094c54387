/*
 * Works out how a run's media times map to running time, purely from its arguments and with no
 * state kept between calls. The compensation, clock on start and extra video delay from one result
 * belong together when frame times are computed.
 */
#include "pins/PinTiming.h"

#include <algorithm>

namespace pin_timing {

Compensation ComputeCompensation(const CompensationInput& in) {
  Compensation out;
  REFERENCE_TIME base = 0;
  out.nextCompensationRnd = in.compensationRnd;
  if (in.hasOrigin) {
    // Neither the position asked nor the first samples move the timeline:
    // the running time of media time t is t - origin - rtStart.
    out.kind = CompensationCase::RecordingTimeline;
    base = in.origin;
  } else if (!in.audioPlayed) {
    out.kind = CompensationCase::NoAudio;
    base = in.firstVideo - in.rtStart;
  } else if (in.videoConnected) {
    if (Ms(in.firstAudio) >= Ms(in.firstVideo)) {
      out.kind = CompensationCase::AudioBehindVideo;
      base = in.firstAudio - in.rtStart;
    } else if (Ms(std::max(in.lastAudio, in.audioReach)) - kAudioReachMs >= Ms(in.firstVideo)) {
      out.kind = CompensationCase::AudioAheadOfVideo;
      base = in.firstVideo - in.compensationRnd - in.rtStart;
    } else {
      out.kind = CompensationCase::AudioGreatlyAhead;
      // With first video 5 s, last audio 3 s and start, offset and clock 0, the delay is 2.2 s and
      // the base 2.8 s: that audio runs at 0.2 s, the first frame at 0.
      out.addVideoCompensation = in.firstVideo - in.lastAudio + kGreatlyAheadMargin;
      base = in.lastAudio - in.compensationRnd - in.rtStart - kGreatlyAheadMargin;
    }
    out.nextCompensationRnd = (in.compensationRnd + kCompensationRndStep) % kCompensationRndPeriod;
  } else {
    out.kind = CompensationCase::NoVideo;
    base = in.firstAudio - in.rtStart - kAudioOnlyPreroll;
  }
  out.clockOnStart = in.running && (in.clocked || !in.hasOrigin) ? in.playClock - in.rtStart : 0;
  // Taking the clock off makes a sample at base + rtStart run at clockOnStart.
  out.compensation = base - out.clockOnStart;
  return out;
}

REFERENCE_TIME VideoFrameTime(REFERENCE_TIME t, REFERENCE_TIME compensation, REFERENCE_TIME rtStart,
                              REFERENCE_TIME clockOnStart, REFERENCE_TIME addVideoCompensation) {
  const REFERENCE_TIME v = t - compensation - rtStart - clockOnStart - addVideoCompensation;
  const float fv = static_cast<float>(v);
  // For an extra delay of 2 s, v = 0.5 s gives 1.5 s; at v = 1 s both branches give 3 s, so there
  // is no jump.
  if (fv < static_cast<float>(addVideoCompensation / 2))
    return clockOnStart + v + static_cast<REFERENCE_TIME>(fv * 2.0f);
  return clockOnStart + v + addVideoCompensation;
}

// sampleTime must already be relative to rtStart, which is subtracted from the clock alone.
TimingLead ComputeLead(REFERENCE_TIME sampleTime, REFERENCE_TIME playClock, REFERENCE_TIME rtStart) {
  TimingLead lead;
  lead.clock = static_cast<float>(static_cast<double>(playClock - rtStart) / static_cast<double>(kUnitsPerSecond));
  lead.compensated = static_cast<float>(Ms(sampleTime)) / 1000.0f;
  lead.lead = lead.compensated - lead.clock;
  return lead;
}

}  // namespace pin_timing
