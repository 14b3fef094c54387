// The interfaces that the filter offers the TV host besides the standard
// ones: audio and subtitle stream selection, teletext hooks and IBrisklet,
// in their slot order, with the function pointer types the host installs.
#pragma once

#include "demux/DeMultiplexer.h"
#include "filter/HostInterfaces.h"
#include "platform/dshow/interfaces.h"

BRISKLET_GUID(CLSID_BriskletFilter, 0xef177324, 0xb50a, 0x4516, 0x82, 0x82, 0x3f, 0x19, 0xd1, 0xbb, 0xb2, 0xba)
BRISKLET_GUID(IID_IBrisklet, 0xce689bc7, 0xf21d, 0x4596, 0xaa, 0xa9, 0x55, 0xe5, 0xf4, 0x87, 0x86, 0x55)
BRISKLET_GUID(IID_ITeletextSource, 0xe46095d2, 0xb063, 0x4552, 0xa1, 0xbe, 0x05, 0xa8, 0x06, 0x09, 0x49, 0x80)
BRISKLET_GUID(IID_ISubtitleStream, 0xea077c54, 0x2f92, 0x4887, 0x9e, 0x2d, 0xa9, 0xa8, 0xf4, 0x79, 0xf8, 0xd4)
BRISKLET_GUID(IID_IAudioStream, 0x8449b7db, 0x9e0c, 0x4570, 0xa4, 0xc1, 0x25, 0x52, 0x5e, 0x14, 0xf2, 0x64)

// The function pointer types that the host installs (teletext packets,
// events and service information, the subtitle reset) are the
// demultiplexer's, which stores and calls them.

interface ITeletextSource : public IUnknown {
  STDMETHOD(SetTeletextTSPacketCallback)(TeletextPacketCallback callback) PURE;
  STDMETHOD(SetTeletextEventCallback)(TeletextEventCallback callback) PURE;
  STDMETHOD(SetTeletextServiceInfoCallback)(TeletextServiceInfoCallback callback) PURE;
};

// Results: S_OK, or S_FALSE for a refused index.
interface ISubtitleStream : public IUnknown {
  STDMETHOD(SetSubtitleStream)(LONG index) PURE;
  STDMETHOD(GetSubtitleStreamType)(LONG index, int* type) PURE;
  STDMETHOD(GetSubtitleStreamCount)(LONG* count) PURE;
  STDMETHOD(GetCurrentSubtitleStream)(LONG* index) PURE;
  // Four bytes: the three language letters and a terminator.
  STDMETHOD(GetSubtitleStreamLanguage)(LONG index, char* language) PURE;
  STDMETHOD(SetSubtitleResetCallback)(SubtitleResetCallback callback) PURE;
};

interface IAudioStream : public IUnknown {
  STDMETHOD(GetAudioStream)(int* index) PURE;
};

interface IBrisklet : public IUnknown {
  // The callbacks are kept without a reference; the host keeps them valid
  // while the filter lives.
  STDMETHOD(SetGraphCallback)(IBriskletGraphCallback* callback) PURE;
  STDMETHOD(SetRequestAudioChangeCallback)(IAudioChangeCallback* callback) PURE;
  STDMETHOD(SetRelaxedMode)(BOOL relaxed) PURE;
  // 0x80 a zap begins; 0 or below the zap ended without a new channel.
  STDMETHOD(OnZapping)(int code) PURE;
  STDMETHOD(OnGraphRebuild)(int value) PURE;
  STDMETHOD(SetMediaPosition)(REFERENCE_TIME position) PURE;
};
