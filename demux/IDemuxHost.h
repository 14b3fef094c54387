// What the demultiplexer needs of the filter that owns it: the pins'
// connection states and flags, the source and filter state, the time
// compensation and play clock, the renderer-pause and force-seek requests,
// and forwarders to the host's graph and audio-change callbacks and to the
// subtitle renderer. The filter implements it; a forwarder whose callback or
// interface is absent does nothing.
//
// All calls come on the thread that is routing packets or taking samples
// (a pin streaming thread, or the host's thread inside Load and the stream
// selection), partly under the demultiplexer's read and queue locks: an
// implementation must not call back into the demultiplexer or take locks
// that are held around calls into it.
#pragma once

#include <cstdint>

#include "platform/win32/sync.h"
#include "platform/win32/types.h"

class CMediaType;

class IDemuxHost {
 public:
  virtual ~IDemuxHost() = default;

  // ---- Output pins
  virtual bool IsAudioPinConnected() = 0;
  virtual bool IsVideoPinConnected() = 0;
  virtual bool IsSubtitlePinConnected() = 0;
  // The audio pin's m_bAllowSlowMotionDuringZapping.
  virtual bool AllowSlowMotionDuringZapping() = 0;
  // Whether the audio pin is connected with exactly this media type. Asked
  // on the host's thread once it has rebuilt the pin connections; false
  // when it cannot tell.
  virtual bool AudioPinHasMediaType(const CMediaType& type) {
    (void)type;
    return false;
  }

  // ---- Source and filter state
  // A file source always; an RTSP source while its memory buffer runs.
  virtual bool IsSourceActive() = 0;
  virtual bool IsTimeShifting() = 0;
  // m_bLiveTv.
  virtual bool IsLiveTv() = 0;
  // m_seeking above 0: the demultiplexer must not touch the reader.
  virtual bool IsSeeking() = 0;
  // m_bStopping.
  virtual bool IsStopping() = 0;
  // The filter's state is Paused.
  virtual bool IsFilterPaused() = 0;
  // The source has given nothing for `silentMs` while the filter is not
  // paused (a source that is not timeshifting only past the idle rule's
  // two seconds). True when its stream has ended; a host that finds the
  // source failed reports that to the graph before it answers. By default
  // a live source waits for more and any other has ended.
  virtual bool HasSourceEnded(DWORD silentMs) {
    (void)silentMs;
    return !IsTimeShifting();
  }

  // ---- Time compensation of the run and the play clock
  // m_bStreamCompensated.
  virtual bool IsStreamCompensated() = 0;
  // m_compensation.
  virtual REFERENCE_TIME GetCompensation() = 0;
  // GetPlayClock: the filter's running time.
  virtual REFERENCE_TIME GetPlayClock() = 0;
  // m_bPauseRenderer, read and written.
  virtual bool IsPauseRendererRequested() = 0;
  virtual void SetPauseRenderer(bool pause) = 0;
  // Sets m_bForceSeek: the next seek is carried out even to the same place.
  virtual void SetForceSeek() = 0;

  // The lock the filter keeps around its duration estimator, taken while the
  // demultiplexer reads the estimator's PCRs or sets its PCR PID; null when
  // the estimator is not shared with another thread.
  virtual CCritSec* GetDurationLock() = 0;

  // ---- Graph callback
  // 1 = the audio type changed, 3 = audio and video.
  virtual void OnMediaTypeChanged(int32_t mask) = 0;
  virtual void OnVideoFormatChanged(int32_t streamType, int32_t width, int32_t height, int32_t aspectX,
                                    int32_t aspectY, int32_t bitRate, int32_t interlaced) = 0;
  // ---- Audio-change callback
  virtual void OnRequestAudioChange() = 0;

  // ---- Subtitle renderer (IGlyphcast)
  // True when the filter has found the subtitle renderer's interface.
  virtual bool HasSubtitleRenderer() = 0;
  virtual void NotifySubtitleChannelChange() = 0;
  virtual void SetSubtitlePid(int32_t pid) = 0;
  // The 33-bit base of the first PCR of the source.
  virtual void SetSubtitleFirstPcr(int64_t pcrBase) = 0;
};
