/*
 * Lowers a shared log counter without a lock, stopping at zero.
 */
#include "pins/SampleLog.h"

std::atomic<int32_t> g_sampleLogCountdown{100};

void CountDownSampleLog() {
  int32_t value = g_sampleLogCountdown.load();
  while (value != 0 && !g_sampleLogCountdown.compare_exchange_weak(value, value - 1)) {
  }
}
