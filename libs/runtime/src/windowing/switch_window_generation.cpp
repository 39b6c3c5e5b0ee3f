#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime_checks.hpp"
#include "sample_counts.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "windowing/shaper_window_buffer.hpp"
#include "windowing/window_clock.hpp"

// The aligned-tail output of a joint-space window buffer, generated once at
// its first fill: every window shaped at full weight (with the shaper's final
// tail), the lag of the shaped path behind the raw path measured, and the raw
// command handed over to the shaped branch shifted earlier by that lag, either
// along the plan's weight profile or through a planned residual switch that
// must be solved before its first sample is due.

namespace vantrel::control::shaper::detail {
namespace {

using runtime::checks::RequireArgument;
using util::timing::JointTrajectory;
using util::timing::RowMajorMatrix;
using util::timing::SampleAlignedFirstDifference;

// Extra time allowed when deciding whether a raw sample still has a shaped
// sample `advance` later.
constexpr double kAdvanceTimeTolerance = 1e-12;

struct OutputRows {
  RowMajorMatrix positions;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
  // Leading rows of the plan (and of its times) that the output covers.
  Eigen::Index rows = 0;
};

// The shaped windows (and the final tail) stacked in time order.
struct StackedShaped {
  RowMajorMatrix positions;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
  Eigen::VectorXd time;
};

void AppendRows(RowMajorMatrix& target, const RowMajorMatrix& rows) {
  RequireArgument(rows.cols() == target.cols(),
                  "window branch matrices must have one column count.");
  const Eigen::Index old_rows = target.rows();
  target.conservativeResize(old_rows + rows.rows(), Eigen::NoChange);
  target.bottomRows(rows.rows()) = rows;
}

void AppendShaped(StackedShaped& stacked, const RowMajorMatrix& positions,
                  const RowMajorMatrix& velocities, const RowMajorMatrix& accelerations,
                  const Eigen::VectorXd& time) {
  RequireArgument(velocities.rows() == positions.rows() &&
                      accelerations.rows() == positions.rows() && time.size() == positions.rows(),
                  "shaped branch matrices and times must have one row per sample.");
  AppendRows(stacked.positions, positions);
  AppendRows(stacked.velocities, velocities);
  AppendRows(stacked.accelerations, accelerations);
  const Eigen::Index old_size = stacked.time.size();
  stacked.time.conservativeResize(old_size + time.size());
  stacked.time.tail(time.size()) = time;
}

// Samples past the plan's end hold the raw endpoint still, at full shaping
// weight, on the shaped branch's time axis.
void ExtendPlan(ResidualAlignmentPlan& plan, const Eigen::VectorXd& stacked_time) {
  const Eigen::Index old_rows = plan.raw_positions_rad.rows();
  const Eigen::Index rows = stacked_time.size();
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
  plan.time_s.tail(added) = stacked_time.tail(added);
}

OutputRows RawOutput(const ResidualAlignmentPlan& plan) {
  return {plan.raw_positions_rad, plan.raw_velocities_rad_s, plan.raw_accelerations_rad_s2,
          plan.raw_positions_rad.rows()};
}

ResidualSwitchSearchDiagnostics DiagnosticsWithReason(std::string reason) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_reasons.push_back(std::move(reason));
  return diagnostics;
}

std::string FixedSix(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::optional<util::timing::JointStateBox> SymmetricBox(
    const std::optional<std::vector<double>>& bound) {
  if (!bound) {
    return std::nullopt;
  }
  const Eigen::VectorXd upper =
      Eigen::Map<const Eigen::VectorXd>(bound->data(), static_cast<Eigen::Index>(bound->size()));
  return util::timing::JointStateBox(-upper, upper);
}

util::timing::JointStateLimits StateLimits(const ResidualSwitchLimits& limits) {
  std::optional<util::timing::JointStateBox> positions;
  if (limits.position_bounds_rad) {
    const auto& [lower, upper] = *limits.position_bounds_rad;
    positions.emplace(
        Eigen::Map<const Eigen::VectorXd>(lower.data(), static_cast<Eigen::Index>(lower.size())),
        Eigen::Map<const Eigen::VectorXd>(upper.data(), static_cast<Eigen::Index>(upper.size())));
  }
  return util::timing::JointStateLimits(std::move(positions),
                                        SymmetricBox(limits.max_velocity_rad_s),
                                        SymmetricBox(limits.max_acceleration_rad_s2),
                                        SymmetricBox(limits.max_jerk_rad_s3));
}

// A profile whose transition starts on its target reaches the shaped branch
// on the very sample where it leaves the raw command.
bool HandsOverInOneSample(const ResidualAlignmentPlan& plan) {
  return plan.transition_start_index == plan.target_index;
}

}  // namespace

void ShaperWindowBuffer::GenerateSwitchWindows() {
  // Set first: whatever happens below, the generation never runs twice.
  switch_generated_ = true;
  if (pending_windows_.empty()) {
    return;
  }
  ResidualAlignmentPlan& plan = *alignment_plan_;
  double charged_s = 0.0;

  StackedShaped stacked;
  const Eigen::Index joints = pending_windows_.front().command.cols();
  stacked.positions.resize(0, joints);
  stacked.velocities.resize(0, joints);
  stacked.accelerations.resize(0, joints);
  while (!pending_windows_.empty()) {
    const window::TrajectoryWindow window = std::move(pending_windows_.front());
    pending_windows_.pop_front();
    const window::ShapedTrajectoryWindow shaped = ShapePendingWindow(window);
    held_raw_endpoint_ = window.command.row(window.command.rows() - 1).transpose();
    charged_s += shaped.compute_time_s;
    AppendShaped(stacked, shaped.positions, shaped.velocities, shaped.accelerations, shaped.time);
  }

  if (request_.finalize_tail) {
    const auto t0 = WindowClock::now();
    const native::ShapedTrajectory tail = runtime_.ShapeTail(
        stacked.positions.row(stacked.positions.rows() - 1).transpose(),
        static_cast<std::uint64_t>(stacked.positions.rows()),
        stacked.time[stacked.time.size() - 1]);
    const auto t1 = WindowClock::now();
    if (tail.positions.rows() > 0) {
      AppendShaped(stacked, tail.positions, tail.velocities, tail.accelerations, tail.time);
      if (stacked.positions.rows() > plan.raw_positions_rad.rows()) {
        ExtendPlan(plan, stacked.time);
      }
    }
    charged_s += SecondsBetween(t0, t1);
  }

  const JointTrajectory shaped(stacked.positions, stacked.velocities, stacked.accelerations,
                               stacked.time);
  const Eigen::VectorXd shaped_path =
      JointPathCoordinate(runtime_.ResidualPathValues(shaped.positions));
  const std::optional<double> advance = FindAlignmentAdvance(
      plan.raw_path_rad, shaped_path, shaped.time, plan.time_s, plan.transition_start_index);

  OutputRows out = RawOutput(plan);
  const Eigen::Index plan_rows = plan.raw_positions_rad.rows();
  if (!plan.residual_switch_limits && HandsOverInOneSample(plan)) {
    // A hand-over within one sample steps the command's velocity by the
    // difference of the two branches, and the step excites the very modes
    // the shaper is there to calm. Without switch limits nothing can bridge
    // it: the whole raw command stays, as it does when a planned switch has
    // no sample to start on.
  } else if (advance) {
    const double a = *advance;
    const double last_raw_time = plan.time_s[plan_rows - 1];
    // Rows whose instant advanced by a stays within the raw command, up to
    // the tolerance and the rounding of the instant, of the last raw instant
    // and of the cut-off (three; the advance is taken as found).
    const double cutoff = last_raw_time - a;
    Eigen::Index w = 0;
    while (w < plan_rows &&
           plan.time_s[w] - cutoff <=
               kAdvanceTimeTolerance + util::timing::RoundingsS(
                                           util::timing::kRoundingsOfTwoInstantsAndAComputedOne,
                                           {plan.time_s[w], last_raw_time, cutoff})) {
      ++w;
    }
    const double last_shaped_time = shaped.time[shaped.time.size() - 1];
    Eigen::VectorXd query(w);
    for (Eigen::Index k = 0; k < w; ++k) {
      query[k] = std::min(plan.time_s[k] + a, last_shaped_time);
    }
    const JointTrajectory sampled = util::timing::SampleTrajectoryAtTimes(shaped, query, true);
    const Eigen::VectorXd weights = plan.weight_profile.head(w);
    RowMajorMatrix blended_positions =
        BlendArrays(plan.raw_positions_rad.topRows(w), sampled.positions, weights);

    if (!plan.residual_switch_limits) {
      out.velocities = SampleAlignedFirstDifference(blended_positions, runtime_.SampleTimeS());
      out.accelerations = SampleAlignedFirstDifference(out.velocities, runtime_.SampleTimeS());
      out.positions = std::move(blended_positions);
      out.rows = w;
    } else {
      const ResidualSwitchLimits& limits = *plan.residual_switch_limits;
      const RowMajorMatrix blended_velocities =
          BlendArrays(plan.raw_velocities_rad_s.topRows(w), sampled.velocities(), weights);
      const RowMajorMatrix blended_accelerations =
          BlendArrays(plan.raw_accelerations_rad_s2.topRows(w), sampled.accelerations(), weights);

      ResidualSwitchRequest request{
          JointTrajectory(plan.raw_positions_rad, plan.raw_velocities_rad_s,
                          plan.raw_accelerations_rad_s2, plan.time_s),
          shaped.Copy(),
      };
      request.attach_index = plan.target_index;
      request.latest_start_index = plan.transition_start_index;
      request.earliest_start_index = plan.switch_earliest_start_index;
      request.advance_s = a;
      request.shaping_weight = plan.shaping_weight;
      request.state_limits = StateLimits(limits);
      request.search_resolution_samples =
          RoundedSampleCountAtLeastOne(limits.search_resolution_s / runtime_.SampleTimeS());
      request.max_qp_attempts = limits.max_qp_attempts;
      request.tracking_weight = limits.tracking_weight;
      request.acceleration_weight = limits.acceleration_weight;
      request.jerk_weight = limits.jerk_weight;
      request.max_extra_duration_fraction = limits.max_extra_duration_fraction;
      request.modal_config = limits.modal_config;
      request.search_policy = limits.search_policy;
      request.raw_command_duration_s = last_raw_time - plan.time_s[0];
      request.output_stop_index = static_cast<std::uint64_t>(w);
      request.modal_params_by_axis = plan.modal_params_by_axis;
      request.initial_duration_samples = std::nullopt;

      const double charged_before_solve_s = charged_s;
      const auto t_start = WindowClock::now();
      try {
        ResidualSwitchPlanResult result = planner_.Plan(request);
        const double solve_s = SecondsBetween(t_start, WindowClock::now());
        charged_s += solve_s;
        const std::uint64_t start_index = result.solution.start_index;
        const double deadline_s = runtime_.SampleTimeS() * static_cast<double>(start_index);
        ResidualSwitchSearchDiagnostics& diagnostics = result.diagnostics;
        diagnostics.window_solve_time_s = solve_s;
        diagnostics.window_deadline_s = deadline_s;
        diagnostics.window_deadline_margin_s = deadline_s - solve_s;
        diagnostics.window_timing_qualified = solve_s <= deadline_s;
        if (solve_s > deadline_s) {
          diagnostics.selected_candidate.reset();
          diagnostics.fallback_reasons.push_back(
              "the selected candidate missed its switch-start emission deadline (solve_time_s=" +
              FixedSix(solve_s) + ", deadline_s=" + FixedSix(deadline_s) + ")");
          diagnostics_->Store(std::move(diagnostics));
          // The whole raw command, not only its first w rows: past w the arm
          // still moves to the raw endpoint, which must be commanded.
          out = RawOutput(plan);
        } else {
          const RowMajorMatrix& switch_positions = result.solution.trajectory.positions;
          const RowMajorMatrix& switch_velocities = result.solution.trajectory.velocities();
          const RowMajorMatrix& switch_accelerations = result.solution.trajectory.accelerations();
          RequireArgument(switch_positions.cols() == joints,
                          "window branch matrices must have one column count.");
          out.positions = plan.raw_positions_rad.topRows(w);
          out.velocities = plan.raw_velocities_rad_s.topRows(w);
          out.accelerations = plan.raw_accelerations_rad_s2.topRows(w);
          out.rows = w;
          const auto s = static_cast<Eigen::Index>(
              std::min<std::uint64_t>(start_index, static_cast<std::uint64_t>(w)));
          const Eigen::Index length = switch_positions.rows();
          const Eigen::Index t = std::min(s + length, w);
          out.positions.middleRows(s, t - s) = switch_positions.topRows(t - s);
          out.velocities.middleRows(s, t - s) = switch_velocities.topRows(t - s);
          out.accelerations.middleRows(s, t - s) = switch_accelerations.topRows(t - s);
          if (t < w) {
            out.positions.middleRows(t, w - t) = blended_positions.middleRows(t, w - t);
            out.velocities.middleRows(t, w - t) = blended_velocities.middleRows(t, w - t);
            out.accelerations.middleRows(t, w - t) = blended_accelerations.middleRows(t, w - t);
          }
          diagnostics_->Store(std::move(diagnostics));
        }
      } catch (const std::runtime_error& error) {
        const auto t_catch = WindowClock::now();
        if (planner_.latest_diagnostics()) {
          diagnostics_->Store(*planner_.latest_diagnostics());
        } else {
          diagnostics_->Store(DiagnosticsWithReason(
              std::string("no constrained-switch candidate was available (") + error.what() + ")"));
        }
        // As for a missed deadline: the whole raw command.
        out = RawOutput(plan);
        // Charged once: the time from the start of the search to here.
        charged_s = charged_before_solve_s + SecondsBetween(t_start, t_catch);
      }
    }
  } else if (plan.residual_switch_limits) {
    diagnostics_->Store(
        DiagnosticsWithReason("the shaped branch never produced a valid residual alignment"));
  } else {
    out.positions = BlendArrays(plan.raw_positions_rad, shaped.positions.topRows(plan_rows),
                                plan.weight_profile);
    out.velocities = SampleAlignedFirstDifference(out.positions, runtime_.SampleTimeS());
    out.accelerations = SampleAlignedFirstDifference(out.velocities, runtime_.SampleTimeS());
    out.rows = plan_rows;
  }

  const auto rows = static_cast<std::uint64_t>(out.rows);
  for (std::uint64_t start = 0; start < rows;) {
    const std::uint64_t stop = start + std::min(switch_chunk_samples_, rows - start);
    const auto first = static_cast<Eigen::Index>(start);
    const auto count = static_cast<Eigen::Index>(stop - start);
    window::ShapedTrajectoryWindow emitted;
    emitted.positions = out.positions.middleRows(first, count);
    emitted.velocities = out.velocities.middleRows(first, count);
    emitted.accelerations = out.accelerations.middleRows(first, count);
    emitted.time = plan.time_s.segment(first, count);
    emitted.start_index = start;
    emitted.stop_index = stop;
    emitted.is_tail = false;
    // The first window carries the whole generation's compute time.
    emitted.compute_time_s = start == 0 ? charged_s : 0.0;
    switch_windows_.push_back(std::move(emitted));
    start = stop;
  }
  tail_finished_ = true;
}

}  // namespace vantrel::control::shaper::detail
