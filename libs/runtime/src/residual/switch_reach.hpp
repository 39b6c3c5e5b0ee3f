#pragma once

// Whether a switch can reach its attach state at all: a necessary condition
// for the feasibility of the switch QP that costs a few passes over its
// samples, so that the search does not solve long programs that no
// trajectory within the limit boxes satisfies. Private to the runtime
// library.

#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper::detail {

// The grid a switch QP is posed on: `samples` instants `period_s` apart.
// `bernstein_jerk` marks a grid coarser than the native one, on which each
// step's jerk is also held within the box by the continuous (Bernstein)
// jerk rows of the modal switch: 6 (a[k] - a[k-1]) / h and
// -9 (a[k] - a[k-1]) / h in the jerk box as well.
struct SwitchGrid {
  std::uint64_t samples = 0;
  double period_s = 0.0;
  bool bernstein_jerk = false;
};

// The grid of a modal-aware switch over the native instants `native_time_s`
// (uniform, at least two), optimised at `optimization_frequency_hz`: the
// interval count the resampled solve takes, and Bernstein jerk rows whenever
// that count differs from the native one (a grid of the native count is taken
// as the native grid, which can only leave rows out, never add any).
SwitchGrid ModalSwitchGrid(const Eigen::VectorXd& native_time_s, double optimization_frequency_hz);

// Why no trajectory on `grid` leaves the start state (`start_*`, rows of
// joint values) and arrives at the end state (`end_*`) within the boxes of
// `limits` under trapezoidal integration, when it can be shown: the
// acceleration each step's jerk allows is propagated from both ends, the
// velocity the accelerations allow, and the position the velocities allow,
// per joint; a joint whose bounds exclude its pinned values by more than the
// QP's tolerance could hide is unreachable. Absent when the check finds
// nothing, which does not make the switch feasible, and for boxes whose width
// is not the joint count.
std::optional<std::string> UnreachableSwitchReason(const SwitchGrid& grid, const Eigen::VectorXd& start_position,
                                                   const Eigen::VectorXd& start_velocity,
                                                   const Eigen::VectorXd& start_acceleration,
                                                   const Eigen::VectorXd& end_position,
                                                   const Eigen::VectorXd& end_velocity,
                                                   const Eigen::VectorXd& end_acceleration,
                                                   const util::timing::JointStateLimits& limits);

}  // namespace vantrel::control::shaper::detail
