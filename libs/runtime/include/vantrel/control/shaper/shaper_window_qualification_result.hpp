#pragma once

#include <cstdint>

namespace vantrel::control::shaper {

// Whether shaped windows of length window_s keep up with a real-time consumer
// that starts after prefill_windows windows: compute times per window (the
// largest and the 99th percentile), the smallest buffer margin and the number
// of windows that would arrive late.
struct ShaperWindowQualificationResult {
  double window_s = 0.0;
  bool passed = false;
  double compute_fraction_limit = 0.0;
  std::uint64_t prefill_windows = 0;
  double max_window_s = 0.0;
  double p99_window_s = 0.0;
  double min_buffer_margin_s = 0.0;
  std::uint64_t underruns = 0;
  std::uint64_t measured_windows = 0;
  double qualification_elapsed_s = 0.0;
};

}  // namespace vantrel::control::shaper
