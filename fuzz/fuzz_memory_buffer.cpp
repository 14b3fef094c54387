// Sequences of puts and reads on the memory buffer, driven by the input:
// every read delivers exactly what was asked or nothing, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "sources/MemoryBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMemoryBuffer buffer;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 2 < size; i += 3) {
    const int amount = (data[i + 1] << 8) | data[i + 2];
    switch (data[i] % 4) {
      case 0: {  // put
        std::vector<uint8_t> block(static_cast<size_t>(amount));
        for (auto& b : block) b = next++;
        if (buffer.PutBuffer(block.data(), amount) == 0)
          model.insert(model.end(), block.begin(), block.end());
        break;
      }
      case 1: {  // read what is there, never more (a read of more would wait)
        const int n = static_cast<int>(amount % (model.size() + 1));
        out.assign(static_cast<size_t>(n) + 1, 0);
        const DWORD got = buffer.ReadBuffer(out.data(), n);
        if (n > 0 && got != static_cast<DWORD>(n)) std::abort();
        for (int k = 0; k < static_cast<int>(got); ++k) {
          if (out[static_cast<size_t>(k)] != model.front()) std::abort();
          model.pop_front();
        }
        break;
      }
      case 2:
        buffer.Clear();
        model.clear();
        break;
      default:
        if (buffer.Size() != model.size()) std::abort();
        break;
    }
  }
  return 0;
}
