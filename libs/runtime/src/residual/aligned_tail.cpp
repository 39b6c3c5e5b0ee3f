#include "vantrel/control/shaper/aligned_tail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime_checks.hpp"
#include "sample_counts.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper {
namespace {

using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using util::timing::RowMajorMatrix;
using util::timing::SampleAlignedFirstDifference;

// Extra time allowed when deciding whether a raw sample still has a shaped
// sample `advance` later.
constexpr double kAdvanceTimeTolerance = 1e-12;
// A path acceleration within this of zero counts as calm for a ramp start
// (the tolerance of the transition start's own walk-back).
constexpr double kCalmAccelerationTolerance = 1e-6;

thread_local std::optional<std::string> fallback_note;

// The two figures a hand-over is judged by: the peak |second difference| of
// the positions over Ts² and their largest one-sample change.
struct StepFigures {
  double second_difference = 0.0;
  double one_sample_change = 0.0;
};

StepFigures FiguresOf(const RowMajorMatrix& positions, double sample_time_s) {
  StepFigures figures;
  const Eigen::Index rows = positions.rows();
  if (rows >= 2 && positions.cols() > 0) {
    figures.one_sample_change =
        (positions.bottomRows(rows - 1) - positions.topRows(rows - 1)).cwiseAbs().maxCoeff();
  }
  if (rows >= 3 && positions.cols() > 0) {
    figures.second_difference = (positions.bottomRows(rows - 2) -
                                 2.0 * positions.middleRows(1, rows - 2) + positions.topRows(rows - 2))
                                    .cwiseAbs()
                                    .maxCoeff() /
                                (sample_time_s * sample_time_s);
  }
  return figures;
}

std::string Formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

ResidualSwitchSearchDiagnostics DiagnosticsWithReason(std::string reason) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_reasons.push_back(std::move(reason));
  return diagnostics;
}

std::optional<JointStateBox> SymmetricBox(const std::optional<std::vector<double>>& bound) {
  if (!bound) {
    return std::nullopt;
  }
  const Eigen::VectorXd upper =
      Eigen::Map<const Eigen::VectorXd>(bound->data(), static_cast<Eigen::Index>(bound->size()));
  return JointStateBox(-upper, upper);
}

JointStateLimits StateLimits(const ResidualSwitchLimits& limits) {
  std::optional<JointStateBox> positions;
  if (limits.position_bounds_rad) {
    const auto& [lower, upper] = *limits.position_bounds_rad;
    positions.emplace(
        Eigen::Map<const Eigen::VectorXd>(lower.data(), static_cast<Eigen::Index>(lower.size())),
        Eigen::Map<const Eigen::VectorXd>(upper.data(), static_cast<Eigen::Index>(upper.size())));
  }
  return JointStateLimits(std::move(positions), SymmetricBox(limits.max_velocity_rad_s),
                          SymmetricBox(limits.max_acceleration_rad_s2),
                          SymmetricBox(limits.max_jerk_rad_s3));
}

// Leading rows of the plan whose instant advanced by `advance_s` stays within
// the raw command, up to the tolerance and the rounding of the instant, of
// the last raw instant and of the cut-off (three; the advance is taken as
// found).
Eigen::Index AdvancedRowCount(const Eigen::VectorXd& time_s, double advance_s) {
  const Eigen::Index plan_rows = time_s.size();
  const double last_raw_time = time_s[plan_rows - 1];
  const double cutoff = last_raw_time - advance_s;
  Eigen::Index rows = 0;
  while (rows < plan_rows &&
         time_s[rows] - cutoff <=
             kAdvanceTimeTolerance + util::timing::RoundingsS(
                                         util::timing::kRoundingsOfTwoInstantsAndAComputedOne,
                                         {time_s[rows], last_raw_time, cutoff})) {
    ++rows;
  }
  return rows;
}

// The shaped branch at the first `rows` plan instants advanced by `advance_s`
// (the last shaped sample held past its end).
JointTrajectory AdvancedBranch(const JointTrajectory& shaped, const Eigen::VectorXd& time_s,
                               Eigen::Index rows, double advance_s) {
  const double last_shaped_time = shaped.time[shaped.time.size() - 1];
  Eigen::VectorXd query(rows);
  for (Eigen::Index k = 0; k < rows; ++k) {
    query[k] = std::min(time_s[k] + advance_s, last_shaped_time);
  }
  return util::timing::SampleTrajectoryAtTimes(shaped, query, false);
}

AlignedTailOutput WithDifferences(RowMajorMatrix positions, Eigen::VectorXd time,
                                  double sample_time_s) {
  AlignedTailOutput output;
  output.velocities = SampleAlignedFirstDifference(positions, sample_time_s);
  output.accelerations = SampleAlignedFirstDifference(output.velocities, sample_time_s);
  output.positions = std::move(positions);
  output.time = std::move(time);
  return output;
}

// The blended positions of a ramp from `start` to the plan's target and the
// plan instants they cover, given the advance measured from `start`; absent
// when the advanced branch covers no row, or when there is no advance and one
// is required. A lengthened ramp needs one: a start from which the shaped
// path never lags is no longer on the final deceleration, and blending from
// there would only shape the command plainly.
struct BlendCandidate {
  RowMajorMatrix positions;
  Eigen::Index rows = 0;
};

std::optional<BlendCandidate> BlendFrom(const ResidualAlignmentPlan& plan,
                                        const JointTrajectory& shaped,
                                        const ResidualAlignmentOrchestrator& profiles,
                                        std::uint64_t start, const std::optional<double>& advance,
                                        bool require_advance) {
  if (!advance && require_advance) {
    return std::nullopt;
  }
  const Eigen::Index plan_rows = plan.time_s.size();
  const Eigen::VectorXd weights =
      profiles.WeightProfile(static_cast<std::uint64_t>(plan_rows), plan.target_index, start,
                             plan.shaping_weight);
  BlendCandidate candidate;
  if (!advance) {
    // No lag to take out: the shaped branch as it is.
    candidate.rows = std::min(plan_rows, shaped.positions.rows());
    candidate.positions =
        BlendArrays(plan.raw_positions_rad.topRows(candidate.rows),
                    shaped.positions.topRows(candidate.rows), weights.head(candidate.rows));
    return candidate;
  }
  candidate.rows = AdvancedRowCount(plan.time_s, *advance);
  if (candidate.rows == 0) {
    return std::nullopt;
  }
  const JointTrajectory sampled = AdvancedBranch(shaped, plan.time_s, candidate.rows, *advance);
  candidate.positions = BlendArrays(plan.raw_positions_rad.topRows(candidate.rows),
                                    sampled.positions, weights.head(candidate.rows));
  return candidate;
}

AlignedTailOutput BlendedHandOver(const ResidualAlignmentPlan& plan, const JointTrajectory& shaped,
                                  const Eigen::VectorXd& shaped_path, double sample_time_s,
                                  const AlignedTailPathValues& path_values,
                                  bool require_calm_start) {
  if (plan.transition_start_index == plan.target_index) {
    // A hand-over within one sample steps the command's velocity by the
    // difference of the two branches, and the step excites the very modes
    // the shaper is there to calm; nothing can bridge it without limits.
    return RawAlignedTailOutput(
        plan, DiagnosticsWithReason(
                  plan.target_index == 0
                      ? "the command decelerates from its first sample on, which leaves no "
                        "sample to ramp over: the hand-over would step the command's velocity"
                      : "the transition margin leaves no sample to ramp over, so the hand-over "
                        "would step the command's velocity"));
  }
  // The figures of the raw and of the plain-shaped command bound the blend.
  const Eigen::Index plan_rows = plan.time_s.size();
  const Eigen::Index shaped_rows = std::min(plan_rows, shaped.positions.rows());
  const StepFigures raw = FiguresOf(plan.raw_positions_rad, sample_time_s);
  const StepFigures plain = FiguresOf(
      BlendArrays(plan.raw_positions_rad.topRows(shaped_rows), shaped.positions.topRows(shaped_rows),
                  plan.shaping_weight),
      sample_time_s);
  const double second_bound = std::max(raw.second_difference, plain.second_difference);
  const double change_bound = std::max(raw.one_sample_change, plain.one_sample_change);

  std::vector<bool> calm;
  if (require_calm_start) {
    const RowMajorMatrix accelerations = path_values(plan.raw_accelerations_rad_s2);
    calm.resize(static_cast<std::size_t>(accelerations.rows()), true);
    for (Eigen::Index k = 0; k < accelerations.rows(); ++k) {
      calm[static_cast<std::size_t>(k)] =
          accelerations.cols() == 0 ||
          accelerations.row(k).cwiseAbs().maxCoeff() <= kCalmAccelerationTolerance;
    }
  }

  const ResidualAlignmentOrchestrator profiles(sample_time_s, 1, 1, ResidualPathScope::ALL_JOINTS,
                                               false);
  const std::uint64_t target = plan.target_index;
  std::uint64_t start = plan.transition_start_index;
  double best_ratio = std::numeric_limits<double>::infinity();
  StepFigures best;
  std::uint64_t best_ramp = 0;
  // The advance from a candidate start is measured once: it decides both
  // where the next ramp may start and how the ramp from there is blended.
  const auto advance_from = [&](std::uint64_t candidate_start) {
    return FindAlignmentAdvance(plan.raw_path_rad, shaped_path, shaped.time, plan.time_s,
                                candidate_start);
  };
  // Whether the ramp from `candidate_start` hands over within the bound.
  const auto passes = [&](std::uint64_t candidate_start, const std::optional<double>& advance)
      -> std::optional<BlendCandidate> {
    std::optional<BlendCandidate> candidate =
        BlendFrom(plan, shaped, profiles, candidate_start, advance,
                  candidate_start != plan.transition_start_index);
    if (!candidate) {
      return std::nullopt;
    }
    const StepFigures figures = FiguresOf(candidate->positions, sample_time_s);
    const double second_ratio = figures.second_difference / second_bound;
    const double change_ratio = figures.one_sample_change / change_bound;
    if (second_ratio <= kAlignedTailStepRatioLimit && change_ratio <= kAlignedTailStepRatioLimit) {
      return candidate;
    }
    if (std::max(second_ratio, change_ratio) < best_ratio) {
      best_ratio = std::max(second_ratio, change_ratio);
      best = StepFigures{second_ratio, change_ratio};
      best_ramp = target - candidate_start;
    }
    return std::nullopt;
  };
  const auto handed_over = [&](const BlendCandidate& candidate) {
    return WithDifferences(candidate.positions, plan.time_s.head(candidate.rows), sample_time_s);
  };
  std::optional<double> advance = advance_from(start);
  for (;;) {
    if (const std::optional<BlendCandidate> candidate = passes(start, advance)) {
      return handed_over(*candidate);
    }
    if (start == 0) {
      break;
    }
    // Twice the ramp, or as much as the command leaves before its target.
    const std::uint64_t ramp = target - start;
    std::uint64_t next = ramp >= target / 2 ? 0 : target - 2 * ramp;
    if (require_calm_start) {
      while (next > 0 && !calm[static_cast<std::size_t>(next)]) {
        --next;
      }
      if (!calm[static_cast<std::size_t>(next)]) {
        break;
      }
    }
    const std::optional<double> next_advance = advance_from(next);
    if (!require_calm_start && !next_advance && advance) {
      // The doubled ramp would start where the shaped path does not lag yet:
      // the longest ramp left starts on the earliest sample that still has
      // an advance, found by bisection.
      std::uint64_t without = next;
      std::uint64_t with = start;
      std::optional<double> with_advance = advance;
      while (with - without > 1) {
        const std::uint64_t middle = without + (with - without) / 2;
        if (const std::optional<double> middle_advance = advance_from(middle)) {
          with = middle;
          with_advance = middle_advance;
        } else {
          without = middle;
        }
      }
      if (with != start) {
        if (const std::optional<BlendCandidate> candidate = passes(with, with_advance)) {
          return handed_over(*candidate);
        }
      }
      break;
    }
    start = next;
    advance = next_advance;
  }
  std::string reason;
  if (best_ramp == 0) {
    reason = "the shaped branch never produced a valid residual alignment";
  } else {
    reason = "no ramp the command leaves room for keeps the hand-over free of a step: the best (" +
             std::to_string(best_ramp) + " samples) would raise the peak second difference of "
             "the positions to " + Formatted("%.3g", best.second_difference) +
             " times and their largest one-sample change to " +
             Formatted("%.3g", best.one_sample_change) +
             " times the larger of the raw and the plain-shaped command's (" +
             Formatted("%.3g", kAlignedTailStepRatioLimit) + " allowed)";
  }
  return RawAlignedTailOutput(plan, DiagnosticsWithReason(std::move(reason)));
}

ResidualSwitchRequest SwitchRequest(const ResidualAlignmentPlan& plan, const JointTrajectory& shaped,
                                    double advance_s, Eigen::Index output_rows,
                                    double sample_time_s) {
  const ResidualSwitchLimits& limits = *plan.residual_switch_limits;
  ResidualSwitchRequest request{
      JointTrajectory(plan.raw_positions_rad, plan.raw_velocities_rad_s,
                      plan.raw_accelerations_rad_s2, plan.time_s),
      shaped.Copy(),
  };
  request.attach_index = plan.target_index;
  request.latest_start_index = plan.transition_start_index;
  request.earliest_start_index = plan.switch_earliest_start_index;
  request.advance_s = advance_s;
  request.shaping_weight = plan.shaping_weight;
  request.state_limits = StateLimits(limits);
  request.search_resolution_samples =
      detail::RoundedSampleCountAtLeastOne(limits.search_resolution_s / sample_time_s);
  request.max_qp_attempts = limits.max_qp_attempts;
  request.tracking_weight = limits.tracking_weight;
  request.acceleration_weight = limits.acceleration_weight;
  request.jerk_weight = limits.jerk_weight;
  request.max_extra_duration_fraction = limits.max_extra_duration_fraction;
  request.modal_config = limits.modal_config;
  request.search_policy = limits.search_policy;
  request.raw_command_duration_s = plan.time_s[plan.time_s.size() - 1] - plan.time_s[0];
  request.output_stop_index = static_cast<std::uint64_t>(output_rows);
  request.modal_params_by_axis = plan.modal_params_by_axis;
  request.initial_duration_samples = std::nullopt;
  return request;
}

AlignedTailOutput SwitchedHandOver(const ResidualAlignmentPlan& plan, const JointTrajectory& shaped,
                                   const Eigen::VectorXd& shaped_path, double sample_time_s,
                                   ResidualSwitchPlanner& planner) {
  const std::optional<double> advance = FindAlignmentAdvance(
      plan.raw_path_rad, shaped_path, shaped.time, plan.time_s, plan.transition_start_index);
  const Eigen::Index rows = advance ? AdvancedRowCount(plan.time_s, *advance) : 0;
  if (rows == 0) {
    return RawAlignedTailOutput(
        plan, DiagnosticsWithReason("the shaped branch never produced a valid residual alignment"));
  }
  const JointTrajectory sampled = AdvancedBranch(shaped, plan.time_s, rows, *advance);
  const RowMajorMatrix blended = BlendArrays(plan.raw_positions_rad.topRows(rows),
                                             sampled.positions, plan.weight_profile.head(rows));
  // Limits that make no joint-state box (a NaN or negative bound) are the
  // caller's error, not a switch that could not be planned: built before the
  // search, they throw instead of hiding behind a fallback.
  const ResidualSwitchRequest request = SwitchRequest(plan, shaped, *advance, rows, sample_time_s);
  // The planner keeps the diagnostics of its latest search, which may be an
  // earlier command's: only this search's may explain a fallback.
  planner.Reset();
  const auto solve_start = std::chrono::steady_clock::now();
  try {
    ResidualSwitchPlanResult planned = planner.Plan(request);
    const double solve_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - solve_start).count();
    const RowMajorMatrix& switch_positions = planned.solution.trajectory.positions;
    runtime::checks::RequireArgument(switch_positions.cols() == plan.raw_positions_rad.cols(),
                                     "window branch matrices must have one column count.");
    // Raw rows up to the switch, the switch, then the blended branch.
    RowMajorMatrix positions = plan.raw_positions_rad.topRows(rows);
    const auto start = static_cast<Eigen::Index>(
        std::min<std::uint64_t>(planned.solution.start_index, static_cast<std::uint64_t>(rows)));
    const Eigen::Index stop = std::min(start + switch_positions.rows(), rows);
    positions.middleRows(start, stop - start) = switch_positions.topRows(stop - start);
    positions.bottomRows(rows - stop) = blended.bottomRows(rows - stop);
    AlignedTailOutput output =
        WithDifferences(std::move(positions), plan.time_s.head(rows), sample_time_s);
    output.diagnostics = std::move(planned.diagnostics);
    output.switch_start_index = planned.solution.start_index;
    output.switch_solve_time_s = solve_s;
    return output;
  } catch (const std::runtime_error& error) {
    return RawAlignedTailOutput(
        plan, planner.latest_diagnostics()
                  ? *planner.latest_diagnostics()
                  : DiagnosticsWithReason(
                        std::string("no constrained-switch candidate was available (") +
                        error.what() + ")"));
  }
}

}  // namespace

void ExtendAlignmentPlan(ResidualAlignmentPlan& plan, const Eigen::VectorXd& shaped_time_s) {
  const Eigen::Index old_rows = plan.time_s.size();
  const Eigen::Index rows = shaped_time_s.size();
  if (rows <= old_rows || old_rows == 0) {
    return;
  }
  const Eigen::Index added = rows - old_rows;
  const Eigen::RowVectorXd last_position = plan.raw_positions_rad.row(old_rows - 1);
  plan.raw_positions_rad.conservativeResize(rows, Eigen::NoChange);
  plan.raw_positions_rad.bottomRows(added).rowwise() = last_position;
  plan.raw_velocities_rad_s.conservativeResize(rows, Eigen::NoChange);
  plan.raw_velocities_rad_s.bottomRows(added).setZero();
  plan.raw_accelerations_rad_s2.conservativeResize(rows, Eigen::NoChange);
  plan.raw_accelerations_rad_s2.bottomRows(added).setZero();
  const double last_path = plan.raw_path_rad[old_rows - 1];
  plan.raw_path_rad.conservativeResize(rows);
  plan.raw_path_rad.tail(added).setConstant(last_path);
  plan.weight_profile.conservativeResize(rows);
  plan.weight_profile.tail(added).setConstant(plan.shaping_weight);
  plan.time_s.conservativeResize(rows);
  plan.time_s.tail(added) = shaped_time_s.tail(added);
}

AlignedTailOutput GenerateAlignedTailOutput(const ResidualAlignmentPlan& plan,
                                            const JointTrajectory& shaped, double sample_time_s,
                                            const AlignedTailPathValues& path_values,
                                            bool require_calm_start,
                                            ResidualSwitchPlanner& planner) {
  const Eigen::VectorXd shaped_path = JointPathCoordinate(path_values(shaped.positions));
  if (plan.residual_switch_limits) {
    return SwitchedHandOver(plan, shaped, shaped_path, sample_time_s, planner);
  }
  return BlendedHandOver(plan, shaped, shaped_path, sample_time_s, path_values,
                         require_calm_start);
}

AlignedTailOutput RawAlignedTailOutput(const ResidualAlignmentPlan& plan,
                                       ResidualSwitchSearchDiagnostics diagnostics) {
  AlignedTailOutput output;
  output.positions = plan.raw_positions_rad;
  output.velocities = plan.raw_velocities_rad_s;
  output.accelerations = plan.raw_accelerations_rad_s2;
  output.time = plan.time_s;
  fallback_note = diagnostics.fallback_reasons.empty()
                      ? std::string("no constrained-switch candidate was available")
                      : diagnostics.fallback_reasons.back();
  output.diagnostics = std::move(diagnostics);
  return output;
}

std::optional<std::string> TakeAlignedTailFallbackNote() {
  std::optional<std::string> note;
  note.swap(fallback_note);
  return note;
}

}  // namespace vantrel::control::shaper
