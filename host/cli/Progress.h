// One progress line on standard error, redrawn in place: percent done,
// bytes, rate and time left. Drawn only when standard error is a terminal.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace cli {

class Progress {
 public:
  Progress(std::string name, bool enabled) : m_name(std::move(name)), m_enabled(enabled) {}

  // `fraction` of the job done (0..1; < 0: unknown) and `bytes` handled.
  void Show(double fraction, long long bytes, const std::string& extra) {
    if (!m_enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_drawn && now - m_last < std::chrono::milliseconds(250) && fraction < 1) return;
    m_last = now;
    m_drawn = true;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    std::string line = "\r" + m_name;
    char text[96];
    if (fraction >= 0) {
      std::snprintf(text, sizeof(text), " %5.1f %%", 100 * std::min(fraction, 1.0));
      line += text;
    }
    if (bytes > 0) {
      std::snprintf(text, sizeof(text), "  %.1f MB  %.1f MB/s", bytes / 1e6, elapsed > 0 ? bytes / 1e6 / elapsed : 0);
      line += text;
    }
    if (fraction > 0 && fraction < 1 && elapsed > 0.5) {
      const int left = static_cast<int>(elapsed * (1 - fraction) / fraction + 0.5);
      std::snprintf(text, sizeof(text), "  %d:%02d left", left / 60, left % 60);
      line += text;
    }
    if (!extra.empty()) line += "  " + extra;
    // Clear what a longer earlier line left.
    std::fprintf(stderr, "%s\033[K", line.c_str());
    std::fflush(stderr);
  }
  void Done() {
    if (m_enabled && m_drawn) std::fprintf(stderr, "\n");
  }

 private:
  std::string m_name;
  bool m_enabled;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point m_last;
};

}  // namespace cli
