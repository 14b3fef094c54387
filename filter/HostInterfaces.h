// The interfaces that the filter calls and others implement: the TV host's
// graph callback and audio-change callback, and the subtitle renderer's
// IGlyphcast. The slot order after IUnknown is fixed; nothing they return
// is used.
#pragma once

#include "platform/dshow/interfaces.h"

BRISKLET_GUID(IID_IBriskletGraphCallback, 0x478a4e1b, 0x26d5, 0x4fa1, 0xac, 0x90, 0xf2, 0x08, 0xe9, 0xaf, 0x0f, 0x64)
BRISKLET_GUID(IID_IAudioChangeCallback, 0xf749b0f4, 0x3e9b, 0x4679, 0xae, 0xb3, 0x27, 0xbe, 0xe7, 0x7e, 0x7b, 0xbe)
BRISKLET_GUID(IID_IGlyphcast, 0x78fbf217, 0x0c6d, 0x4d6b, 0xa2, 0xeb, 0xd2, 0x1e, 0xae, 0x78, 0x77, 0x04)

// Media type change masks of OnMediaTypeChanged.
inline constexpr int kMediaTypeChangedAudio = 1;
inline constexpr int kMediaTypeChangedAudioVideo = 3;

// Registered by the host through IBrisklet; called on the thread that
// routes packets, under the demultiplexer's read lock.
interface IBriskletGraphCallback : public IUnknown {
  // The pins' media types changed: 1 audio, 3 audio and video. The host
  // rebuilds the pin connections and then calls IBrisklet::OnGraphRebuild.
  STDMETHOD(OnMediaTypeChanged)(int mask) PURE;
  // The picture size became known or changed. The bit rate is always
  // 15000000; interlaced is 0 or 1.
  STDMETHOD(OnVideoFormatChanged)(int streamType, int width, int height, int aspectRatioX, int aspectRatioY,
                                  int bitRate, int interlaced) PURE;
};

interface IAudioChangeCallback : public IUnknown {
  // A new program with audio was accepted: the host chooses a stream with
  // IAMStreamSelect::Enable (the demultiplexer's SetAudioStream).
  STDMETHOD(OnRequestAudioChange)() PURE;
};

// The subtitle renderer filter "Nestavo Glyphcast" (input pin "In").
interface IGlyphcast : public IUnknown {
  // Called once when the filter finds the renderer in its graph, always
  // with 1: a source is present that will hand the renderer the subtitle
  // PID, the first PCR and the time compensation.
  STDMETHOD(SetSourceActive)(int active) PURE;
  // A new program was accepted; subtitles of the old one are void.
  STDMETHOD(NotifyChannelChange)() PURE;
  STDMETHOD(SetSubtitlePid)(int pid) PURE;
  // The 33-bit base of the first PCR of the source.
  STDMETHOD(SetFirstPcr)(LONGLONG pcrBase) PURE;
  // The position after a seek.
  STDMETHOD(NotifySeek)(REFERENCE_TIME* position) PURE;
  // The filter's time compensation of the current run.
  STDMETHOD(SetTimeCompensation)(REFERENCE_TIME* compensation) PURE;
};
