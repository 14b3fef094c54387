// IBriskletInfo: a read-only view of what the filter has learnt of its
// source, for hosts that report it (the brisklet program's probe): the
// program it chose with its streams and teletext pages, the video format,
// and the PCRs that the duration is measured from. IBriskletPrograms: every
// program of the source, and the choice of the one to play. Plain records
// with fixed arrays, so that the view crosses a module boundary safely.
#pragma once

#include <cstdint>

#include "platform/dshow/interfaces.h"

BRISKLET_GUID(IID_IBriskletInfo, 0x5d0c61a4, 0x83b7, 0x4f2e, 0x9a, 0x51, 0x2c, 0x6e, 0x0b, 0x97, 0xd3, 0x48)
BRISKLET_GUID(IID_IBriskletPrograms, 0x2f7a9c3e, 0x61d4, 0x4b8a, 0xb2, 0x0e, 0x7c, 0x45, 0x19, 0xa3, 0x6d, 0xf1)

inline constexpr int kBriskletInfoMaxStreams = 32;
inline constexpr int kBriskletInfoMaxPages = 64;

struct BriskletStreamInfo {
  int32_t pid;
  int32_t streamType;  // the PMT's stream type; for audio the type the descriptors imply
  char language[8];    // one or two ISO 639 codes, terminated; empty when none
};

// A stream of the program that the filter does not deliver.
struct BriskletOtherStream {
  int32_t pid;
  int32_t streamType;
  char codec[24];  // by ffprobe's names: "truehd", "data", "unknown"
  char language[4];
};

struct BriskletTeletextPage {
  int32_t page;  // magazine * 100 + the two page digits
  int32_t type;  // teletext_type
  char language[4];
};

struct BriskletProgramInfo {
  int32_t serviceId;  // -1 while no program is known
  int32_t pmtPid;
  int32_t pcrPid;
  int32_t videoCount;
  BriskletStreamInfo video[kBriskletInfoMaxStreams];
  int32_t audioCount;
  BriskletStreamInfo audio[kBriskletInfoMaxStreams];
  int32_t subtitleCount;
  BriskletStreamInfo subtitles[kBriskletInfoMaxStreams];
  int32_t teletextPid;  // 0 when none
  int32_t teletextPageCount;
  BriskletTeletextPage teletext[kBriskletInfoMaxPages];
  // The video format summary: valid once a sequence header or SPS was read.
  int32_t videoFormatValid;
  int32_t videoFormatType;  // 1 MPEG-1/2, 2 H.264, 3 HEVC
  int32_t width, height, aspectX, aspectY, fps, interlaced;
  // The duration in milliseconds and the 33-bit bases of its PCRs; -1 for
  // a PCR that is not valid (the maximum is valid only when the PCR wraps).
  int64_t durationMs;
  int64_t startPcr, endPcr, maxPcr;
  // The frame rate as the stream gives it (30000/1001); 0/0 = unknown.
  uint32_t frameRateNum, frameRateDen;
  int32_t otherCount;
  BriskletOtherStream other[kBriskletInfoMaxStreams];
};

interface IBriskletInfo : public IUnknown {
  STDMETHOD(GetProgramInfo)(BriskletProgramInfo* info) PURE;
  // Why the source failed to open or failed while playing ("connection
  // refused", "server said 404 Not Found", ...), as a terminated text cut
  // to `size` bytes; S_FALSE and an empty text when it has not failed.
  STDMETHOD(GetSourceError)(char* text, int size) PURE;
  // What the source did otherwise than asked without failing (an RTSP
  // server that refused to start where it was asked and plays from where it
  // can), as GetSourceError gives its text; S_FALSE and an empty text when
  // nothing.
  STDMETHOD(GetSourceNote)(char* text, int size) PURE;
};

interface IBriskletPrograms : public IUnknown {
  // The program (service id) to play when the source's PAT lists it; -1:
  // the first program with video, else the first with audio (preferring
  // those that do not come scrambled). Called before
  // Load; a program the PAT does not list leaves the usual choice.
  STDMETHOD(SetProgram)(LONG serviceId) PURE;
  // The programs of the PAT in force, in its order (program 0, the network
  // PID, left out).
  STDMETHOD(GetProgramCount)(LONG* count) PURE;
  // Program `index` with the streams its PMT lists (serviceId, pmtPid and
  // the stream lists; no video format or duration). `pmtSeen` false: no PMT
  // has come for it and its lists are empty; `chosen`: the program played.
  // E_INVALIDARG for an index out of range.
  STDMETHOD(GetProgram)(LONG index, BriskletProgramInfo* info, BOOL* pmtSeen, BOOL* chosen) PURE;
};
