// brisklet thumbnail and thumbnails: seek through the filter, decode the
// first picture at or after each target with the decoding video renderer,
// scale it keeping the display aspect ratio and write PNG files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <functional>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "host/cli/Commands.h"
#include "host/cli/Progress.h"
#include "host/cli/Session.h"

namespace cli {

namespace {

// How long one picture may take to come after its seek.
constexpr auto kPictureLimit = std::chrono::seconds(20);
// How far before the target a thumbnail's seek goes first, and at most.
constexpr LONGLONG kSeekLead = 10000000;      // 1 s
constexpr LONGLONG kLongestLead = 160000000;  // 16 s
constexpr auto kEndPoll = std::chrono::milliseconds(10);
// A seek near the end can land after the last picture that decodes on its
// own: the seek goes back by this much, doubled each time, until a picture
// comes.
constexpr LONGLONG kStepBack = 10000000;  // 1 s
constexpr int kStepsBack = 5;
constexpr int kSheetColumns = 4;
constexpr int kSheetGap = 4;
constexpr int kLabelScale = 2;

// Waits for the first decoded picture of a run at or after a position.
class PictureCatch {
 public:
  void Arm(LONGLONG from) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_picture.reset();
    m_armed = true;
    m_from = from;
  }
  // Whether a picture at `position` is the one wanted.
  bool Wants(LONGLONG position) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_armed && position >= m_from;
  }
  void Offer(const host::RgbPicture& picture) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_armed) return;
      m_armed = false;
      m_picture = picture;
    }
    m_changed.notify_all();
  }
  // Waits until the picture has come, `ended` says no more will, or the
  // limit has passed.
  std::optional<host::RgbPicture> Wait(std::chrono::steady_clock::duration limit, const std::function<bool()>& ended) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_picture && std::chrono::steady_clock::now() < deadline && !ended())
      m_changed.wait_for(lock, kEndPoll);
    m_armed = false;
    return m_picture;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_armed = false;
  LONGLONG m_from = 0;
  std::optional<host::RgbPicture> m_picture;
};

// A 3x5 font for the labels: digits, ':' and '.'.
const char* Glyph(char c) {
  static const char* kDigits[10] = {"111101101101111", "010110010010111", "111001111100111", "111001111001111",
                                    "101101111001001", "111100111001111", "111100111101111", "111001001001001",
                                    "111101111101111", "111101111001111"};
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  if (c == ':') return "000010000010000";
  if (c == '.') return "000000000000010";
  return "000000000000000";
}

// Writes `text` in white on a black box at (x, y) of the picture.
void Label(host::RgbPicture& picture, int x, int y, const std::string& text) {
  const int s = kLabelScale;
  const int boxW = static_cast<int>(text.size()) * 4 * s + s, boxH = 7 * s;
  for (int py = y; py < std::min(picture.height, y + boxH); ++py)
    for (int px = x; px < std::min(picture.width, x + boxW); ++px)
      std::fill_n(&picture.rgb[(static_cast<size_t>(py) * picture.width + px) * 3], 3, uint8_t{0});
  for (size_t i = 0; i < text.size(); ++i) {
    const char* g = Glyph(text[i]);
    for (int gy = 0; gy < 5; ++gy)
      for (int gx = 0; gx < 3; ++gx) {
        if (g[gy * 3 + gx] != '1') continue;
        for (int dy = 0; dy < s; ++dy)
          for (int dx = 0; dx < s; ++dx) {
            const int px = x + s + static_cast<int>(i) * 4 * s + gx * s + dx, py = y + s + gy * s + dy;
            if (px < picture.width && py < picture.height)
              std::fill_n(&picture.rgb[(static_cast<size_t>(py) * picture.width + px) * 3], 3, uint8_t{255});
          }
      }
  }
}

std::string TimeLabel(double seconds) {
  const int total = static_cast<int>(seconds);
  char text[32];
  std::snprintf(text, sizeof(text), "%d:%02d:%02d.%d", total / 3600, total / 60 % 60, total % 60,
                static_cast<int>((seconds - total) * 10) % 10);
  return text;
}

// Encodes the picture as PNG with libavcodec's encoder.
bool WritePng(const host::RgbPicture& picture, const std::string& path, std::string* error) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) {
    *error = "libavcodec has no PNG encoder";
    return false;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  bool ok = false;
  if (context && frame && packet) {
    context->width = picture.width;
    context->height = picture.height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = {1, 25};
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = picture.width;
    frame->height = picture.height;
    frame->data[0] = const_cast<uint8_t*>(picture.rgb.data());
    frame->linesize[0] = picture.width * 3;
    if (avcodec_open2(context, codec, nullptr) >= 0 && avcodec_send_frame(context, frame) >= 0 &&
        avcodec_receive_packet(context, packet) >= 0) {
      FILE* file = std::fopen(path.c_str(), "wb");
      if (file) {
        ok = std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), file) == static_cast<size_t>(packet->size);
        ok &= std::fclose(file) == 0;
      }
      if (!ok) *error = "cannot write " + path;
    } else {
      *error = "the PNG encoder failed";
    }
  }
  av_packet_free(&packet);
  frame->data[0] = nullptr;
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return ok;
}

// The filter in a graph with the decoding video renderer (and a plain
// audio renderer, so that the filter plays as in a real graph).
class PictureSource {
 public:
  explicit PictureSource(host::FilterModule& module) : m_session(module) {}

  bool Open(const std::string& source, int width, int program, std::string* error) {
    m_session.SetProgram(program);
    if (!m_session.Create() || !m_session.Open(source)) {
      *error = m_session.Error();
      return false;
    }
    const BriskletProgramInfo info = m_session.ProgramInfo();
    if (info.videoCount == 0) {
      *error = "no video stream in " + source;
      return false;
    }
    host::RendererOptions fast;
    fast.keepRecords = false;
    if (info.audioCount > 0) m_session.ConnectRenderer(kAudioPin, fast);
    host::RendererOptions video = fast;
    video.decode = true;
    m_video = m_session.ConnectRenderer(kVideoPin, video);
    if (m_video == nullptr || m_video->Decoder() == nullptr) {
      *error = "the video pin does not connect to the decoder (see the log)";
      return false;
    }
    m_timing = m_session.AddTimingObserver();
    // No clock: a clock's time at the first sample would move the times the
    // pictures are shown at (a frame either way on a busy machine), and the
    // picture at the position with them.
    m_session.Graph()->UseClock(false);
    host::CMediaDecoder* decoder = m_video->Decoder();
    decoder->pictureWidth = width;
    decoder->wantPicture = [this](REFERENCE_TIME time, int) { return m_catch.Wants(Position(time)); };
    decoder->onPicture = [this](const host::RgbPicture& p) {
      host::RgbPicture picture = p;
      picture.time = Position(p.time);
      m_catch.Offer(picture);
    };
    return true;
  }

  LONGLONG Duration() const { return m_session.Duration(); }
  // The first PCR of the source (100 ns); 0 when the filter gave none.
  LONGLONG FirstPcr() const { return m_session.ProgramInfo().startPcr * 1000 / 9; }

  // The first picture the filter shows at or after `position` (100 ns)
  // after a seek there: it starts at a picture that decodes on its own, at
  // the position or the nearest one after it. Its `time` is the position
  // at which the filter shows it; `pts` is set to its PTS (100 ns).
  std::optional<host::RgbPicture> PictureAt(LONGLONG position, LONGLONG* pts) {
    std::optional<host::RgbPicture> picture;
    LONGLONG from = position;
    for (int step = 0; !picture && step <= kStepsBack; ++step) {
      if (step > 0) {
        if (from == 0) break;
        from = std::max<LONGLONG>(0, position - (kStepBack << (step - 1)));
        WriteLog("brisklet: no picture after %.3f s; seeking to %.3f s", brisklet::UnitsToSeconds(position),
                 brisklet::UnitsToSeconds(from));
      }
      m_catch.Arm(from);
      const int ends = m_video->EndOfStreamCount();
      m_session.SeekTo(from);
      if (FAILED(m_session.Graph()->Run())) return std::nullopt;
      picture = m_catch.Wait(kPictureLimit, [&] { return m_video->EndOfStreamCount() > ends; });
      m_session.Graph()->Stop();
    }
    if (picture && pts) {
      // Samples are stamped with their time from the first PCR less the
      // filter's compensation and the start of the segment.
      REFERENCE_TIME compensation = 0;
      if (m_timing) m_timing->Compensation(&compensation);
      *pts = picture->time + compensation + FirstPcr();
    }
    return picture;
  }

 private:
  // The position at which the filter shows a sample of the current segment.
  LONGLONG Position(REFERENCE_TIME time) const { return time + m_video->SegmentStart(); }

  Session m_session;
  host::CRendererFilter* m_video = nullptr;
  host::CGlyphcastStandIn* m_timing = nullptr;
  PictureCatch m_catch;
};

}  // namespace

int Thumbnail(host::FilterModule& module, const ThumbnailOptions& options) {
  PictureSource source(module);
  std::string error;
  if (!source.Open(options.source, options.width, options.program, &error)) return Fail(error);
  WriteLog("brisklet: thumbnail at %.3f s", options.at);
  LONGLONG pts = 0;
  const std::optional<host::RgbPicture> picture = source.PictureAt(FromSeconds(options.at), &pts);
  if (!picture) return Fail("no picture decoded at " + std::to_string(options.at) + " s (see the log)");
  if (!WritePng(*picture, options.out, &error)) return Fail(error);
  char times[96];
  std::snprintf(times, sizeof(times), "at %.3f s, PTS %.3f s", brisklet::UnitsToSeconds(picture->time),
                brisklet::UnitsToSeconds(pts));
  std::cout << "wrote " << options.out << " (" << picture->width << "x" << picture->height << ", picture " << times
            << ")\n";
  return 0;
}

int Thumbnails(host::FilterModule& module, const ThumbnailsOptions& options) {
  PictureSource source(module);
  std::string error;
  if (!source.Open(options.source, options.width, options.program, &error)) return Fail(error);
  const LONGLONG duration = source.Duration();
  if (duration <= 0) return Fail(options.source + " has no duration to spread the pictures over");
  Progress progress("thumbnails", isatty(STDERR_FILENO) != 0);
  std::vector<host::RgbPicture> pictures;
  for (int i = 0; i < options.count; ++i) {
    // Spread over the duration, each in the middle of its share.
    const LONGLONG at = duration * (2 * i + 1) / (2 * options.count);
    std::optional<host::RgbPicture> picture = source.PictureAt(at, nullptr);
    if (!picture) return Fail("no picture decoded at " + std::to_string(brisklet::UnitsToSeconds(at)) + " s");
    pictures.push_back(std::move(*picture));
    progress.Show(static_cast<double>(i + 1) / options.count, 0, "");
  }
  progress.Done();
  // The sheet: pictures in rows, each labelled with its position.
  const int columns = std::min(options.count, kSheetColumns);
  const int rows = (options.count + columns - 1) / columns;
  int cellW = 0, cellH = 0;
  for (const host::RgbPicture& p : pictures) {
    cellW = std::max(cellW, p.width);
    cellH = std::max(cellH, p.height);
  }
  host::RgbPicture sheet;
  sheet.width = columns * cellW + (columns + 1) * kSheetGap;
  sheet.height = rows * cellH + (rows + 1) * kSheetGap;
  sheet.rgb.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, 32);
  for (size_t i = 0; i < pictures.size(); ++i) {
    host::RgbPicture& p = pictures[i];
    Label(p, 4, p.height - 7 * kLabelScale - 4, TimeLabel(brisklet::UnitsToSeconds(p.time)));
    const int x0 = kSheetGap + static_cast<int>(i % columns) * (cellW + kSheetGap);
    const int y0 = kSheetGap + static_cast<int>(i / columns) * (cellH + kSheetGap);
    for (int y = 0; y < p.height; ++y)
      std::copy_n(&p.rgb[static_cast<size_t>(y) * p.width * 3], static_cast<size_t>(p.width) * 3,
                  &sheet.rgb[(static_cast<size_t>(y0 + y) * sheet.width + x0) * 3]);
  }
  if (!WritePng(sheet, options.out, &error)) return Fail(error);
  std::cout << "wrote " << options.out << " (" << options.count << " pictures, " << sheet.width << "x" << sheet.height
            << ")\n";
  return 0;
}

}  // namespace cli
