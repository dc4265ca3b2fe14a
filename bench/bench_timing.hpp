// Timing for the benchmark programs: the median of a few runs of one piece of
// work and a line that sets it beside its goal.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace nimbrel::bench {

inline double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Flushed, so that a long benchmark shows each figure as it comes.
inline void report(const char* what, double ms, double goal_ms) {
  std::printf("%-52s %10.1f ms  (goal %.0f ms)\n", what, ms, goal_ms);
  std::fflush(stdout);
}

}  // namespace nimbrel::bench
