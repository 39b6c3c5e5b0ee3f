#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vantrel/control/window/window_api.hpp"

namespace vantrel::control::window {

// A controller-independent window of reference samples over the half-open
// sample range [start_index, stop_index).
struct WindowSlice {
  RowMajorMatrix positions;
  std::optional<RowMajorMatrix> velocities;
  std::optional<RowMajorMatrix> accelerations;
  std::optional<Vector> time;
  std::uint64_t start_index = 0;
  std::uint64_t stop_index = 0;
  std::map<std::string, std::string> metadata;
};

// A window as a producer delivers it, stamped with the time it took to make.
struct WindowPayload {
  RowMajorMatrix positions;
  std::optional<RowMajorMatrix> velocities;
  std::optional<RowMajorMatrix> accelerations;
  std::optional<Vector> time;
  std::uint64_t start_index = 0;
  std::uint64_t stop_index = 0;
  double compute_time_s = 0.0;
  std::map<std::string, std::string> metadata;
};

// Whether a stream of windows keeps up with real-time playback (see
// AsyncWindowBuffer::Qualify).
struct WindowQualificationResult {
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

}  // namespace vantrel::control::window
