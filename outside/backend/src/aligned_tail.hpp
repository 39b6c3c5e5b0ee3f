#pragma once

// The aligned residual tail of a whole command: the raw command is emitted as
// it is for most of the move; around the final deceleration the shaped
// command, shifted earlier by the lag it has along the joint path, is blended
// in along the alignment plan's weight profile. With switch limits a
// constrained switch trajectory leads from the raw command onto the shifted
// shaped branch instead; when no switch can be planned the raw command stays.
// This is the whole-command form of the windowed aligned tail, without its
// real-time deadline.

#include <functional>
#include <optional>

#include <Eigen/Core>

#include "joint_stream.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"

namespace vantrel::control::shaper::backend {

struct AlignedTail {
  ShapedRows rows;
  Eigen::VectorXd time;
  // Set when the plan carried switch limits.
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
};

// The path columns of a joint matrix.
using PathValuesFunction = std::function<RowMajorMatrix(const RowMajorMatrix&)>;

// `shaped` is the whole command shaped with weight 1, followed by the
// shaper's tail when one was asked for, at the instants `shaped_time`.
AlignedTail GenerateAlignedTail(ResidualAlignmentPlan plan, const ShapedRows& shaped,
                                const Eigen::VectorXd& shaped_time, double sample_time_s,
                                const PathValuesFunction& path_values, ResidualSwitchPlanner& planner);

}  // namespace vantrel::control::shaper::backend
