// Coded video data holds many 01 bytes and, in stuffing, runs of zeros, but
// few start codes. So the searches test 16 offsets at a time (32 where the
// processor has AVX2) for the start code's bytes, and look closer only where
// they all stand. The AVX2 search first sifts 64 offsets at a time for the
// code's last two bytes alone, which rarely stand together in coded data.
#include "videoformat/StartCodeScan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define BRISKLET_HAVE_AVX2_PATH 1
#endif

namespace brisklet {
namespace {

#if defined(__SSE2__)
__m128i Equal(const uint8_t* p, __m128i value) {
  return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), value);
}
#endif
#if defined(BRISKLET_HAVE_AVX2_PATH)
__attribute__((target("avx2"))) __m256i Equal32(const uint8_t* p, __m256i value) {
  return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), value);
}
#endif

// Set where 00 00 01 stands at p + k, and (AVX2) where 00 01 stands at
// p + 1 + k, which holds for every such k and few others.
#if defined(__SSE2__)
__m128i Prefix(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_and_si128(_mm_and_si128(Equal(p, zero), Equal(p + 1, zero)), Equal(p + 2, _mm_set1_epi8(1)));
}
#endif
#if defined(BRISKLET_HAVE_AVX2_PATH)
__attribute__((target("avx2"))) __m256i Prefix32(const uint8_t* p) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_and_si256(_mm256_and_si256(Equal32(p, zero), Equal32(p + 1, zero)), Equal32(p + 2, _mm256_set1_epi8(1)));
}
__attribute__((target("avx2"))) __m256i PrefixSift32(const uint8_t* p) {
  return _mm256_and_si256(Equal32(p + 1, _mm256_setzero_si256()), Equal32(p + 2, _mm256_set1_epi8(1)));
}
#endif

// 00 00 01 followed by a sequence header (B3) or picture start code (00).
// The candidate masks have bit k set where the whole code stands at p + k;
// they read p[0 .. width + 2].
struct MpegCode {
  static bool At(const uint8_t* d) { return d[0] == 0 && d[1] == 0 && d[2] == 1 && (d[3] == 0xB3 || d[3] == 0x00); }
#if defined(__SSE2__)
  static unsigned Candidates(const uint8_t* p) {
    const __m128i code =
        _mm_or_si128(Equal(p + 3, _mm_setzero_si128()), Equal(p + 3, _mm_set1_epi8(static_cast<char>(0xB3))));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(Prefix(p), code)));
  }
#endif
#if defined(BRISKLET_HAVE_AVX2_PATH)
  __attribute__((target("avx2"))) static unsigned Candidates32(const uint8_t* p) {
    const __m256i code = _mm256_or_si256(Equal32(p + 3, _mm256_setzero_si256()),
                                         Equal32(p + 3, _mm256_set1_epi8(static_cast<char>(0xB3))));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(Prefix32(p), code)));
  }
  // Every start code is among these.
  __attribute__((target("avx2"))) static __m256i Sift32(const uint8_t* p) { return PrefixSift32(p); }
#endif
};

// 00 00 01, whatever follows: the start of a NAL unit.
struct NalCode {
  static bool At(const uint8_t* d) { return d[0] == 0 && d[1] == 0 && d[2] == 1; }
#if defined(__SSE2__)
  static unsigned Candidates(const uint8_t* p) { return static_cast<unsigned>(_mm_movemask_epi8(Prefix(p))); }
#endif
#if defined(BRISKLET_HAVE_AVX2_PATH)
  __attribute__((target("avx2"))) static unsigned Candidates32(const uint8_t* p) {
    return static_cast<unsigned>(_mm256_movemask_epi8(Prefix32(p)));
  }
  __attribute__((target("avx2"))) static __m256i Sift32(const uint8_t* p) { return PrefixSift32(p); }
#endif
};

// 00 00 00 01.
struct H264Code {
  static bool At(const uint8_t* d) { return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1; }
#if defined(__SSE2__)
  static unsigned Candidates(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i zeros = _mm_and_si128(_mm_and_si128(Equal(p, zero), Equal(p + 1, zero)), Equal(p + 2, zero));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(zeros, Equal(p + 3, _mm_set1_epi8(1)))));
  }
#endif
#if defined(BRISKLET_HAVE_AVX2_PATH)
  __attribute__((target("avx2"))) static unsigned Candidates32(const uint8_t* p) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i zeros =
        _mm256_and_si256(_mm256_and_si256(Equal32(p, zero), Equal32(p + 1, zero)), Equal32(p + 2, zero));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(zeros, Equal32(p + 3, _mm256_set1_epi8(1)))));
  }
  // Set where 00 01 stands at p + 2.
  __attribute__((target("avx2"))) static __m256i Sift32(const uint8_t* p) {
    return _mm256_and_si256(Equal32(p + 2, _mm256_setzero_si256()), Equal32(p + 3, _mm256_set1_epi8(1)));
  }
#endif
};

int LowestBit(unsigned mask) { return __builtin_ctz(mask); }

template <typename Code>
int FindByteByByte(const uint8_t* data, int i, int last) {
  for (; i <= last; ++i)
    if (Code::At(data + i)) return i;
  return -1;
}

// Offsets [from, last], 16 at a time; the masks are exact, so the first
// set bit is the answer.
template <typename Code>
int Find(const uint8_t* data, int from, int last) {
  int i = from < 0 ? 0 : from;
#if defined(__SSE2__)
  if (last - i >= 15) {
    for (; i + 15 <= last; i += 16)
      if (const unsigned mask = Code::Candidates(data + i)) return i + LowestBit(mask);
    if (i > last) return -1;
    // The offsets left: one block that ends at last, less those tested.
    const int base = last - 15;
    const unsigned mask = Code::Candidates(data + base) & ~((1u << (i - base)) - 1);
    return mask != 0 ? base + LowestBit(mask) : -1;
  }
#endif
  return FindByteByByte<Code>(data, i, last);
}

#if defined(BRISKLET_HAVE_AVX2_PATH)
template <typename Code>
__attribute__((target("avx2"))) int FindAvx2(const uint8_t* data, int from, int last) {
  int i = from < 0 ? 0 : from;
  if (last - i < 31) return Find<Code>(data, i, last);
  for (; i + 63 <= last; i += 64) {
    const __m256i sifted = _mm256_or_si256(Code::Sift32(data + i), Code::Sift32(data + i + 32));
    if (_mm256_testz_si256(sifted, sifted)) continue;
    if (const unsigned mask = Code::Candidates32(data + i)) return i + LowestBit(mask);
    if (const unsigned mask = Code::Candidates32(data + i + 32)) return i + 32 + LowestBit(mask);
  }
  for (; i + 31 <= last; i += 32)
    if (const unsigned mask = Code::Candidates32(data + i)) return i + LowestBit(mask);
  if (i > last) return -1;
  const int base = last - 31;
  const unsigned tested = i - base;  // 1..31
  const unsigned mask = Code::Candidates32(data + base) & ~((1u << tested) - 1);
  return mask != 0 ? base + LowestBit(mask) : -1;
}

// Read once at load time (the processor's features must be read in before
// a static initialiser may ask for them).
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
bool HasAvx2() { return kHasAvx2; }
#endif

template <typename Code>
int Search(StartCodeScanWay way, const uint8_t* data, int from, int last) {
#if defined(BRISKLET_HAVE_AVX2_PATH)
  if (way == StartCodeScanWay::kAvx2 && HasAvx2()) return FindAvx2<Code>(data, from, last);
#endif
  if (way == StartCodeScanWay::kByteByByte) return FindByteByByte<Code>(data, from < 0 ? 0 : from, last);
  return Find<Code>(data, from, last);
}

}  // namespace

int FindMpegStartCode(StartCodeScanWay way, const uint8_t* data, int from, int last) {
  return Search<MpegCode>(way, data, from, last);
}
int FindH264StartCode(StartCodeScanWay way, const uint8_t* data, int from, int last) {
  return Search<H264Code>(way, data, from, last);
}
int FindMpegStartCode(const uint8_t* data, int from, int last) {
  return Search<MpegCode>(StartCodeScanWay::kAvx2, data, from, last);
}
int FindH264StartCode(const uint8_t* data, int from, int last) {
  return Search<H264Code>(StartCodeScanWay::kAvx2, data, from, last);
}
int FindNalStartCode(StartCodeScanWay way, const uint8_t* data, int from, int last) {
  return Search<NalCode>(way, data, from, last);
}
int FindNalStartCode(const uint8_t* data, int from, int last) {
  return Search<NalCode>(StartCodeScanWay::kAvx2, data, from, last);
}

}  // namespace brisklet
