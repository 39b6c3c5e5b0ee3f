#include "aligned_tail.hpp"

#include <utility>

namespace vantrel::control::shaper::backend {

AlignedTail GenerateAlignedTail(ResidualAlignmentPlan plan, const ShapedRows& shaped,
                                const Eigen::VectorXd& shaped_time, double sample_time_s,
                                const PathValuesFunction& path_values, bool require_calm_start,
                                ResidualSwitchPlanner& planner,
                                const AlignedTailExecutionRatios& execution) {
  ExtendAlignmentPlan(plan, shaped_time);
  const util::timing::JointTrajectory shaped_trajectory(shaped.positions, shaped.velocities,
                                                        shaped.accelerations, shaped_time);
  AlignedTailOutput output = GenerateAlignedTailOutput(plan, shaped_trajectory, sample_time_s,
                                                       path_values, require_calm_start, planner,
                                                       execution);
  AlignedTail result;
  result.rows = ShapedRows{std::move(output.positions), std::move(output.velocities),
                           std::move(output.accelerations)};
  result.time = std::move(output.time);
  result.outcome = output.outcome;
  result.diagnostics = std::move(output.diagnostics);
  return result;
}

}  // namespace vantrel::control::shaper::backend
