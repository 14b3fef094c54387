/*
 * Turns a connection's media type into an open libavcodec decoder, then feeds it samples and
 * tallies what comes out. Open has VideoSetup or AudioSetup fill a DecoderSetup, and the context
 * and parser are built from that. Samples go through Decode to a parser, straight to the decoder,
 * or into the LPCM assembly; these paths meet in SendPacket, which fetches finished frames and
 * hands them to OnFrame for counting and, for video, RGB conversion. The public methods that touch
 * decoder state take m_lock and the private ones expect it held. Until a context exists, Decode,
 * Drain and Flush do nothing.
 */
#include "host/Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/dshow/mediatype.h"

namespace host {

namespace {

// The pins' sample times are in 100 ns units.
constexpr AVRational kSampleTimeBase = {1, 10000000};

// Puts a wave format tag into the first field of the common audio subtype GUID, so 0x00FF gives
// 000000FF-0000-0010-8000-00AA00389B71.
GUID WaveFormatSubtype(WORD tag) { return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}}; }

bool Same(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

// Little-endian, read bytewise so that p needs no alignment. The top byte is widened to unsigned
// first, because shifting a value of 0x80 or more by 24 would reach an int's sign bit.
uint32_t Read32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// What the decoder is opened with.
struct DecoderSetup {
  AVCodecID codec = AV_CODEC_ID_NONE;
  // Left empty when the format block has no configuration for the codec; Open then sets none on
  // the context.
  std::vector<uint8_t> extradata;
  int width = 0, height = 0;
  // Picture aspect, filled from an MPEG2VIDEOINFO only. Zero makes Convert fall back to square
  // pixels if the stream names no pixel aspect either.
  int aspectX = 0, aspectY = 0;
  int sampleRate = 0, channels = 0;
  // Each sample is one whole frame (AVC1: an access unit of length-prefixed
  // NAL units); otherwise the samples are cut anywhere and a parser puts
  // the frames together.
  bool wholeFrames = false;
};

// The sequence header bytes of an MPEG1VIDEOINFO or MPEG2VIDEOINFO format
// block; false when the block is too short for what it claims.
bool SequenceHeader(const AM_MEDIA_TYPE& type, size_t countOffset, size_t bytesOffset, std::vector<uint8_t>* out) {
  // The count field must lie before bytesOffset, so this one check covers reading it and also
  // keeps the subtraction below from wrapping.
  if (type.pbFormat == nullptr || type.cbFormat < bytesOffset) return false;
  const uint32_t count = Read32(type.pbFormat + countOffset);
  if (count > type.cbFormat - bytesOffset) return false;
  out->assign(type.pbFormat + bytesOffset, type.pbFormat + bytesOffset + count);
  return true;
}

// The avcC record of an AVC1 format block: the NAL length size from
// dwFlags, the SPS and PPS from the sequence header (each behind a 2-byte
// length).
bool AvcConfiguration(const std::vector<uint8_t>& header, uint32_t nalLengthSize, std::vector<uint8_t>* out,
                      std::string* error) {
  // The record stores the size minus one in two bits, and a length prefix of 3 bytes is not
  // accepted.
  if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) {
    *error = "NAL length size " + std::to_string(nalLengthSize) + " in the format block";
    return false;
  }
  std::vector<std::vector<uint8_t>> sps, pps;
  // Example: 00 04 67 64 00 28 00 02 68 EE holds a 4-byte SPS and a 2-byte PPS. With a NAL length
  // size of 4 the record becomes 01 64 00 28 FF E1, 00 04 and the SPS, 01, 00 02 and the PPS. A
  // single byte left over at the end is ignored.
  for (size_t p = 0; p + 2 <= header.size();) {
    const size_t length = (size_t{header[p]} << 8) | header[p + 1];
    p += 2;
    if (length == 0 || length > header.size() - p) {
      *error = "a parameter set runs past the format block";
      return false;
    }
    // The low five bits of the first NAL byte are its type: 0x67 gives 7 (SPS), 0x68 gives 8
    // (PPS). Other types are stepped over. Reading header[p] relies on the zero-length check
    // above.
    const int nalType = header[p] & 0x1F;
    if (nalType == 7) sps.emplace_back(header.begin() + static_cast<std::ptrdiff_t>(p),
                                       header.begin() + static_cast<std::ptrdiff_t>(p + length));
    if (nalType == 8) pps.emplace_back(header.begin() + static_cast<std::ptrdiff_t>(p),
                                       header.begin() + static_cast<std::ptrdiff_t>(p + length));
    p += length;
  }
  // Four bytes are needed because the profile, compatibility and level bytes of the record are
  // copied from bytes 1 to 3 of the first SPS.
  if (sps.empty() || pps.empty() || sps[0].size() < 4) {
    *error = "no SPS and PPS in the format block";
    return false;
  }
  out->assign({1, sps[0][1], sps[0][2], sps[0][3], static_cast<uint8_t>(0xFC | (nalLengthSize - 1)),
               static_cast<uint8_t>(0xE0 | sps.size())});
  // Writes one parameter set behind its 16-bit big-endian length. The lengths fit, since they were
  // read from 2-byte fields.
  auto put = [out](const std::vector<uint8_t>& nal) {
    out->push_back(static_cast<uint8_t>(nal.size() >> 8));
    out->push_back(static_cast<uint8_t>(nal.size()));
    out->insert(out->end(), nal.begin(), nal.end());
  };
  for (const auto& nal : sps) put(nal);
  out->push_back(static_cast<uint8_t>(pps.size()));
  for (const auto& nal : pps) put(nal);
  return true;
}

// Works in two steps: the format type decides which structure the block is read as, then the
// subtype picks the codec and how the sequence header bytes become extradata. On false, error is
// set and setup may be partly filled.
bool VideoSetup(const AM_MEDIA_TYPE& type, DecoderSetup* setup, std::string* error) {
  // sizeof counts the one-element array that ends the structure; taking off its 4 bytes lets a
  // block with an empty sequence header through.
  const bool mpeg2Block = Same(type.formattype, FORMAT_MPEG2Video) && type.cbFormat >= sizeof(MPEG2VIDEOINFO) - 4;
  const bool mpeg1Block = Same(type.formattype, FORMAT_MPEGVideo) && type.cbFormat >= sizeof(MPEG1VIDEOINFO) - 1;
  if (!mpeg2Block && !mpeg1Block) {
    *error = "a video format block that is neither MPEG1VIDEOINFO nor MPEG2VIDEOINFO";
    return false;
  }
  std::vector<uint8_t> header;
  if (mpeg1Block) {
    const auto* info = reinterpret_cast<const MPEG1VIDEOINFO*>(type.pbFormat);
    setup->width = info->hdr.bmiHeader.biWidth;
    // A bitmap header may give a negative height to mark top-down rows; the decoder wants the
    // plain size.
    setup->height = std::abs(info->hdr.bmiHeader.biHeight);
    if (!SequenceHeader(type, offsetof(MPEG1VIDEOINFO, cbSequenceHeader), offsetof(MPEG1VIDEOINFO, bSequenceHeader),
                        &header)) {
      *error = "the sequence header runs past the format block";
      return false;
    }
  } else {
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(type.pbFormat);
    setup->width = info->hdr.bmiHeader.biWidth;
    setup->height = std::abs(info->hdr.bmiHeader.biHeight);
    setup->aspectX = static_cast<int>(info->hdr.dwPictAspectRatioX);
    setup->aspectY = static_cast<int>(info->hdr.dwPictAspectRatioY);
    if (!SequenceHeader(type, offsetof(MPEG2VIDEOINFO, cbSequenceHeader), offsetof(MPEG2VIDEOINFO, dwSequenceHeader),
                        &header)) {
      *error = "the sequence header runs past the format block";
      return false;
    }
  }
  if (Same(type.subtype, MEDIASUBTYPE_MPEG2_VIDEO)) {
    setup->codec = AV_CODEC_ID_MPEG2VIDEO;
    setup->extradata = std::move(header);
  } else if (Same(type.subtype, MEDIASUBTYPE_MPEG1Payload)) {
    setup->codec = AV_CODEC_ID_MPEG1VIDEO;
    setup->extradata = std::move(header);
  } else if (Same(type.subtype, MEDIASUBTYPE_AVC1) && mpeg2Block) {
    // AVC1 needs the MPEG2VIDEOINFO layout because the NAL length size is in dwFlags, which
    // MPEG1VIDEOINFO does not have.
    setup->codec = AV_CODEC_ID_H264;
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(type.pbFormat);
    if (!AvcConfiguration(header, info->dwFlags, &setup->extradata, error)) return false;
    setup->wholeFrames = true;
  } else if (Same(type.subtype, MEDIASUBTYPE_H264) || (Same(type.subtype, MEDIASUBTYPE_HEVC) && mpeg2Block)) {
    // Start codes in the samples: the parameter sets go in as they are.
    setup->codec = Same(type.subtype, MEDIASUBTYPE_H264) ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    setup->extradata = std::move(header);
  } else {
    *error = "a video subtype no decoder here takes";
    return false;
  }
  return true;
}

// Picks the codec from the subtype, or for some formats from the wave format tag as well. The
// first match wins, so the order of the tests matters when subtype and tag disagree.
bool AudioSetup(const AM_MEDIA_TYPE& type, DecoderSetup* setup, std::string* error) {
  if (!Same(type.formattype, FORMAT_WaveFormatEx) || type.pbFormat == nullptr || type.cbFormat < sizeof(WAVEFORMATEX)) {
    *error = "an audio format block that is not a WAVEFORMATEX";
    return false;
  }
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(type.pbFormat);
  // cbSize comes from the block itself. Checking it here is what allows the MPEG layer and the AAC
  // configuration to be read from the extra bytes further down.
  if (wfx->cbSize > type.cbFormat - sizeof(WAVEFORMATEX)) {
    *error = "the WAVEFORMATEX's extra bytes run past the format block";
    return false;
  }
  const BYTE* extra = type.pbFormat + sizeof(WAVEFORMATEX);
  setup->sampleRate = static_cast<int>(wfx->nSamplesPerSec);
  setup->channels = wfx->nChannels;
  const GUID& subtype = type.subtype;
  if (Same(subtype, MEDIASUBTYPE_MPEG1Payload) || Same(subtype, MEDIASUBTYPE_MPEG2_AUDIO) ||
      wfx->wFormatTag == WAVE_FORMAT_MPEG) {
    // The extra bytes of an MPEG1WAVEFORMAT describe the stream; they are
    // no codec configuration.
    int layer = 2;
    if (wfx->cbSize >= sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX))
      layer = reinterpret_cast<const MPEG1WAVEFORMAT*>(wfx)->fwHeadLayer;
    // fwHeadLayer is a flag value, not the layer number: 1 is Layer I, 2 is Layer II and 4 is
    // Layer III. Layer II is also the choice when the extra bytes are too few to hold the field.
    setup->codec = layer == 1 ? AV_CODEC_ID_MP1 : layer == 4 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_MP2;
  } else if (Same(subtype, WaveFormatSubtype(0x01FF))) {
    setup->codec = AV_CODEC_ID_AAC_LATM;
  } else if (Same(subtype, WaveFormatSubtype(0x00FF)) || wfx->wFormatTag == 0x00FF) {
    setup->codec = AV_CODEC_ID_AAC;
    // For raw AAC the extra bytes are the codec configuration, which the decoder cannot take from
    // the frames themselves. The LATM branch above passes none on.
    setup->extradata.assign(extra, extra + wfx->cbSize);
  } else if (Same(subtype, MEDIASUBTYPE_DOLBY_AC3)) {
    setup->codec = AV_CODEC_ID_AC3;
  } else if (Same(subtype, MEDIASUBTYPE_DOLBY_DDPLUS)) {
    setup->codec = AV_CODEC_ID_EAC3;
  } else if (Same(subtype, BRISKLET_MEDIASUBTYPE_DTS) || wfx->wFormatTag == BRISKLET_WAVE_FORMAT_DTS) {
    setup->codec = AV_CODEC_ID_DTS;
  } else if (Same(subtype, BRISKLET_MEDIASUBTYPE_HDMV_LPCM_AUDIO)) {
    // Each sample is one frame behind its 4-byte header, which names the
    // layout of that frame; there is no parser for it.
    setup->codec = AV_CODEC_ID_PCM_BLURAY;
    // This keeps OpenParser from making a parser. A frame cut over several samples is joined by
    // DecodeLpcm instead.
    setup->wholeFrames = true;
  } else {
    *error = "an audio subtype no decoder here takes";
    return false;
  }
  return true;
}

}  // namespace

CMediaDecoder::CMediaDecoder() = default;

// The libavcodec and libswscale free functions used here accept null, so this also works if Open
// was never called or stopped halfway. The packet only borrows its data pointer, so freeing it
// leaves the sample bytes alone.
CMediaDecoder::~CMediaDecoder() {
  av_parser_close(m_parser);
  avcodec_free_context(&m_context);
  av_packet_free(&m_packet);
  av_frame_free(&m_frame);
  sws_freeContext(m_scaler);
}

bool CMediaDecoder::Open(const AM_MEDIA_TYPE& type) {
  std::lock_guard<std::mutex> lock(m_lock);
  DecoderSetup setup;
  m_video = Same(type.majortype, MEDIATYPE_Video);
  const bool audio = Same(type.majortype, MEDIATYPE_Audio);
  bool ok = false;
  if (m_video) ok = VideoSetup(type, &setup, &m_error);
  else if (audio) ok = AudioSetup(type, &setup, &m_error);
  else m_error = "a major type that is neither audio nor video";
  if (!ok) return false;

  // libavcodec's own messages about damaged input would flood standard
  // error; what matters is counted.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_decoder(setup.codec);
  if (codec == nullptr) {
    m_error = std::string("libavcodec has no decoder for ") + avcodec_get_name(setup.codec);
    return false;
  }
  m_context = avcodec_alloc_context3(codec);
  m_packet = av_packet_alloc();
  m_frame = av_frame_alloc();
  if (m_context == nullptr || m_packet == nullptr || m_frame == nullptr) {
    m_error = "out of memory";
    return false;
  }
  // Tells the decoder the unit of the packet times, which are passed on as 100 ns values without
  // conversion.
  m_context->pkt_timebase = kSampleTimeBase;
  if (!setup.extradata.empty()) {
    // Allocated with libavutil because the context owns this memory and frees it. The zeroed
    // padding is required, since libavcodec's bit readers may read beyond the end of the data.
    m_context->extradata = static_cast<uint8_t*>(av_mallocz(setup.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (m_context->extradata == nullptr) {
      m_error = "out of memory";
      return false;
    }
    std::memcpy(m_context->extradata, setup.extradata.data(), setup.extradata.size());
    m_context->extradata_size = static_cast<int>(setup.extradata.size());
  }
  if (m_video) {
    m_context->width = setup.width;
    m_context->height = setup.height;
    m_aspectX = setup.aspectX;
    m_aspectY = setup.aspectY;
  } else {
    m_context->sample_rate = setup.sampleRate;
    av_channel_layout_default(&m_context->ch_layout, setup.channels);
  }
  const int opened = avcodec_open2(m_context, codec, nullptr);
  if (opened < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(opened, text, sizeof(text));
    m_error = std::string("the ") + codec->name + " decoder does not open: " + text;
    // IsOpen, Decode, Drain and Flush take a non-null m_context to mean a working decoder, so one
    // that failed to open must not stay.
    avcodec_free_context(&m_context);
    return false;
  }
  m_counts.codec = codec->name;
  m_wholeFrames = setup.wholeFrames;
  m_lpcmFrames = setup.codec == AV_CODEC_ID_PCM_BLURAY;
  // Must come after m_wholeFrames is set and the context exists, as OpenParser reads both.
  OpenParser();
  // Segment 0. Decode and OnFrame use segments.back() without a check, so the list must not be
  // empty once samples arrive.
  m_counts.segments.push_back({});
  return true;
}

// The packet borrows the caller's bytes for the length of the call: it has no reference-counted
// buffer, so avcodec_send_packet makes its own copy of what it keeps.
void CMediaDecoder::SendFrame(const uint8_t* data, size_t size, int64_t pts, bool syncPoint) {
  m_packet->data = const_cast<uint8_t*>(data);
  m_packet->size = static_cast<int>(size);
  m_packet->pts = pts;
  m_packet->dts = AV_NOPTS_VALUE;
  m_packet->flags = syncPoint ? AV_PKT_FLAG_KEY : 0;
  SendPacket();
}

void CMediaDecoder::SendHeldFrame() {
  uint8_t* out = nullptr;
  int outSize = 0;
  // Empty input tells the parser that the stream has ended, and it gives out what it was
  // collecting. Callers must have a parser, and must call OpenParser afterwards before feeding it
  // again.
  av_parser_parse2(m_parser, m_context, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (outSize <= 0) return;
  m_packet->data = out;
  m_packet->size = outSize;
  m_packet->pts = m_parser->pts;
  m_packet->dts = m_parser->dts;
  m_packet->flags = 0;
  SendPacket();
}

// Replaces the parser with a fresh one and drops a partly collected LPCM frame. m_parser stays
// null for whole-frame formats and for codecs libavcodec has no parser for; Decode then sends each
// sample as one packet.
void CMediaDecoder::OpenParser() {
  av_parser_close(m_parser);
  m_parser = nullptr;
  m_frameBytes.clear();
  if (m_wholeFrames) return;
  // The samples are pieces of the elementary stream, cut where the pins cut
  // them: the parser puts whole frames together.
  m_parser = av_parser_init(m_context->codec_id);
  if (m_parser) m_parser->flags |= PARSER_FLAG_USE_CODEC_TS;
}

bool CMediaDecoder::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_context != nullptr;
}

std::string CMediaDecoder::Error() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_error;
}

// Takes no lock itself: the overload it calls does, and m_lock is not recursive. Samples without
// data are dropped before they are counted.
void CMediaDecoder::Decode(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || data == nullptr) return;
  const long size = sample->GetActualDataLength();
  if (size <= 0) return;
  REFERENCE_TIME start = 0, stop = 0;
  const bool hasTime = SUCCEEDED(sample->GetTime(&start, &stop));
  Decode(data, static_cast<size_t>(size), hasTime, start, sample->IsSyncPoint() == S_OK,
         sample->IsDiscontinuity() == S_OK);
}

void CMediaDecoder::Decode(const uint8_t* data, size_t size, bool hasTime, REFERENCE_TIME start, bool syncPoint,
                           bool discontinuity) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_context == nullptr || size == 0) return;
  ++m_counts.samples;
  DecodeCounts::Segment& segment = m_counts.segments.back();
  // Set by the first sample in the segment that carries a time, whatever its sync flag; samples
  // without a time are passed over.
  if (!segment.hasFirstSample && hasTime) {
    segment.hasFirstSample = true;
    segment.firstSampleTime = start;
  }
  // A discontinuity follows lost data, a seek or a program change: the
  // parser starts afresh. The source delivers whole pictures and frames, so
  // what the parser holds from the samples before (it waits for the next
  // start code) is a whole frame and is decoded first; after a seek the
  // flush has emptied it already.
  if (discontinuity) {
    if (m_parser) SendHeldFrame();
    // The new parser has no remains of the old stream, and half an LPCM frame is dropped too. The
    // decoder is not flushed and the segment stays the same.
    OpenParser();
  }
  const int64_t pts = hasTime ? start : AV_NOPTS_VALUE;
  if (m_lpcmFrames) {
    DecodeLpcm(data, size, pts, syncPoint);
    return;
  }
  if (m_parser == nullptr) {
    SendFrame(data, size, pts, syncPoint);
    return;
  }
  bool first = true;
  while (size > 0 || first) {
    uint8_t* out = nullptr;
    int outSize = 0;
    // A sample may hold the end of one frame and the start of others. If the parser uses 300 of
    // 1000 bytes, the next round offers the remaining 700. The sample's time goes in with the
    // first call only, so that it is not given to later frames as well.
    const int used = av_parser_parse2(m_parser, m_context, &out, &outSize, data, static_cast<int>(size),
                                      first ? pts : AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    first = false;
    if (used < 0) break;
    data += used;
    size -= static_cast<size_t>(used);
    if (outSize > 0) {
      m_packet->data = out;
      m_packet->size = outSize;
      // The parser's time, not this sample's: the finished frame may have begun in an earlier
      // sample.
      m_packet->pts = m_parser->pts;
      m_packet->dts = m_parser->dts;
      m_packet->flags = m_parser->key_frame == 1 ? AV_PKT_FLAG_KEY : 0;
      SendPacket();
    }
    // No bytes used and no frame out means another call would change nothing, and the loop would
    // not end.
    if (used == 0 && outSize == 0) break;
  }
}

void CMediaDecoder::DecodeLpcm(const uint8_t* data, size_t size, int64_t pts, bool syncPoint) {
  // 4 header bytes, the first two the size of the audio data after them.
  constexpr size_t kHeaderBytes = 4;
  // The size is big-endian and excludes the header: 0x27 0x10 is 10000 bytes of audio, a frame of
  // 10004. Cut into samples of 8192 and 1812 bytes, the first is stored with its time and the
  // second, which has none, completes it.
  const auto frameSize = [](const uint8_t* frame) { return kHeaderBytes + (size_t{frame[0]} << 8 | frame[1]); };
  if (!m_frameBytes.empty() && pts != AV_NOPTS_VALUE) {
    // A new PES before the frame was whole: its end was lost.
    ++m_counts.errors;
    m_frameBytes.clear();
  }
  // A sample too short to hold a header goes straight to the decoder. Collecting therefore starts
  // with at least 4 bytes, which the size check after the insert relies on.
  if (m_frameBytes.empty() && (size < kHeaderBytes || size >= frameSize(data))) {
    SendFrame(data, size, pts, syncPoint);
    return;
  }
  if (m_frameBytes.empty()) m_framePts = pts;
  m_frameBytes.insert(m_frameBytes.end(), data, data + size);
  if (m_frameBytes.size() < frameSize(m_frameBytes.data())) return;
  // The packet points into m_frameBytes, so the buffer may be cleared only after SendPacket has
  // returned.
  m_packet->data = m_frameBytes.data();
  m_packet->size = static_cast<int>(m_frameBytes.size());
  m_packet->pts = m_framePts;
  m_packet->dts = AV_NOPTS_VALUE;
  m_packet->flags = AV_PKT_FLAG_KEY;
  SendPacket();
  m_frameBytes.clear();
}

void CMediaDecoder::SendPacket() {
  const int sent = avcodec_send_packet(m_context, m_packet);
  // EAGAIN means the packet was not taken yet and is tried again below, so it is no error at this
  // point.
  if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) ++m_counts.errors;
  ReceiveFrames();
  if (sent == AVERROR(EAGAIN)) {
    // The decoder's output was full: it has room now.
    if (avcodec_send_packet(m_context, m_packet) < 0) ++m_counts.errors;
    ReceiveFrames();
  }
}

void CMediaDecoder::ReceiveFrames() {
  for (;;) {
    const int got = avcodec_receive_frame(m_context, m_frame);
    // EAGAIN asks for more input; EOF comes once a drain has given out the last frame. Both are
    // normal ends.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    if (got < 0) {
      ++m_counts.errors;
      return;
    }
    OnFrame(m_frame);
    av_frame_unref(m_frame);
  }
}

void CMediaDecoder::OnFrame(const AVFrame* frame) {
  ++m_counts.decoded;
  if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0) ++m_counts.errors;
  // A frame without a usable time is recorded as 0, so a 0 in the counts can mean either the start
  // or no time.
  const REFERENCE_TIME time = frame->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : frame->best_effort_timestamp;
  m_counts.times.push_back(time);
  DecodeCounts::Segment& segment = m_counts.segments.back();
  if (!segment.hasFirstFrame) {
    segment.hasFirstFrame = true;
    segment.firstFrameTime = time;
  }
  if (m_video) {
    m_counts.width = frame->width;
    m_counts.height = frame->height;
    // wantPicture is asked first, which spares the scaling of unwanted pictures. Both callbacks
    // run with m_lock held, so calling IsOpen, Error, Counts, Decode, Drain or Flush on this
    // decoder from them would deadlock.
    if (onPicture && (!wantPicture || wantPicture(time, m_segment))) Convert(frame, time);
  } else {
    m_counts.sampleRate = frame->sample_rate;
    m_counts.channels = frame->ch_layout.nb_channels;
  }
}

void CMediaDecoder::Convert(const AVFrame* frame, REFERENCE_TIME time) {
  // The display aspect ratio: the stream's pixel aspect, else the format
  // block's picture aspect, else square pixels.
  double displayWidth = frame->width;
  if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0)
    displayWidth = frame->width * av_q2d(frame->sample_aspect_ratio);
  else if (m_aspectX > 0 && m_aspectY > 0)
    displayWidth = static_cast<double>(frame->height) * m_aspectX / m_aspectY;
  RgbPicture picture;
  // Example: 720x576 with a pixel aspect of 64:45 has a display width of 1024. With pictureWidth 0
  // the result is 1024x576; with 320 the height is 320 * 576 / 1024 = 180. Clearing the low bit
  // below makes both sides even.
  picture.width = pictureWidth > 0 ? pictureWidth : static_cast<int>(displayWidth + 0.5);
  picture.height = std::max(2, static_cast<int>(picture.width * frame->height / displayWidth + 0.5));
  picture.width &= ~1;
  picture.height &= ~1;
  picture.time = time;
  picture.segment = m_segment;
  // Returns the same scaler while sizes and pixel format are unchanged, otherwise frees it and
  // makes a new one. The old pointer must therefore be replaced by the result.
  m_scaler = sws_getCachedContext(m_scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                  picture.width, picture.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr,
                                  nullptr);
  if (m_scaler == nullptr) return;
  picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  uint8_t* planes[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {picture.width * 3, 0, 0, 0};
  sws_scale(m_scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  onPicture(picture);
}

void CMediaDecoder::Drain() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_context == nullptr) return;
  // What the parser still holds is the last frame.
  if (m_parser) SendHeldFrame();
  // A null packet starts the drain: the decoder gives out its delayed frames and then EOF. It
  // refuses new packets until avcodec_flush_buffers, so that call must follow once the frames are
  // fetched.
  avcodec_send_packet(m_context, nullptr);
  ReceiveFrames();
  avcodec_flush_buffers(m_context);
  OpenParser();
}

void CMediaDecoder::Flush() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_context == nullptr) return;
  // Frames still inside the decoder are discarded without being counted. This happens before the
  // new segment is added, so no old frame can be taken for its first one.
  avcodec_flush_buffers(m_context);
  OpenParser();
  ++m_segment;
  DecodeCounts::Segment next;
  next.index = m_segment;
  m_counts.segments.push_back(next);
}

// Returns a copy made under the lock, so the numbers agree with each other. It includes the time
// of each decoded frame and grows with the length of the run.
DecodeCounts CMediaDecoder::Counts() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_counts;
}

}  // namespace host
