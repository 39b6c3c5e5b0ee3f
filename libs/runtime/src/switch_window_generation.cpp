/*
 * Drains every pending window through the shaper in one pass, stacks the results with an optional
 * final tail, and turns them into the switch windows the buffer emits afterwards. The alignment
 * plan is read and, when the tail outruns it, extended in place. A found lag shifts the shaped
 * samples earlier before they are blended with the raw rows; without a lag, the shaped rows are
 * blended by index. With residual switch limits and no lag, the raw plan goes out unchanged and a
 * fallback reason is stored. The output is cut into chunks of switch_chunk_samples_ rows, and
 * switch_generated_, held_raw_endpoint_ and tail_finished_ record the outcome.
 */
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime_checks.hpp"
#include "sample_counts.hpp"
#include "shaper_window_buffer.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "window_clock.hpp"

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

// Output matrices, plus how many leading plan rows they cover; RawOutput fills them with the plan
// unchanged.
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

// Appends below the existing rows; conservativeResize keeps the rows already there, and a column
// mismatch throws.
void AppendRows(RowMajorMatrix& target, const RowMajorMatrix& rows) {
  RequireArgument(rows.cols() == target.cols(),
                  "window branch matrices must have one column count.");
  const Eigen::Index old_rows = target.rows();
  target.conservativeResize(old_rows + rows.rows(), Eigen::NoChange);
  target.bottomRows(rows.rows()) = rows;
}

// All three matrices and the time vector must have one row per sample, which is checked before
// anything is appended.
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
  // Requires a plan with at least one row and a stacked time axis longer than it; the added rows
  // take their times, by index, from the stacked time axis.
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

// The default output: the whole raw plan, untouched.
OutputRows RawOutput(const ResidualAlignmentPlan& plan) {
  return {plan.raw_positions_rad, plan.raw_velocities_rad_s, plan.raw_accelerations_rad_s2,
          plan.raw_positions_rad.rows()};
}

// A diagnostics record carrying one fallback reason.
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

}  // namespace

void ShaperWindowBuffer::GenerateSwitchWindows() {
  // Set first: whatever happens below, the generation never runs twice.
  switch_generated_ = true;
  // With nothing pending, no windows are emitted and tail_finished_ stays as it was.
  if (pending_windows_.empty()) {
    return;
  }
  // The plan is changed in place when the tail extends it.
  ResidualAlignmentPlan& plan = *alignment_plan_;
  double charged_s = 0.0;

  StackedShaped stacked;
  const Eigen::Index joints = pending_windows_.front().command.cols();
  // Empty matrices with the joint count as columns, so the first append passes the column check.
  stacked.positions.resize(0, joints);
  stacked.velocities.resize(0, joints);
  stacked.accelerations.resize(0, joints);
  while (!pending_windows_.empty()) {
    // Moved out before the pop, so the pop destroys only a moved-from window.
    const window::TrajectoryWindow window = std::move(pending_windows_.front());
    pending_windows_.pop_front();
    const window::ShapedTrajectoryWindow shaped = ShapePendingWindow(window);
    // After the loop, this holds the last row of the last window's raw command.
    held_raw_endpoint_ = window.command.row(window.command.rows() - 1).transpose();
    charged_s += shaped.compute_time_s;
    AppendShaped(stacked, shaped.positions, shaped.velocities, shaped.accelerations, shaped.time);
  }

  if (request_.finalize_tail) {
    const auto t0 = WindowClock::now();
    // The tail is asked for from the last stacked position, with the stacked row count and the
    // last stacked time.
    const native::ShapedTrajectory tail = runtime_.ShapeTail(
        stacked.positions.row(stacked.positions.rows() - 1).transpose(),
        static_cast<std::uint64_t>(stacked.positions.rows()),
        stacked.time[stacked.time.size() - 1]);
    const auto t1 = WindowClock::now();
    if (tail.positions.rows() > 0) {
      AppendShaped(stacked, tail.positions, tail.velocities, tail.accelerations, tail.time);
      // The plan is padded only when the tail outruns it, so that the plan then has a row for
      // every stacked sample.
      if (stacked.positions.rows() > plan.raw_positions_rad.rows()) {
        ExtendPlan(plan, stacked.time);
      }
    }
    // Only the tail call itself is charged, measured between t0 and t1.
    charged_s += SecondsBetween(t0, t1);
  }

  const JointTrajectory shaped(stacked.positions, stacked.velocities, stacked.accelerations,
                               stacked.time);
  const Eigen::VectorXd shaped_path =
      JointPathCoordinate(runtime_.ResidualPathValues(shaped.positions));
  // The lag of the shaped path behind the raw one, searched with the plan's
  // transition_start_index; empty when none is found.
  const std::optional<double> advance = FindAlignmentAdvance(
      plan.raw_path_rad, shaped_path, shaped.time, plan.time_s, plan.transition_start_index);

  OutputRows out = RawOutput(plan);
  const Eigen::Index plan_rows = plan.raw_positions_rad.rows();
  if (advance) {
    const double a = *advance;
    const double last_raw_time = plan.time_s[plan_rows - 1];
    Eigen::Index w = 0;
    // Keeps the raw rows whose time plus the lag still lies within the raw span. Example: times 0
    // to 0.009 s in 1 ms steps and a lag of 0.003 s give a limit of 0.006 s, so w = 7.
    while (w < plan_rows && plan.time_s[w] <= last_raw_time - a + kAdvanceTimeTolerance) {
      ++w;
    }
    const double last_shaped_time = shaped.time[shaped.time.size() - 1];
    Eigen::VectorXd query(w);
    for (Eigen::Index k = 0; k < w; ++k) {
      // Each kept raw time is advanced by the lag and clamped to the last shaped time, so no query
      // lies past the shaped data.
      query[k] = std::min(plan.time_s[k] + a, last_shaped_time);
    }
    const JointTrajectory sampled = util::timing::SampleTrajectoryAtTimes(shaped, query, true);
    // Weights for the kept rows only.
    const Eigen::VectorXd weights = plan.weight_profile.head(w);
    RowMajorMatrix blended_positions =
        BlendArrays(plan.raw_positions_rad.topRows(w), sampled.positions, weights);

    if (!plan.residual_switch_limits) {
      // Velocities and accelerations are rebuilt from the blended positions by first differences
      // at the runtime's sample time, not blended themselves.
      out.velocities = SampleAlignedFirstDifference(blended_positions, runtime_.SampleTimeS());
      out.accelerations = SampleAlignedFirstDifference(out.velocities, runtime_.SampleTimeS());
      out.positions = std::move(blended_positions);
      // Only the first w plan rows, with their times, are emitted.
      out.rows = w;
    } else {
      throw std::logic_error("residual switch planning is not built yet");
    }
  } else if (plan.residual_switch_limits) {
    // Residual limits without a lag leave the raw plan as the output.
    diagnostics_->Store(
        DiagnosticsWithReason("the shaped branch never produced a valid residual alignment"));
  } else {
    // With no lag and no limits, the shaped rows are blended in by index, unshifted.
    out.positions = BlendArrays(plan.raw_positions_rad, shaped.positions.topRows(plan_rows),
                                plan.weight_profile);
    out.velocities = SampleAlignedFirstDifference(out.positions, runtime_.SampleTimeS());
    out.accelerations = SampleAlignedFirstDifference(out.velocities, runtime_.SampleTimeS());
    out.rows = plan_rows;
  }

  const auto rows = static_cast<std::uint64_t>(out.rows);
  // Example: 10 rows in chunks of 4 give windows [0, 4), [4, 8) and [8, 10).
  for (std::uint64_t start = 0; start < rows;) {
    const std::uint64_t stop = start + std::min(switch_chunk_samples_, rows - start);
    const auto first = static_cast<Eigen::Index>(start);
    const auto count = static_cast<Eigen::Index>(stop - start);
    window::ShapedTrajectoryWindow emitted;
    emitted.positions = out.positions.middleRows(first, count);
    emitted.velocities = out.velocities.middleRows(first, count);
    emitted.accelerations = out.accelerations.middleRows(first, count);
    // Window times come from the plan's time axis, not the shaped one.
    emitted.time = plan.time_s.segment(first, count);
    emitted.start_index = start;
    emitted.stop_index = stop;
    emitted.is_tail = false;
    // The first window carries the whole generation's compute time.
    emitted.compute_time_s = start == 0 ? charged_s : 0.0;
    switch_windows_.push_back(std::move(emitted));
    start = stop;
  }
  // Set once every switch window has been queued.
  tail_finished_ = true;
}

}  // namespace vantrel::control::shaper::detail
