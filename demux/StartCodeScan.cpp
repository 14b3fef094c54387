// Coded video data holds many 01 bytes and, in stuffing, runs of zeros, but
// few start codes. So the searches test 16 offsets at a time for three bytes
// of the code and look at the fourth only where those stand.
#include "demux/StartCodeScan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brisklet {
namespace {

#if defined(__SSE2__)
__m128i Equal(const uint8_t* p, __m128i value) {
  return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), value);
}

// Bit k set when p[k] and p[k + 1] are zero and p[k + third] is 01,
// k = 0..15; reads p[0..15 + third].
template <int third>
unsigned Candidates(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i zeros = _mm_and_si128(Equal(p, zero), Equal(p + 1, zero));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(zeros, Equal(p + third, _mm_set1_epi8(1)))));
}
#endif

// 00 00 01 followed by a sequence header (B3) or picture start code (00).
struct MpegCode {
  static bool At(const uint8_t* d) { return d[0] == 0 && d[1] == 0 && d[2] == 1 && (d[3] == 0xB3 || d[3] == 0x00); }
#if defined(__SSE2__)
  static unsigned Candidates(const uint8_t* p) { return brisklet::Candidates<2>(p); }
#endif
};

// 00 00 00 01.
struct H264Code {
  static bool At(const uint8_t* d) { return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1; }
#if defined(__SSE2__)
  static unsigned Candidates(const uint8_t* p) { return brisklet::Candidates<3>(p); }
#endif
};

template <typename Code>
int Find(const uint8_t* data, int from, int last) {
  int i = from < 0 ? 0 : from;
#if defined(__SSE2__)
  // The first offset base + k, k a set bit of `candidates`, at which the
  // whole code stands; -1 when none.
  const auto first = [data](int base, unsigned candidates) {
    for (; candidates != 0; candidates &= candidates - 1) {
      const int at = base + __builtin_ctz(candidates);
      if (Code::At(data + at)) return at;
    }
    return -1;
  };
  if (last - i >= 15) {
    // A block of 16 offsets up to last reads at most data[last + 3].
    for (; i + 15 <= last; i += 16) {
      const int at = first(i, Code::Candidates(data + i));
      if (at >= 0) return at;
    }
    if (i > last) return -1;
    // The offsets left: one block that ends at last, less those tested.
    const int base = last - 15;
    return first(base, Code::Candidates(data + base) & ~((1u << (i - base)) - 1));
  }
#endif
  for (; i <= last; ++i)
    if (Code::At(data + i)) return i;
  return -1;
}

}  // namespace

int FindMpegStartCode(const uint8_t* data, int from, int last) { return Find<MpegCode>(data, from, last); }

int FindH264StartCode(const uint8_t* data, int from, int last) { return Find<H264Code>(data, from, last); }

}  // namespace brisklet
