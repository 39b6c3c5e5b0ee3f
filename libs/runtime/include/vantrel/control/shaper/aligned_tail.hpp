#pragma once

// The aligned residual tail of a whole command, for the backend's whole calls
// and the windowed buffers alike: the raw command is emitted for most of the
// move and, around the final deceleration, handed over to the shaped command
// shifted earlier by the lag it has along the path.
//
// Without switch limits the hand-over is a blend along a smootherstep ramp,
// kept only where it adds no step: the peak second difference of the
// returned positions and their largest one-sample change must stay within
// kAlignedTailStepRatioLimit times the larger of the raw command's and the
// plain-shaped command's. A ramp that fails is lengthened (doubled, up to the
// start of the command, from calm samples only when the transition must start
// in a zero-acceleration region); when no ramp passes, or the margin leaves no
// ramp at all, the raw command is emitted whole, held at its endpoint. With
// switch limits a constrained switch leads from the raw command onto the
// shifted shaped branch; when none can be planned the raw command stays.
// Every returned velocity and acceleration is the difference of the returned
// positions, except on the raw command, which keeps its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

// Allowed growth of the peak second difference and of the largest one-sample
// change of the positions that a blended hand-over may bring.
inline constexpr double kAlignedTailStepRatioLimit = 1.5;

struct AlignedTailOutput {
  util::timing::RowMajorMatrix positions;
  util::timing::RowMajorMatrix velocities;
  util::timing::RowMajorMatrix accelerations;
  // One instant per row: leading instants of the (extended) plan.
  Eigen::VectorXd time;
  // With switch limits the search's diagnostics; with the raw command emitted
  // they are always set, and their last fallback reason says why.
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
  // With a planned switch: its first sample and the planner's time.
  std::optional<std::uint64_t> switch_start_index;
  double switch_solve_time_s = 0.0;
};

// The path columns of a joint matrix.
using AlignedTailPathValues =
    std::function<util::timing::RowMajorMatrix(const util::timing::RowMajorMatrix&)>;

// Extends `plan` over a shaped branch that outlasts it: the raw endpoint is
// held still, at full shaping weight, on the shaped branch's instants.
void ExtendAlignmentPlan(ResidualAlignmentPlan& plan, const Eigen::VectorXd& shaped_time_s);

// `plan` (extended) and `shaped`, the whole command shaped at weight 1 with
// the shaper's tail when one was asked for. `require_calm_start`: a
// lengthened ramp starts only on a sample whose path accelerations are all
// near zero. Limits that make no joint-state box are refused (throw).
AlignedTailOutput GenerateAlignedTailOutput(const ResidualAlignmentPlan& plan,
                                            const util::timing::JointTrajectory& shaped,
                                            double sample_time_s,
                                            const AlignedTailPathValues& path_values,
                                            bool require_calm_start,
                                            ResidualSwitchPlanner& planner);

// The whole raw command of `plan`, with `diagnostics` whose last fallback
// reason says why.
AlignedTailOutput RawAlignedTailOutput(const ResidualAlignmentPlan& plan,
                                       ResidualSwitchSearchDiagnostics diagnostics);

// The reason of the latest aligned tail generated on the calling thread that
// emitted the raw command, taken once: the next call returns empty until
// another one falls back. The Python module turns it into a warning of the
// call that generated the tail.
std::optional<std::string> TakeAlignedTailFallbackNote();

}  // namespace vantrel::control::shaper
