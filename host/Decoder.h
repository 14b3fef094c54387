// A libavcodec decoder set up, as a DirectShow decoder is, from nothing but
// the media type a pin connected with: MPEG-1/2 video from the sequence
// header in the format block, H.264 (AVC1) from the NAL length size and the
// SPS/PPS there, audio from the WAVEFORMATEX and its extra bytes. It decodes
// samples with their times and flags and counts what came out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/baseclasses.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace host {

// A decoded picture as 8-bit RGB, rows of width * 3 bytes.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  REFERENCE_TIME time = 0;   // the sample time it came with (100 ns)
  int segment = 0;           // flushes before it
};

// What a decoder did; the times are those of the samples the frames came
// from (100 ns), in decoding-output order.
struct DecodeCounts {
  long long samples = 0;        // samples given to the decoder
  long long decoded = 0;        // frames (pictures or audio frames) out
  long long errors = 0;         // samples refused, failed or frames flagged corrupt
  std::vector<REFERENCE_TIME> times;
  // Per segment (flushes before it): whether its first decoded frame came
  // from its first sync-point sample, and that frame's time.
  struct Segment {
    int index = 0;
    bool hasFirstSample = false;
    REFERENCE_TIME firstSampleTime = 0;
    bool hasFirstFrame = false;
    REFERENCE_TIME firstFrameTime = 0;
  };
  std::vector<Segment> segments;
  std::string codec;            // libavcodec's name; "" before Open
  int width = 0, height = 0;    // of the last picture
  int sampleRate = 0, channels = 0;  // of the last audio frame
};

class CMediaDecoder {
 public:
  CMediaDecoder();
  ~CMediaDecoder();
  CMediaDecoder(const CMediaDecoder&) = delete;
  CMediaDecoder& operator=(const CMediaDecoder&) = delete;

  // Sets up the decoder from a connection's media type; false (with
  // Error()) for a type it does not know or a format block it cannot use.
  bool Open(const AM_MEDIA_TYPE& type);
  bool IsOpen() const;
  std::string Error() const;

  // Decodes one sample. A discontinuity is passed on to the decoder as a
  // packet flag; a sample without a time gets none.
  void Decode(IMediaSample* sample);
  void Decode(const uint8_t* data, size_t size, bool hasTime, REFERENCE_TIME start, bool syncPoint,
              bool discontinuity);
  // Takes out the frames the decoder still holds (end of stream) and makes
  // it ready for more.
  void Drain();
  // Drops what the decoder holds (a flush: a seek follows); a new segment
  // begins.
  void Flush();

  DecodeCounts Counts() const;

  // Called with each decoded picture that `wantPicture` (if set) asks for,
  // converted to RGB and scaled to `pictureWidth` (0: its own size) with
  // the display aspect ratio kept. Set before the graph runs.
  std::function<bool(REFERENCE_TIME time, int segment)> wantPicture;
  std::function<void(const RgbPicture&)> onPicture;
  int pictureWidth = 0;

 private:
  void OpenParser();
  // Decodes one whole frame.
  void SendFrame(const uint8_t* data, size_t size, int64_t pts, bool syncPoint);
  // Ends the parser's input and decodes the frame it still holds, if any.
  void SendHeldFrame();
  void DecodeLpcm(const uint8_t* data, size_t size, int64_t pts, bool syncPoint);
  void SendPacket();
  void ReceiveFrames();
  void OnFrame(const AVFrame* frame);
  void Convert(const AVFrame* frame, REFERENCE_TIME time);

  mutable std::mutex m_lock;
  AVCodecContext* m_context = nullptr;
  AVPacket* m_packet = nullptr;
  AVFrame* m_frame = nullptr;
  AVCodecParserContext* m_parser = nullptr;
  SwsContext* m_scaler = nullptr;
  bool m_video = false;
  bool m_wholeFrames = false;
  // Blu-ray LPCM: a frame longer than a sample (the pins cut audio samples
  // at 8192 bytes) is put together from the samples that carry it, by the
  // size its header gives.
  bool m_lpcmFrames = false;
  std::vector<uint8_t> m_frameBytes;
  int64_t m_framePts = 0;
  // Aspect ratio of the format block (0: from the stream).
  int m_aspectX = 0, m_aspectY = 0;
  int m_segment = 0;
  std::string m_error;
  DecodeCounts m_counts;
};

}  // namespace host
