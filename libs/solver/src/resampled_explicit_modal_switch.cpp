// The explicit modal switch solved on a coarse optimisation grid, rebuilt at
// the native sample times with quintic Hermite segments, and checked there
// against the limits, the terminal residual bounds and the continuous jerk of
// the rebuilt segments.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "explicit_modal_switch_internals.hpp"
#include "modal_switch_checks.hpp"
#include "solver_report_support.hpp"
#include "vantrel/control/shaper/explicit_modal_switch.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper {
namespace detail {
namespace {

using util::timing::JointStateBox;
using util::timing::JointTrajectory;
using util::timing::RoundingsS;
using util::timing::RowMajorMatrix;

// The rounding between an instant of the optimisation grid from t0 to tN,
// t0 + (i * span) / intervals with span = tN - t0, and a native instant that
// ideally equals it, in roundings of magnitudes up to max(|t0|, |tN|, |span|)
// (see explicit_modal_switch_internals.hpp): t0 and tN once together (they
// enter with weights 1 - i / intervals and i / intervals), the native instant
// once, span once at most, the product i * span at most twice once divided by
// the intervals, the quotient and the sum once each. Seven.
double GridInstantRoundingS(double t0, double tn) {
  return RoundingsS(kRoundingsOfAGridInstant, {t0, tn, tn - t0});
}

// Positions of `trajectory` at `instants` clamped into its time span, so that
// beyond either end the end position is held; the result keeps the unclamped
// instants as its time. Several instants may clamp onto the same end instant:
// each distinct instant is sampled once.
JointTrajectory SampleHeldPositions(const JointTrajectory& trajectory, Eigen::VectorXd instants) {
  const double first = trajectory.time[0];
  const double last = trajectory.time[trajectory.time.size() - 1];
  std::vector<double> distinct;
  std::vector<Eigen::Index> source(static_cast<std::size_t>(instants.size()));
  distinct.reserve(static_cast<std::size_t>(instants.size()));
  for (Eigen::Index i = 0; i < instants.size(); ++i) {
    const double clamped = std::clamp(instants[i], first, last);
    if (distinct.empty() || clamped != distinct.back()) {
      distinct.push_back(clamped);
    }
    source[static_cast<std::size_t>(i)] = static_cast<Eigen::Index>(distinct.size()) - 1;
  }
  const JointTrajectory sampled = util::timing::SampleTrajectoryAtTimes(
      trajectory, Eigen::Map<const Eigen::VectorXd>(distinct.data(), static_cast<Eigen::Index>(distinct.size())),
      false);
  RowMajorMatrix positions(instants.size(), trajectory.positions.cols());
  for (Eigen::Index i = 0; i < instants.size(); ++i) {
    positions.row(i) = sampled.positions.row(source[static_cast<std::size_t>(i)]);
  }
  return JointTrajectory(std::move(positions), std::nullopt, std::nullopt, std::move(instants));
}

// Quintic Hermite interpolation of the coarse switch at the native instants:
// position, velocity, acceleration and jerk.
JointTrajectory RebuildAtNativeRate(const JointTrajectory& coarse, const Eigen::VectorXd& grid,
                                    const Eigen::VectorXd& native_time) {
  const Eigen::Index last = grid.size() - 1;
  Require(native_time.size() >= 2 && !(native_time[0] < grid[0]) && !(native_time[native_time.size() - 1] > grid[last]),
          "native_time_s must contain at least two timestamps inside the coarse switch");
  const RowMajorMatrix& p = coarse.positions;
  const RowMajorMatrix& v = coarse.velocities();
  const RowMajorMatrix& a = coarse.accelerations();
  const Eigen::Index dof = p.cols();
  RowMajorMatrix positions(native_time.size(), dof);
  RowMajorMatrix velocities(native_time.size(), dof);
  RowMajorMatrix accelerations(native_time.size(), dof);
  RowMajorMatrix jerks(native_time.size(), dof);
  // A native instant that only rounding sets apart from a grid instant counts
  // as on it.
  const double on_grid_s = 1e-12 + GridInstantRoundingS(grid[0], grid[last]);
  Eigen::Index end = 1;  // the segment is [grid[end - 1], grid[end]]
  for (Eigen::Index s = 0; s < native_time.size(); ++s) {
    const double t = native_time[s];
    if (!(t < grid[last])) {
      end = last;
    } else {
      while (end < last && !(grid[end] - t > on_grid_s)) {
        ++end;
      }
    }
    const Eigen::Index start = end - 1;
    const double w = grid[end] - grid[start];
    const double tau = t - grid[start];
    for (Eigen::Index j = 0; j < dof; ++j) {
      const double p0 = p(start, j);
      const double v0 = v(start, j);
      const double a0 = a(start, j);
      const double dp = p(end, j) - (p0 + v0 * w + a0 * w * w / 2.0);
      const double dv = v(end, j) - (v0 + a0 * w);
      const double da = a(end, j) - a0;
      const double c3 = 10.0 * dp / (w * w * w) - 4.0 * dv / (w * w) + da / (2.0 * w);
      const double c4 = -15.0 * dp / (w * w * w * w) + 7.0 * dv / (w * w * w) - da / (w * w);
      const double c5 = 6.0 * dp / (w * w * w * w * w) - 3.0 * dv / (w * w * w * w) + da / (2.0 * w * w * w);
      positions(s, j) = p0 + tau * (v0 + tau * (a0 / 2.0 + tau * (c3 + tau * (c4 + tau * c5))));
      velocities(s, j) = v0 + tau * (a0 + tau * (3.0 * c3 + tau * (4.0 * c4 + tau * 5.0 * c5)));
      accelerations(s, j) = a0 + tau * (6.0 * c3 + tau * (12.0 * c4 + tau * 20.0 * c5));
      jerks(s, j) = 6.0 * c3 + tau * (24.0 * c4 + tau * 60.0 * c5);
    }
  }
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations), native_time,
                         std::nullopt, std::move(jerks));
}

// Per joint, the least margin to the jerk box of the quintic's jerk at both
// ends of every grid interval and of -1/2 jerk(start) + 2 jerk(middle) -
// 1/2 jerk(end), which together bound the jerk over the interval.
std::vector<double> ContinuousJerkMargins(const JointTrajectory& coarse, const JointStateBox& box) {
  const double h = RequireUniformSamplePeriod(coarse, "trajectory");
  const double h2 = h * h;
  const double h3 = h2 * h;
  const RowMajorMatrix& p = coarse.positions;
  const RowMajorMatrix& v = coarse.velocities();
  const RowMajorMatrix& a = coarse.accelerations();
  std::vector<double> margins(static_cast<std::size_t>(p.cols()), std::numeric_limits<double>::infinity());
  for (Eigen::Index i = 0; i + 1 < p.rows(); ++i) {
    for (Eigen::Index j = 0; j < p.cols(); ++j) {
      const double p0 = p(i, j), v0 = v(i, j), a0 = a(i, j);
      const double p1 = p(i + 1, j), v1 = v(i + 1, j), a1 = a(i + 1, j);
      const double values[3] = {
          -60.0 * p0 / h3 - 36.0 * v0 / h2 - 9.0 * a0 / h + 60.0 * p1 / h3 - 24.0 * v1 / h2 + 3.0 * a1 / h,
          120.0 * p0 / h3 + 60.0 * v0 / h2 + 9.0 * a0 / h - 120.0 * p1 / h3 + 60.0 * v1 / h2 - 9.0 * a1 / h,
          -60.0 * p0 / h3 - 24.0 * v0 / h2 - 3.0 * a0 / h + 60.0 * p1 / h3 - 36.0 * v1 / h2 + 9.0 * a1 / h,
      };
      double& margin = margins[static_cast<std::size_t>(j)];
      for (double value : values) {
        margin = std::min({margin, value - box.lower[j], box.upper[j] - value});
      }
    }
  }
  return margins;
}

// Terminal residuals of the native switch, simulated through each axis's
// cascade at the native period from the native command history.
void ValidateAtNativeRate(const ExplicitModalSwitchRequest& request, const JointTrajectory& switch_trajectory,
                          ResampledExplicitModalSwitchOptimizationResult& result) {
  const double dts = RequireUniformSamplePeriod(switch_trajectory, "switch");
  const RowMajorMatrix& positions = switch_trajectory.positions;
  const Eigen::Index n = positions.rows();
  const Eigen::Index dof = positions.cols();
  const JointTrajectory& history = request.command_history;
  const Eigen::VectorXd& time = switch_trajectory.time;
  const double history_end = history.time[history.time.size() - 1];
  Require(history.positions.cols() == dof &&
              InstantsMatch(history_end + dts, time[0], dts,
                            OneSampleAfterRoundingS(history_end, time[0], time[0], time[1])),
          "command_history must match switch dof and end one sample before it");
  Eigen::Index tail_rows = 0;
  if (request.fixed_tail) {
    const JointTrajectory& tail = *request.fixed_tail;
    Require(tail.positions.cols() == dof &&
                InstantsMatch(time[n - 1] + dts, tail.time[0], dts,
                              OneSampleAfterRoundingS(time[n - 1], tail.time[0], time[0], time[1])),
            "fixed_tail must match switch dof and begin one sample after it");
    tail_rows = tail.positions.rows();
  }
  const Eigen::Index horizon = std::max<Eigen::Index>(
      1, PeriodsToCover(request.terminal_horizon_s, dts,
                        DurationPeriodCountTolerance(request.terminal_horizon_s, dts, time[0], time[1])));
  const Eigen::VectorXd final_position = tail_rows > 0 ? Eigen::VectorXd(request.fixed_tail->positions.row(tail_rows - 1))
                                                       : Eigen::VectorXd(positions.row(n - 1));

  Eigen::VectorXd commands(n + tail_rows + horizon);
  std::vector<double> peaks;
  double energy = 0.0;
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    const auto j = static_cast<Eigen::Index>(axis);
    const DiscreteModalCascade cascade = BuildDiscreteModalCascade(modes, dts);
    const Eigen::VectorXd initial = ModalCascadeStateFromCommandHistory(cascade, history.positions.col(j));
    commands.head(n) = positions.col(j);
    if (tail_rows > 0) {
      commands.segment(n, tail_rows) = request.fixed_tail->positions.col(j);
    }
    commands.tail(horizon).setConstant(final_position[j]);
    const Eigen::VectorXd response = PredictModalCascadeResponse(cascade, commands, initial);
    ModalMatrix residual = response.tail(horizon).array() - final_position[j];
    const double squares = residual.squaredNorm();
    const double peak = residual.cwiseAbs().maxCoeff();
    const double scale = std::max(std::abs(final_position[j] - positions(0, j)), 1e-3);
    energy += squares / (scale * scale);
    peaks.push_back(peak);
    result.terminal_rms_residual_by_axis_rad.emplace(axis, std::sqrt(squares / static_cast<double>(horizon)));
    result.terminal_peak_residual_by_axis_rad.emplace(axis, peak);
    result.terminal_residual_by_axis_rad.emplace(axis, std::move(residual));
  }
  if (request.max_terminal_residual_rad) {
    const std::vector<double>& bounds = *request.max_terminal_residual_rad;
    Require(bounds.size() == peaks.size(), "max_terminal_residual_rad must contain one value per modeled axis");
    double violation = 0.0;
    for (std::size_t m = 0; m < bounds.size(); ++m) {
      Require(std::isfinite(bounds[m]) && bounds[m] >= 0.0,
              "max_terminal_residual_rad must contain finite nonnegative values");
      violation = std::max(violation, peaks[m] - bounds[m]);
    }
    result.max_terminal_residual_bound_violation_rad = violation;
  }
  result.normalized_terminal_residual_energy = energy;
  double largest = 0.0;
  double sum = 0.0;
  for (std::size_t m = 0; m < peaks.size(); ++m) {
    largest = m == 0 ? peaks[m] : std::max(largest, peaks[m]);
    sum += peaks[m];
  }
  result.max_terminal_residual_rad = largest;
  result.average_terminal_residual_rad = peaks.empty() ? 0.0 : sum / static_cast<double>(peaks.size());
}

// Horizon samples on a grid whose first two instants are `first` and
// `second`, as the core and the native check count them; a horizon the core
// will refuse counts as one.
Eigen::Index HorizonSamples(double terminal_horizon_s, double first, double second) {
  if (!(std::isfinite(terminal_horizon_s) && terminal_horizon_s > 0.0)) {
    return 1;
  }
  const double period = second - first;
  return std::max<Eigen::Index>(
      1, PeriodsToCover(terminal_horizon_s, period,
                        DurationPeriodCountTolerance(terminal_horizon_s, period, first, second)));
}

// Refuses, before the coarse request is built, what neither the coarse
// program nor the arrays of the native-rate check could index: the coarse
// history, the coarse program, and the native window, tail and horizon. Fields
// the core will refuse count as the smallest program.
void RequireRepresentableResample(const ExplicitModalSwitchRequest& request, bool coarse_grid,
                                  Eigen::Index grid_samples, Eigen::Index history_samples,
                                  Eigen::Index tail_samples, const Eigen::VectorXd& grid) {
  RequireIndexable(static_cast<double>(history_samples));
  const Eigen::VectorXd& time = request.native_reference.time;
  ModalSwitchProgramShape shape;
  shape.samples = grid_samples;
  shape.joints = request.native_reference.positions.cols();
  shape.tail = tail_samples;
  shape.horizon = HorizonSamples(request.terminal_horizon_s, grid[0], grid[1]);
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    // Two states per mode, of one or two modes.
    shape.states.push_back(modes.rows() == 1 || modes.rows() == 2 ? 2 * modes.rows() : 0);
  }
  const auto& limits = request.limits;
  shape.state_boxes = static_cast<int>(limits.q.has_value()) + static_cast<int>(limits.qd.has_value()) +
                      static_cast<int>(limits.qdd.has_value());
  shape.jerk_box = limits.qddd.has_value();
  shape.coarse_grid = coarse_grid;
  shape.residual_bounds = request.max_terminal_residual_rad.has_value();
  shape.predict = request.predict_post_switch_states;
  RequireRepresentableProgram(shape);

  const Eigen::Index native_tail = request.fixed_tail ? request.fixed_tail->positions.rows() : 0;
  RequireIndexable(static_cast<double>(request.native_reference.positions.rows()) +
                   static_cast<double>(native_tail) +
                   static_cast<double>(HorizonSamples(request.terminal_horizon_s, time[0], time[1])));
}

}  // namespace

CoarseModalSwitchRequest BuildCoarseModalSwitchRequest(const ExplicitModalSwitchRequest& request,
                                                       double optimization_frequency_hz) {
  Require(std::isfinite(optimization_frequency_hz) && optimization_frequency_hz > 0.0,
          "optimization_frequency_hz must be finite and positive");
  const JointTrajectory& reference = request.native_reference;
  const double dt = RequireUniformSamplePeriod(reference, "native_reference");
  const Eigen::Index native_count = reference.time.size();
  const double t0 = reference.time[0];
  const double tn = reference.time[native_count - 1];
  const double span = tn - t0;

  // Never finer than the native grid; a whole number of equal intervals.
  const double target_period = std::max(1.0 / optimization_frequency_hz, dt);
  const Eigen::Index intervals = std::max<Eigen::Index>(1, CountFromDouble(std::round(span / target_period)));
  Eigen::VectorXd grid(intervals + 1);
  for (Eigen::Index i = 0; i < intervals; ++i) {
    grid[i] = t0 + (static_cast<double>(i) * span) / static_cast<double>(intervals);
  }
  // t0 + span can round away from tN; the grid must end on the switch's end.
  grid[intervals] = tn;
  const double h = grid[1] - grid[0];

  // The grid is the native one when each of its instants matches the native
  // instant of the same index. The two are computed differently and round a
  // few units in the last place apart, which after a few hours of uptime is
  // more than any fixed tolerance; they are matched like the history and the
  // tail, within a small fraction of the native period and their rounding.
  bool same_grid = grid.size() == native_count;
  const double grid_rounding = GridInstantRoundingS(t0, tn);
  for (Eigen::Index i = 0; same_grid && i < native_count; ++i) {
    same_grid = InstantsMatch(grid[i], reference.time[i], dt, grid_rounding);
  }

  JointTrajectory coarse_reference = util::timing::SampleTrajectoryAtTimes(reference, grid, true);

  // A history grid of period h ending one grid period before the switch. An
  // instant a rounding error before the history's first sample still counts
  // as inside it and is clamped there. The rounding, in roundings of
  // magnitudes up to those of t0, tN, the span, t0 - h and the history's
  // start: t0 (into the span, grid[1] and t0 - h: at most twice, once
  // weighted by 1 / intervals), tN and the span (at most once each), the
  // quotient, grid[1], h and t0 - h (once each), and the history's start:
  // nine.
  const JointTrajectory& history = request.command_history;
  const double history_start = history.time[0];
  const double last_history_instant = t0 - h;
  const double history_rounding =
      RoundingsS(kRoundingsOfTheHistoryStart, {t0, tn, span, last_history_instant, history_start});
  Require(!(last_history_instant - history_start < -(1e-8 + 1e-5 * dt + history_rounding)),
          "command_history must extend at least one optimization period before the switch");
  // The history's and the tail's steps are whole up to the same rounding: on
  // the native grid a history short of its first sample would start the
  // modes from rest one sample late, in the middle of a move, and a tail one
  // step too long would move the bounded horizon one sample past the one the
  // native check measures.
  const double largest_instant = std::max(std::abs(t0), std::abs(tn));
  const double history_span = last_history_instant - history_start;
  const Eigen::Index history_steps = WholePeriodsIn(
      history_span, h,
      PeriodCountTolerance(history_span, h, dt, std::max(largest_instant, std::abs(history_start))));
  Eigen::Index tail_steps = 0;
  if (request.fixed_tail) {
    const double tail_end = request.fixed_tail->time[request.fixed_tail->time.size() - 1];
    tail_steps = std::max<Eigen::Index>(
        1, PeriodsToCover(tail_end - tn, h,
                          PeriodCountTolerance(tail_end - tn, h, dt, std::max(largest_instant, std::abs(tail_end)))));
  }
  RequireRepresentableResample(request, !same_grid, grid.size(), history_steps + 1, tail_steps, grid);

  Eigen::VectorXd history_instants(history_steps + 1);
  for (Eigen::Index i = 0; i <= history_steps; ++i) {
    history_instants[i] = last_history_instant - static_cast<double>(history_steps - i) * h;
  }
  JointTrajectory coarse_history = SampleHeldPositions(history, std::move(history_instants));

  std::optional<JointTrajectory> coarse_tail;
  if (request.fixed_tail) {
    const JointTrajectory& tail = *request.fixed_tail;
    Eigen::VectorXd tail_instants(tail_steps);
    for (Eigen::Index i = 0; i < tail_steps; ++i) {
      tail_instants[i] = tn + static_cast<double>(i + 1) * h;
    }
    coarse_tail = SampleHeldPositions(tail, std::move(tail_instants));
  }

  return CoarseModalSwitchRequest{
      .request =
          ExplicitModalSwitchRequest{
              .native_reference = std::move(coarse_reference),
              .command_history = std::move(coarse_history),
              .fixed_tail = std::move(coarse_tail),
              .limits = request.limits,
              .modes_rad_s_by_axis = request.modes_rad_s_by_axis,
              .terminal_horizon_s = request.terminal_horizon_s,
              .modal_objective_weight = request.modal_objective_weight,
              .acceleration_weight = request.acceleration_weight,
              .jerk_weight = request.jerk_weight,
              .tracking_weight = request.tracking_weight,
              .max_terminal_residual_rad = request.max_terminal_residual_rad,
              .predict_post_switch_states = request.predict_post_switch_states,
          },
      .coarse_grid = !same_grid,
  };
}

}  // namespace detail

ResampledExplicitModalSwitchOptimizationResult SolveResampledExplicitModalSwitchTrajectory(
    const ExplicitModalSwitchRequest& request, double optimization_frequency_hz, ModalSwitchWorkspace* workspace) {
  using solver_internal::BoxViolation;
  using solver_internal::Clock;
  using solver_internal::SecondsBetween;
  using util::timing::JointTrajectory;
  const Clock::time_point entry = Clock::now();
  detail::CoarseModalSwitchRequest coarse = detail::BuildCoarseModalSwitchRequest(request, optimization_frequency_hz);
  const Clock::time_point prepared_at = Clock::now();

  ExplicitModalSwitchOptimizationResult coarse_result =
      detail::SolveExplicitModalSwitchCore(coarse.request, coarse.coarse_grid, workspace);
  const Clock::time_point solved_at = Clock::now();

  const JointTrajectory& coarse_trajectory = coarse_result.trajectory;
  JointTrajectory native_switch =
      coarse.coarse_grid
          ? detail::RebuildAtNativeRate(coarse_trajectory, coarse.request.native_reference.time,
                                        request.native_reference.time)
          : coarse_trajectory.Copy();
  const double grid_period = coarse.request.native_reference.time[1] - coarse.request.native_reference.time[0];

  ResampledExplicitModalSwitchOptimizationResult result{
      std::move(native_switch), std::move(coarse_result), {}, {}, {}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
      0.0, 0.0, 0.0, 0.0, std::nullopt, 0.0};
  detail::ValidateAtNativeRate(request, result.trajectory, result);
  const Clock::time_point validated_at = Clock::now();

  result.requested_optimization_frequency_hz = optimization_frequency_hz;
  result.optimization_frequency_hz = 1.0 / grid_period;
  const auto& limits = request.limits;
  const JointTrajectory& native = result.trajectory;
  result.max_position_limit_violation_rad = BoxViolation(limits.q, native.positions);
  result.max_velocity_limit_violation_rad_per_s = BoxViolation(limits.qd, native.velocities());
  result.max_acceleration_limit_violation_rad_per_s2 = BoxViolation(limits.qdd, native.accelerations());
  result.max_jerk_limit_violation_rad_per_s3 = BoxViolation(limits.qddd, native.jerks());
  if (limits.qddd && coarse.coarse_grid) {
    result.continuous_jerk_limit_margin_rad_per_s3 =
        detail::ContinuousJerkMargins(result.coarse_result.trajectory, *limits.qddd);
  }
  const Clock::time_point finished_at = Clock::now();
  result.preparation_time_s = SecondsBetween(entry, prepared_at);
  result.reconstruction_and_validation_time_s = SecondsBetween(solved_at, validated_at);
  result.total_time_s = SecondsBetween(entry, finished_at);
  return result;
}

}  // namespace vantrel::control::shaper
