/*
 * Turns a parsed video header into a media type and a short summary of the format. Each parse
 * works on local copies and moves them into the members only once the reader has succeeded, so
 * both members always describe the same header. ParseVideo goes through the inherited bit reader
 * and its buffer, while ParseHevc hands the bytes to a free function and leaves that buffer alone.
 */
#include "videoformat/VideoFormatProbe.h"

#include <utility>

#include "base/TimeUnits.h"
#include "videoformat/HevcHeader.h"

// Matches what the media type builders set, so the flag is already false before the first parse.
CVideoFormatProbe::CVideoFormatProbe() { m_mediaType.fixedSizeSamples = false; }

int32_t CVideoFormatProbe::FramesPerSecond(uint64_t framePeriod) {
  // The usual reading truncates the period to whole milliseconds first
  // (29.97 gives 30, 59.94 gives 62). Periods under a millisecond would
  // truncate to 0; they are counted exactly instead, which meets the usual
  // reading at 1 ms. No period means no known rate.
  if (framePeriod == 0) return 0;
  if (framePeriod < brisklet::kUnitsPerMs) return static_cast<int32_t>(brisklet::kUnitsPerSecond / framePeriod);
  // A period of 333667 units is 33 whole ms, and 1000 / 33 gives 30. The branch above keeps the
  // divisor at 1 or more; a period longer than a second gives 0.
  return static_cast<int32_t>(brisklet::kMsPerSecond / brisklet::WholeMs(framePeriod));
}

bool CVideoFormatProbe::ParseVideo(const uint8_t* data, int32_t length, bool isMpeg2) {
  // Both readers below are given only the length, so the base class must hold the data pointer
  // before either one runs.
  SetBuffer(data, length);
  VideoMediaType mediaType;
  VideoFormatSummary summary;
  if (isMpeg2) {
    SequenceHeaderInfo info;
    if (!ReadSequenceHeader(info, length, &mediaType)) return false;
    summary.width = info.width;
    summary.height = info.height;
    summary.fps = FramesPerSecond(info.framePeriod);
    summary.frameRateNum = info.frameRateNum;
    summary.frameRateDen = info.frameRateDen;
    summary.aspectX = static_cast<int32_t>(info.aspectX);
    summary.aspectY = static_cast<int32_t>(info.aspectY);
    // MPEG-1 has no interlaced coding; MPEG-2 says so in its extension.
    summary.isInterlaced = (info.hasExtension && !info.progressive) ? 1 : 0;
    summary.streamType = kStreamTypeMpeg;
  } else {
    AvcHeaderInfo info;
    if (!ReadAvcHeader(info, length, &mediaType)) return false;
    summary.width = static_cast<int32_t>(info.width);
    summary.height = static_cast<int32_t>(info.height);
    summary.fps = FramesPerSecond(static_cast<uint64_t>(info.avgTimePerFrame));
    summary.frameRateNum = info.frameRateNum;
    summary.frameRateDen = info.frameRateDen;
    summary.aspectX = static_cast<int32_t>(info.sarWidth);
    summary.aspectY = static_cast<int32_t>(info.sarHeight);
    summary.isInterlaced = info.progressive ? 0 : 1;
    summary.streamType = kStreamTypeH264;
  }
  summary.isValid = true;
  m_mediaType = std::move(mediaType);
  m_summary = summary;
  return true;
}

bool CVideoFormatProbe::ParseHevc(const uint8_t* data, int32_t length) {
  HevcHeaderInfo info;
  VideoMediaType mediaType;
  // A header that reads well but comes with no random access picture is refused too; the local
  // media type, filled by then, is dropped.
  if (!ReadHevcHeader(data, length, info, &mediaType) || !info.randomAccess) return false;
  VideoFormatSummary summary;
  summary.width = static_cast<int32_t>(info.width);
  // Each coded picture is one field with half the frame's lines, so 540 lines are reported as
  // 1080.
  summary.height = static_cast<int32_t>(info.fieldSequence ? info.height * 2 : info.height);
  summary.fps = FramesPerSecond(static_cast<uint64_t>(info.avgTimePerFrame));
  summary.frameRateNum = info.frameRateNum;
  summary.frameRateDen = info.frameRateDen;
  summary.aspectX = static_cast<int32_t>(info.aspectX);
  summary.aspectY = static_cast<int32_t>(info.aspectY);
  summary.isInterlaced = info.fieldSequence ? 1 : 0;
  summary.streamType = kStreamTypeHevc;
  summary.isValid = true;
  m_mediaType = std::move(mediaType);
  m_summary = summary;
  return true;
}
