#pragma once

// The statistics of a real-time qualification, from the compute time and the
// covered duration of each window in stream order. Separate from the
// measuring so that the arithmetic can be checked on exact inputs.

#include <cstdint>
#include <vector>

namespace vantrel::control::shaper::detail {

struct WindowTimingSummary {
  double max_window_s = 0.0;
  // Linear between the ranks around (n - 1) * 0.99 of the sorted times.
  double p99_window_s = 0.0;
  double min_buffer_margin_s = 0.0;
  std::uint64_t underruns = 0;
  bool passed = true;
};

// A consumer starts once the first prefill_windows windows are made, so it
// holds their compute time in hand: after window i its margin is that credit
// plus the durations of windows 0..i minus their compute times, and a
// negative margin is an underrun. Passes when nothing underruns and no
// window's compute time exceeds compute_fraction_limit times its duration (a
// window of zero duration never passes). No windows: passes with zeros.
WindowTimingSummary SummarizeWindowTimes(const std::vector<double>& compute_s,
                                         const std::vector<double>& duration_s,
                                         std::uint64_t prefill_windows,
                                         double compute_fraction_limit);

}  // namespace vantrel::control::shaper::detail
