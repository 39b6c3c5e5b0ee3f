#pragma once

// The aligned residual tail of a whole command (the runtime library's
// GenerateAlignedTailOutput, which the windowed buffers use too) in the
// backend's row types.

#include <functional>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "joint_stream.hpp"
#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"

namespace vantrel::control::shaper::backend {

struct AlignedTail {
  ShapedRows rows;
  Eigen::VectorXd time;
  AlignedTailOutcome outcome = AlignedTailOutcome::HANDED_OVER;
  // With switch limits the search's diagnostics; otherwise set only when the
  // raw command was emitted, with the reason.
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
};

// The path columns of a joint matrix.
using PathValuesFunction = std::function<RowMajorMatrix(const RowMajorMatrix&)>;

// `shaped` is the whole command shaped with weight 1, followed by the
// shaper's tail when one was asked for, at the instants `shaped_time`.
// `execution`: see AlignedTailExecutionRatios (empty for joint commands);
// `position_unit`: that of the rows, for the fallback reasons.
AlignedTail GenerateAlignedTail(ResidualAlignmentPlan plan, const ShapedRows& shaped,
                                const Eigen::VectorXd& shaped_time, double sample_time_s,
                                const PathValuesFunction& path_values, bool require_calm_start,
                                ResidualSwitchPlanner& planner,
                                const AlignedTailExecutionRatios& execution = {},
                                const char* position_unit = "rad");

// The raw command of `plan`, extended over `shaped_time` as a hand-over's
// would be, with `reason` and `remedy` for the call's warning.
AlignedTail RawAlignedTail(ResidualAlignmentPlan plan, const Eigen::VectorXd& shaped_time,
                           std::string reason, AlignedTailRemedy remedy);

}  // namespace vantrel::control::shaper::backend
