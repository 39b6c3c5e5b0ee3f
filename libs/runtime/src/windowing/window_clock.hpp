#pragma once

// Compute and elapsed times of the windowing code: monotonic clock readings,
// their difference reported in seconds (nanoseconds divided by 1e9).

#include <chrono>

namespace vantrel::control::shaper::detail {

using WindowClock = std::chrono::steady_clock;

inline double SecondsBetween(WindowClock::time_point start, WindowClock::time_point stop) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
  return static_cast<double>(ticks) / 1e9;
}

}  // namespace vantrel::control::shaper::detail
