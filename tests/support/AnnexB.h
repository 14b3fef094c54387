// The NAL units of an H.264 or HEVC stream in Annex B form, for tests that
// compare what the filter delivers with ffmpeg's copy of the stream.
#pragma once

#include <cstddef>
#include <vector>

namespace testing_support {

// The NAL units of `es` (a std::string or a byte vector), each without its
// start code and without the zero bytes that pad before the next one.
template <class Container>
std::vector<Container> AnnexBNals(const Container& es) {
  std::vector<Container> nals;
  size_t start = static_cast<size_t>(-1);
  auto finish = [&](size_t end) {
    if (start == static_cast<size_t>(-1)) return;
    while (end > start && es[end - 1] == 0) --end;
    nals.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(end));
  };
  for (size_t i = 0; i + 3 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      finish(i);
      start = i + 3;
      i += 2;
    }
  }
  finish(es.size());
  return nals;
}

}  // namespace testing_support
