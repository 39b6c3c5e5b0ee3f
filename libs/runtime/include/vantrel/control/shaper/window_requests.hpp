#pragma once

// What a caller asks the windowing service for: a joint-space command cut into
// shaped windows, or a task-space command turned into a shaped joint-space
// solution and cut into windows. Plain copyable records; the service checks
// them when it builds a buffer.

#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "vantrel/control/shaper/modal_inference_strategy.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

// Residual shaping of the end of a move; the Python side writes it
// "aligned_tail".
enum class ResidualShapingStrategy : std::int32_t {
  // Emit the raw command and hand over to the time-aligned shaped branch
  // around the final deceleration.
  ALIGNED_TAIL = 0,
};

struct ShaperWindowRequest {
  // [N, joints] in rad; N may be 0.
  util::timing::RowMajorMatrix command;
  // Absent: first differences of the command (and of the velocity).
  std::optional<util::timing::RowMajorMatrix> command_dot;
  std::optional<util::timing::RowMajorMatrix> command_ddot;
  // Absent: sample k at k sample periods.
  std::optional<Eigen::VectorXd> time_vector;
  double vibration_shaping_weight = 1.0;
  // Per-sample weight in [0, 1], N entries.
  std::optional<Eigen::VectorXd> vibration_shaping_weight_profile;
  // Absent: no residual alignment of the tail.
  std::optional<ResidualShapingStrategy> residual_shaping_strategy =
      ResidualShapingStrategy::ALIGNED_TAIL;
  double residual_transition_margin_s = 0.0;
  // Present: the aligned tail plans a constrained residual switch.
  std::optional<ResidualSwitchLimits> residual_switch_limits;
  double window_s = 0.0;
  // Windows the handle's Prefill makes ready.
  std::uint64_t prefill_windows = 1;
  // Produce the shaper's tail after the last command window.
  bool finalize_tail = true;
  // Reset the runtime before the buffer is built.
  bool reset_on_start = true;
  // FIXED: modal parameters computed once for the whole command.
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
};

struct TaskSpaceWindowRequest {
  // [N, 3] positions in m, or [N, 7] positions and a quaternion (x, y, z, w).
  util::timing::RowMajorMatrix command;
  // Inverse-kinematics seed, one angle per joint in rad.
  Eigen::VectorXd initial_joint_angles;
  std::optional<Eigen::VectorXd> time_vector;
  double vibration_shaping_weight = 1.0;
  std::optional<Eigen::VectorXd> vibration_shaping_weight_profile;
  std::optional<ResidualShapingStrategy> residual_shaping_strategy =
      ResidualShapingStrategy::ALIGNED_TAIL;
  double residual_transition_margin_s = 0.0;
  // 0: one window for the whole trajectory.
  double window_s = 0.0;
  // Windows made ready when the buffer is built.
  std::uint64_t prefill_windows = 1;
  bool finalize_tail = true;
  bool reset_on_start = true;
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
};

}  // namespace vantrel::control::shaper
