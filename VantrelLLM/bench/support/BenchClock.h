#pragma once

// Wall-clock timing for the bench commands.

#include <chrono>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Microseconds per call of run() over 500 calls after 20 untimed ones: for single steps too
// short to time one at a time.
template <class Run>
double microsecondsPerCall(Run run) {
  for (int i = 0; i < 20; ++i) run();
  const auto start = Clock::now();
  const int reps = 500;
  for (int i = 0; i < reps; ++i) run();
  return seconds(start) / reps * 1e6;
}

}  // namespace benchsupport
