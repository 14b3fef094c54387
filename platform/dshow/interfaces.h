// The DirectShow interfaces, structures, GUIDs and codes that the filter,
// its pins and the graph host use, with the documented names, method order
// and values. On Windows they come from the headers that the platform ships.
#pragma once

#include "platform/com/unknown.h"

// Defines a GUID constant of our own (both platforms).
#define BRISKLET_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};

#ifdef _WIN32
#include <control.h>
#include <dvdmedia.h>
#include <evcode.h>
#include <mmreg.h>
#include <strmif.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <amvideo.h>
#else

// ---- Codes -----------------------------------------------------------------

#define VFW_S_NO_MORE_ITEMS _HRESULT_TYPEDEF_(0x00040103L)
// A success code, so SUCCEEDED() lets it through. GetState returns it when the wait ran out before
// the change of state finished, and a caller that needs the final state must compare for this
// code.
#define VFW_S_STATE_INTERMEDIATE _HRESULT_TYPEDEF_(0x00040237L)
// Differs from VFW_E_DUPLICATE_NAME just in the severity bit: 0x0004022D means the filter was
// added under a changed name, 0x8004022D means it was refused.
#define VFW_S_DUPLICATE_NAME _HRESULT_TYPEDEF_(0x0004022DL)
// IMediaSample::GetTime returns this success code when the start time is valid but no stop time
// was set, so the end value must not be taken as a real duration.
#define VFW_S_NO_STOP_TIME _HRESULT_TYPEDEF_(0x00040270L)
#define VFW_E_INVALIDMEDIATYPE _HRESULT_TYPEDEF_(0x80040200L)
// The pins or filters changed while an enumerator was walking them. The caller has to Reset the
// enumerator and drop what it gathered so far.
#define VFW_E_ENUM_OUT_OF_SYNC _HRESULT_TYPEDEF_(0x80040203L)
#define VFW_E_ALREADY_CONNECTED _HRESULT_TYPEDEF_(0x80040204L)
#define VFW_E_NO_ACCEPTABLE_TYPES _HRESULT_TYPEDEF_(0x80040207L)
#define VFW_E_INVALID_DIRECTION _HRESULT_TYPEDEF_(0x80040208L)
#define VFW_E_NOT_CONNECTED _HRESULT_TYPEDEF_(0x80040209L)
#define VFW_E_NO_ALLOCATOR _HRESULT_TYPEDEF_(0x8004020AL)
#define VFW_E_RUNTIME_ERROR _HRESULT_TYPEDEF_(0x8004020BL)
#define VFW_E_BUFFER_OVERFLOW _HRESULT_TYPEDEF_(0x8004020DL)
#define VFW_E_BADALIGN _HRESULT_TYPEDEF_(0x8004020EL)
#define VFW_E_ALREADY_COMMITTED _HRESULT_TYPEDEF_(0x8004020FL)
#define VFW_E_BUFFERS_OUTSTANDING _HRESULT_TYPEDEF_(0x80040210L)
// GetBuffer fails with this once the allocator is decommitted. A streaming thread takes it as the
// signal to leave its loop, not as a media error.
#define VFW_E_NOT_COMMITTED _HRESULT_TYPEDEF_(0x80040211L)
#define VFW_E_SIZENOTSET _HRESULT_TYPEDEF_(0x80040212L)
#define VFW_E_NO_CLOCK _HRESULT_TYPEDEF_(0x80040213L)
#define VFW_E_NOT_FOUND _HRESULT_TYPEDEF_(0x80040216L)
#define VFW_E_NOT_STOPPED _HRESULT_TYPEDEF_(0x80040224L)
#define VFW_E_NOT_PAUSED _HRESULT_TYPEDEF_(0x80040225L)
#define VFW_E_WRONG_STATE _HRESULT_TYPEDEF_(0x80040227L)
#define VFW_E_START_TIME_AFTER_END _HRESULT_TYPEDEF_(0x80040228L)
#define VFW_E_TYPE_NOT_ACCEPTED _HRESULT_TYPEDEF_(0x8004022AL)
#define VFW_E_DUPLICATE_NAME _HRESULT_TYPEDEF_(0x8004022DL)
// Also the answer of GetBuffer when AM_GBF_NOWAIT is set and no buffer is free, in which case the
// caller may try again later.
#define VFW_E_TIMEOUT _HRESULT_TYPEDEF_(0x8004022EL)
#define VFW_E_SAMPLE_TIME_NOT_SET _HRESULT_TYPEDEF_(0x80040249L)
#define VFW_E_MEDIA_TIME_NOT_SET _HRESULT_TYPEDEF_(0x80040251L)
#define VFW_E_NO_TRANSPORT _HRESULT_TYPEDEF_(0x80040266L)

// Event codes.
#define EC_COMPLETE 0x01
#define EC_USERABORT 0x02
#define EC_ERRORABORT 0x03
#define EC_TIME 0x04
#define EC_REPAINT 0x05
#define EC_STREAM_ERROR_STOPPED 0x06
#define EC_STREAM_ERROR_STILLPLAYING 0x07
#define EC_ERROR_STILLPLAYING 0x08
#define EC_PALETTE_CHANGED 0x09
#define EC_VIDEO_SIZE_CHANGED 0x0A
#define EC_QUALITY_CHANGE 0x0B
#define EC_SHUTTING_DOWN 0x0C
#define EC_CLOCK_CHANGED 0x0D
#define EC_PAUSED 0x0E
#define EC_OPENING_FILE 0x10
#define EC_BUFFERING_DATA 0x11
#define EC_STARVATION 0x17
// Sent in place of EC_COMPLETE when the seek carried AM_SEEKING_Segment, so a host that loops over
// segments must wait for this code.
#define EC_END_OF_SEGMENT 0x1C
#define EC_SEGMENT_STARTED 0x1D
#define EC_LENGTH_CHANGED 0x1E

// Merits rank filters when a graph is built automatically: the higher value is tried first. The
// gaps leave room for fine ordering, so MERIT_NORMAL + 1 = 0x600001 goes ahead of the normal
// filters. A filter at MERIT_DO_NOT_USE or below is left out and has to be added explicitly.
#define MERIT_PREFERRED 0x800000
#define MERIT_NORMAL 0x600000
#define MERIT_UNLIKELY 0x400000
#define MERIT_DO_NOT_USE 0x200000

// ---- GUIDs -------------------------------------------------------------------


BRISKLET_GUID(IID_IPin, 0x56a86891, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IEnumPins, 0x56a86892, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IEnumFilters, 0x56a86893, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IBaseFilter, 0x56a86895, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IReferenceClock, 0x56a86897, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IMediaFilter, 0x56a86899, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IMediaSample, 0x56a8689a, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IMemAllocator, 0x56a8689c, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IMemInputPin, 0x56a8689d, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IFilterGraph, 0x56a8689f, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IMediaEventSink, 0x56a868a2, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IFileSourceFilter, 0x56a868a6, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IMediaControl, 0x56a868b1, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IMediaPosition, 0x56a868b2, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(IID_IEnumMediaTypes, 0x89c31040, 0x846b, 0x11ce, 0x97, 0xd3, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a)
BRISKLET_GUID(IID_IMediaSeeking, 0x36b73880, 0xc2c8, 0x11cf, 0x8b, 0x46, 0x00, 0x80, 0x5f, 0x6c, 0xef, 0x60)
BRISKLET_GUID(IID_IAMovieSetup, 0xa3d8cec0, 0x7e5a, 0x11cf, 0xbb, 0xc5, 0x00, 0x80, 0x5f, 0x6c, 0xef, 0x20)
BRISKLET_GUID(IID_IAMStreamSelect, 0xc1960960, 0x17f5, 0x11d1, 0xab, 0xe1, 0x00, 0xa0, 0xc9, 0x05, 0xf3, 0x75)
BRISKLET_GUID(IID_IAMFilterMiscFlags, 0x2dd74950, 0xa890, 0x11d1, 0xab, 0xe8, 0x00, 0xa0, 0xc9, 0x05, 0xf3, 0x75)

BRISKLET_GUID(CLSID_MemoryAllocator, 0x1e651cc0, 0xb199, 0x11d0, 0x82, 0x12, 0x00, 0xc0, 0x4f, 0xc3, 0x2c, 0x45)
BRISKLET_GUID(CLSID_LegacyAmFilterCategory, 0x083863f1, 0x70de, 0x11d0, 0xbd, 0x40, 0x00, 0xa0, 0xc9, 0x11, 0xce, 0x86)
BRISKLET_GUID(TIME_FORMAT_NONE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
BRISKLET_GUID(TIME_FORMAT_MEDIA_TIME, 0x7b785574, 0x8c82, 0x11cf, 0xbc, 0x0c, 0x00, 0xaa, 0x00, 0xac, 0x74, 0xf6)

BRISKLET_GUID(MEDIATYPE_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71)
BRISKLET_GUID(MEDIATYPE_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71)
BRISKLET_GUID(MEDIATYPE_Stream, 0xe436eb83, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(MEDIASUBTYPE_MPEG1Payload, 0xe436eb81, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(MEDIASUBTYPE_MPEG1Video, 0xe436eb86, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(MEDIASUBTYPE_MPEG1Audio, 0xe436eb87, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70)
BRISKLET_GUID(MEDIASUBTYPE_MPEG2_VIDEO, 0xe06d8026, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea)
BRISKLET_GUID(MEDIASUBTYPE_MPEG2_PROGRAM, 0xe06d8022, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea)
BRISKLET_GUID(MEDIASUBTYPE_MPEG2_TRANSPORT, 0xe06d8023, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea)
BRISKLET_GUID(MEDIASUBTYPE_MPEG2_AUDIO, 0xe06d802b, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea)
BRISKLET_GUID(MEDIASUBTYPE_DOLBY_AC3, 0xe06d802c, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea)
BRISKLET_GUID(FORMAT_None, 0x0f6417d6, 0xc318, 0x11d0, 0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96)
BRISKLET_GUID(FORMAT_VideoInfo, 0x05589f80, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a)
BRISKLET_GUID(FORMAT_WaveFormatEx, 0x05589f81, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a)
BRISKLET_GUID(FORMAT_MPEGVideo, 0x05589f82, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a)
BRISKLET_GUID(FORMAT_VideoInfo2, 0xf72a76a0, 0xeb0a, 0x11d0, 0xac, 0xe4, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba)
BRISKLET_GUID(FORMAT_MPEG2Video, 0xe06d80e3, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea)

// ---- Structures --------------------------------------------------------------

typedef struct _AMMediaType {
  // In a type that is used as a request, GUID_NULL here or in the subtype or format type means
  // that the part is left open.
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  // Has a meaning just while bFixedSizeSamples is true.
  ULONG lSampleSize;
  // Says which structure pbFormat points to, such as VIDEOINFOHEADER for FORMAT_VideoInfo. Test
  // both this GUID and cbFormat against the size of that structure before casting the pointer.
  GUID formattype;
  // A counted reference when not null: a copy of the record needs its own AddRef, and freeing the
  // record releases it.
  IUnknown* pUnk;
  ULONG cbFormat;
  // Task memory of cbFormat bytes that belongs to the record. Plain structure assignment copies
  // just the pointer, which leaves two records naming one block, so copies go through
  // CopyMediaType.
  BYTE* pbFormat;
} AM_MEDIA_TYPE;

typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;
// A graph passes through State_Paused on the way between stopped and running, which is where the
// filters get their resources and the renderers receive their first sample.
typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;
// The automation form of FILTER_STATE: a LONG with the same numbers, so 2 is State_Running here
// too.
typedef LONG OAFilterState;
typedef LONG_PTR OAEVENT;
// Integers as wide as a pointer, so that a handle cast to them is not cut short in a 64-bit build.
typedef DWORD_PTR HEVENT;
typedef DWORD_PTR HSEMAPHORE;

// Counts characters with the terminating null, which leaves 127 for the text. It sizes an array
// inside PIN_INFO, so another value would change the layout that callers and filters share.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

// Declared ahead because the two information records below hold pointers to these interfaces.
interface IBaseFilter;
interface IFilterGraph;

typedef struct _PinInfo {
  // QueryPinInfo adds a reference to a filter it returns here, and the caller must release it even
  // when it wanted just the name or direction.
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
} PIN_INFO;

typedef struct _FilterInfo {
  WCHAR achName[MAX_FILTER_NAME];
  // Null while the filter is in no graph. Otherwise QueryFilterInfo has added a reference that the
  // caller must release.
  IFilterGraph* pGraph;
} FILTER_INFO;

// Used twice in SetProperties: the caller fills one record with its wishes and the allocator
// reports in a second one what it really set up. The caller has to check the second, since success
// does not promise the exact numbers asked for.
typedef struct _AllocatorProperties {
  LONG cBuffers;
  LONG cbBuffer;
  // An alignment of 1 asks for nothing special.
  LONG cbAlign;
  // Bytes reserved in front of the address that GetPointer returns. They come on top of cbBuffer,
  // so a sample's GetSize does not include them.
  LONG cbPrefix;
} ALLOCATOR_PROPERTIES;

// Flags of IMemAllocator::GetBuffer.
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
// Makes GetBuffer return at once instead of blocking until a sample is released.
#define AM_GBF_NOWAIT 4

// Independent bits. CheckCapabilities takes the wanted set and narrows it to what is supported:
// asking for 0x41 (absolute seeks and backward play) from a source with just absolute seeks leaves
// 0x1 and returns S_FALSE.
enum AM_SEEKING_SeekingCapabilities {
  AM_SEEKING_CanSeekAbsolute = 0x1,
  AM_SEEKING_CanSeekForwards = 0x2,
  AM_SEEKING_CanSeekBackwards = 0x4,
  AM_SEEKING_CanGetCurrentPos = 0x8,
  AM_SEEKING_CanGetStopPos = 0x10,
  AM_SEEKING_CanGetDuration = 0x20,
  AM_SEEKING_CanPlayBackwards = 0x40,
  AM_SEEKING_CanDoSegments = 0x80,
  AM_SEEKING_Source = 0x100
};

// The two lowest bits are a number that selects the mode, and the higher bits are separate
// modifiers. For 0x5, masking with 0x3 gives 1, absolute positioning, and the remaining 0x4 asks
// for a key frame.
enum AM_SEEKING_SeekingFlags {
  AM_SEEKING_NoPositioning = 0x0,
  AM_SEEKING_AbsolutePositioning = 0x1,
  AM_SEEKING_RelativePositioning = 0x2,
  // Meant for the stop position, which is then counted from the current position: current
  // 20,000,000 and stop 50,000,000 end the playback at 70,000,000. As the value is 1 and 2
  // together, a test of a single bit would mistake it for another mode, so compare after masking.
  AM_SEEKING_IncrementalPositioning = 0x3,
  AM_SEEKING_PositioningBitsMask = 0x3,
  AM_SEEKING_SeekToKeyFrame = 0x4,
  // Asks SetPositions to write the resulting times back through its position pointers, which makes
  // them output as well as input.
  AM_SEEKING_ReturnTime = 0x8,
  AM_SEEKING_Segment = 0x10,
  AM_SEEKING_NoFlush = 0x20
};

enum { AM_FILTER_MISC_FLAGS_IS_RENDERER = 0x1, AM_FILTER_MISC_FLAGS_IS_SOURCE = 0x2 };
// Exclusive means that the other streams of the same group are off while this one is enabled.
enum { AMSTREAMSELECTINFO_ENABLED = 0x1, AMSTREAMSELECTINFO_EXCLUSIVE = 0x2 };
// Zero is a valid request too: Enable with no flag set turns off the streams of the group that the
// index belongs to.
enum { AMSTREAMSELECTENABLE_ENABLE = 0x1, AMSTREAMSELECTENABLE_ENABLEALL = 0x2 };

// Registration records of a filter's pins.
typedef struct {
  // The record keeps pointers, not copies, so the GUIDs must live as long as the table that refers
  // to them.
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
} REGPINTYPES;

typedef struct {
  // Not const, so a string literal needs a cast or a writable array in C++.
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  // bZero says the filter may have no instance of this pin, and bMany that it may create more than
  // one.
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  // Must equal the number of entries behind lpMediaType, since the array carries no end mark.
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
} REGFILTERPINS;

// ---- Format blocks (byte-packed where the platform packs them) ------------

typedef struct tagRECT {
  // Right and bottom lie just outside the area, so the width is right - left: 0, 0, 1920, 1080
  // covers 1920 by 1080 pixels. In the video headers, an empty rectangle stands for the whole
  // picture.
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;

#pragma pack(push, 1)
// Packing makes this 18 bytes. With natural alignment it would be padded to 20, and the fields
// that follow it in larger formats would move.
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  // The size of one sample across the channels. For 16-bit stereo PCM that is 2 * 16 / 8 = 4, and
  // nAvgBytesPerSec at 48000 Hz is then 48000 * 4 = 192000.
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Counts the bytes that follow this header, not the header itself. For MPEG1WAVEFORMAT it is 40
  // - 18 = 22, and for plain PCM it is 0.
  WORD cbSize;
} WAVEFORMATEX;

typedef struct mpeg1waveformat_tag {
  WAVEFORMATEX wfx;
  WORD fwHeadLayer;
  DWORD dwHeadBitrate;
  WORD fwHeadMode;
  WORD fwHeadModeExt;
  WORD wHeadEmphasis;
  WORD fwHeadFlags;
  // An MPEG time stamp has 33 bits, so the lower 32 go here and the top bit into dwPTSHigh.
  DWORD dwPTSLow;
  DWORD dwPTSHigh;
} MPEG1WAVEFORMAT;
#pragma pack(pop)

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_MPEG 0x0050

typedef struct tagBITMAPINFOHEADER {
  // The size of this header, 40, not of the whole format block around it.
  DWORD biSize;
  LONG biWidth;
  // For uncompressed RGB, a positive height means that the bottom row comes first in memory and a
  // negative one that the top row does. Take the absolute value before computing sizes.
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;

// The fields fall on their natural boundaries, so no packing is needed: bmiHeader starts at byte
// 48 and the structure takes 88 bytes.
typedef struct tagVIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // In units of 100 ns: 25 frames per second give 10,000,000 / 25 = 400,000.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER;

// Matches VIDEOINFOHEADER up to AvgTimePerFrame, but the added fields push bmiHeader from byte 48
// to byte 72. Code that reads the picture size must therefore pick the structure by the format
// type first.
typedef struct tagVIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  // The shape of the displayed picture, not of a pixel: a 720 by 576 picture can carry 16 and 9
  // here.
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  // Two names for the same four bytes, so writing one changes the other.
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
} VIDEOINFOHEADER2;

typedef struct tagMPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  // The first byte of a tail with cbSequenceHeader bytes. The tail begins at byte 96, so a 12-byte
  // header needs a block of 108 bytes. sizeof includes the one-byte array and padding, so compute
  // the size from the offset of this field.
  BYTE bSequenceHeader[1];
} MPEG1VIDEOINFO;

typedef struct tagMPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  // Counts bytes although the array below is made of DWORDs, so it need not be a multiple of 4.
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  // For AVC1 video this holds the number of bytes in the length prefix of the NAL units, commonly
  // 4.
  DWORD dwFlags;
  // Begins at byte 132, so the format block needs 132 + cbSequenceHeader bytes.
  DWORD dwSequenceHeader[1];
} MPEG2VIDEOINFO;

// These numbers run opposite to the profile codes in an MPEG-2 stream, so a parsed code must be
// converted: Main is 4 in the stream and 6 - 4 = 2 here.
typedef enum {
  AM_MPEG2Profile_Simple = 1,
  AM_MPEG2Profile_Main,
  AM_MPEG2Profile_SNRScalable,
  AM_MPEG2Profile_SpatiallyScalable,
  AM_MPEG2Profile_High
} AM_MPEG2Profile;

// Also differs from the stream, where Main level is 8 but 2 here.
typedef enum { AM_MPEG2Level_Low = 1, AM_MPEG2Level_Main, AM_MPEG2Level_High1440, AM_MPEG2Level_High } AM_MPEG2Level;

// VIDEOINFOHEADER2 interlace flags.
#define AMINTERLACE_IsInterlaced 0x00000001

// ---- Interfaces (documented slot order) --------------------------------------

interface IPin;
// The methods below take pointers to interfaces that are declared further down.
interface IEnumPins;
interface IEnumMediaTypes;
interface IReferenceClock;
interface IMediaSample;
interface IMemAllocator;
interface IEnumFilters;

// Must come last in an interface, because it leaves the access at protected. The destructor stops
// callers from deleting through an interface pointer, as lifetime belongs to Release. It is not
// declared virtual because that would add entries to the method table and break the binary layout.
#define BRISKLET_INTERFACE_END(name) \
 protected:                          \
  ~name() = default;

// The order of the methods is the binary contract, so none may be moved or inserted. Connect is
// called on the output pin, which offers a type to the other pin through ReceiveConnection.
// Disconnect acts on one side, so both pins need the call. BeginFlush and EndFlush travel
// downstream as a pair, and samples are rejected between them. The string from QueryId is task
// memory that the caller frees.
interface IPin : public IUnknown {
  STDMETHOD(Connect)(IPin* receivePin, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(ReceiveConnection)(IPin* connector, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(Disconnect)() PURE;
  STDMETHOD(ConnectedTo)(IPin** pin) PURE;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO* info) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* dir) PURE;
  STDMETHOD(QueryId)(LPWSTR* id) PURE;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) PURE;
  STDMETHOD(QueryInternalConnections)(IPin** pins, ULONG* count) PURE;
  STDMETHOD(EndOfStream)() PURE;
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) PURE;
  BRISKLET_INTERFACE_END(IPin)
};

// Next returns S_FALSE when it delivers fewer items than asked for, which SUCCEEDED() does not
// reveal. fetched may be null just when count is 1. The caller releases the pins it receives.
interface IEnumPins : public IUnknown {
  STDMETHOD(Next)(ULONG count, IPin** pins, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins** ppEnum) PURE;
  BRISKLET_INTERFACE_END(IEnumPins)
};

// The records that Next hands out are task memory owned by the caller, who frees them with
// DeleteMediaType.
interface IEnumMediaTypes : public IUnknown {
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) PURE;
  BRISKLET_INTERFACE_END(IEnumMediaTypes)
};

interface IEnumFilters : public IUnknown {
  STDMETHOD(Next)(ULONG count, IBaseFilter** filters, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters** ppEnum) PURE;
  BRISKLET_INTERFACE_END(IEnumFilters)
};

// Times are in 100 ns units and do not run backwards. AdviseTime signals the event once at the sum
// of its two times: base 50,000,000 and stream time 400,000 fire at 50,400,000. The cookie is
// needed to cancel a request through Unadvise.
interface IReferenceClock : public IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME* time) PURE;
  STDMETHOD(AdviseTime)(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR* cookie) PURE;
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE semaphore,
                            DWORD_PTR* cookie) PURE;
  STDMETHOD(Unadvise)(DWORD_PTR cookie) PURE;
  BRISKLET_INTERFACE_END(IReferenceClock)
};

// The argument of Run is the clock time that corresponds to stream time zero, so a sample stamped
// 400,000 is due at start + 400,000. Pause may return S_FALSE while the change is still under way,
// and GetState is then the way to wait for it.
interface IMediaFilter : public IPersist {
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Run)(REFERENCE_TIME start) PURE;
  STDMETHOD(GetState)(DWORD milliseconds, FILTER_STATE* state) PURE;
  STDMETHOD(SetSyncSource)(IReferenceClock* clock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock** clock) PURE;
  BRISKLET_INTERFACE_END(IMediaFilter)
};

// JoinFilterGraph passes a null graph when the filter leaves. The filter keeps the graph pointer
// without a reference, because the graph already holds its filters and a counted pointer back
// would keep both alive for ever.
interface IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** ppEnum) PURE;
  STDMETHOD(FindPin)(LPCWSTR id, IPin** pin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* info) PURE;
  STDMETHOD(JoinFilterGraph)(IFilterGraph* graph, LPCWSTR name) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR* info) PURE;
  BRISKLET_INTERFACE_END(IBaseFilter)
};

// The Is methods answer with S_OK for yes and S_FALSE for no, so compare with S_OK; SUCCEEDED() is
// true for both. GetActualDataLength is the filled part of the buffer and GetSize its capacity.
// GetMediaType gives S_FALSE and null when the type has not changed, otherwise a record that the
// caller deletes. Null pointers given to SetTime clear the time stamps.
interface IMediaSample : public IUnknown {
  STDMETHOD(GetPointer)(BYTE** buffer) PURE;
  STDMETHOD_(LONG, GetSize)() PURE;
  STDMETHOD(GetTime)(REFERENCE_TIME* start, REFERENCE_TIME* end) PURE;
  STDMETHOD(SetTime)(REFERENCE_TIME* start, REFERENCE_TIME* end) PURE;
  STDMETHOD(IsSyncPoint)() PURE;
  STDMETHOD(SetSyncPoint)(BOOL syncPoint) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL preroll) PURE;
  STDMETHOD_(LONG, GetActualDataLength)() PURE;
  STDMETHOD(SetActualDataLength)(LONG length) PURE;
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** type) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* type) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL discontinuity) PURE;
  STDMETHOD(GetMediaTime)(LONGLONG* start, LONGLONG* end) PURE;
  STDMETHOD(SetMediaTime)(LONGLONG* start, LONGLONG* end) PURE;
  BRISKLET_INTERFACE_END(IMediaSample)
};

// The order is SetProperties, Commit, GetBuffer, then Decommit. GetBuffer blocks while the samples
// are in use, and Decommit wakes such waiters with an error. ReleaseBuffer is called by a sample
// when its last reference goes, so users release the sample instead.
interface IMemAllocator : public IUnknown {
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* props) PURE;
  STDMETHOD(Commit)() PURE;
  STDMETHOD(Decommit)() PURE;
  STDMETHOD(GetBuffer)(IMediaSample** buffer, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) PURE;
  STDMETHOD(ReleaseBuffer)(IMediaSample* buffer) PURE;
  BRISKLET_INTERFACE_END(IMemAllocator)
};

// The output pin announces the chosen allocator through NotifyAllocator before it sends samples.
// From Receive, S_FALSE means that no more data is wanted, so a sender must test for S_OK.
// ReceiveMultiple reports through processed how many samples were taken before it stopped.
interface IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** allocator) PURE;
  STDMETHOD(NotifyAllocator)(IMemAllocator* allocator, BOOL readOnly) PURE;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* props) PURE;
  STDMETHOD(Receive)(IMediaSample* sample) PURE;
  STDMETHOD(ReceiveMultiple)(IMediaSample** samples, LONG count, LONG* processed) PURE;
  STDMETHOD(ReceiveCanBlock)() PURE;
  BRISKLET_INTERFACE_END(IMemInputPin)
};

// Positions are in the current time format, which is 100 ns units for TIME_FORMAT_MEDIA_TIME.
// Changing the format changes the meaning of the numbers in the other calls.
interface IMediaSeeking : public IUnknown {
  STDMETHOD(GetCapabilities)(DWORD* capabilities) PURE;
  STDMETHOD(CheckCapabilities)(DWORD* capabilities) PURE;
  STDMETHOD(IsFormatSupported)(const GUID* format) PURE;
  STDMETHOD(QueryPreferredFormat)(GUID* format) PURE;
  STDMETHOD(GetTimeFormat)(GUID* format) PURE;
  STDMETHOD(IsUsingTimeFormat)(const GUID* format) PURE;
  STDMETHOD(SetTimeFormat)(const GUID* format) PURE;
  STDMETHOD(GetDuration)(LONGLONG* duration) PURE;
  STDMETHOD(GetStopPosition)(LONGLONG* stop) PURE;
  STDMETHOD(GetCurrentPosition)(LONGLONG* current) PURE;
  STDMETHOD(ConvertTimeFormat)(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                               const GUID* sourceFormat) PURE;
  STDMETHOD(SetPositions)(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) PURE;
  STDMETHOD(GetPositions)(LONGLONG* current, LONGLONG* stop) PURE;
  STDMETHOD(GetAvailable)(LONGLONG* earliest, LONGLONG* latest) PURE;
  STDMETHOD(SetRate)(double rate) PURE;
  STDMETHOD(GetRate)(double* rate) PURE;
  STDMETHOD(GetPreroll)(LONGLONG* preroll) PURE;
  BRISKLET_INTERFACE_END(IMediaSeeking)
};

// AddFilter takes a reference and tells the filter through JoinFilterGraph. Disconnect breaks one
// pin, so the connected pin needs its own call.
interface IFilterGraph : public IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter* filter, LPCWSTR name) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter* filter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) PURE;
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter** filter) PURE;
  STDMETHOD(ConnectDirect)(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(Reconnect)(IPin* pin) PURE;
  STDMETHOD(Disconnect)(IPin* pin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
  BRISKLET_INTERFACE_END(IFilterGraph)
};

// Derives from IDispatch, so the IDispatch methods sit in the table before Run. Run and Pause may
// return S_FALSE while filters are still changing state, and GetState waits up to msTimeout for
// the result.
interface IMediaControl : public IDispatch {
  STDMETHOD(Run)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState* state) PURE;
  STDMETHOD(RenderFile)(BSTR fileName) PURE;
  STDMETHOD(AddSourceFilter)(BSTR fileName, IDispatch** unknown) PURE;
  STDMETHOD(get_FilterCollection)(IDispatch** unknown) PURE;
  STDMETHOD(get_RegFilterCollection)(IDispatch** unknown) PURE;
  STDMETHOD(StopWhenReady)() PURE;
  BRISKLET_INTERFACE_END(IMediaControl)
};

// The event code decides what the two parameters mean and whether they carry a value or something
// that must be freed.
interface IMediaEventSink : public IUnknown {
  STDMETHOD(Notify)(LONG eventCode, LONG_PTR param1, LONG_PTR param2) PURE;
  BRISKLET_INTERFACE_END(IMediaEventSink)
};

// GetCurFile returns the name in task memory, which the caller frees.
interface IFileSourceFilter : public IUnknown {
  STDMETHOD(Load)(LPCOLESTR fileName, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(GetCurFile)(LPOLESTR* fileName, AM_MEDIA_TYPE* pmt) PURE;
  BRISKLET_INTERFACE_END(IFileSourceFilter)
};

// Indexes run from 0 to the count minus 1. Callers may pass null for details of Info that they do
// not need; a returned type and name are theirs to free.
interface IAMStreamSelect : public IUnknown {
  STDMETHOD(Count)(DWORD* streams) PURE;
  STDMETHOD(Info)(LONG index, AM_MEDIA_TYPE** pmt, DWORD* flags, LCID* lcid, DWORD* group, LPWSTR* name,
                  IUnknown** object, IUnknown** unk) PURE;
  STDMETHOD(Enable)(LONG index, DWORD flags) PURE;
  BRISKLET_INTERFACE_END(IAMStreamSelect)
};

// Returns the flag bits themselves, so the result must not be tested as an HRESULT.
interface IAMFilterMiscFlags : public IUnknown {
  STDMETHOD_(ULONG, GetMiscFlags)() PURE;
  BRISKLET_INTERFACE_END(IAMFilterMiscFlags)
};

interface IAMovieSetup : public IUnknown {
  STDMETHOD(Register)() PURE;
  STDMETHOD(Unregister)() PURE;
  BRISKLET_INTERFACE_END(IAMovieSetup)
};

#undef BRISKLET_INTERFACE_END
#endif  // _WIN32

// GUIDs that not every platform header set defines; the values are the
// FOURCC subtypes, the registered enhanced AC-3 and DTS subtypes and the
// subtype of Blu-ray LPCM (frames with their 4-byte header, big-endian
// samples) that DirectShow's Blu-ray audio decoders take.
inline constexpr GUID BRISKLET_MEDIASUBTYPE_AVC1 = {0x31435641, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// The first field holds the four letters in memory order: H, 2, 6, 4 are the bytes 48 32 36 34,
// read as the little-endian number 0x34363248. The other fields are the common tail of such
// subtypes.
inline constexpr GUID BRISKLET_MEDIASUBTYPE_H264 = {0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID BRISKLET_MEDIASUBTYPE_DOLBY_DDPLUS = {0xa7fb87af, 0x2d02, 0x42fb, {0xa4, 0xd4, 0x05, 0xcd, 0x93, 0x84, 0x3b, 0xdd}};
inline constexpr GUID BRISKLET_MEDIASUBTYPE_HEVC = {0x43564548, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID BRISKLET_MEDIASUBTYPE_DTS = {0xe06d8033, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
inline constexpr GUID BRISKLET_MEDIASUBTYPE_HDMV_LPCM_AUDIO = {0x949f97fd, 0x56f6, 0x4527, {0xb4, 0xae, 0xdd, 0xeb, 0x37, 0x5a, 0xb8, 0x0f}};
// Goes into WAVEFORMATEX::wFormatTag, which is a WORD.
inline constexpr WORD BRISKLET_WAVE_FORMAT_DTS = 0x0008;
// These macros must stay below the platform includes. Defined earlier, they would rewrite
// declarations of the same names inside those headers.
#define MEDIASUBTYPE_AVC1 BRISKLET_MEDIASUBTYPE_AVC1
#define MEDIASUBTYPE_HEVC BRISKLET_MEDIASUBTYPE_HEVC
#define MEDIASUBTYPE_H264 BRISKLET_MEDIASUBTYPE_H264
#define MEDIASUBTYPE_DOLBY_DDPLUS BRISKLET_MEDIASUBTYPE_DOLBY_DDPLUS
