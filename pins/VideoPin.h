// The "Video" output pin: delivers MPEG pictures or H.264 access units once
// the audio pin has compensated the run, stamps them with that compensation
// (stretching the first frames when audio was far ahead), delivers at any
// positive rate and never passes an empty sample downstream.
#pragma once

#include "pins/OutputPin.h"

class CVideoPin : public CBriskletOutputPin {
 public:
  // Buffers of 16 MiB: one picture always fits in practice.
  static constexpr LONG kBufferSize = 0x1000000;

  CVideoPin(LPUNKNOWN outer, CSource* filter, IPinHost* host, HRESULT* phr, CCritSec* seekingLock);
  ~CVideoPin() override;

  // Logs the new start.
  void SetStart(REFERENCE_TIME start) override;

  // The video header analysis's media type, when the program has video.
  HRESULT GetMediaType(CMediaType* pmt) override;
  using CSourceStream::GetMediaType;
  HRESULT CompleteConnect(IPin* receivePin) override;
  // One buffer (unless the downstream pin asks for more) of 16 MiB; less
  // fails the connection.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;

  HRESULT OnThreadStartPlay() override;
  // The platform's loop, except that an empty sample is released without
  // being delivered.
  HRESULT DoBufferProcessingLoop() override;
  HRESULT FillBuffer(IMediaSample* sample) override;

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  // A rate that is not above 0 is refused (E_FAIL) and reset to 1.0.
  HRESULT ChangeRate() override;

 private:
  // Hands the new start position or rate to the filter's seek.
  void UpdateFromSeek();
  // The run's compensation when no audio is played: the first queued
  // picture plays at the running time of now.
  void CompensateAlone();
  HRESULT FillBufferLoop(IMediaSample* sample);
};
