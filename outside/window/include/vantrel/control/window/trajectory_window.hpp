#pragma once

#include <cstdint>
#include <optional>

#include "vantrel/control/window/window_api.hpp"

namespace vantrel::control::window {

// One window of a joint command, cut before shaping: rows [start_index,
// stop_index) of the command with its states and derivatives.
struct TrajectoryWindow {
  RowMajorMatrix command;
  RowMajorMatrix states;
  RowMajorMatrix command_velocity;
  RowMajorMatrix command_acceleration;
  Vector time;
  std::uint64_t start_index = 0;
  std::uint64_t stop_index = 0;
  std::optional<Vector> vibration_shaping_weight_profile;
  bool should_shape = true;
};

// One shaped window as a consumer receives it.
struct ShapedTrajectoryWindow {
  RowMajorMatrix positions;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
  Vector time;
  std::uint64_t start_index = 0;
  std::uint64_t stop_index = 0;
  bool is_tail = false;
  double compute_time_s = 0.0;
};

}  // namespace vantrel::control::window
