// How many more delivered samples the audio and video pins log with their
// full timing line. The filter sets it (40 on Run, 100 on Pause); each pin
// counts it down by one per delivered timed sample until it reaches 0,
// after which only late samples are logged.
#pragma once

#include <atomic>
#include <cstdint>

// Two streaming threads count it down while the graph thread sets it.
extern std::atomic<int32_t> g_sampleLogCountdown;

// One step down unless it is already 0; two pins counting at once never
// take it past 0.
void CountDownSampleLog();
