#include "demux/Buffer.h"

#include <algorithm>
#include <cstdlib>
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

// Large blocks of growable buffers (the pictures and access units above a
// few hundred packets, key pictures mostly): the allocator maps fresh pages
// for each of them and unmaps them when the sample goes, so every such
// picture paid a page fault per 4 KiB written. A few freed ones are kept for
// the next, with their pages.
class LargeBlockPool {
 public:
  static constexpr size_t kMaxBlocks = 4;
  static constexpr size_t kMaxBytes = 8u << 20;

  // A block of at least `size` bytes (the smallest kept), or null.
  void* Take(uint32_t size, uint32_t* allocated) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t best = m_blocks.size();
    for (size_t i = 0; i < m_blocks.size(); ++i)
      if (m_blocks[i].size >= size && (best == m_blocks.size() || m_blocks[i].size < m_blocks[best].size)) best = i;
    if (best == m_blocks.size()) return nullptr;
    const Block block = m_blocks[best];
    m_blocks[best] = m_blocks.back();
    m_blocks.pop_back();
    m_bytes -= block.size;
    *allocated = block.size;
    return block.data;
  }

  // Keeps the malloc'ed block, or frees it when the pool is full.
  void Give(void* data, uint32_t size) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_blocks.size() < kMaxBlocks && m_bytes + size <= kMaxBytes) {
        m_blocks.push_back({data, size});
        m_bytes += size;
        return;
      }
    }
    std::free(data);
  }

 private:
  struct Block {
    void* data;
    uint32_t size;
  };
  std::mutex m_mutex;
  std::vector<Block> m_blocks;
  size_t m_bytes = 0;
};

LargeBlockPool& LargeBlocks() {
  static LargeBlockPool* pool = new LargeBlockPool();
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

namespace {

uint8_t* Allocate(uint32_t capacity) {
  // malloc, so that a growable buffer can be resized in place (a shrink
  // never copies).
  void* data = std::malloc(capacity == 0 ? 1 : capacity);
  if (data == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(data);
}

// A block of at least `capacity` bytes for a growable buffer: a kept large
// one when there is one, else malloc's; `allocated` gets its size.
uint8_t* AllocateGrowable(uint32_t capacity, uint32_t* allocated) {
  if (capacity >= CBuffer::kLargeBlockSize) {
    if (void* kept = LargeBlocks().Take(capacity, allocated)) return static_cast<uint8_t*>(kept);
  }
  *allocated = capacity;
  return Allocate(capacity);
}

// Frees a malloc'ed block of `allocated` bytes; a large one is kept.
void Release(uint8_t* data, uint32_t allocated) {
  if (data != nullptr && allocated >= CBuffer::kLargeBlockSize) LargeBlocks().Give(data, allocated);
  else std::free(data);
}

uint8_t* Resize(uint8_t* data, uint32_t capacity) {
  void* resized = std::realloc(data, capacity == 0 ? 1 : capacity);
  if (resized == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(resized);
}

}  // namespace

CBuffer::CBuffer(uint32_t capacity) : m_capacity(capacity) {
  if (BlockPool* pool = PoolForCapacity(capacity)) {
    m_data = static_cast<uint8_t*>(pool->Take());
    m_pooled = true;
  } else {
    m_data = Allocate(capacity);
    m_allocated = capacity;
  }
}

CBuffer::~CBuffer() {
  if (m_pooled) PoolForCapacity(m_capacity)->Give(m_data);
  else Release(m_data, m_allocated);
}

std::unique_ptr<CBuffer> CBuffer::Growable(uint32_t reserve) {
  // Made with a capacity no pool serves, then given the one asked for.
  auto buffer = std::make_unique<CBuffer>(0);
  buffer->m_growable = true;
  buffer->Grow(reserve);
  return buffer;
}

void CBuffer::Grow(uint32_t capacity) {
  if (capacity <= m_capacity) return;
  if (capacity >= kLargeBlockSize) {
    uint32_t allocated = 0;
    if (void* kept = LargeBlocks().Take(capacity, &allocated)) {
      if (m_size > 0) std::memcpy(kept, m_data, m_size);
      Release(m_data, m_allocated);
      m_data = static_cast<uint8_t*>(kept);
      m_capacity = m_allocated = allocated;
      return;
    }
  }
  m_data = Resize(m_data, capacity);
  m_capacity = m_allocated = capacity;
}

[[gnu::noinline]] void CBuffer::CopyBytes(uint8_t* to, const uint8_t* from, size_t length) {
  std::memcpy(to, from, length);
}

void CBuffer::AppendSlow(const uint8_t* data, uint32_t length) {
  if (!m_growable || data == nullptr || m_size + length < m_size) {
    Add(data, length);
    return;
  }
  // Doubling keeps the copies of a growing buffer to about one per byte.
  const uint64_t needed = uint64_t{m_size} + length;
  Grow(static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, std::max<uint64_t>(needed, uint64_t{m_capacity} * 2))));
  std::memcpy(m_data + m_size, data, length);
  m_size += length;
}

void CBuffer::Replace(uint32_t index, uint32_t count, const uint8_t* data, uint32_t length) {
  if (!m_growable || index > m_size || count > m_size - index) return;
  const uint32_t tail = m_size - index - count;
  const uint32_t size = m_size - count + length;
  if (size > m_capacity) Grow(std::max(size, m_capacity + m_capacity / 2));
  if (tail > 0 && length != count) std::memmove(m_data + index + length, m_data + index + count, tail);
  if (length > 0) std::memcpy(m_data + index, data, length);
  m_size = size;
}

void CBuffer::InsertGap(uint32_t index, uint32_t count) {
  if (!m_growable || index > m_size || count > UINT32_MAX - m_size) return;
  const uint32_t size = m_size + count;
  if (size > m_capacity) Grow(std::max(size, m_capacity + m_capacity / 2));
  if (m_size > index) std::memmove(m_data + index + count, m_data + index, m_size - index);
  m_size = size;
}

std::unique_ptr<CBuffer> CBuffer::SplitFront(uint32_t count, uint32_t reserve) {
  count = std::min(count, m_size);
  const uint32_t tail = m_size - count;
  uint32_t allocated = 0;
  uint8_t* rest = AllocateGrowable(std::max(tail, reserve), &allocated);
  if (tail > 0) std::memcpy(rest, m_data + count, tail);
  // The front keeps the allocation, cut down to its bytes; a large one
  // stays whole, to be kept for another picture when the sample goes.
  auto front = std::make_unique<CBuffer>(0);
  std::free(front->m_data);
  if (count < m_capacity && m_allocated < kLargeBlockSize) {
    front->m_data = Resize(m_data, count);
    front->m_allocated = count;
  } else {
    front->m_data = m_data;
    front->m_allocated = m_allocated;
  }
  front->m_size = count;
  front->m_capacity = count;
  m_data = rest;
  m_size = tail;
  m_capacity = m_allocated = allocated;
  return front;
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
