#include "vantrel/control/shaper/aligned_tail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "residual/residual_switch_search.hpp"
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
// A hand-over must end this close to the command's last sample.
constexpr double kGoalToleranceRad = 1e-9;
// A last one-sample change within this is the rounding of a branch at rest.
constexpr double kRestToleranceRad = 1e-12;
// Figures of a command that neither moves nor bends are rounding: a bound
// below this one-sample change (over Ts² for the second difference) counts
// as this, so that a candidate's rounding passes and its ratios stay finite.
constexpr double kFigureFloorRad = 1e-12;
// Per-joint envelope of a joint that does not move: wide enough for the
// solver's rounding, too narrow to move the joint.
constexpr double kEnvelopeFloor = 1e-9;

thread_local std::optional<AlignedTailFallbackNote> fallback_note;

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

// `figures` as multiples of `bound`, second difference first.
Eigen::Vector2d RatiosOf(const StepFigures& figures, const StepFigures& bound,
                         double sample_time_s) {
  const double second_floor = kFigureFloorRad / (sample_time_s * sample_time_s);
  return Eigen::Vector2d(figures.second_difference / std::max(bound.second_difference, second_floor),
                         figures.one_sample_change / std::max(bound.one_sample_change, kFigureFloorRad));
}

bool WithinRule(const Eigen::Vector2d& ratios) {
  // Written so that a NaN fails.
  return ratios[0] <= kAlignedTailStepRatioLimit && ratios[1] <= kAlignedTailStepRatioLimit;
}

std::string Formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A ratio in three significant digits, or in as many more as it takes to
// tell one above the limit from the limit: a reason that refuses 1.5004
// must not print it as the 1.5 it allows.
std::string RatioText(double ratio) {
  std::string text = Formatted("%.3g", ratio);
  for (int digits = 4; digits <= 17 && ratio > kAlignedTailStepRatioLimit &&
                       std::strtod(text.c_str(), nullptr) <= kAlignedTailStepRatioLimit;
       ++digits) {
    text = Formatted(("%." + std::to_string(digits) + "g").c_str(), ratio);
  }
  return text;
}

// How far `ratios` take the figures, in the words of a fallback reason.
std::string RaisedFigures(const Eigen::Vector2d& ratios, const char* what) {
  return std::string("raise the peak second difference of the ") + what + " to " +
         RatioText(ratios[0]) + " times and their largest one-sample change to " +
         RatioText(ratios[1]) + " times the larger of the raw and the plain-shaped command's (" +
         Formatted("%.3g", kAlignedTailStepRatioLimit) + " allowed)";
}

ResidualSwitchSearchDiagnostics DiagnosticsWithReason(std::string reason) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_reasons.push_back(std::move(reason));
  return diagnostics;
}

// The plain-shaped command over the plan's rows: what the call returns with
// no residual shaping strategy.
RowMajorMatrix PlainPositions(const ResidualAlignmentPlan& plan, const JointTrajectory& shaped) {
  const Eigen::Index rows = std::min<Eigen::Index>(plan.time_s.size(), shaped.positions.rows());
  return BlendArrays(plan.raw_positions_rad.topRows(rows), shaped.positions.topRows(rows),
                     plan.shaping_weight);
}

// The larger figures of the raw and of the plain-shaped command: what a
// hand-over is measured against.
StepFigures LargerFigures(const RowMajorMatrix& raw, const RowMajorMatrix& plain,
                          double sample_time_s) {
  const StepFigures of_raw = FiguresOf(raw, sample_time_s);
  const StepFigures of_plain = FiguresOf(plain, sample_time_s);
  return StepFigures{std::max(of_raw.second_difference, of_plain.second_difference),
                     std::max(of_raw.one_sample_change, of_plain.one_sample_change)};
}

// The raw command as given: the plan's rows without the samples that hold its
// last row (the extension over the shaper's tail, or rest the command itself
// ends with, which adds nothing to its figures). A command that ends in
// motion is judged by its motion, not by the stop that holding it makes.
Eigen::Index RawCommandRows(const ResidualAlignmentPlan& plan) {
  const RowMajorMatrix& raw = plan.raw_positions_rad;
  Eigen::Index rows = raw.rows();
  while (rows >= 2 && raw.row(rows - 1) == raw.row(rows - 2)) {
    --rows;
  }
  return rows;
}

RowMajorMatrix RawCommand(const ResidualAlignmentPlan& plan) {
  return plan.raw_positions_rad.topRows(RawCommandRows(plan));
}

StepFigures CommandBound(const ResidualAlignmentPlan& plan, const RowMajorMatrix& plain,
                         double sample_time_s) {
  return LargerFigures(RawCommand(plan), plain, sample_time_s);
}

std::optional<JointStateBox> SymmetricBox(const std::optional<std::vector<double>>& bound,
                                          const Eigen::VectorXd& envelope) {
  if (!bound) {
    return JointStateBox(-envelope, envelope);
  }
  const Eigen::VectorXd upper =
      Eigen::Map<const Eigen::VectorXd>(bound->data(), static_cast<Eigen::Index>(bound->size()));
  return JointStateBox(-upper, upper);
}

// Per joint, kAlignedTailStepRatioLimit times the larger peak |velocity|,
// |acceleration| and |jerk| of the raw and the plain-shaped command, in the
// differences the planner checks a switch with (JointTrajectory's).
struct CommandEnvelope {
  Eigen::VectorXd velocity;
  Eigen::VectorXd acceleration;
  Eigen::VectorXd jerk;
};

Eigen::VectorXd ColumnPeaks(const RowMajorMatrix& values) {
  return values.rows() == 0 ? Eigen::VectorXd::Zero(values.cols())
                            : Eigen::VectorXd(values.cwiseAbs().colwise().maxCoeff().transpose());
}

// `command`: RawCommand(plan).
CommandEnvelope EnvelopeOf(const ResidualAlignmentPlan& plan, const RowMajorMatrix& command,
                           const RowMajorMatrix& plain) {
  const JointTrajectory raw(command, std::nullopt, std::nullopt,
                            Eigen::VectorXd(plan.time_s.head(command.rows())));
  const JointTrajectory shaped(plain, std::nullopt, std::nullopt,
                               Eigen::VectorXd(plan.time_s.head(plain.rows())));
  const auto envelope = [](const RowMajorMatrix& a, const RowMajorMatrix& b) {
    return Eigen::VectorXd((kAlignedTailStepRatioLimit * ColumnPeaks(a).cwiseMax(ColumnPeaks(b)))
                               .cwiseMax(kEnvelopeFloor));
  };
  return CommandEnvelope{envelope(raw.velocities(), shaped.velocities()),
                         envelope(raw.accelerations(), shaped.accelerations()),
                         envelope(raw.jerks(), shaped.jerks())};
}

JointStateLimits StateLimits(const ResidualSwitchLimits& limits, const CommandEnvelope& envelope) {
  // The record holds its per-joint bounds checked and of one count; whether
  // that count is the command's is known here.
  const auto joints = static_cast<std::size_t>(envelope.velocity.size());
  const std::pair<const char*, const std::vector<double>*> per_joint[] = {
      {"max_velocity_rad_s", limits.max_velocity_rad_s ? &*limits.max_velocity_rad_s : nullptr},
      {"max_acceleration_rad_s2", limits.max_acceleration_rad_s2 ? &*limits.max_acceleration_rad_s2 : nullptr},
      {"max_jerk_rad_s3", limits.max_jerk_rad_s3 ? &*limits.max_jerk_rad_s3 : nullptr},
      {"position_bounds_rad", limits.position_bounds_rad ? &limits.position_bounds_rad->first : nullptr}};
  for (const auto& [name, bounds] : per_joint) {
    if (bounds != nullptr && bounds->size() != joints) {
      throw native::InvalidArgumentError("residual_switch_limits." + std::string(name) +
                                             " must have one entry per joint of the command (" +
                                             std::to_string(joints) + "); received " +
                                             std::to_string(bounds->size()),
                                         std::string(name));
    }
  }
  std::optional<JointStateBox> positions;
  if (limits.position_bounds_rad) {
    const auto& [lower, upper] = *limits.position_bounds_rad;
    positions.emplace(
        Eigen::Map<const Eigen::VectorXd>(lower.data(), static_cast<Eigen::Index>(lower.size())),
        Eigen::Map<const Eigen::VectorXd>(upper.data(), static_cast<Eigen::Index>(upper.size())));
  }
  return JointStateLimits(std::move(positions),
                          SymmetricBox(limits.max_velocity_rad_s, envelope.velocity),
                          SymmetricBox(limits.max_acceleration_rad_s2, envelope.acceleration),
                          SymmetricBox(limits.max_jerk_rad_s3, envelope.jerk));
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

// The plan rows a hand-over advanced by `advance_s` covers, blended along
// `weights`: those whose advanced instant lies within the shaped branch, and
// the next, which reads the branch's end. Where the raw command still weighs
// in at that row (the weight short of 1, before the target or below a full
// shaping weight) and has not arrived yet, the rows run on until it has, or
// until the weight is full: a shaped branch that arrives before the raw
// command does must not cut off the joints the raw command still moves.
Eigen::Index HandOverRowCount(const ResidualAlignmentPlan& plan, const Eigen::VectorXd& weights,
                              double advance_s) {
  const Eigen::Index plan_rows = plan.time_s.size();
  const Eigen::Index branch_rows =
      std::min<Eigen::Index>(AdvancedRowCount(plan.time_s, advance_s) + 1, plan_rows);
  // From row raw_rows - 1 on the raw command holds its last row.
  const Eigen::Index raw_rows = RawCommandRows(plan);
  Eigen::Index full_rows = plan_rows;
  while (full_rows > 0 && weights[full_rows - 1] == 1.0) {
    --full_rows;
  }
  // From row full_rows on the weight is 1 and the raw command has no say.
  const Eigen::Index arrived_rows = std::min(raw_rows, full_rows + 1);
  return std::min(std::max(branch_rows, arrived_rows), plan_rows);
}

// The shaped branch's positions at the first `rows` plan instants advanced by
// `advance_s`; instants at or past the branch's end read its last sample.
RowMajorMatrix AdvancedBranch(const JointTrajectory& shaped, const Eigen::VectorXd& time_s,
                              Eigen::Index rows, double advance_s) {
  const Eigen::Index last = shaped.time.size() - 1;
  Eigen::Index inside = 0;
  while (inside < rows && time_s[inside] + advance_s < shaped.time[last]) {
    ++inside;
  }
  RowMajorMatrix positions(rows, shaped.positions.cols());
  if (inside > 0) {
    const Eigen::VectorXd query = time_s.head(inside).array() + advance_s;
    positions.topRows(inside) = util::timing::SampleTrajectoryAtTimes(shaped, query, false).positions;
  }
  positions.bottomRows(rows - inside).rowwise() = shaped.positions.row(last);
  return positions;
}

// Hand-over rows and their instants.
struct HandOverRows {
  RowMajorMatrix positions;
  Eigen::VectorXd time;
  // The last row was added to hold the one before (EndingAtRest).
  bool held_one_more = false;
};

// The rows held one sample more at their last row where they still move into
// it: the hand-over ends at rest, as the robot holds its last command.
HandOverRows EndingAtRest(RowMajorMatrix positions, Eigen::VectorXd time, double sample_time_s) {
  const Eigen::Index rows = positions.rows();
  if (rows >= 2 &&
      (positions.row(rows - 1) - positions.row(rows - 2)).cwiseAbs().maxCoeff() > kRestToleranceRad) {
    positions.conservativeResize(rows + 1, Eigen::NoChange);
    positions.row(rows) = positions.row(rows - 1);
    time.conservativeResize(rows + 1);
    time[rows] = time[rows - 1] + sample_time_s;
    return HandOverRows{std::move(positions), std::move(time), true};
  }
  return HandOverRows{std::move(positions), std::move(time)};
}

AlignedTailOutput WithDifferences(HandOverRows rows, double sample_time_s) {
  AlignedTailOutput output;
  output.velocities = SampleAlignedFirstDifference(rows.positions, sample_time_s);
  output.accelerations = SampleAlignedFirstDifference(output.velocities, sample_time_s);
  output.positions = std::move(rows.positions);
  output.time = std::move(rows.time);
  output.outcome = AlignedTailOutcome::HANDED_OVER;
  return output;
}

// The blended positions of a ramp from `start` to the plan's target, given
// the advance measured from `start`; absent when there is no advance and one
// is required. A lengthened ramp needs one: a start from which the shaped
// path never lags is no longer on the final deceleration, and blending from
// there would only shape the command plainly.
std::optional<RowMajorMatrix> BlendFrom(const ResidualAlignmentPlan& plan,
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
  if (!advance) {
    // No lag to take out: the shaped branch as it is.
    const Eigen::Index rows = std::min(plan_rows, shaped.positions.rows());
    return BlendArrays(plan.raw_positions_rad.topRows(rows), shaped.positions.topRows(rows),
                       weights.head(rows));
  }
  const Eigen::Index rows = HandOverRowCount(plan, weights, *advance);
  return BlendArrays(plan.raw_positions_rad.topRows(rows),
                     AdvancedBranch(shaped, plan.time_s, rows, *advance), weights.head(rows));
}

// What can let a call hand over whose transition starts on its target.
AlignedTailRemedy RemedyWithoutRoom(const ResidualAlignmentPlan& plan) {
  return plan.target_index == 0 ? AlignedTailRemedy::NONE : AlignedTailRemedy::TRANSITION_MARGIN;
}

// The longest switch starts on the command's first sample and attaches on the
// target: up to a target on one of the first samples even it is shorter than
// the shortest switch, whatever the margin or max_search_s.
bool SwitchFitsBefore(std::uint64_t target_index) {
  return target_index + 1 >= detail::kMinimumSwitchSamples;
}

std::string FewerSamplesThanASwitch(std::uint64_t samples) {
  return std::to_string(samples) + " samples up to the alignment target, fewer than the " +
         std::to_string(detail::kMinimumSwitchSamples) + " the shortest switch spans";
}

AlignedTailOutput BlendedHandOver(const ResidualAlignmentPlan& plan, const JointTrajectory& shaped,
                                  const Eigen::VectorXd& shaped_path, double sample_time_s,
                                  const AlignedTailPathValues& path_values,
                                  bool require_calm_start,
                                  const AlignedTailExecutionRatios& execution) {
  if (plan.transition_start_index == plan.target_index) {
    // A hand-over within one sample steps the command's velocity by the
    // difference of the two branches, and the step excites the very modes
    // the shaper is there to calm; nothing can bridge it without limits.
    return RawAlignedTailOutput(
        plan,
        DiagnosticsWithReason(
            plan.target_index == 0
                ? "the command decelerates from its first sample on, which leaves no "
                  "sample to ramp over: the hand-over would step the command's velocity"
                : "the transition margin leaves no sample to ramp over, so the hand-over "
                  "would step the command's velocity"),
        RemedyWithoutRoom(plan));
  }
  const StepFigures bound = CommandBound(plan, PlainPositions(plan, shaped), sample_time_s);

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
  Eigen::Vector2d best = Eigen::Vector2d::Zero();
  bool best_on_execution = false;
  std::uint64_t best_ramp = 0;
  // The advance from a candidate start is measured once: it decides both
  // where the next ramp may start and how the ramp from there is blended.
  const auto advance_from = [&](std::uint64_t candidate_start) {
    return FindAlignmentAdvance(plan.raw_path_rad, shaped_path, shaped.time, plan.time_s,
                                candidate_start);
  };
  // The ramp from `candidate_start`, when it hands over within the bound.
  const auto passes = [&](std::uint64_t candidate_start, const std::optional<double>& advance)
      -> std::optional<HandOverRows> {
    std::optional<RowMajorMatrix> blended =
        BlendFrom(plan, shaped, profiles, candidate_start, advance,
                  candidate_start != plan.transition_start_index);
    if (!blended) {
      return std::nullopt;
    }
    const Eigen::Index rows = blended->rows();
    HandOverRows candidate =
        EndingAtRest(std::move(*blended), plan.time_s.head(rows), sample_time_s);
    Eigen::Vector2d ratios = RatiosOf(FiguresOf(candidate.positions, sample_time_s), bound,
                                      sample_time_s);
    bool on_execution = false;
    if (WithinRule(ratios) && execution) {
      // The rows keep the rule; what the robot executes of them must too.
      ratios = execution(candidate.positions, candidate.time, candidate.held_one_more);
      on_execution = true;
    }
    if (WithinRule(ratios)) {
      return candidate;
    }
    if (ratios.maxCoeff() < best_ratio) {
      best_ratio = ratios.maxCoeff();
      best = ratios;
      best_on_execution = on_execution;
      best_ramp = target - candidate_start;
    }
    return std::nullopt;
  };
  std::optional<double> advance = advance_from(start);
  // A switch shifts the branch by the lag at the transition start and needs
  // room before the target: without either, a switch cannot hand over either.
  const bool switch_could_hand_over = advance.has_value() && SwitchFitsBefore(plan.target_index);
  for (;;) {
    if (std::optional<HandOverRows> candidate = passes(start, advance)) {
      return WithDifferences(std::move(*candidate), sample_time_s);
    }
    if (start == 0) {
      break;
    }
    // Twice the ramp, or as much as the command leaves before its target.
    const std::uint64_t ramp = target - start;
    std::uint64_t next = 2 * ramp >= target ? 0 : target - 2 * ramp;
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
        if (std::optional<HandOverRows> candidate = passes(with, with_advance)) {
          return WithDifferences(std::move(*candidate), sample_time_s);
        }
      }
      break;
    }
    start = next;
    advance = next_advance;
  }
  std::string reason = "no ramp the command leaves room for keeps the hand-over free of a step";
  if (best_ramp != 0) {
    reason += ": the best (" + std::to_string(best_ramp) + " samples) would " +
              RaisedFigures(best, best_on_execution ? "executed positions" : "positions");
  }
  return RawAlignedTailOutput(plan, DiagnosticsWithReason(std::move(reason)),
                              switch_could_hand_over ? AlignedTailRemedy::SWITCH_LIMITS
                                                     : AlignedTailRemedy::PLAIN_SHAPING);
}

ResidualSwitchRequest SwitchRequest(const ResidualAlignmentPlan& plan, const JointTrajectory& shaped,
                                    double advance_s, Eigen::Index output_rows,
                                    double sample_time_s, const CommandEnvelope& envelope) {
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
  request.state_limits = StateLimits(limits, envelope);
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

// Why the switch cannot lead onto the shaped branch from the transition
// start: there is no advance to shift it by (the shaped path does not trail
// the raw one there, or, cutting the raw command's corners, never covers the
// path length the raw command has covered by then).
std::string WithoutAdvanceReason(const ResidualAlignmentPlan& plan,
                                 const Eigen::VectorXd& shaped_path) {
  const auto start = static_cast<Eigen::Index>(plan.transition_start_index);
  const std::string when = Formatted("%.3g s", plan.time_s[start] - plan.time_s[0]);
  if (start < shaped_path.size() && !(shaped_path[start] < plan.raw_path_rad[start])) {
    return "the shaped command does not trail the raw one along the path at the transition "
           "start, " + when + " into the command, so a switch has no lag to take out";
  }
  return "the shaped command's path, which cuts the raw command's corners, never covers the "
         "length the raw one has covered at the transition start, " + when +
         " into the command, so a switch has no lag to take out";
}

// Why a search that tried candidates found none: how many it tried, and how
// far it reached.
std::string SearchFailureReason(const ResidualSwitchSearchDiagnostics& diagnostics,
                                const ResidualAlignmentPlan& plan,
                                const ResidualSwitchLimits& limits) {
  const std::vector<std::uint64_t>& tried = diagnostics.attempted_duration_samples;
  std::string reason = "no switch within the limits was found";
  if (tried.empty()) {
    return reason;
  }
  const auto [shortest, longest] = std::minmax_element(tried.begin(), tried.end());
  reason += tried.size() == 1
                ? " in the one switch duration the search tried (" + std::to_string(*shortest) +
                      " samples)"
                : " among the " + std::to_string(tried.size()) +
                      " switch durations the search tried (" + std::to_string(*shortest) + " to " +
                      std::to_string(*longest) + " samples)";
  // An attempt is a duration tried, whether its QP ran or the bounds were seen
  // not to reach the attach state without one.
  if (diagnostics.attempts >= limits.max_qp_attempts) {
    reason += limits.max_qp_attempts == 1
                  ? std::string("; it spent the one attempt max_qp_attempts allows")
                  : "; it spent all " + std::to_string(limits.max_qp_attempts) +
                        " attempts max_qp_attempts allows";
  }
  if (*longest >= plan.target_index - plan.switch_earliest_start_index + 1) {
    // max_search_s bounds the search only where it leaves samples before
    // its earliest start; one reaching past the first sample bounds nothing.
    reason += plan.switch_earliest_start_index > 0
                  ? "; the longest starts max_search_s before the alignment target"
                  : "; the longest starts on the command's first sample";
  }
  return reason;
}

// What the search's record says about the limits that could plan a switch:
// more attempts only where they ran out short of the longest switch, a
// longer max_search_s only where the longest switch tried starts at it, and
// the limits that refused a switch the search produced.
AlignedTailSwitchFacts SearchFacts(const ResidualSwitchSearchDiagnostics& diagnostics,
                                   const ResidualAlignmentPlan& plan,
                                   const ResidualSwitchLimits& limits) {
  AlignedTailSwitchFacts facts = SwitchLimitFacts(limits);
  const std::vector<std::uint64_t>& tried = diagnostics.attempted_duration_samples;
  const bool reached_longest =
      !tried.empty() && *std::max_element(tried.begin(), tried.end()) >=
                            plan.target_index - plan.switch_earliest_start_index + 1;
  facts.attempts_spent = diagnostics.attempts >= limits.max_qp_attempts && !reached_longest;
  facts.search_horizon_reached = reached_longest && plan.switch_earliest_start_index > 0;
  for (const std::string& outcome : diagnostics.attempt_outcomes) {
    facts.extra_duration_refused |= outcome == detail::kExtraDurationRejection;
    // Refused on the native reconstruction, or a solve that failed with the
    // bound among its constraints.
    facts.residual_refused |= outcome.find("terminal residual bound") != std::string::npos;
  }
  return facts;
}

AlignedTailOutput SwitchedHandOver(const ResidualAlignmentPlan& plan, const JointTrajectory& shaped,
                                   const Eigen::VectorXd& shaped_path, double sample_time_s,
                                   ResidualSwitchPlanner& planner) {
  const ResidualSwitchLimits& limits = *plan.residual_switch_limits;
  const std::uint64_t target = plan.target_index;
  // Named before the margin or max_search_s, neither of which could help.
  if (!SwitchFitsBefore(target)) {
    return RawAlignedTailOutput(
        plan,
        DiagnosticsWithReason("the alignment target lies on the command's sample " +
                              std::to_string(target) + ", which leaves " +
                              FewerSamplesThanASwitch(target + 1)),
        AlignedTailRemedy::NONE);
  }
  // A switch, like a ramp, starts on a sample before the one it attaches on.
  if (plan.transition_start_index >= target) {
    return RawAlignedTailOutput(
        plan,
        DiagnosticsWithReason("the transition margin leaves no sample to start a switch on before "
                              "the alignment target"),
        AlignedTailRemedy::TRANSITION_MARGIN);
  }
  if (plan.switch_earliest_start_index > plan.transition_start_index) {
    const double target_s = plan.time_s[static_cast<Eigen::Index>(target)];
    return RawAlignedTailOutput(
        plan,
        DiagnosticsWithReason(
            "max_search_s lets the switch start at most " +
            Formatted("%.3g s", target_s - plan.time_s[static_cast<Eigen::Index>(
                                               plan.switch_earliest_start_index)]) +
            " before the alignment target, later than the transition start " +
            Formatted("%.3g s", target_s - plan.time_s[static_cast<Eigen::Index>(
                                               plan.transition_start_index)]) +
            " before it, so no sample is left to start it on"),
        AlignedTailRemedy::SEARCH_HORIZON);
  }
  // The longest switch starts on the earliest sample and ends on the target;
  // with room before the target, only max_search_s can make it too short.
  const std::uint64_t longest = target - plan.switch_earliest_start_index + 1;
  if (longest < detail::kMinimumSwitchSamples) {
    return RawAlignedTailOutput(
        plan,
        DiagnosticsWithReason("max_search_s leaves the switch " + FewerSamplesThanASwitch(longest)),
        AlignedTailRemedy::SEARCH_HORIZON);
  }
  const std::optional<double> advance = FindAlignmentAdvance(
      plan.raw_path_rad, shaped_path, shaped.time, plan.time_s, plan.transition_start_index);
  if (!advance) {
    return RawAlignedTailOutput(plan, DiagnosticsWithReason(WithoutAdvanceReason(plan, shaped_path)),
                                AlignedTailRemedy::RAMP);
  }
  const auto target_row = static_cast<Eigen::Index>(target);
  if (!detail::ShapedBranchIsReady(plan.time_s[target_row], *advance,
                                   shaped.time[shaped.time.size() - 1])) {
    return RawAlignedTailOutput(
        plan,
        DiagnosticsWithReason("the shaped command, shifted earlier by its lag of " +
                              Formatted("%.3g s", *advance) +
                              ", has arrived before the alignment target, so no switch can "
                              "attach to it there"),
        AlignedTailRemedy::RAMP);
  }
  // The switch attaches on the target and the blended branch follows it for
  // at least one row, so that the output ends on the branch, not on the
  // switch's last row.
  const Eigen::Index plan_rows = plan.time_s.size();
  const Eigen::Index rows =
      std::min(std::max(HandOverRowCount(plan, plan.weight_profile, *advance), target_row + 2),
               plan_rows);
  const RowMajorMatrix blended =
      BlendArrays(plan.raw_positions_rad.topRows(rows),
                  AdvancedBranch(shaped, plan.time_s, rows, *advance), plan.weight_profile.head(rows));
  const RowMajorMatrix command = RawCommand(plan);
  const RowMajorMatrix plain = PlainPositions(plan, shaped);
  // Limits that make no joint-state box (a NaN or negative bound) are the
  // caller's error, not a switch that could not be planned: built before the
  // search, they throw instead of hiding behind a fallback.
  const ResidualSwitchRequest request =
      SwitchRequest(plan, shaped, *advance, rows, sample_time_s, EnvelopeOf(plan, command, plain));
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
    HandOverRows switched = EndingAtRest(std::move(positions), plan.time_s.head(rows), sample_time_s);
    // Without a velocity or an acceleration bound of the caller's the switch
    // was planned in the command's envelope, and the output must keep the
    // matching figure of the blended hand-over's rule.
    const Eigen::Vector2d ratios = RatiosOf(FiguresOf(switched.positions, sample_time_s),
                                            LargerFigures(command, plain, sample_time_s), sample_time_s);
    if ((!limits.max_acceleration_rad_s2 && !(ratios[0] <= kAlignedTailStepRatioLimit)) ||
        (!limits.max_velocity_rad_s && !(ratios[1] <= kAlignedTailStepRatioLimit))) {
      ResidualSwitchSearchDiagnostics diagnostics = std::move(planned.diagnostics);
      diagnostics.selected_candidate.reset();
      diagnostics.fallback_reasons.push_back(
          "the planned switch would " + RaisedFigures(ratios, "positions") +
          ", and the limits give no velocity or acceleration bound of their own");
      AlignedTailSwitchFacts facts = SwitchLimitFacts(limits);
      facts.steps_acceleration =
          !limits.max_acceleration_rad_s2 && !(ratios[0] <= kAlignedTailStepRatioLimit);
      facts.steps_velocity = !limits.max_velocity_rad_s && !(ratios[1] <= kAlignedTailStepRatioLimit);
      return RawAlignedTailOutput(plan, std::move(diagnostics), AlignedTailRemedy::SWITCH_BOUNDS,
                                  facts);
    }
    AlignedTailOutput output = WithDifferences(std::move(switched), sample_time_s);
    output.diagnostics = std::move(planned.diagnostics);
    output.switch_start_index = planned.solution.start_index;
    output.switch_solve_time_s = solve_s;
    return output;
  } catch (const native::InvalidArgumentError&) {
    // A request the planner refuses is a fault of the request built above,
    // not a switch that could not be planned.
    throw;
  } catch (const std::runtime_error& error) {
    if (planner.latest_diagnostics()) {
      // The search ran: its record of every candidate stays, and the last
      // reason says what it came to in the caller's terms.
      ResidualSwitchSearchDiagnostics diagnostics = *planner.latest_diagnostics();
      diagnostics.fallback_reasons.push_back(SearchFailureReason(diagnostics, plan, limits));
      const AlignedTailSwitchFacts facts = SearchFacts(diagnostics, plan, limits);
      return RawAlignedTailOutput(plan, std::move(diagnostics), AlignedTailRemedy::SWITCH_SEARCH,
                                  facts);
    }
    // Refused before any candidate for a reason the checks above do not
    // foresee.
    return RawAlignedTailOutput(
        plan, DiagnosticsWithReason(std::string("no switch could be planned: ") + error.what()),
        AlignedTailRemedy::SWITCH_SETTINGS, SwitchLimitFacts(limits));
  }
}

}  // namespace

Eigen::Vector2d AlignedTailStepRatios(const RowMajorMatrix& positions, const RowMajorMatrix& raw,
                                      const RowMajorMatrix& plain, double sample_time_s) {
  return RatiosOf(FiguresOf(positions, sample_time_s), LargerFigures(raw, plain, sample_time_s),
                  sample_time_s);
}

const char* ToString(AlignedTailOutcome outcome) {
  switch (outcome) {
    case AlignedTailOutcome::HANDED_OVER:
      return "handed_over";
    case AlignedTailOutcome::RAW_COMMAND:
      return "raw_command";
    case AlignedTailOutcome::PLAIN_SHAPING:
      return "plain_shaping";
  }
  return "unknown";
}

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
                                            ResidualSwitchPlanner& planner,
                                            const AlignedTailExecutionRatios& execution,
                                            const char* position_unit) {
  // Every hand-over ends on the shaped branch's last sample: one that lies
  // off the command's last sample (a branch without the shaper's final tail,
  // still on its way) would leave the robot short of its goal.
  const Eigen::Index last = shaped.positions.rows() - 1;
  const double goal_distance =
      last < 0 || plan.raw_positions_rad.rows() == 0
          ? std::numeric_limits<double>::infinity()
          : plan.shaping_weight *
                (shaped.positions.row(last) -
                 plan.raw_positions_rad.row(plan.raw_positions_rad.rows() - 1))
                    .cwiseAbs()
                    .maxCoeff();
  if (!(goal_distance <= kGoalToleranceRad)) {
    return RawAlignedTailOutput(
        plan,
        DiagnosticsWithReason("the shaped branch ends " + Formatted("%.3g ", goal_distance) +
                              position_unit +
                              " from the command's last sample, short of the goal: without "
                              "the shaper's final tail it has not arrived there"),
        AlignedTailRemedy::FINAL_TAIL);
  }
  const Eigen::VectorXd shaped_path = JointPathCoordinate(path_values(shaped.positions));
  AlignedTailOutput output =
      plan.residual_switch_limits
          ? SwitchedHandOver(plan, shaped, shaped_path, sample_time_s, planner)
          : BlendedHandOver(plan, shaped, shaped_path, sample_time_s, path_values,
                            require_calm_start, execution);
  if (output.outcome != AlignedTailOutcome::HANDED_OVER) {
    return output;
  }
  // The goal rule on the rows returned, every joint: on the command's last
  // sample and at rest. A hand-over runs until every joint has arrived, so
  // this holds by construction; a hand-over that broke it would leave the
  // robot short of its goal without a word.
  const Eigen::Index rows = output.positions.rows();
  const Eigen::Index raw_last = plan.raw_positions_rad.rows() - 1;
  const double off_goal =
      rows == 0 ? std::numeric_limits<double>::infinity()
                : (output.positions.row(rows - 1) - plan.raw_positions_rad.row(raw_last))
                      .cwiseAbs()
                      .maxCoeff();
  const double last_change =
      rows < 2 ? 0.0
               : (output.positions.row(rows - 1) - output.positions.row(rows - 2))
                     .cwiseAbs()
                     .maxCoeff();
  if (!(off_goal <= kGoalToleranceRad && last_change <= kGoalToleranceRad)) {
    ResidualSwitchSearchDiagnostics diagnostics =
        output.diagnostics ? std::move(*output.diagnostics) : ResidualSwitchSearchDiagnostics{};
    diagnostics.selected_candidate.reset();
    diagnostics.fallback_reasons.push_back(
        "the hand-over would end " + Formatted("%.3g ", off_goal) + position_unit +
        " from the command's last sample, still moving " + Formatted("%.3g ", last_change) +
        position_unit + " in its last sample");
    return RawAlignedTailOutput(plan, std::move(diagnostics), AlignedTailRemedy::PLAIN_SHAPING);
  }
  // A ramp into the shaped branch unshifted (no lag to take out) from rows on
  // which the raw command equals it, as from the first sample of a command
  // that brakes from its second, hands nothing over: where the rows are
  // plain shaping's, bit for bit, so is the outcome, with plain shaping's
  // derivatives.
  const RowMajorMatrix plain = PlainPositions(plan, shaped);
  if (plain.rows() == rows && plain == output.positions) {
    AlignedTailOutput shaped_plainly;
    shaped_plainly.positions = plain;
    shaped_plainly.velocities = BlendArrays(plan.raw_velocities_rad_s.topRows(rows),
                                            shaped.velocities().topRows(rows), plan.shaping_weight);
    shaped_plainly.accelerations =
        BlendArrays(plan.raw_accelerations_rad_s2.topRows(rows),
                    shaped.accelerations().topRows(rows), plan.shaping_weight);
    shaped_plainly.time = plan.time_s.head(rows);
    shaped_plainly.outcome = AlignedTailOutcome::PLAIN_SHAPING;
    return shaped_plainly;
  }
  return output;
}

AlignedTailSwitchFacts SwitchLimitFacts(const ResidualSwitchLimits& limits) {
  AlignedTailSwitchFacts facts;
  facts.velocity_bound = limits.max_velocity_rad_s.has_value();
  facts.acceleration_bound = limits.max_acceleration_rad_s2.has_value();
  facts.jerk_bound = limits.max_jerk_rad_s3.has_value();
  facts.residual_optimal = limits.search_policy == ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL;
  return facts;
}

AlignedTailOutput RawAlignedTailOutput(const ResidualAlignmentPlan& plan,
                                       ResidualSwitchSearchDiagnostics diagnostics,
                                       AlignedTailRemedy remedy,
                                       const AlignedTailSwitchFacts& switch_facts) {
  AlignedTailOutput output;
  output.positions = plan.raw_positions_rad;
  output.velocities = plan.raw_velocities_rad_s;
  output.accelerations = plan.raw_accelerations_rad_s2;
  output.time = plan.time_s;
  output.outcome = AlignedTailOutcome::RAW_COMMAND;
  fallback_note = AlignedTailFallbackNote{
      diagnostics.fallback_reasons.empty()
          ? std::string("no constrained-switch candidate was available")
          : diagnostics.fallback_reasons.back(),
      remedy, switch_facts};
  output.diagnostics = std::move(diagnostics);
  return output;
}

std::optional<AlignedTailFallbackNote> TakeAlignedTailFallbackNote() {
  std::optional<AlignedTailFallbackNote> note;
  note.swap(fallback_note);
  return note;
}

}  // namespace vantrel::control::shaper
