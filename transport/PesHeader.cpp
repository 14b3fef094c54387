/*
 * Walks the collected PES bytes once from the front; status starts as NeedMore, so each early
 * return for lack of bytes tells the caller to collect more and parse again from the start.
 */
#include "transport/PesHeader.h"

#include <algorithm>
#include <limits>

#include "base/ByteReader.h"

namespace {

constexpr uint8_t kStartCodePrefix[3] = {0x00, 0x00, 0x01};
constexpr uint8_t kMpeg2HeaderMask = 0xC0;
constexpr uint8_t kMpeg2HeaderMark = 0x80;
constexpr uint8_t kPtsFlag = 0x80;
constexpr uint8_t kDtsFlag = 0x40;
constexpr int kTimestampSize = 5;

}  // namespace

PesHeader ParsePesHeader(std::span<const uint8_t> data) {
  PesHeader header;
  const int size = static_cast<int>(std::min<size_t>(data.size(), std::numeric_limits<int>::max()));
  CByteReader r(data.data(), size);
  for (const uint8_t expected : kStartCodePrefix) {
    if (!r.Has(1)) return header;
    // One wrong byte settles it as Bad, even before three bytes are held.
    if (r.U8() != expected) {
      header.status = PesHeaderStatus::Bad;
      return header;
    }
  }
  if (!r.Has(kPesFixedHeaderSize - 3)) return header;
  r.Skip(3);  // stream id, packet length
  const uint8_t flags = r.U8();
  const uint8_t fields = r.U8();
  // The last fixed byte counts the header data after it: 10 gives a headerLength of 19.
  header.headerLength = kPesFixedHeaderSize + r.U8();

  if ((flags & kMpeg2HeaderMask) == kMpeg2HeaderMark && (fields & kPtsFlag) != 0) {
    if (const uint8_t* pts = r.Bytes(kTimestampSize)) {
      header.pts.Base = CPcr::DecodeTimestamp(pts);
      header.pts.Valid = true;
      if ((fields & kDtsFlag) != 0) {
        if (const uint8_t* dts = r.Bytes(kTimestampSize)) {
          header.dts.Base = CPcr::DecodeTimestamp(dts);
          header.dts.Valid = true;
        }
      }
    }
  }
  // With 14 bytes of a 19-byte header the PTS is already valid, yet the status stays NeedMore.
  if (size >= header.headerLength) header.status = PesHeaderStatus::Ok;
  return header;
}
