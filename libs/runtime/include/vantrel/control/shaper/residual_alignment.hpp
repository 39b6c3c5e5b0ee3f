#pragma once

// Residual alignment: a shaped trajectory lags its raw command and keeps
// moving after the command has stopped. These operations let a caller emit
// the raw command for most of a move and hand over, around the final
// deceleration, to the shaped trajectory shifted earlier by the lag measured
// along the joint-space path. Pure computations: no clock, no shared state.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

// Where the hand-over happens.
struct ResidualAlignmentTarget {
  // The weight profile reaches the full shaping weight here, and a residual
  // switch must have attached to the shaped branch by here.
  std::uint64_t target_index = 0;
  // The weight profile starts to rise here; also the raw sample whose path
  // position is looked up on the shaped path.
  std::uint64_t transition_start_index = 0;
  // Earliest sample at which a residual switch may start (0: unbounded).
  std::uint64_t switch_earliest_start_index = 0;
};

// Everything the window generation needs about the raw command of one buffer.
struct ResidualAlignmentPlan {
  util::timing::RowMajorMatrix raw_positions_rad;
  util::timing::RowMajorMatrix raw_velocities_rad_s;
  util::timing::RowMajorMatrix raw_accelerations_rad_s2;
  Eigen::VectorXd time_s;
  // Path coordinate of the raw command.
  Eigen::VectorXd raw_path_rad;
  // Per-sample weight of the shaped branch.
  Eigen::VectorXd weight_profile;
  std::uint64_t transition_start_index = 0;
  std::uint64_t target_index = 0;
  double shaping_weight = 0.0;
  // Empty: no switch is planned.
  std::optional<ResidualSwitchLimits> residual_switch_limits;
  std::uint64_t switch_earliest_start_index = 0;
  // Passed through unchanged to the switch search.
  std::vector<util::timing::RowMajorMatrix> modal_params_by_axis;
};

// The advance (s) by which the shaped path must be shifted earlier so that it
// passes the raw path position of `transition_start_index` at the raw time of
// that sample; absent when the shaped path never gets there, gets there no
// later than the raw command, or is shorter than the index.
std::optional<double> FindAlignmentAdvance(const Eigen::VectorXd& raw_path_rad,
                                           const Eigen::VectorXd& shaped_path_rad,
                                           const Eigen::VectorXd& shaped_time_s,
                                           const Eigen::VectorXd& raw_time_s,
                                           std::uint64_t transition_start_index);

// Target detection, path values, weight profiles and window plans for one
// sample time and joint layout. Immutable after construction; move-only. A
// moved-from orchestrator holds no state: it may be destroyed or assigned to,
// and any other call throws std::logic_error.
class ResidualAlignmentOrchestrator {
 public:
  // `require_zero_acceleration_region`: the transition must start on a sample
  // whose path accelerations are all near zero.
  ResidualAlignmentOrchestrator(double sample_time_s, std::uint64_t num_axes,
                                std::uint64_t num_joints, ResidualPathScope residual_path_scope,
                                bool require_zero_acceleration_region);
  ~ResidualAlignmentOrchestrator();
  ResidualAlignmentOrchestrator(ResidualAlignmentOrchestrator&& other) noexcept;
  ResidualAlignmentOrchestrator& operator=(ResidualAlignmentOrchestrator&& other) noexcept;
  ResidualAlignmentOrchestrator(const ResidualAlignmentOrchestrator&) = delete;
  ResidualAlignmentOrchestrator& operator=(const ResidualAlignmentOrchestrator&) = delete;

  // Finds the onset of the last deceleration of the path and the sample where
  // the weight starts to rise, `residual_transition_margin_s` before it. With
  // `apply_window_target_margin`, the limits' window margin moves the target
  // earlier and their search horizon bounds the switch start. Absent when the
  // path never moves or never decelerates (or, with the zero-acceleration
  // requirement, when no calm sample precedes the target).
  std::optional<ResidualAlignmentTarget> DetectTarget(
      const util::timing::RowMajorMatrix& path_velocities_rad_s,
      const util::timing::RowMajorMatrix& path_accelerations_rad_s2,
      double residual_transition_margin_s,
      const std::optional<ResidualSwitchLimits>& residual_switch_limits,
      bool apply_window_target_margin) const;

  ResidualAlignmentPlan MakeWindowPlan(const util::timing::JointTrajectory& raw_trajectory,
                                       const ResidualAlignmentTarget& target,
                                       double shaping_weight,
                                       const std::optional<ResidualSwitchLimits>& residual_switch_limits,
                                       std::vector<util::timing::RowMajorMatrix> modal_params_by_axis) const;

  // The path columns of `values` [N, num_joints]: the first num_axes, or all.
  util::timing::RowMajorMatrix PathValues(const util::timing::RowMajorMatrix& values) const;

  // 0 before `transition_start_index`, a smootherstep rise to `shaping_weight`
  // at `target_index`, then `shaping_weight` to the end.
  Eigen::VectorXd WeightProfile(std::uint64_t sample_count, std::uint64_t target_index,
                                std::uint64_t transition_start_index, double shaping_weight) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::shaper
