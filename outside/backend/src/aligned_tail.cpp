#include "aligned_tail.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper::backend {
namespace {

using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using util::timing::SampleAlignedFirstDifference;

// The shaped tail may outlast the raw command: the plan then holds the raw
// endpoint still, at full shaping weight, up to the last shaped sample.
void ExtendPlan(ResidualAlignmentPlan& plan, const Eigen::VectorXd& shaped_time) {
  const Eigen::Index old_rows = plan.time_s.size();
  const Eigen::Index new_rows = shaped_time.size();
  if (new_rows <= old_rows || old_rows == 0) {
    return;
  }
  const Eigen::Index joints = plan.raw_positions_rad.cols();
  const Eigen::RowVectorXd last_position = plan.raw_positions_rad.row(old_rows - 1);
  plan.raw_positions_rad.conservativeResize(new_rows, joints);
  plan.raw_velocities_rad_s.conservativeResize(new_rows, joints);
  plan.raw_accelerations_rad_s2.conservativeResize(new_rows, joints);
  for (Eigen::Index row = old_rows; row < new_rows; ++row) {
    plan.raw_positions_rad.row(row) = last_position;
  }
  plan.raw_velocities_rad_s.bottomRows(new_rows - old_rows).setZero();
  plan.raw_accelerations_rad_s2.bottomRows(new_rows - old_rows).setZero();
  const double last_path = plan.raw_path_rad[old_rows - 1];
  plan.raw_path_rad.conservativeResize(new_rows);
  plan.raw_path_rad.tail(new_rows - old_rows).setConstant(last_path);
  plan.weight_profile.conservativeResize(new_rows);
  plan.weight_profile.tail(new_rows - old_rows).setConstant(plan.shaping_weight);
  plan.time_s.conservativeResize(new_rows);
  plan.time_s.tail(new_rows - old_rows) = shaped_time.tail(new_rows - old_rows);
}

std::uint64_t SamplesOf(double seconds, double sample_time_s) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(seconds / sample_time_s)));
}

std::optional<JointStateBox> SymmetricBox(const std::optional<std::vector<double>>& bound) {
  if (!bound.has_value()) {
    return std::nullopt;
  }
  const Eigen::VectorXd upper =
      Eigen::Map<const Eigen::VectorXd>(bound->data(), static_cast<Eigen::Index>(bound->size()));
  return JointStateBox(-upper, upper);
}

ResidualSwitchRequest SwitchRequest(const ResidualAlignmentPlan& plan,
                                    const JointTrajectory& shaped, double advance_s,
                                    std::uint64_t output_rows, double sample_time_s) {
  const ResidualSwitchLimits& limits = *plan.residual_switch_limits;
  std::optional<JointStateBox> positions;
  if (limits.position_bounds_rad.has_value()) {
    const auto& [lower, upper] = *limits.position_bounds_rad;
    positions = JointStateBox(
        Eigen::Map<const Eigen::VectorXd>(lower.data(), static_cast<Eigen::Index>(lower.size())),
        Eigen::Map<const Eigen::VectorXd>(upper.data(), static_cast<Eigen::Index>(upper.size())));
  }
  return ResidualSwitchRequest{
      JointTrajectory(plan.raw_positions_rad, plan.raw_velocities_rad_s,
                      plan.raw_accelerations_rad_s2, plan.time_s),
      shaped.Copy(),
      plan.target_index,
      plan.transition_start_index,
      plan.switch_earliest_start_index,
      advance_s,
      plan.shaping_weight,
      JointStateLimits(positions, SymmetricBox(limits.max_velocity_rad_s),
                       SymmetricBox(limits.max_acceleration_rad_s2),
                       SymmetricBox(limits.max_jerk_rad_s3)),
      SamplesOf(limits.search_resolution_s, sample_time_s),
      limits.max_qp_attempts,
      limits.tracking_weight,
      limits.acceleration_weight,
      limits.jerk_weight,
      limits.max_extra_duration_fraction,
      plan.time_s[plan.time_s.size() - 1] - plan.time_s[0],
      output_rows,
      plan.modal_params_by_axis,
      limits.modal_config,
      std::nullopt,
      limits.search_policy};
}

ResidualSwitchSearchDiagnostics FallbackDiagnostics(std::string reason) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_reasons.push_back(std::move(reason));
  return diagnostics;
}

ShapedRows RawRows(const ResidualAlignmentPlan& plan, Eigen::Index rows) {
  return ShapedRows{plan.raw_positions_rad.topRows(rows), plan.raw_velocities_rad_s.topRows(rows),
                    plan.raw_accelerations_rad_s2.topRows(rows)};
}

// A profile whose transition starts on its target reaches the shaped branch
// on the very sample where it leaves the raw command.
bool HandsOverInOneSample(const ResidualAlignmentPlan& plan) {
  return plan.transition_start_index == plan.target_index;
}

// Positions only are blended; the derivatives follow from them.
ShapedRows WithDifferences(RowMajorMatrix positions, double sample_time_s) {
  RowMajorMatrix velocities = SampleAlignedFirstDifference(positions, sample_time_s);
  RowMajorMatrix accelerations = SampleAlignedFirstDifference(velocities, sample_time_s);
  return ShapedRows{std::move(positions), std::move(velocities), std::move(accelerations)};
}

}  // namespace

AlignedTail GenerateAlignedTail(ResidualAlignmentPlan plan, const ShapedRows& shaped,
                                const Eigen::VectorXd& shaped_time, double sample_time_s,
                                const PathValuesFunction& path_values, ResidualSwitchPlanner& planner) {
  ExtendPlan(plan, shaped_time);
  AlignedTail result;
  const Eigen::Index plan_rows = plan.time_s.size();
  // A hand-over within one sample steps the command's velocity by the
  // difference of the two branches, and the step excites the very modes the
  // shaper is there to calm. Without switch limits nothing can bridge it, so
  // the raw command stays, as it does when a planned switch has no sample to
  // start on.
  if (!plan.residual_switch_limits.has_value() && HandsOverInOneSample(plan)) {
    result.time = plan.time_s;
    result.rows = RawRows(plan, plan_rows);
    return result;
  }
  const JointTrajectory shaped_trajectory(shaped.positions, shaped.velocities,
                                          shaped.accelerations, shaped_time);
  const Eigen::VectorXd shaped_path = JointPathCoordinate(path_values(shaped.positions));
  const std::optional<double> advance =
      FindAlignmentAdvance(plan.raw_path_rad, shaped_path, shaped_time, plan.time_s,
                           plan.transition_start_index);

  if (!advance.has_value()) {
    result.time = plan.time_s;
    if (plan.residual_switch_limits.has_value()) {
      result.diagnostics =
          FallbackDiagnostics("the shaped branch never produced a valid residual alignment");
      result.rows = RawRows(plan, plan_rows);
    } else {
      result.rows = WithDifferences(
          BlendArrays(plan.raw_positions_rad, shaped.positions.topRows(plan_rows),
                      plan.weight_profile),
          sample_time_s);
    }
    return result;
  }

  // The shifted shaped branch ends `advance` early: the output stops with it.
  const double advance_s = *advance;
  const double last_raw_time = plan.time_s[plan_rows - 1];
  Eigen::Index rows = 0;
  while (rows < plan_rows && plan.time_s[rows] <= last_raw_time - advance_s + 1e-12) {
    ++rows;
  }
  result.time = plan.time_s.head(rows);
  if (rows == 0) {
    result.rows = RawRows(plan, 0);
    return result;
  }
  const double last_shaped_time = shaped_time[shaped_time.size() - 1];
  Eigen::VectorXd query_time(rows);
  for (Eigen::Index k = 0; k < rows; ++k) {
    query_time[k] = std::min(plan.time_s[k] + advance_s, last_shaped_time);
  }
  const JointTrajectory sampled =
      util::timing::SampleTrajectoryAtTimes(shaped_trajectory, query_time, true);
  const Eigen::VectorXd weights = plan.weight_profile.head(rows);
  RowMajorMatrix positions =
      BlendArrays(plan.raw_positions_rad.topRows(rows), sampled.positions, weights);
  if (!plan.residual_switch_limits.has_value()) {
    result.rows = WithDifferences(std::move(positions), sample_time_s);
    return result;
  }

  const ShapedRows blended{
      std::move(positions),
      BlendArrays(plan.raw_velocities_rad_s.topRows(rows), sampled.velocities(), weights),
      BlendArrays(plan.raw_accelerations_rad_s2.topRows(rows), sampled.accelerations(), weights)};
  // Limits that make no joint-state box (a NaN or negative bound) are the
  // caller's error, not a switch that could not be planned: they are refused
  // as the windowed aligned tail refuses them, not hidden behind a fallback.
  const ResidualSwitchRequest request = SwitchRequest(
      plan, shaped_trajectory, advance_s, static_cast<std::uint64_t>(rows), sample_time_s);
  // The planner keeps the diagnostics of its latest search, which may be an
  // earlier command's: only this search's may explain a fallback.
  planner.Reset();
  try {
    ResidualSwitchPlanResult planned = planner.Plan(request);
    ShapedRows out = RawRows(plan, rows);
    const JointTrajectory& switch_trajectory = planned.solution.trajectory;
    const auto start = static_cast<Eigen::Index>(planned.solution.start_index);
    const Eigen::Index length = switch_trajectory.positions.rows();
    if (start < rows) {
      const Eigen::Index stop = std::min(start + length, rows);
      out.positions.middleRows(start, stop - start) = switch_trajectory.positions.topRows(stop - start);
      out.velocities.middleRows(start, stop - start) =
          switch_trajectory.velocities().topRows(stop - start);
      out.accelerations.middleRows(start, stop - start) =
          switch_trajectory.accelerations().topRows(stop - start);
      if (stop < rows) {
        out.positions.bottomRows(rows - stop) = blended.positions.bottomRows(rows - stop);
        out.velocities.bottomRows(rows - stop) = blended.velocities.bottomRows(rows - stop);
        out.accelerations.bottomRows(rows - stop) = blended.accelerations.bottomRows(rows - stop);
      }
    }
    result.rows = std::move(out);
    result.diagnostics = std::move(planned.diagnostics);
  } catch (const std::runtime_error& error) {
    result.diagnostics =
        planner.latest_diagnostics().has_value()
            ? *planner.latest_diagnostics()
            : FallbackDiagnostics(std::string("no constrained-switch candidate was available (") +
                                  error.what() + ")");
    // The whole raw command, as the windowed tail emits it: cut at the
    // shifted branch's end, the command would stop short of its endpoint
    // while the arm still moves.
    result.time = plan.time_s;
    result.rows = RawRows(plan, plan_rows);
  }
  return result;
}

}  // namespace vantrel::control::shaper::backend
