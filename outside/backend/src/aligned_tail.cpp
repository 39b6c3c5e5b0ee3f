/*
 * Adapts the runtime library's aligned-tail generation to the backend's row types. Both entry
 * points first extend the alignment plan over the shaped instants, then call the library's
 * matching output routine. FromOutput moves that output's positions, velocities and accelerations
 * into ShapedRows, and carries over time, outcome and diagnostics.
 */
#include "aligned_tail.hpp"

#include <utility>

namespace vantrel::control::shaper::backend {
namespace {

// The output is taken by value so its matrices and diagnostics can be moved out rather than
// copied.
AlignedTail FromOutput(AlignedTailOutput output) {
  AlignedTail result;
  result.rows = ShapedRows{std::move(output.positions), std::move(output.velocities),
                           std::move(output.accelerations)};
  result.time = std::move(output.time);
  result.outcome = output.outcome;
  result.diagnostics = std::move(output.diagnostics);
  return result;
}

}  // namespace

AlignedTail GenerateAlignedTail(ResidualAlignmentPlan plan, const ShapedRows& shaped,
                                const Eigen::VectorXd& shaped_time, double sample_time_s,
                                const PathValuesFunction& path_values, bool require_calm_start,
                                ResidualSwitchPlanner& planner,
                                const AlignedTailExecutionRatios& execution,
                                const char* position_unit) {
  ExtendAlignmentPlan(plan, shaped_time);
  const util::timing::JointTrajectory shaped_trajectory(shaped.positions, shaped.velocities,
                                                        shaped.accelerations, shaped_time);
  return FromOutput(GenerateAlignedTailOutput(plan, shaped_trajectory, sample_time_s, path_values,
                                              require_calm_start, planner, execution,
                                              position_unit));
}

AlignedTail RawAlignedTail(ResidualAlignmentPlan plan, const Eigen::VectorXd& shaped_time,
                           std::string reason, AlignedTailRemedy remedy) {
  ExtendAlignmentPlan(plan, shaped_time);
  // These diagnostics hold only the caller's reason as the single fallback reason, which the
  // call's warning reports.
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_reasons.push_back(std::move(reason));
  return FromOutput(RawAlignedTailOutput(plan, std::move(diagnostics), remedy));
}

}  // namespace vantrel::control::shaper::backend
