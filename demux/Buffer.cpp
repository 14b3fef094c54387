#include "demux/Buffer.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/Log.h"
#include "base/TimeUnits.h"

namespace {

// A free list of equal-sized blocks shared by all threads: the demultiplexer
// takes blocks on the reading thread, the pins give them back when they
// delete their samples. At most `maxRetained` free blocks are kept, so a
// flushed full queue does not pin its memory for good.
class BlockPool {
 public:
  BlockPool(size_t blockSize, size_t maxRetained) : m_blockSize(blockSize), m_maxRetained(maxRetained) {}

  void* Take() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_free.empty()) {
        void* block = m_free.back();
        m_free.pop_back();
        return block;
      }
    }
    return ::operator new(m_blockSize);
  }

  void Give(void* block) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_free.size() < m_maxRetained) {
        m_free.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

  size_t BlockSize() const { return m_blockSize; }

 private:
  const size_t m_blockSize;
  const size_t m_maxRetained;
  std::mutex m_mutex;
  std::vector<void*> m_free;
};

// The pools live as long as the process: samples may still be deleted by
// threads that end after static destruction has begun.
BlockPool& SampleObjectPool() {
  static BlockPool* pool = new BlockPool(sizeof(CBuffer), 16384);
  return *pool;
}
BlockPool& AudioDataPool() {
  static BlockPool* pool = new BlockPool(CBuffer::kAudioSampleCapacity, 1024);
  return *pool;
}
BlockPool& SubtitleDataPool() {
  static BlockPool* pool = new BlockPool(CBuffer::kSubtitleSampleCapacity, 8192);
  return *pool;
}

BlockPool* PoolForCapacity(uint32_t capacity) {
  if (capacity == CBuffer::kAudioSampleCapacity) return &AudioDataPool();
  if (capacity == CBuffer::kSubtitleSampleCapacity) return &SubtitleDataPool();
  return nullptr;
}

}  // namespace

bool PtsToMediaTime(const CPcr& pts, const CPcr& firstPcr, const CPcr& maxPcr, REFERENCE_TIME& time) {
  if (!pts.Valid) return false;
  // The distance from the first PCR on the 33-bit clock: a PTS past the wrap
  // counts on from the wrap itself (the highest PCR before it lies up to a
  // PCR interval short of it, and times taken from it would step back), one
  // less than half the clock below the first PCR lies before it.
  (void)maxPcr;
  constexpr int64_t kClock = int64_t{1} << 33;
  const int64_t ticks = (static_cast<int64_t>(pts.Base) - static_cast<int64_t>(firstPcr.Base)) & (kClock - 1);
  const double seconds = static_cast<double>(ticks < kClock / 2 ? ticks : ticks - kClock) / 90000.0 -
                         static_cast<double>(firstPcr.Extension) / 27000000.0;
  // Whole milliseconds: the fraction is dropped toward zero.
  const auto milliseconds = static_cast<int32_t>(seconds * 1000.0);
  time = brisklet::MsToUnits(milliseconds);
  return true;
}

CBuffer::CBuffer() : CBuffer(kDefaultCapacity) {}

CBuffer::CBuffer(uint32_t capacity) : m_capacity(capacity) {
  if (BlockPool* pool = PoolForCapacity(capacity)) m_data = static_cast<uint8_t*>(pool->Take());
  else m_data = new uint8_t[capacity];
}

CBuffer::~CBuffer() {
  if (BlockPool* pool = PoolForCapacity(m_capacity)) pool->Give(m_data);
  else delete[] m_data;
}

void* CBuffer::operator new(size_t size) {
  if (size != SampleObjectPool().BlockSize()) return ::operator new(size);
  return SampleObjectPool().Take();
}

void CBuffer::operator delete(void* p, size_t size) {
  if (p == nullptr) return;
  if (size != SampleObjectPool().BlockSize()) ::operator delete(p);
  else SampleObjectPool().Give(p);
}

void CBuffer::Add(const uint8_t* data, uint32_t length) {
  const uint32_t newEnd = m_size + length;
  if (data == nullptr || newEnd > m_capacity || newEnd < m_size) {
    WriteLog("CBuffer::Add - sanity check failed! MAX_BUFFER_SIZE %d lenght %d", static_cast<int>(m_capacity),
             static_cast<int>(newEnd));
    if (data == nullptr) WriteLog("  data was NULL!");
    return;
  }
  std::memcpy(m_data + m_size, data, length);
  m_size = newEnd;
}
