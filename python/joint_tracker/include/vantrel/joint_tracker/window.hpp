#pragma once

#include <cstdint>

#include "vantrel/joint_tracker/joint_trajectory.hpp"

namespace vantrel::joint_tracker {

// One popped window of a stream. Indices count the stream's reference
// timeline: every appended and every hold sample, from 0.
struct JointTrackerWindow {
  JointTrajectory trajectory;
  std::uint64_t start_index = 0;
  std::uint64_t stop_index = 0;  // one past the last sample
  std::uint64_t n_apply_samples = 0;
  std::uint64_t solve_index = 0;
  std::uint64_t solve_start_index = 0;
  std::uint64_t solve_stop_index = 0;
  std::uint64_t terminal_padding_samples = 0;
  std::uint64_t hold_samples_added = 0;
};

}  // namespace vantrel::joint_tracker
