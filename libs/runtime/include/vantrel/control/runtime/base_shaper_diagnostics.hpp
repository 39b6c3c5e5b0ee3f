#pragma once

#include <cstdint>

namespace vantrel::control::runtime {

// Counters and timings of a shaper's work since construction; resetting the
// shaper's state keeps them. Times are steady-clock seconds.
struct BaseShaperDiagnostics {
  std::int64_t impulse_computations = 0;
  std::int64_t impulse_reuse_hits = 0;
  std::int64_t shaped_samples = 0;
  std::int64_t tail_samples = 0;
  double impulse_computation_time_s = 0.0;
  double convolution_time_s = 0.0;
  double derivative_update_time_s = 0.0;
  double tail_finalization_time_s = 0.0;
};

}  // namespace vantrel::control::runtime
