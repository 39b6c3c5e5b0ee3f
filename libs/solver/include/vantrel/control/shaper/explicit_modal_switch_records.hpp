#pragma once

// The values that travel in and out of the explicit modal switch: the request
// that describes one switch problem, the report of the QP that solved it, the
// result at the request's sample rate, and the result of the resampled variant
// that optimises on a coarse grid and validates at the native rate.
//
// Axis-keyed maps are ordered by joint index; the m-th modeled axis is the
// m-th key of `modes_rad_s_by_axis`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/shaper/discrete_modal_cascade.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

using AxisMatrixMap = std::map<std::uint64_t, ModalMatrix>;
using AxisValueMap = std::map<std::uint64_t, double>;

struct ExplicitModalSwitchRequest {
  // The reference over the switch window at the native sample rate.
  util::timing::JointTrajectory native_reference;
  // Commands sent before the switch, ending one native sample before it; they
  // seed the modal state of each modeled axis.
  util::timing::JointTrajectory command_history;
  // Commands that follow the switch unchanged, from one native sample after it.
  std::optional<util::timing::JointTrajectory> fixed_tail;
  util::timing::JointStateLimits limits;
  // Per modeled axis one or two rows [wn rad/s, zeta]; must not be empty.
  AxisMatrixMap modes_rad_s_by_axis;
  double terminal_horizon_s = 0.0;
  double modal_objective_weight = 0.0;
  double acceleration_weight = 0.0;
  double jerk_weight = 0.0;
  double tracking_weight = 0.0;
  // One bound per modeled axis, in modeled-axis order.
  std::optional<std::vector<double>> max_terminal_residual_rad;
  // True: the modal states after the window are predicted from the last
  // in-window state instead of being variables, which gives a smaller QP.
  bool predict_post_switch_states = false;
};

struct ExplicitModalSwitchQpReport {
  std::string status;
  std::optional<double> objective_value;  // solver objective plus the cost's constant part
  double assembly_time_s = 0.0;
  double conic_conversion_time_s = 0.0;
  double solve_time_s = 0.0;
  double solver_setup_time_s = 0.0;
  double solver_iteration_time_s = 0.0;
  bool solver_cache_hit = false;
  double solver_update_time_s = 0.0;
  std::uint64_t solver_cache_hits = 0;
  std::uint64_t solver_cache_misses = 0;
  std::uint64_t solver_cache_entry_count = 0;
  std::uint64_t solver_cache_estimated_bytes = 0;
  std::uint64_t variable_count = 0;
  std::uint64_t constraint_count = 0;     // before the conic conversion; a two-sided row counts once
  std::uint64_t quadratic_nonzeros = 0;   // of the full symmetric cost matrix
  std::uint64_t constraint_nonzeros = 0;  // before the conic conversion
  std::uint64_t matrix_storage_bytes = 0;
  double max_constraint_violation = 0.0;
  double max_modal_dynamics_residual = 0.0;
  double max_terminal_residual_bound_violation_rad = 0.0;
};

struct ExplicitModalSwitchOptimizationResult {
  util::timing::JointTrajectory trajectory;
  AxisMatrixMap modal_states_by_axis;           // one row per simulated sample (switch, tail, horizon)
  AxisMatrixMap modal_response_by_axis_rad;     // one column
  AxisMatrixMap terminal_residual_by_axis_rad;  // one column: output minus final position over the horizon
  AxisValueMap terminal_rms_residual_by_axis_rad;
  AxisValueMap terminal_peak_residual_by_axis_rad;
  double normalized_terminal_residual_energy = 0.0;
  double max_terminal_residual_rad = 0.0;
  double average_terminal_residual_rad = 0.0;
  ExplicitModalSwitchQpReport report;
};

struct ResampledExplicitModalSwitchOptimizationResult {
  util::timing::JointTrajectory trajectory;  // at the native sample times
  ExplicitModalSwitchOptimizationResult coarse_result;
  AxisMatrixMap terminal_residual_by_axis_rad;
  AxisValueMap terminal_rms_residual_by_axis_rad;
  AxisValueMap terminal_peak_residual_by_axis_rad;
  double normalized_terminal_residual_energy = 0.0;
  double max_terminal_residual_rad = 0.0;
  double average_terminal_residual_rad = 0.0;
  double requested_optimization_frequency_hz = 0.0;
  double optimization_frequency_hz = 0.0;
  double preparation_time_s = 0.0;
  double reconstruction_and_validation_time_s = 0.0;
  double total_time_s = 0.0;
  double max_position_limit_violation_rad = 0.0;
  double max_velocity_limit_violation_rad_per_s = 0.0;
  double max_acceleration_limit_violation_rad_per_s2 = 0.0;
  double max_jerk_limit_violation_rad_per_s3 = 0.0;
  // Per joint, the least margin of the reconstruction's continuous jerk to the
  // jerk box; only with a jerk box and a coarse grid that differs from the
  // native one. Negative entries are violations.
  std::optional<std::vector<double>> continuous_jerk_limit_margin_rad_per_s3;
  double max_terminal_residual_bound_violation_rad = 0.0;

  // Every native-rate violation, and the worst continuous jerk margin, within
  // 1e-7.
  bool NativeConstraintsSatisfied() const;
};

}  // namespace vantrel::control::shaper
