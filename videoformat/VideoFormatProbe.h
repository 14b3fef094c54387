// The video header analysis that the demultiplexer runs over each joined
// picture or access unit: keeps the media type the video pin offers and a
// summary from which format changes are detected.
#pragma once

#include <cstdint>

#include "videoformat/HeaderBitReader.h"
#include "videoformat/VideoMediaType.h"

class CMediaType;

// The video format known so far.
struct VideoFormatSummary {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;  // whole frames per second; 0 when the stream gives no rate
  // The rate as the stream gives it, a fraction (30000/1001); 0/0 = unknown.
  uint32_t frameRateNum = 0;
  uint32_t frameRateDen = 0;
  int32_t aspectX = 0;  // display aspect ratio in lowest terms
  int32_t aspectY = 0;
  int32_t isInterlaced = 0;
  bool isValid = false;   // true once any parse succeeded; never cleared
  int32_t streamType = 0;  // 1 = MPEG-1/2 sequence header, 2 = H.264, 3 = HEVC, 0 = none yet

  bool operator==(const VideoFormatSummary&) const = default;
};

class CVideoFormatProbe : public CHeaderBitReader {
 public:
  static constexpr int32_t kStreamTypeMpeg = 1;
  static constexpr int32_t kStreamTypeH264 = 2;
  static constexpr int32_t kStreamTypeHevc = 3;

  CVideoFormatProbe();

  // Parses one picture (MPEG-1/2: sequence header onward) or one access unit
  // (H.264: 4-byte length-prefixed NAL units). `isMpeg2` selects the MPEG-1/2
  // sequence header reader, which serves both MPEG-1 and MPEG-2 video. On
  // success the media type and the summary describe this header and the
  // result is true; on failure both stay as they were.
  bool ParseVideo(const uint8_t* data, int32_t length, bool isMpeg2);

  // HEVC: one Annex B access unit. True when it holds the parameter sets
  // and a random access picture: a point to start decoding at.
  bool ParseHevc(const uint8_t* data, int32_t length);
  static bool IsHevcStreamType(int streamType) { return streamType == 0x24; }

  // True for the PMT stream types whose headers the MPEG-1/2 reader reads
  // (0x01 MPEG-1 video, 0x02 MPEG-2 video).
  static bool IsMpegVideoStreamType(int streamType) { return streamType == 0x01 || streamType == 0x02; }

  // Whole frames per second for a frame period in 100-ns units, as the
  // summary reports it.
  static int32_t FramesPerSecond(uint64_t framePeriod);

  // The media type of the last parsed header, as plain values and as the
  // platform's CMediaType (the copy the video pin offers; false only when
  // the format block cannot be allocated).
  const VideoMediaType& MediaType() const { return m_mediaType; }
  bool GetMediaType(CMediaType& out) const;
  const VideoFormatSummary& Summary() const { return m_summary; }
  bool IsFormatKnown() const { return m_summary.isValid; }

 private:
  VideoMediaType m_mediaType;
  VideoFormatSummary m_summary;
};
