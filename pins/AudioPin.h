// The "Audio" output pin: delivers the selected audio stream's samples at
// normal rate and, with the first sample of every run, computes the time
// compensation of the run that the video and subtitle pins, the subtitle
// renderer and the demultiplexer use.
#pragma once

#include "pins/OutputPin.h"

class CAudioPin : public CBriskletOutputPin {
 public:
  CAudioPin(LPUNKNOWN outer, CSource* filter, IPinHost* host, HRESULT* phr, CCritSec* seekingLock);
  ~CAudioPin() override;

  // The demultiplexer's media type for its selected audio stream.
  HRESULT GetMediaType(CMediaType* pmt) override;
  using CSourceStream::GetMediaType;
  HRESULT CompleteConnect(IPin* receivePin) override;
  // 30 buffers (unless the downstream pin asks for a count) of 8192 bytes.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;

  // Refreshes the duration; a null pointer only refreshes (S_OK).
  STDMETHODIMP GetDuration(LONGLONG* duration) override;

  // A new run or seek: the compensation is computed afresh.
  HRESULT OnThreadStartPlay() override;
  HRESULT FillBuffer(IMediaSample* sample) override;

  // Set by the filter's constructor, before any thread runs; read by the
  // demultiplexer's start-up rule. The pin itself does not use it.
  bool m_bAllowSlowMotionDuringZapping = true;

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  // Any rate is accepted; audio is delivered only at 1.0.
  HRESULT ChangeRate() override;

 private:
  // Computes the compensation from the buffered audio and video times and
  // stores it in the filter.
  void Compensate(REFERENCE_TIME firstAudio, REFERENCE_TIME lastAudio, int32_t audioCount, REFERENCE_TIME firstVideo,
                  REFERENCE_TIME lastVideo, int32_t videoCount, REFERENCE_TIME rtStart);
  HRESULT FillBufferLoop(IMediaSample* sample);
  // Cuts the frames of the sample playing at the start that end before the
  // start (frames of one duration, evenly spread up to the next sample), and
  // moves its times to the first frame kept.
  void StartAtFrame(CBuffer& buffer, REFERENCE_TIME& runningTime, REFERENCE_TIME& mediaTime,
                    REFERENCE_TIME nextRunningTime, REFERENCE_TIME clockOnStart);

  // The subtitle renderer has been given the present compensation.
  bool m_bSubtitleCompensationSet = false;
  // The media time of the last timed sample taken from the queue in this
  // run, -1 before the first (streaming thread only).
  REFERENCE_TIME m_previousAudioTime = -1;
};
