// Resampled explicit modal switch: the optimisation grid, the coarse request,
// the quintic rebuild at the native rate and its checks there, and grids whose
// instant rounding must not make a valid request fail.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "explicit_modal_switch_internals.hpp"
#include "modal_switch_fixtures.hpp"

namespace {

using namespace modal_switch_fixtures;
namespace detail = vantrel::control::shaper::detail;

std::string FailureOf(const ExplicitModalSwitchRequest& request, double frequency_hz) {
  try {
    SolveResampledExplicitModalSwitchTrajectory(request, frequency_hz, nullptr);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(ResampledExplicitModalSwitch, RejectsFrequenciesThatAreNotFiniteAndPositive) {
  for (double frequency : {0.0, -100.0, kInf, kNan}) {
    EXPECT_EQ(FailureOf(MoveRequest(), frequency), "optimization_frequency_hz must be finite and positive")
        << frequency;
  }
}

// At or above the native rate the grid is the native one: the same program as
// the native solve, its trajectory copied, no continuous jerk margins. That
// holds after hours of uptime too, where the grid's instants and the native
// ones round a few units in the last place apart.
class ResampledExplicitModalSwitchNativeGrid : public ::testing::TestWithParam<double> {};

TEST_P(ResampledExplicitModalSwitchNativeGrid, SolvesTheNativeProgram) {
  RestToRestMove move = SettlingMove();
  move.start_s = GetParam();
  ExplicitModalSwitchRequest request = MoveRequest(move);
  request.limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Box(-1e4, 1e4));
  const ExplicitModalSwitchOptimizationResult native = SolveExplicitModalSwitchTrajectory(request, nullptr);
  for (double frequency : {250.0, 1000.0}) {
    EXPECT_FALSE(detail::BuildCoarseModalSwitchRequest(request, frequency).coarse_grid) << frequency;
    const ResampledExplicitModalSwitchOptimizationResult result =
        SolveResampledExplicitModalSwitchTrajectory(request, frequency, nullptr);
    EXPECT_EQ(result.requested_optimization_frequency_hz, frequency);
    // 1 / h, with h the difference of two instants rounded at their size.
    EXPECT_NEAR(1.0 / result.optimization_frequency_hz, 0.004, 1e-15 + 1e-15 * move.start_s);
    EXPECT_FALSE(result.continuous_jerk_limit_margin_rad_per_s3.has_value());
    EXPECT_EQ(result.coarse_result.report.constraint_count, native.report.constraint_count);
    EXPECT_EQ(result.trajectory.positions, result.coarse_result.trajectory.positions);
    EXPECT_LT((result.trajectory.time - request.native_reference.time).cwiseAbs().maxCoeff(),
              1e-12 + 8e-16 * move.start_s);
    EXPECT_LT((result.trajectory.positions - native.trajectory.positions).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_NEAR(result.max_terminal_residual_rad, native.max_terminal_residual_rad, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(StartTimes, ResampledExplicitModalSwitchNativeGrid,
                         ::testing::Values(0.0, 9000.0, 86400.0 + 0.5, 1e6 + 0.125));

TEST(ResampledExplicitModalSwitch, CoarseGridIsAWholeNumberOfEqualIntervals) {
  RestToRestMove move = SettlingMove();  // 0.24 s
  move.history_samples = 80;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  request.limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Box(-1e4, 1e4));
  struct Case {
    double frequency;
    Eigen::Index intervals;
  };
  // 0.24 s / 10 ms = 24; 0.24 s / 11.1 ms = 21.6 -> 22.
  for (const Case c : {Case{100.0, 24}, Case{90.0, 22}}) {
    const ResampledExplicitModalSwitchOptimizationResult result =
        SolveResampledExplicitModalSwitchTrajectory(request, c.frequency, nullptr);
    const JointTrajectory& coarse = result.coarse_result.trajectory;
    ASSERT_EQ(coarse.time.size(), c.intervals + 1) << c.frequency;
    const double period = 0.24 / static_cast<double>(c.intervals);
    EXPECT_NEAR(result.optimization_frequency_hz, 1.0 / period, 1e-6);
    EXPECT_EQ(coarse.time[0], request.native_reference.time[0]);
    EXPECT_EQ(coarse.time[c.intervals], request.native_reference.time[60]);
    // Seven jerk rows per coarse interval and joint: the box row and the six
    // that bound the rebuilt quintic's jerk.
    const std::uint64_t samples = static_cast<std::uint64_t>(c.intervals) + 1;
    const std::uint64_t horizon = static_cast<std::uint64_t>(std::ceil(0.2 / period - 1e-9));
    EXPECT_EQ(result.coarse_result.report.constraint_count,
              2 * (samples - 1) * 2 + 6 * 2 + 7 * (samples - 1) * 2 + (samples + horizon) * 6)
        << c.frequency;
    ASSERT_TRUE(result.continuous_jerk_limit_margin_rad_per_s3.has_value());
    EXPECT_EQ(result.continuous_jerk_limit_margin_rad_per_s3->size(), 2u);
    // The rebuilt switch keeps the native instants and passes through the
    // coarse knots it shares with them.
    ASSERT_EQ(result.trajectory.time, request.native_reference.time);
    for (Eigen::Index k = 0; k <= c.intervals; ++k) {
      for (Eigen::Index i = 0; i < 61; ++i) {
        if (std::abs(request.native_reference.time[i] - coarse.time[k]) < 1e-12) {
          EXPECT_LT((result.trajectory.positions.row(i) - coarse.positions.row(k)).cwiseAbs().maxCoeff(), 1e-12);
          EXPECT_LT((result.trajectory.velocities().row(i) - coarse.velocities().row(k)).cwiseAbs().maxCoeff(),
                    1e-9);
          EXPECT_LT(
              (result.trajectory.accelerations().row(i) - coarse.accelerations().row(k)).cwiseAbs().maxCoeff(),
              1e-6);
        }
      }
    }
  }
}

TEST(ResampledExplicitModalSwitch, WindowShorterThanHalfAPeriodGetsOneInterval) {
  RestToRestMove move = SettlingMove();  // 0.24 s
  move.history_samples = 80;
  const detail::CoarseModalSwitchRequest coarse = detail::BuildCoarseModalSwitchRequest(MoveRequest(move), 2.0);
  const Eigen::VectorXd& grid = coarse.request.native_reference.time;
  ASSERT_EQ(grid.size(), 2);
  EXPECT_EQ(grid[0], 0.0);
  EXPECT_EQ(grid[1], MoveRequest(move).native_reference.time[60]);
  EXPECT_TRUE(coarse.coarse_grid);
}

TEST(ResampledExplicitModalSwitch, HistoryMustReachOneGridPeriodBack) {
  RestToRestMove move = SettlingMove();
  move.history_samples = 2;  // 8 ms of history, 10 ms grid period
  EXPECT_EQ(FailureOf(MoveRequest(move), 100.0),
            "command_history must extend at least one optimization period before the switch");
  move.history_samples = 3;
  EXPECT_EQ(FailureOf(MoveRequest(move), 100.0), "no error");
}

// A tail shorter than one grid period still gives one coarse tail sample,
// holding the tail's last position.
TEST(ResampledExplicitModalSwitch, ShortTailGivesOneHeldCoarseSample) {
  RestToRestMove move = SettlingMove();
  move.tail_samples = 1;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  request.fixed_tail->positions.row(0).array() += 0.01;
  const detail::CoarseModalSwitchRequest coarse = detail::BuildCoarseModalSwitchRequest(request, 100.0);
  ASSERT_TRUE(coarse.request.fixed_tail.has_value());
  ASSERT_EQ(coarse.request.fixed_tail->positions.rows(), 1);
  EXPECT_EQ(coarse.request.fixed_tail->positions.row(0), request.fixed_tail->positions.row(0));
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  // 25 grid samples, one tail sample and a 0.2 s horizon at 10 ms.
  EXPECT_EQ(result.coarse_result.modal_states_by_axis.at(0).rows(), 25 + 1 + 20);
}

// Terminal residuals at the native rate, from the native history, the rebuilt
// switch, the native tail and the held final position.
TEST(ResampledExplicitModalSwitch, ChecksTheRebuiltSwitchAtTheNativeRate) {
  RestToRestMove move = SettlingMove();
  move.tail_samples = 3;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  request.modes_rad_s_by_axis = {{0, OneMode(8.0, 0.05)}, {1, TwoModes(6.0, 0.03, 15.0, 0.08)}};
  request.modal_objective_weight = 100.0;
  request.max_terminal_residual_rad = std::vector<double>{2e-3, 1e-4};
  request.limits = JointStateLimits(Box(-0.2, 0.35), Box(-3, 3), Box(-80, 80), Box(-3e4, 3e4));
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  const Eigen::Index horizon = 50;  // 0.2 s at 4 ms
  double worst_excess = 0.0;
  double energy = 0.0;
  const double bounds[2] = {2e-3, 1e-4};
  for (std::uint64_t axis : {0u, 1u}) {
    const auto j = static_cast<Eigen::Index>(axis);
    const DiscreteModalCascade cascade = BuildDiscreteModalCascade(request.modes_rad_s_by_axis.at(axis), 0.004);
    Eigen::VectorXd commands(61 + 3 + horizon);
    commands.head(61) = result.trajectory.positions.col(j);
    commands.segment(61, 3) = request.fixed_tail->positions.col(j);
    const double final_position = request.fixed_tail->positions(2, j);
    commands.tail(horizon).setConstant(final_position);
    const Eigen::VectorXd output = PredictModalCascadeResponse(
        cascade, commands, ModalCascadeStateFromCommandHistory(cascade, request.command_history.positions.col(j)));
    const Eigen::VectorXd residual = output.tail(horizon).array() - final_position;
    const ModalMatrix& reported = result.terminal_residual_by_axis_rad.at(axis);
    ASSERT_EQ(reported.rows(), horizon);
    EXPECT_LT((Eigen::VectorXd(reported.col(0)) - residual).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_NEAR(result.terminal_peak_residual_by_axis_rad.at(axis), residual.cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_NEAR(result.terminal_rms_residual_by_axis_rad.at(axis), std::sqrt(residual.squaredNorm() / horizon),
                1e-12);
    const double scale = std::max(std::abs(final_position - result.trajectory.positions(0, j)), 1e-3);
    energy += residual.squaredNorm() / (scale * scale);
    worst_excess = std::max(worst_excess, residual.cwiseAbs().maxCoeff() - bounds[axis]);
  }
  EXPECT_NEAR(result.normalized_terminal_residual_energy, energy, 1e-9 * std::max(1.0, energy));
  EXPECT_DOUBLE_EQ(result.max_terminal_residual_bound_violation_rad, std::max(0.0, worst_excess));

  // Limit violations of the rebuilt switch (its own derivatives, not finite
  // differences).
  const auto violation = [](const RowMajorMatrix& values, double bound) {
    return std::max(0.0, values.cwiseAbs().maxCoeff() - bound);
  };
  EXPECT_EQ(result.max_position_limit_violation_rad,
            std::max(0.0, std::max(-0.2 - result.trajectory.positions.minCoeff(),
                                   result.trajectory.positions.maxCoeff() - 0.35)));
  EXPECT_EQ(result.max_velocity_limit_violation_rad_per_s, violation(result.trajectory.velocities(), 3));
  EXPECT_EQ(result.max_acceleration_limit_violation_rad_per_s2, violation(result.trajectory.accelerations(), 80));
  EXPECT_EQ(result.max_jerk_limit_violation_rad_per_s3, violation(result.trajectory.jerks(), 3e4));
  EXPECT_EQ(result.NativeConstraintsSatisfied(),
            std::max({result.max_position_limit_violation_rad, result.max_velocity_limit_violation_rad_per_s,
                      result.max_acceleration_limit_violation_rad_per_s2, result.max_jerk_limit_violation_rad_per_s3,
                      result.max_terminal_residual_bound_violation_rad,
                      -*std::min_element(result.continuous_jerk_limit_margin_rad_per_s3->begin(),
                                         result.continuous_jerk_limit_margin_rad_per_s3->end())}) <= 1e-7);
}

// The three jerk values per interval bound the quintic's jerk (a quadratic in
// time) over the whole interval, so no native sample can do better than the
// margin.
TEST(ResampledExplicitModalSwitch, ContinuousJerkMarginBoundsTheRebuiltJerk) {
  ExplicitModalSwitchRequest request = MoveRequest(SettlingMove());
  request.limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Box(-2e4, 1.5e4));
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  ASSERT_TRUE(result.continuous_jerk_limit_margin_rad_per_s3.has_value());
  const RowMajorMatrix& jerks = result.trajectory.jerks();
  for (Eigen::Index j = 0; j < 2; ++j) {
    const double sampled_margin = std::min(1.5e4 - jerks.col(j).maxCoeff(), jerks.col(j).minCoeff() + 2e4);
    EXPECT_LE((*result.continuous_jerk_limit_margin_rad_per_s3)[j], sampled_margin + 1e-9) << j;
  }
}

TEST(ResampledExplicitModalSwitch, NoJerkBoxAndNoBoundReportNothing) {
  ExplicitModalSwitchRequest request = MoveRequest();
  request.modal_objective_weight = 0.0;  // large residuals
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  EXPECT_GT(result.max_terminal_residual_rad, 0.01);
  EXPECT_EQ(result.max_terminal_residual_bound_violation_rad, 0.0);
  EXPECT_EQ(result.max_jerk_limit_violation_rad_per_s3, 0.0);
  EXPECT_FALSE(result.continuous_jerk_limit_margin_rad_per_s3.has_value());
  EXPECT_TRUE(result.NativeConstraintsSatisfied());
}

// ---------------------------------------------------------------------------
// On the native grid the coarse program is the native one

// One joint on a rest-to-rest move of 0.5 rad whose speed rises linearly from
// the history's first sample, is held and falls linearly to rest at the
// tail's last sample: the history moves from its second sample on, as a raw
// command that the residual-switch planner takes over does, the switch covers
// the middle of the move and the fixed tail brings it to rest. One lightly
// damped 10 Hz mode, bounded to 1e-5 rad over 0.5 s and not weighted
// otherwise, so the solve sits on the bound. The steps of the history and of
// the tail, measured in grid periods between rounded instants, come out a
// hair off whole numbers.
struct NativeGridCase {
  const char* name;
  double dt;
  double start_s;
  int history;
  int window;
  int tail;
};

ExplicitModalSwitchRequest SplitMoveRequest(const NativeGridCase& c) {
  const int total = c.history + c.window + c.tail;
  const double ramp = 0.4 * total;
  RowMajorMatrix p(total, 1);
  double travelled = 0.0;
  for (int i = 0; i < total; ++i) {
    travelled += std::min({i / ramp, 1.0, (total - 1 - i) / ramp});
    p(i, 0) = travelled;
  }
  p *= 0.5 / travelled;
  const auto rows = [&p](int first, int count) { return RowMajorMatrix(p.middleRows(first, count)); };
  return ExplicitModalSwitchRequest{
      JointTrajectory(rows(c.history, c.window), std::nullopt, std::nullopt, Instants(c.start_s, c.dt, c.window)),
      JointTrajectory(rows(0, c.history), std::nullopt, std::nullopt,
                      Instants(c.start_s - c.history * c.dt, c.dt, c.history)),
      JointTrajectory(rows(c.history + c.window, c.tail), std::nullopt, std::nullopt,
                      Instants(c.start_s + c.window * c.dt, c.dt, c.tail)),
      JointStateLimits(),
      {{0, OneMode(10.0, 0.02)}},
      0.5,
      0.0,
      1e-3,
      1e-5,
      0.0,
      std::vector<double>{1e-5},
      true,  // as the residual-switch planner solves it
  };
}

class ResampledExplicitModalSwitchOnNativeGrid : public ::testing::TestWithParam<NativeGridCase> {};

TEST_P(ResampledExplicitModalSwitchOnNativeGrid, CoarseResidualIsTheNativeResidual) {
  const NativeGridCase& c = GetParam();
  const ExplicitModalSwitchRequest request = SplitMoveRequest(c);
  const double frequency = 1.0 / c.dt;
  const detail::CoarseModalSwitchRequest coarse = detail::BuildCoarseModalSwitchRequest(request, frequency);
  ASSERT_FALSE(coarse.coarse_grid);
  // Every history row and every tail row, neither one more nor one less.
  EXPECT_EQ(coarse.request.command_history.positions.rows(), c.history);
  ASSERT_TRUE(coarse.request.fixed_tail.has_value());
  EXPECT_EQ(coarse.request.fixed_tail->positions.rows(), c.tail);

  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, frequency, nullptr);
  const ExplicitModalSwitchOptimizationResult& solved = result.coarse_result;
  const Eigen::Index horizon = std::lround(0.5 / c.dt);
  const ModalMatrix& native_residual = result.terminal_residual_by_axis_rad.at(0);
  const ModalMatrix& coarse_residual = solved.terminal_residual_by_axis_rad.at(0);
  ASSERT_EQ(native_residual.rows(), horizon);
  ASSERT_EQ(coarse_residual.rows(), horizon);
  // They differ only by the rounding of the instants the coarse history is
  // sampled at: h is a difference of two instants, and the history's instants
  // lie up to 199 h before the switch (a few 1e-12 rad after an hour of
  // uptime, 2e-9 rad after a month).
  const double tolerance = 1e-10 + 2e-15 * c.start_s;
  EXPECT_LT((native_residual - coarse_residual).cwiseAbs().maxCoeff(), tolerance);
  EXPECT_NEAR(result.terminal_peak_residual_by_axis_rad.at(0), solved.terminal_peak_residual_by_axis_rad.at(0),
              tolerance);
  // The solve meets the bound (it sits on it), and so does the switch at the
  // native rate.
  EXPECT_LE(solved.terminal_peak_residual_by_axis_rad.at(0), 1e-5 + 1e-10);
  EXPECT_GT(solved.terminal_peak_residual_by_axis_rad.at(0), 0.99e-5);
  EXPECT_LE(result.max_terminal_residual_bound_violation_rad, tolerance);
  EXPECT_TRUE(result.NativeConstraintsSatisfied());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ResampledExplicitModalSwitchOnNativeGrid,
    ::testing::Values(
        // 355 tail periods come out as 355.00000000000006.
        NativeGridCase{"khz_tail_a_hair_over", 0.001, 0.0, 200, 301, 355},
        // 199 history periods come out a hair under 199.
        NativeGridCase{"khz_history_a_hair_under", 0.001, 100.25, 200, 301, 355},
        NativeGridCase{"khz_after_an_hour", 0.001, 3600.123, 200, 301, 355},
        // After a month the grid period, a difference of two instants, is
        // off by a part in 1e7 and the history's 199 periods by 1e-4 period.
        NativeGridCase{"khz_after_a_month", 0.001, 30.0 * 86400.0 + 0.3, 200, 301, 355},
        NativeGridCase{"500hz_history_a_hair_under", 0.002, 12.345, 100, 151, 178},
        NativeGridCase{"500hz_tail_a_hair_over", 0.002, 100.25, 100, 151, 178},
        NativeGridCase{"250hz_history_a_hair_under", 0.004, 0.5, 50, 76, 89},
        NativeGridCase{"250hz_tail_a_hair_over", 0.004, 12.345, 50, 76, 89}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Grids where rounding made valid requests fail

struct GridCase {
  const char* name;
  double start_s;
  double dt;
  int samples;
  double frequency_hz;
  int history_samples;
  int tail_samples;
};

class ResampledExplicitModalSwitchGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(ResampledExplicitModalSwitchGrid, SolvesAndEndsTheGridOnTheSwitchEnd) {
  const GridCase& c = GetParam();
  RestToRestMove move;
  move.start_s = c.start_s;
  move.dt = c.dt;
  move.samples = c.samples;
  move.history_samples = c.history_samples;
  move.tail_samples = c.tail_samples;
  const ExplicitModalSwitchRequest request = MoveRequest(move);
  const detail::CoarseModalSwitchRequest coarse = detail::BuildCoarseModalSwitchRequest(request, c.frequency_hz);
  const Eigen::VectorXd& grid = coarse.request.native_reference.time;
  EXPECT_EQ(grid[grid.size() - 1], request.native_reference.time[c.samples - 1]);
  const double h = grid[1] - grid[0];
  if (coarse.request.fixed_tail) {
    // The tail keeps its unclamped instants, one grid period apart.
    const Eigen::VectorXd& tail_time = coarse.request.fixed_tail->time;
    for (Eigen::Index i = 0; i < tail_time.size(); ++i) {
      EXPECT_EQ(tail_time[i], grid[grid.size() - 1] + static_cast<double>(i + 1) * h);
    }
  }
  EXPECT_EQ(FailureOf(request, c.frequency_hz), "no error");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResampledExplicitModalSwitchGrid,
    ::testing::Values(
        // t0 + (M (tN - t0)) / M rounds above tN.
        GridCase{"grid_end_rounds_above", 0.005, 0.005, 22, 333.0, 20, 0},
        // ... and below it.
        GridCase{"grid_end_rounds_below", 0.18000000000000002, 1.0 / 300.0, 62, 100.0, 20, 0},
        // (tail end - tN) / h is a hair above 1: two tail instants beyond the
        // tail's end.
        GridCase{"tail_a_hair_over_one_period", 104.788, 0.008, 37, 2000.0, 20, 1},
        // One history row, t0 - h an ulp before it.
        GridCase{"history_an_ulp_short", 4.012, 0.004, 23, 250.0, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Hundreds of random grids (window lengths, native periods, optimisation
// frequencies, start times, history and tail lengths): every valid request
// solves.
TEST(ResampledExplicitModalSwitch, RandomGridsAlwaysSolve) {
  std::mt19937 random(20240611);
  const double periods[] = {0.001, 0.002, 1.0 / 300.0, 0.004, 0.005, 0.008};
  const double frequencies[] = {50.0, 100.0, 125.0, 200.0, 250.0, 300.0, 333.0, 500.0, 1000.0, 2000.0};
  std::uniform_int_distribution<int> extra_samples(0, 40);
  std::uniform_int_distribution<int> start_steps(0, 400000);
  std::uniform_int_distribution<int> tail_samples(0, 12);
  std::uniform_int_distribution<int> pick_period(0, 5);
  std::uniform_int_distribution<int> pick_frequency(0, 9);
  for (int trial = 0; trial < 300; ++trial) {
    RestToRestMove move;
    move.dt = periods[pick_period(random)];
    const double frequency = frequencies[pick_frequency(random)];
    const double target = std::max(1.0 / frequency, move.dt);
    // At least four grid intervals, so that the pinned ends leave the
    // program room.
    move.samples = static_cast<int>(std::ceil(4.5 * target / move.dt)) + 1 + extra_samples(random);
    move.start_s = static_cast<double>(start_steps(random)) * 0.0011;
    move.tail_samples = tail_samples(random);
    // A move of realistic speed for the window's length.
    const Eigen::VectorXd window = Instants(move.start_s, move.dt, move.samples);
    const double span = window[move.samples - 1] - window[0];
    move.to = move.from + span * Eigen::Vector2d(0.8, -0.5);
    // Just enough history for one grid period (one row when the grid is the
    // native one), so that its first instant sits on the boundary.
    const double h = span / std::max(1.0, std::round(span / target));
    move.history_samples = std::max(1, static_cast<int>(std::ceil(h / move.dt - 1e-9)));
    ExplicitModalSwitchRequest request = MoveRequest(move);
    request.modes_rad_s_by_axis = {{0, OneMode(7.0, 0.1)}};
    request.terminal_horizon_s = 0.05;
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " start " << move.start_s << " dt " << move.dt
                                      << " samples " << move.samples << " tail " << move.tail_samples
                                      << " frequency " << frequency);
    EXPECT_EQ(FailureOf(request, frequency), "no error");
  }
}

}  // namespace
