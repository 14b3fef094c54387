// One elementary-stream sample on its way to a pin: the bytes, the PTS and
// the two reference PCRs from which the pin derives the media time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cstring>

#include "platform/win32/types.h"
#include "transport/Pcr.h"

// Stream time of a PTS, in 100-ns units, measured from `firstPcr` (the first
// PCR of the source); a PTS below `firstPcr` lies after a 33-bit roll-over
// and continues from `maxPcr`. Always a whole number of milliseconds. False
// (and `time` untouched) when the PTS is invalid.
bool PtsToMediaTime(const CPcr& pts, const CPcr& firstPcr, const CPcr& maxPcr, REFERENCE_TIME& time);

class CBuffer {
 public:
  static constexpr uint32_t kDefaultCapacity = 65536;
  // Audio samples are cut at this size, so a buffer of this capacity holds
  // any of them.
  static constexpr uint32_t kAudioSampleCapacity = 8192;
  // A subtitle sample is one whole transport packet.
  static constexpr uint32_t kSubtitleSampleCapacity = 188;
  // Growable buffers' blocks from this size on are kept for reuse when
  // freed (a few of them), so that large pictures do not each fault in
  // fresh pages.
  static constexpr uint32_t kLargeBlockSize = 128 * 1024;

  CBuffer();
  // Exactly `capacity` bytes; the buffer never grows. Capacities of audio
  // and subtitle samples come from a recycling pool, so the per-packet
  // paths allocate nothing once the pool has filled.
  explicit CBuffer(uint32_t capacity);
  ~CBuffer();
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;

  // Sample objects are recycled too.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  // A buffer that grows as bytes are appended: the video paths assemble a
  // picture or access unit in one, in place, and hand it over as the
  // sample (see SplitFront). `reserve` bytes are allocated up front.
  static std::unique_ptr<CBuffer> Growable(uint32_t reserve);

  // Appends at the end of the valid bytes; refuses (and logs) a null source
  // or a length that would pass the capacity.
  void Add(const uint8_t* data, uint32_t length);
  // Growable buffers: appends, growing the capacity as needed (other buffers
  // refuse past their capacity, as Add does).
  void Append(const uint8_t* data, uint32_t length) {
    if (m_growable && data != nullptr && length <= m_capacity - m_size) {
      CopyBytes(m_data + m_size, data, length);
      m_size += length;
      return;
    }
    AppendSlow(data, length);
  }
  // memcpy, out of line: inlined for a packet's payload it becomes a
  // string move, which starts slowly.
  static void CopyBytes(uint8_t* to, const uint8_t* from, size_t length);
  // Growable buffers: removes `count` valid bytes at `index` (later bytes
  // move down), or replaces them by `length` bytes of `data`.
  void Erase(uint32_t index, uint32_t count) { Replace(index, count, nullptr, 0); }
  void Replace(uint32_t index, uint32_t count, const uint8_t* data, uint32_t length);
  // Growable buffers: `count` bytes of undefined value inserted at `index`.
  void InsertGap(uint32_t index, uint32_t count);
  // Growable buffers: the first `count` valid bytes become a sample of
  // exactly that capacity (no byte is copied); this buffer keeps the bytes
  // after them, in a new allocation of at least `reserve` bytes.
  std::unique_ptr<CBuffer> SplitFront(uint32_t count, uint32_t reserve);
  uint8_t* Data() { return m_data; }
  const uint8_t* Data() const { return m_data; }
  int32_t Length() const { return static_cast<int32_t>(m_size); }
  // Sets the valid length; the bytes are not touched.
  void SetLength(uint32_t length) { m_size = length; }
  uint32_t Capacity() const { return m_capacity; }

  void SetPts(const CPcr& pts) { m_pts = pts; }
  const CPcr& Pts() const { return m_pts; }
  void SetPcr(const CPcr& firstPcr, const CPcr& maxPcr) {
    m_firstPcr = firstPcr;
    m_maxPcr = maxPcr;
  }
  bool MediaTime(REFERENCE_TIME& time) const { return PtsToMediaTime(m_pts, m_firstPcr, m_maxPcr, time); }

  void SetDiscontinuity() { m_bDiscontinuity = true; }
  bool GetDiscontinuity() const { return m_bDiscontinuity; }
  void SetVideoServiceType(int32_t type) { m_videoServiceType = type; }
  int32_t GetVideoServiceType() const { return m_videoServiceType; }

  bool m_bDiscontinuity = false;
  int32_t m_videoServiceType = -1;
  CPcr m_pts;
  CPcr m_firstPcr;
  CPcr m_maxPcr;
  // Picture type character ('I', 'P', 'B', 'X'; '?' for an H.264 access unit
  // without parameter sets) and temporal reference; video samples only.
  int32_t m_frameType = 0;
  int32_t m_frameCount = 0;

 private:
  void AppendSlow(const uint8_t* data, uint32_t length);
  // Growable buffers: at least `capacity` bytes.
  void Grow(uint32_t capacity);

  uint8_t* m_data = nullptr;
  uint32_t m_size = 0;
  uint32_t m_capacity = 0;
  // The size of m_data's allocation when it came from malloc: a sample cut
  // from a large block keeps the whole block.
  uint32_t m_allocated = 0;
  // Whether m_data came from a recycling pool, or from malloc (and may then
  // grow, when m_growable).
  bool m_pooled = false;
  bool m_growable = false;
};
