#include <cstdio>
#include <string>
#include <utility>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "windowing/shaper_window_buffer.hpp"
#include "windowing/window_clock.hpp"

// The aligned-tail output of a joint-space window buffer, generated once at
// its first fill: every window shaped at full weight (with the shaper's final
// tail), the lag of the shaped path behind the raw path measured, and the raw
// command handed over to the shaped branch shifted earlier by that lag, by the
// rule every aligned tail follows (GenerateAlignedTailOutput), with one more
// condition: a planned residual switch must be solved before its first sample
// is due.

namespace vantrel::control::shaper::detail {
namespace {

using runtime::checks::RequireArgument;
using util::timing::JointTrajectory;
using util::timing::RowMajorMatrix;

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

std::string FixedSix(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

}  // namespace

void ShaperWindowBuffer::GenerateSwitchWindows() {
  // Set first: whatever happens below, the generation never runs twice.
  switch_generated_ = true;
  if (pending_windows_.empty()) {
    return;
  }
  ResidualAlignmentPlan& plan = *alignment_plan_;
  const double sample_time_s = runtime_.SampleTimeS();
  // The plan's instants are the sample grid of the command's rows.
  const Eigen::Index command_rows = plan.time_s.size();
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
    }
    charged_s += SecondsBetween(t0, t1);
  }

  // The windows' instants label the rows; the hand-over is computed on the
  // sample grid, as for a whole command, whatever the labels.
  const Eigen::VectorXd labels = stacked.time.head(command_rows);
  const Eigen::VectorXd grid =
      util::timing::ContinuedInstants(plan.time_s, stacked.time.size(), sample_time_s);
  ExtendAlignmentPlan(plan, grid);
  const JointTrajectory shaped(stacked.positions, stacked.velocities, stacked.accelerations, grid);
  const auto t_generation = WindowClock::now();
  AlignedTailOutput out = GenerateAlignedTailOutput(
      plan, shaped, sample_time_s,
      [this](const RowMajorMatrix& values) { return runtime_.ResidualPathValues(values); },
      runtime_.RequireZeroAccelerationRegion(), planner_);
  charged_s += SecondsBetween(t_generation, WindowClock::now());
  if (out.switch_start_index) {
    // The switch's first sample is due `start` samples into the output: a
    // search that outlasts that cannot be used.
    const double solve_s = out.switch_solve_time_s;
    const double deadline_s = sample_time_s * static_cast<double>(*out.switch_start_index);
    ResidualSwitchSearchDiagnostics& diagnostics = *out.diagnostics;
    diagnostics.window_solve_time_s = solve_s;
    diagnostics.window_deadline_s = deadline_s;
    diagnostics.window_deadline_margin_s = deadline_s - solve_s;
    diagnostics.window_timing_qualified = solve_s <= deadline_s;
    if (solve_s > deadline_s) {
      diagnostics.selected_candidate.reset();
      diagnostics.fallback_reasons.push_back(
          "the selected candidate missed its switch-start emission deadline (solve_time_s=" +
          FixedSix(solve_s) + ", deadline_s=" + FixedSix(deadline_s) + ")");
      // The whole raw command, not only the output's rows: past them the
      // arm still moves to the raw endpoint, which must be commanded. A
      // switch from the first sample is due before any solve can end: only
      // one that starts later can be in time.
      AlignedTailSwitchFacts facts = SwitchLimitFacts(*plan.residual_switch_limits);
      facts.due_at_once = *out.switch_start_index == 0;
      out = RawAlignedTailOutput(plan, std::move(diagnostics), AlignedTailRemedy::SWITCH_DEADLINE,
                                 facts);
    }
  }
  if (out.diagnostics) {
    diagnostics_->Store(std::move(*out.diagnostics));
  }
  diagnostics_->StoreOutcome(out.outcome);
  out.time = util::timing::ContinuedInstants(labels, out.positions.rows(), sample_time_s);

  const auto rows = static_cast<std::uint64_t>(out.positions.rows());
  for (std::uint64_t start = 0; start < rows;) {
    const std::uint64_t stop = start + std::min(switch_chunk_samples_, rows - start);
    const auto first = static_cast<Eigen::Index>(start);
    const auto count = static_cast<Eigen::Index>(stop - start);
    window::ShapedTrajectoryWindow emitted;
    emitted.positions = out.positions.middleRows(first, count);
    emitted.velocities = out.velocities.middleRows(first, count);
    emitted.accelerations = out.accelerations.middleRows(first, count);
    emitted.time = out.time.segment(first, count);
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
