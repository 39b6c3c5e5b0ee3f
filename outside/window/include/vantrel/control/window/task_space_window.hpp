#pragma once

#include <cstdint>
#include <optional>

#include "vantrel/control/window/window_api.hpp"

namespace vantrel::control::window {

// A shaped task-space trajectory with its joint-space solution, one row per
// sample in every matrix.
struct TaskSpaceShapedTrajectory {
  RowMajorMatrix positions;
  std::optional<RowMajorMatrix> orientations;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
  RowMajorMatrix joint_positions;
  RowMajorMatrix joint_velocities;
  RowMajorMatrix joint_accelerations;
  Vector time;
};

// Rows [start_index, stop_index) of a shaped task-space trajectory.
struct TaskSpaceShapedWindow {
  TaskSpaceShapedTrajectory trajectory;
  std::uint64_t start_index = 0;
  std::uint64_t stop_index = 0;
  bool is_tail = false;
  double compute_time_s = 0.0;
};

}  // namespace vantrel::control::window
