// Explicit modal switch at the request's own rate: request checks, the
// program's size, the solution against its constraints and against a forward
// simulation of the modes, the predicted post-switch formulation, failures
// and the workspace's cache.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>

#include "explicit_modal_switch_internals.hpp"
#include "modal_switch_fixtures.hpp"

namespace {

using namespace modal_switch_fixtures;
using vantrel::control::shaper::ModalSwitchWorkspace;
namespace detail = vantrel::control::shaper::detail;

// Builds the request that the settling, terminal-bound and epoch-time tests share. It starts from
// SettlingMove and sets the acceleration weight to 1e-3 and the jerk weight to 1e-5, so each of
// those tests solves the same weighted program.
ExplicitModalSwitchRequest SettlingRequest() {
  ExplicitModalSwitchRequest request = MoveRequest(SettlingMove());
  request.acceleration_weight = 1e-3;
  request.jerk_weight = 1e-5;
  return request;
}

// ---------------------------------------------------------------------------
// NativeConstraintsSatisfied

struct SatisfiedCase {
  const char* name;
  // Mutates one diagnostic field of a result whose other diagnostics are all zero or empty.
  std::function<void(ResampledExplicitModalSwitchOptimizationResult&)> set;
  // The value NativeConstraintsSatisfied must return after the mutation.
  bool satisfied;
};

// Each parameter runs the same check on its own mutated result, and the test is named after the
// case.
class NativeConstraintsSatisfied : public ::testing::TestWithParam<SatisfiedCase> {};

TEST_P(NativeConstraintsSatisfied, JudgesViolationsAndMarginsAgainst1e7) {
  // A two-row, one-joint zero trajectory at 1 s fills both trajectory slots. Every violation,
  // margin and cost field starts at zero or empty, so a case that changes one field shows that
  // field's effect alone.
  ResampledExplicitModalSwitchOptimizationResult result{
      JointTrajectory(RowMajorMatrix::Zero(2, 1), std::nullopt, std::nullopt, std::nullopt, 1.0),
      ExplicitModalSwitchOptimizationResult{
          JointTrajectory(RowMajorMatrix::Zero(2, 1), std::nullopt, std::nullopt, std::nullopt, 1.0),
          {}, {}, {}, {}, {}, 0.0, 0.0, 0.0, {}},
      {}, {}, {}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, std::nullopt, 0.0};
  // The case applies its change before the check, so the same baseline serves every row of the
  // table.
  GetParam().set(result);
  EXPECT_EQ(result.NativeConstraintsSatisfied(), GetParam().satisfied);
}

using R = ResampledExplicitModalSwitchOptimizationResult;

// The threshold is inclusive: a violation of exactly 1e-7 passes, and 1.0000001e-7 fails. Each
// limit kind fails at 2e-7. Continuous jerk margins fail only when one is negative (-2e-7 here),
// and a zero margin or an empty margin list still passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeConstraintsSatisfied,
    ::testing::Values(
        SatisfiedCase{"nothing_violated", [](R&) {}, true},
        SatisfiedCase{"position_at_threshold", [](R& r) { r.max_position_limit_violation_rad = 1e-7; }, true},
        SatisfiedCase{"position_above", [](R& r) { r.max_position_limit_violation_rad = 1.0000001e-7; }, false},
        SatisfiedCase{"velocity_above", [](R& r) { r.max_velocity_limit_violation_rad_per_s = 2e-7; }, false},
        SatisfiedCase{"acceleration_above", [](R& r) { r.max_acceleration_limit_violation_rad_per_s2 = 2e-7; },
                      false},
        SatisfiedCase{"jerk_above", [](R& r) { r.max_jerk_limit_violation_rad_per_s3 = 2e-7; }, false},
        SatisfiedCase{"terminal_above", [](R& r) { r.max_terminal_residual_bound_violation_rad = 2e-7; }, false},
        SatisfiedCase{"negative_margin",
                      [](R& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{0.5, -2e-7}; },
                      false},
        SatisfiedCase{"zero_margin",
                      [](R& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{0.5, 0.0}; }, true},
        SatisfiedCase{"empty_margins",
                      [](R& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{}; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Request checks

std::string FailureOf(const ExplicitModalSwitchRequest& request) {
  // A null workspace asks for a one-shot solve. Only std::invalid_argument is caught and turned
  // into its message. Any other exception escapes to gtest and fails the test, so each case shows
  // which check fired, or "no error" if none did.
  try {
    SolveExplicitModalSwitchTrajectory(request, nullptr);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "no error";
}

struct RequestCase {
  const char* name;
  // Breaks exactly one part of an otherwise valid request.
  std::function<void(ExplicitModalSwitchRequest&)> corrupt;
  // The exact message expected. Because it is compared as a whole, the order in which the checks
  // run is part of what is tested.
  const char* message;
};

class ExplicitModalSwitchChecks : public ::testing::TestWithParam<RequestCase> {};

// Every case starts from the same valid five-sample-tail request and must be rejected with its own
// message.
TEST_P(ExplicitModalSwitchChecks, RejectTheRequestBeforeSolving) {
  RestToRestMove move;
  // Five tail samples make the request carry a fixed tail, which the tail cases dereference and
  // corrupt.
  move.tail_samples = 5;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  GetParam().corrupt(request);
  // FailureOf returns "no error" when nothing throws, so a check that never fires shows up as a
  // message mismatch rather than a crash.
  EXPECT_EQ(FailureOf(request), GetParam().message);
}

// Keeps the positions and moves every instant by by_s. Velocities and accelerations are passed as
// nullopt, so only the timing differs from the input.
JointTrajectory Shifted(const JointTrajectory& trajectory, double by_s) {
  return JointTrajectory(trajectory.positions, std::nullopt, std::nullopt, trajectory.time.array() + by_s);
}

// Zero positions with the same rows and instants but another column count. This gives a DOF
// mismatch while the timing checks still pass.
JointTrajectory WithColumns(const JointTrajectory& trajectory, Eigen::Index columns) {
  RowMajorMatrix positions = RowMajorMatrix::Zero(trajectory.positions.rows(), columns);
  return JointTrajectory(positions, std::nullopt, std::nullopt, trajectory.time);
}

// Keeps the row count and changes only the period, so the period check fires and not the
// end-instant check.
JointTrajectory Resampled(const JointTrajectory& trajectory, double period, bool keep_last) {
  // Same end instant, another period.
  const Eigen::Index rows = trajectory.positions.rows();
  // With keep_last the last instant stays fixed, which suits a history that must still end one
  // sample before the switch. Otherwise the first instant stays fixed, which suits a tail that
  // must still begin one sample after attach.
  const double anchor = keep_last ? trajectory.time[rows - 1] : trajectory.time[0];
  // Counting back from the anchor, three rows at period 0.002 ending at -0.004 become -0.008,
  // -0.006 and -0.004.
  const double first = keep_last ? anchor - period * static_cast<double>(rows - 1) : anchor;
  return JointTrajectory(trajectory.positions, std::nullopt, std::nullopt, Instants(first, period, rows));
}

// The native period of the default move, 4 ms (250 Hz), used to build shifts of exactly one
// sample.
const double kDt = 0.004;

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplicitModalSwitchChecks,
    ::testing::Values(
        RequestCase{"reference_one_sample",
                    [](auto& r) {
                      // A single row at time 0 with two joints fails the "at least two samples"
                      // half of the reference check.
                      r.native_reference = JointTrajectory(RowMajorMatrix::Zero(1, 2), std::nullopt, std::nullopt,
                                                           Eigen::VectorXd::Constant(1, 0.0));
                    },
                    "native_reference must be uniformly sampled with at least two samples"},
        RequestCase{"reference_uneven",
                    [](auto& r) {
                      Eigen::VectorXd time = r.native_reference.time;
                      // Moving sample 5 by 1 ms, a quarter of the 4 ms period, breaks uniform
                      // sampling while the row count stays valid.
                      time[5] += 0.001;
                      r.native_reference = JointTrajectory(r.native_reference.positions, std::nullopt, std::nullopt,
                                                           time);
                    },
                    "native_reference must be uniformly sampled with at least two samples"},
        RequestCase{"history_dof", [](auto& r) { r.command_history = WithColumns(r.command_history, 3); },
                    "command_history and native_reference must have matching dof"},
        RequestCase{"history_period",
                    [](auto& r) { r.command_history = Resampled(r.command_history, 0.002, true); },
                    "command_history must use the native sample period"},
        RequestCase{"history_gap", [](auto& r) { r.command_history = Shifted(r.command_history, -kDt); },
                    "command_history must end one native sample before the switch"},
        RequestCase{"history_overlap", [](auto& r) { r.command_history = Shifted(r.command_history, kDt); },
                    "command_history must end one native sample before the switch"},
        RequestCase{"tail_dof", [](auto& r) { r.fixed_tail = WithColumns(*r.fixed_tail, 1); },
                    "fixed_tail and native_reference must have matching dof"},
        RequestCase{"tail_period", [](auto& r) { r.fixed_tail = Resampled(*r.fixed_tail, 0.008, false); },
                    "fixed_tail must use the native sample period"},
        RequestCase{"tail_gap", [](auto& r) { r.fixed_tail = Shifted(*r.fixed_tail, kDt); },
                    "fixed_tail must begin one native sample after attach"},
        RequestCase{"no_modes", [](auto& r) { r.modes_rad_s_by_axis.clear(); },
                    "modes_rad_s_by_axis must not be empty"},
        RequestCase{"modal_weight", [](auto& r) { r.modal_objective_weight = -1.0; },
                    "modal_objective_weight must be finite and nonnegative"},
        RequestCase{"acceleration_weight", [](auto& r) { r.acceleration_weight = kNan; },
                    "acceleration_weight must be finite and nonnegative"},
        RequestCase{"jerk_weight", [](auto& r) { r.jerk_weight = kInf; },
                    "jerk_weight must be finite and nonnegative"},
        RequestCase{"tracking_weight", [](auto& r) { r.tracking_weight = -1e-9; },
                    "tracking_weight must be finite and nonnegative"},
        RequestCase{"weights_in_order",
                    [](auto& r) {
                      // Both weights are invalid, and the expected message names jerk_weight, so
                      // jerk_weight must be checked before tracking_weight.
                      r.tracking_weight = -1.0;
                      r.jerk_weight = -1.0;
                    },
                    "jerk_weight must be finite and nonnegative"},
        RequestCase{"zero_horizon", [](auto& r) { r.terminal_horizon_s = 0.0; },
                    "terminal_horizon_s must be finite and positive"},
        RequestCase{"infinite_horizon", [](auto& r) { r.terminal_horizon_s = kInf; },
                    "terminal_horizon_s must be finite and positive"},
        RequestCase{"limits_dof", [](auto& r) { r.limits = JointStateLimits(std::nullopt, Box(-1, 1, 3)); },
                    "joint limits must match native_reference dof"},
        RequestCase{"axis_outside", [](auto& r) { r.modes_rad_s_by_axis[2] = OneMode(5.0, 0.1); },
                    "modeled axis is outside the reference joint range"},
        RequestCase{"bad_modes", [](auto& r) { r.modes_rad_s_by_axis[1] = OneMode(5.0, 1.0); },
                    "modal damping ratios must be between zero and one"},
        RequestCase{"bound_count", [](auto& r) { r.max_terminal_residual_rad = std::vector<double>{0.01}; },
                    "max_terminal_residual_rad must contain one value per modeled axis"},
        RequestCase{"bound_negative",
                    [](auto& r) { r.max_terminal_residual_rad = std::vector<double>{0.01, -0.01}; },
                    "max_terminal_residual_rad must contain finite nonnegative values"},
        RequestCase{"bound_nan", [](auto& r) { r.max_terminal_residual_rad = std::vector<double>{kNan, 0.01}; },
                    "max_terminal_residual_rad must contain finite nonnegative values"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExplicitModalSwitch, OneRowHistoryOnlyHasToEndOneSampleBefore) {
  RestToRestMove move;
  // With one row there is no period to check, so only the end instant is judged.
  move.history_samples = 1;
  // The one-row history placed by MoveRequest is accepted as it stands.
  EXPECT_NO_THROW(SolveExplicitModalSwitchTrajectory(MoveRequest(move), nullptr));
  ExplicitModalSwitchRequest request = MoveRequest(move);
  // Moving that single row one sample earlier leaves a two-sample gap before the switch, and this
  // must still be refused.
  request.command_history = Shifted(request.command_history, -kDt);
  EXPECT_EQ(FailureOf(request), "command_history must end one native sample before the switch");
}

// Instants are matched within a small fraction of the sample period, however
// late the switch happens: after a long uptime a history or tail one whole
// sample off is still refused, and one within rounding still accepted.
struct UptimeCase {
  const char* name;
  // Seconds added to every history instant.
  double history_shift_s;
  // Seconds added to every tail instant.
  double tail_shift_s;
  // The expected message from the native solve, or "no error".
  const char* message;
};

class ExplicitModalSwitchUptime : public ::testing::TestWithParam<UptimeCase> {};

TEST_P(ExplicitModalSwitchUptime, MatchInstantsRelativeToThePeriod) {
  RestToRestMove move;
  // Starting 1000 s in makes the instants large numbers, so any check on absolute differences
  // would judge them differently than near zero.
  move.start_s = 1000.0;
  // Four tail samples give the tail cases a tail to shift.
  move.tail_samples = 4;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  request.command_history = Shifted(request.command_history, GetParam().history_shift_s);
  request.fixed_tail = Shifted(*request.fixed_tail, GetParam().tail_shift_s);
  EXPECT_EQ(FailureOf(request), GetParam().message);
  // The resampled solve checks the native history and tail the same way.
  std::string resampled = "no error";
  // The resampled solve at 100 Hz runs on the same shifted request.
  try {
    SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  } catch (const std::invalid_argument& error) {
    resampled = error.what();
  }
  const std::string expected = GetParam().message;
  // Only accepted cases demand the same outcome word for word. For refused cases the resampled
  // solve just has to throw std::invalid_argument, whatever its message. Any other exception type
  // escapes and fails the test.
  if (expected == "no error") {
    EXPECT_EQ(resampled, expected);
  } else {
    EXPECT_NE(resampled, "no error");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplicitModalSwitchUptime,
    ::testing::Values(UptimeCase{"aligned", 0.0, 0.0, "no error"},
                      UptimeCase{"within_rounding", 2e-9, -2e-9, "no error"},
                      UptimeCase{"history_a_sample_early", -kDt, 0.0,
                                 "command_history must end one native sample before the switch"},
                      UptimeCase{"history_half_a_sample_late", kDt / 2, 0.0,
                                 "command_history must end one native sample before the switch"},
                      UptimeCase{"tail_a_sample_late", 0.0, kDt,
                                 "fixed_tail must begin one native sample after attach"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same tests at any start, epoch times included, where the instants
// themselves round to about 2.4e-7 s (more than 1e-8 s + 1e-5 of a 4 ms
// period): exact grids t0 + k dt pass, and a grid, history or tail off by a
// part in a thousand of the period is refused. The grids are built as
// start + k dt, each instant rounded once.
struct EpochChange {
  const char* name;
  // Changes the epoch-aligned request, given its start and period.
  std::function<void(ExplicitModalSwitchRequest&, double start_s, double dt)> apply;
  const char* message;
};

// Instant i is start_s + (first_step + i) * dt, computed directly, so each instant is rounded once
// and no error builds up along the grid. A k-row history with first_step -k ends at start_s - dt.
// A tail with first_step equal to the move's sample count begins one period after the window's
// last instant.
JointTrajectory HeldGrid(const JointTrajectory& like, double start_s, double dt, int first_step) {
  Eigen::VectorXd time(like.time.size());
  for (Eigen::Index i = 0; i < time.size(); ++i) time[i] = start_s + static_cast<double>(first_step + i) * dt;
  return JointTrajectory(like.positions, std::nullopt, std::nullopt, time);
}

class ExplicitModalSwitchAtEpochTimes
    : public ::testing::TestWithParam<std::tuple<double, EpochChange>> {};

TEST_P(ExplicitModalSwitchAtEpochTimes, MatchInstantsUpToTheirRounding) {
  // The parameters are one start time crossed with one change.
  const auto& [start_s, change] = GetParam();
  RestToRestMove move = SettlingMove();
  move.start_s = start_s;
  move.tail_samples = 4;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  // The history and tail are rebuilt on the exact grid, so the only deviation from it is the one
  // the case applies.
  request.command_history = HeldGrid(request.command_history, start_s, move.dt, -move.history_samples);
  request.fixed_tail = HeldGrid(*request.fixed_tail, start_s, move.dt, move.samples);
  change.apply(request, start_s, move.dt);
  // The native solve must give exactly the case's message.
  EXPECT_EQ(FailureOf(request), change.message);
  // For accepted cases the resampled solve must accept too, at the native rate and at a coarser
  // one. Any std::exception counts as a failure here, and the frequency is streamed so the failing
  // rate can be identified.
  if (std::string(change.message) == "no error") {
    // The resampled solve, on the native grid (250 Hz) and on a coarser one
    // (100 Hz), checks the same instants and those of its own grid.
    for (const double frequency : {250.0, 100.0}) {
      std::string resampled = "no error";
      try {
        SolveResampledExplicitModalSwitchTrajectory(request, frequency, nullptr);
      } catch (const std::exception& error) {
        resampled = error.what();
      }
      EXPECT_EQ(resampled, "no error") << frequency;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplicitModalSwitchAtEpochTimes,
    ::testing::Combine(
        ::testing::Values(0.0, 3e4, 1.7e9, 1.7e9 + 0.3337),
        ::testing::Values(
            EpochChange{"exact", [](auto&, double, double) {}, "no error"},
            EpochChange{"uneven_reference",
                        [](ExplicitModalSwitchRequest& r, double, double dt) {
                          Eigen::VectorXd time = r.native_reference.time;
                          // A shift of one thousandth of the period (4 µs at 4 ms) is larger than
                          // the rounding of the instants even at 1.7e9 s, so it must be refused.
                          time[7] += 1e-3 * dt;
                          r.native_reference = JointTrajectory(r.native_reference.positions, std::nullopt,
                                                               std::nullopt, time);
                        },
                        "native_reference must be uniformly sampled with at least two samples"},
            EpochChange{"history_period_long",
                        [](ExplicitModalSwitchRequest& r, double start_s, double dt) {
                          Eigen::VectorXd time = r.command_history.time;
                          const Eigen::Index k = time.size();
                          for (Eigen::Index i = 0; i < k; ++i) {
                            // Counted back from the switch, the history ends at start_s - 1.001 dt
                            // with period 1.001 dt. Both the end and the period are off by a
                            // thousandth, and the period check is expected to fire first.
                            time[i] = start_s - static_cast<double>(k - i) * 1.001 * dt;
                          }
                          r.command_history = JointTrajectory(r.command_history.positions, std::nullopt,
                                                              std::nullopt, time);
                        },
                        "command_history must use the native sample period"},
            EpochChange{"history_late",
                        [](ExplicitModalSwitchRequest& r, double, double dt) {
                          // The whole history ends a thousandth of a period too late.
                          r.command_history = Shifted(r.command_history, 1e-3 * dt);
                        },
                        "command_history must end one native sample before the switch"},
            EpochChange{"tail_period_short",
                        [](ExplicitModalSwitchRequest& r, double, double dt) {
                          Eigen::VectorXd time = r.fixed_tail->time;
                          const double first = time[0];
                          for (Eigen::Index i = 0; i < time.size(); ++i) {
                            // The tail keeps its first instant and steps at 0.999 dt, so only its
                            // period is wrong.
                            time[i] = first + static_cast<double>(i) * 0.999 * dt;
                          }
                          r.fixed_tail = JointTrajectory(r.fixed_tail->positions, std::nullopt, std::nullopt, time);
                        },
                        "fixed_tail must use the native sample period"},
            EpochChange{"tail_early",
                        [](ExplicitModalSwitchRequest& r, double, double dt) {
                          // The tail begins a thousandth of a period too early.
                          r.fixed_tail = Shifted(*r.fixed_tail, -1e-3 * dt);
                        },
                        "fixed_tail must begin one native sample after attach"})),
    [](const auto& info) {
      const double start_s = std::get<0>(info.param);
      // Each start gets a short distinct label (3e4 s is a little over eight hours), so every
      // generated test name is unique and a valid identifier.
      std::string start = start_s == 0.0 ? "0" : start_s == 3e4 ? "8h" : start_s == 1.7e9 ? "epoch" : "epoch_fraction";
      return std::string(std::get<1>(info.param).name) + "_at_" + start;
    });

// The settling horizon is a duration, not an instant: it counts the same
// samples at any start. The period it is counted in is a step of rounded
// instants (at 1.7e9 s, 1 ms is a step of 0.99993 ms), so an exact multiple
// still counts as itself; a horizon 0.005 periods beyond ten counts one more.
struct HorizonCase {
  const char* name;
  // Horizon length in periods of the 1 ms grid.
  double periods;
  // The number of residual rows the solve must report for that horizon.
  Eigen::Index samples;
};

class ExplicitModalSwitchHorizon : public ::testing::TestWithParam<std::tuple<double, HorizonCase>> {};

TEST_P(ExplicitModalSwitchHorizon, CountsTheSameSamplesAtAnyStart) {
  const auto& [start_s, horizon] = GetParam();
  RestToRestMove move;
  // A 1 ms period places the start at 1.7e9 s on the coarse rounding of large instants that the
  // comment above describes.
  move.dt = 0.001;
  move.start_s = start_s;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  // The history is rebuilt on the exact grid, so the history check passes at every start and only
  // the horizon count is tested.
  request.command_history = HeldGrid(request.command_history, start_s, move.dt, -move.history_samples);
  // For example, 9.995 periods count as 10 samples, 10.005 as 11, and 0.5 as 1, at every start.
  request.terminal_horizon_s = horizon.periods * move.dt;
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  const ResampledExplicitModalSwitchOptimizationResult resampled =
      SolveResampledExplicitModalSwitchTrajectory(request, 1.0 / move.dt, nullptr);
  // Both the native solve and the solve resampled onto the native rate must report the same number
  // of residual rows for every modeled axis.
  for (const auto& [axis, residual] : result.terminal_residual_by_axis_rad) {
    EXPECT_EQ(residual.rows(), horizon.samples) << axis;
    EXPECT_EQ(resampled.terminal_residual_by_axis_rad.at(axis).rows(), horizon.samples) << axis;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplicitModalSwitchHorizon,
    ::testing::Combine(::testing::Values(0.0, 3e4, 1.7e9, 1.7e9 + 0.3337),
                       ::testing::Values(HorizonCase{"ten_periods", 10.0, 10},
                                         HorizonCase{"just_below_ten_periods", 9.995, 10},
                                         HorizonCase{"just_beyond_ten_periods", 10.005, 11},
                                         HorizonCase{"a_hundred_periods", 100.0, 100},
                                         HorizonCase{"half_a_period", 0.5, 1})),
    [](const auto& info) {
      const double start_s = std::get<0>(info.param);
      std::string start = start_s == 0.0 ? "0" : start_s == 3e4 ? "8h" : start_s == 1.7e9 ? "epoch" : "epoch_fraction";
      return std::string(std::get<1>(info.param).name) + "_at_" + start;
    });

// ---------------------------------------------------------------------------
// Size of the program

struct SizeCase {
  const char* name;
  // Number of fixed-tail samples in the request.
  int tail_samples;
  // Terminal horizon in seconds.
  double horizon_s;
  // Whether the limits include a position box.
  bool position_box;
  // Whether the limits include a velocity box.
  bool velocity_box;
  // Whether the limits include a jerk box.
  bool jerk_box;
  // Whether per-axis terminal residual bounds are set.
  bool bound;
  // Whether predict_post_switch_states is set.
  bool predict;
};

class ExplicitModalSwitchSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ExplicitModalSwitchSize, CountsVariablesAndRows) {
  const SizeCase& c = GetParam();
  RestToRestMove move;
  move.tail_samples = c.tail_samples;
  ExplicitModalSwitchRequest request = MoveRequest(move);
  request.terminal_horizon_s = c.horizon_s;
  request.predict_post_switch_states = c.predict;
  // Acceleration limits are always absent, so boxes below counts only position and velocity.
  request.limits = JointStateLimits(c.position_box ? std::optional(Box(-2, 2)) : std::nullopt,
                                    c.velocity_box ? std::optional(Box(-20, 20)) : std::nullopt, std::nullopt,
                                    c.jerk_box ? std::optional(Box(-1e5, 1e5)) : std::nullopt);
  if (c.bound) {
    request.max_terminal_residual_rad = std::vector<double>{1.0, 1.0};
  }
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);

  // The default move has 41 samples on 2 joints.
  const std::uint64_t n = 41, dof = 2, t = static_cast<std::uint64_t>(c.tail_samples);
  // The horizon is counted as max(1, ceil(horizon / dt)). So 0.2 s gives 50 samples, and 0.001 s
  // gives ceil(0.25) = 1.
  const std::uint64_t h = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(c.horizon_s / kDt)));
  // With prediction, modal state variables exist only over the window. Otherwise they also cover
  // the tail and the horizon. The plain case has 41 + 0 + 50 = 91 modal samples.
  const std::uint64_t modal_samples = c.predict ? n : n + t + h;
  const std::uint64_t states = 2 + 4;  // one mode on joint 0, two on joint 1
  const std::uint64_t boxes = (c.position_box ? 1 : 0) + (c.velocity_box ? 1 : 0);
  // The count is three variables per sample and joint plus the modal states. The plain case has
  // 3·41·2 + 91·6 = 792 variables.
  EXPECT_EQ(result.report.variable_count, 3 * n * dof + modal_samples * states);
  // The rows are two integration rows per step and joint, six pins per joint, n rows per state box
  // and joint, n - 1 jerk rows per joint, one dynamics row per state per modal sample, and 2h rows
  // for the bounds. The plain case has 160 + 12 + 546 = 718 rows.
  EXPECT_EQ(result.report.constraint_count, 2 * (n - 1) * dof + 6 * dof + boxes * n * dof +
                                                (c.jerk_box ? (n - 1) * dof : 0) + modal_samples * states +
                                                (c.bound ? 2 * h : 0));
  // The estimate is twelve bytes per stored nonzero of the cost and constraints, eight per
  // variable, plus eight.
  EXPECT_EQ(result.report.matrix_storage_bytes,
            12 * (result.report.quadratic_nonzeros + result.report.constraint_nonzeros) +
                8 * result.report.variable_count + 8);
  for (const auto& [axis, states_by_sample] : result.modal_states_by_axis) {
    // The reported states always cover the window, tail and horizon, even when prediction removes
    // them from the variables.
    EXPECT_EQ(static_cast<std::uint64_t>(states_by_sample.rows()), n + t + h) << axis;
    EXPECT_EQ(static_cast<std::uint64_t>(result.terminal_residual_by_axis_rad.at(axis).rows()), h) << axis;
  }

  // The sizes counted before anything is built, which decide whether the
  // program fits the solver's indices, are those of the program assembled,
  // or above them.
  detail::ModalSwitchProgramShape shape;
  // The same shape is counted without building anything, as the size check does before assembly.
  shape.samples = static_cast<Eigen::Index>(n);
  shape.joints = static_cast<Eigen::Index>(dof);
  shape.tail = static_cast<Eigen::Index>(t);
  shape.horizon = static_cast<Eigen::Index>(h);
  shape.states = {2, 4};
  shape.state_boxes = static_cast<int>(boxes);
  shape.jerk_box = c.jerk_box;
  shape.residual_bounds = c.bound;
  shape.predict = c.predict;
  // The coarse-grid program is counted and assembled too, because the resampled solve sizes its
  // own program the same way.
  for (const bool coarse_grid : {false, true}) {
    shape.coarse_grid = coarse_grid;
    const auto sizes = detail::CountModalSwitchProgram(shape);
    const auto problem = detail::AssembleExplicitModalSwitchConicProblem(request, coarse_grid);
    EXPECT_EQ(sizes.steps, static_cast<double>(n + t + h));
    // Variable and conic row counts must be exact. The nonzero count may only overestimate, which
    // keeps the size check on the cautious side.
    EXPECT_EQ(sizes.variables, static_cast<double>(problem.constraints.cols()));
    EXPECT_EQ(sizes.conic_rows, static_cast<double>(problem.constraints.rows())) << coarse_grid;
    EXPECT_GE(sizes.conic_nonzeros, static_cast<double>(problem.constraints.nonZeros())) << coarse_grid;
    // The report comes from the native solve only, so it is compared only with the native-grid
    // count.
    if (!coarse_grid) {
      EXPECT_EQ(sizes.rows, static_cast<double>(result.report.constraint_count));
      EXPECT_GE(sizes.cost_entries, static_cast<double>(result.report.quadratic_nonzeros));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExplicitModalSwitchSize,
                         ::testing::Values(SizeCase{"plain", 0, 0.2, false, false, false, false, false},
                                           SizeCase{"short_horizon", 0, 0.001, false, false, false, false, false},
                                           SizeCase{"tail_and_boxes", 6, 0.2, true, true, true, false, false},
                                           SizeCase{"bound", 3, 0.1, false, false, false, true, false},
                                           SizeCase{"predicted", 6, 0.2, true, false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Programs beyond the solver's 32-bit sparse indices are refused before any
// of them is built: each of these would take tens of gigabytes.
struct OversizeCase {
  const char* name;
  std::function<void(ExplicitModalSwitchRequest&)> change;
  // A nonzero value routes the request through the resampled solve at that frequency.
  double optimization_frequency_hz;  // 0: the solve at the native rate
};

class ExplicitModalSwitchOversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(ExplicitModalSwitchOversize, IsAnAllocationFailure) {
  const OversizeCase& c = GetParam();
  // Each case starts from the default request and enlarges one dimension past the solver's
  // indices.
  ExplicitModalSwitchRequest request = MoveRequest();
  c.change(request);
  // The refusal is expected as std::bad_alloc rather than a program build that would exhaust
  // memory.
  if (c.optimization_frequency_hz == 0.0) {
    EXPECT_THROW(SolveExplicitModalSwitchTrajectory(request, nullptr), std::bad_alloc);
  } else {
    EXPECT_THROW(SolveResampledExplicitModalSwitchTrajectory(request, c.optimization_frequency_hz, nullptr),
                 std::bad_alloc);
  }
}

// Two rows far apart, both holding the reference's first position.
JointTrajectory TwoRowsBetween(const ExplicitModalSwitchRequest& request, double first_s, double last_s) {
  // Only two instants are needed, so a history or tail can span 1e7 s without holding 1e7 rows.
  Eigen::VectorXd time(2);
  time << first_s, last_s;
  // Both rows repeat the reference's first position, so the positions themselves are plausible and
  // only the time span is extreme.
  return JointTrajectory(Held(request.native_reference.positions.row(0).transpose(), 2), std::nullopt,
                         std::nullopt, time);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplicitModalSwitchOversize,
    ::testing::Values(
        // 2.5e8 horizon samples: the state variables fit, their dynamics rows do not.
        OversizeCase{"long_horizon", [](auto& r) { r.terminal_horizon_s = 1e6; }, 0.0},
        // No state variables after the window, but the horizon's cost terms.
        OversizeCase{"long_predicted_horizon",
                     [](auto& r) {
                       r.terminal_horizon_s = 1e6;
                       r.predict_post_switch_states = true;
                     },
                     0.0},
        OversizeCase{"long_horizon_resampled", [](auto& r) { r.terminal_horizon_s = 1e6; }, 1.0 / kDt},
        // The coarse program (one 0.16 s interval) fits; the check at the
        // native rate over 2.5e9 horizon samples does not.
        OversizeCase{"long_horizon_at_the_native_rate",
                     [](auto& r) {
                       // The horizon is ten times the first case's, so it reaches 2.5e9 native
                       // samples.
                       r.terminal_horizon_s = 1e7;
                       const double t0 = r.native_reference.time[0];
                       // The history reaches back one second, one coarse interval at 0.01 Hz... at
                       // 100 s per sample, so the coarse program itself stays small.
                       r.command_history = TwoRowsBetween(r, t0 - 1.0, t0 - kDt);  // reaches one interval back
                     },
                     0.01},
        OversizeCase{"long_resampled_history",
                     [](auto& r) {
                       const double t0 = r.native_reference.time[0];
                       // At the native rate, 1e7 s of history resamples to 2.5e9 rows.
                       r.command_history = TwoRowsBetween(r, t0 - 1e7, t0 - kDt);
                     },
                     1.0 / kDt},
        OversizeCase{"long_resampled_tail",
                     [](auto& r) {
                       const double tn = r.native_reference.time[r.native_reference.time.size() - 1];
                       // The tail starts one sample after the reference and spans 1e7 s, which is
                       // just as large once resampled.
                       r.fixed_tail = TwoRowsBetween(r, tn + kDt, tn + 1e7);
                     },
                     1.0 / kDt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The solution

// The output of each modeled axis over the switch, the tail and the horizon,
// simulated from the command history with the solved positions.
Eigen::VectorXd SimulatedOutput(const ExplicitModalSwitchRequest& request, const JointTrajectory& solution,
                                std::uint64_t axis, Eigen::Index horizon) {
  // The axis key is used directly as the joint column.
  const auto j = static_cast<Eigen::Index>(axis);
  // The native period is taken from the first two reference instants. The checks guarantee these
  // are uniform with at least two samples.
  const double dt = request.native_reference.time[1] - request.native_reference.time[0];
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(request.modes_rad_s_by_axis.at(axis), dt);
  const Eigen::Index n = solution.positions.rows();
  // A missing tail is treated as zero tail samples.
  const Eigen::Index t = request.fixed_tail ? request.fixed_tail->positions.rows() : 0;
  // The settled target is the tail's last position when there is a tail, and the window's last
  // position otherwise. The residual is measured against it.
  const double final_position = t > 0 ? request.fixed_tail->positions(t - 1, j) : request.native_reference.positions(n - 1, j);
  // The command sequence is the solved window, then the fixed tail, then the target held over the
  // horizon.
  Eigen::VectorXd commands(n + t + horizon);
  commands.head(n) = solution.positions.col(j);
  if (t > 0) {
    commands.segment(n, t) = request.fixed_tail->positions.col(j);
  }
  commands.tail(horizon).setConstant(final_position);
  // The cascade starts from the state implied by the joint's command history, so the simulation
  // begins where the solve's dynamics do.
  return PredictModalCascadeResponse(
      cascade, commands, ModalCascadeStateFromCommandHistory(cascade, request.command_history.positions.col(j)));
}

TEST(ExplicitModalSwitch, SolutionKeepsItsPinsIntegrationAndBoxes) {
  ExplicitModalSwitchRequest request = SettlingRequest();
  // Boxes tight enough to be active.
  request.limits = JointStateLimits(Box(-0.12, 0.34), Box(-1.9, 1.9), Box(-60, 60), Box(-3000, 3000));
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  const JointTrajectory& switch_trajectory = result.trajectory;
  const JointTrajectory& reference = request.native_reference;
  const RowMajorMatrix& q = switch_trajectory.positions;
  const RowMajorMatrix& v = switch_trajectory.velocities();
  const RowMajorMatrix& a = switch_trajectory.accelerations();
  const Eigen::Index n = q.rows();
  ASSERT_EQ(n, reference.positions.rows());
  // The solution keeps the reference's instants exactly.
  EXPECT_EQ(switch_trajectory.time, reference.time);
  // Both ends are pinned. Positions and velocities must match within 1e-7, and accelerations
  // within 1e-6.
  for (Eigen::Index i : {Eigen::Index{0}, n - 1}) {
    EXPECT_LT((q.row(i) - reference.positions.row(i)).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_LT((v.row(i) - reference.velocities().row(i)).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_LT((a.row(i) - reference.accelerations().row(i)).cwiseAbs().maxCoeff(), 1e-6);
  }
  // Positions and velocities must follow trapezoidal integration: the change over a step is dt/2
  // times the sum of the neighbouring rates, within 1e-8.
  double worst_integration = 0.0;
  for (Eigen::Index i = 1; i < n; ++i) {
    worst_integration = std::max(worst_integration,
                                 (q.row(i) - q.row(i - 1) - kDt / 2 * (v.row(i) + v.row(i - 1))).cwiseAbs().maxCoeff());
    worst_integration = std::max(worst_integration,
                                 (v.row(i) - v.row(i - 1) - kDt / 2 * (a.row(i) + a.row(i - 1))).cwiseAbs().maxCoeff());
  }
  EXPECT_LT(worst_integration, 1e-8);
  // Each box is checked with a 1e-7 allowance outside it.
  const auto within = [](const RowMajorMatrix& values, double lower, double upper) {
    return values.minCoeff() >= lower - 1e-7 && values.maxCoeff() <= upper + 1e-7;
  };
  EXPECT_TRUE(within(q, -0.12, 0.34));
  EXPECT_TRUE(within(v, -1.9, 1.9));
  EXPECT_TRUE(within(a, -60, 60));
  // Only the first n - 1 jerk rows are checked, because the last row repeats the one before it.
  EXPECT_TRUE(within(switch_trajectory.jerks().topRows(n - 1), -3000, 3000));
  // A peak velocity within 1e-4 of 1.9 shows the velocity box actually constrained the solution.
  EXPECT_GT(v.cwiseAbs().maxCoeff(), 1.9 - 1e-4) << "the velocity box should be active";
  EXPECT_LT(result.report.max_constraint_violation, 1e-7);
  EXPECT_LT(result.report.max_modal_dynamics_residual, 1e-7);
  EXPECT_EQ(result.report.max_terminal_residual_bound_violation_rad, 0.0);
  // Jerks are the aligned first differences of the accelerations.
  EXPECT_NEAR(switch_trajectory.jerks()(3, 1), (a(4, 1) - a(3, 1)) / kDt, 1e-9);
  // The last sample has no next acceleration, so its jerk row copies row n - 2.
  EXPECT_EQ(switch_trajectory.jerks().row(n - 1), switch_trajectory.jerks().row(n - 2));
}

TEST(ExplicitModalSwitch, ModalDiagnosticsAgreeWithAForwardSimulation) {
  // Every combination of a resting or moving tail with states as variables or predicted must agree
  // with the simulation.
  for (int tail_samples : {0, 7}) {
    for (bool predict : {false, true}) {
      RestToRestMove move = SettlingMove();
      move.tail_samples = tail_samples;
      ExplicitModalSwitchRequest request = MoveRequest(move);
      // Modes other than the defaults: one mode on axis 0 and two on axis 1.
      request.modes_rad_s_by_axis = {{0, OneMode(8.0, 0.05)}, {1, TwoModes(6.0, 0.03, 15.0, 0.08)}};
      request.predict_post_switch_states = predict;
      if (tail_samples > 0) {
        // A tail that keeps moving: the residual is measured against its end.
        for (Eigen::Index i = 0; i < tail_samples; ++i) {
          // Row i moves by 0.002 (i + 1), so the tail ends away from the reference's last
          // position.
          request.fixed_tail->positions.row(i).array() += 0.002 * static_cast<double>(i + 1);
        }
      }
      const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
      // Fifty samples assumes a default horizon of 0.2 s. The row-count assertion below would
      // catch any other horizon.
      const Eigen::Index horizon = 50;  // 0.2 s at 4 ms
      double energy = 0.0;
      double largest = 0.0;
      double sum = 0.0;
      for (const auto& [axis, response] : result.modal_response_by_axis_rad) {
        const Eigen::VectorXd simulated = SimulatedOutput(request, result.trajectory, axis, horizon);
        ASSERT_EQ(response.rows(), simulated.size());
        ASSERT_EQ(response.cols(), 1);
        // The reported response matches the simulation within 1e-6 at every sample of the window,
        // tail and horizon.
        EXPECT_LT((Eigen::VectorXd(response.col(0)) - simulated).cwiseAbs().maxCoeff(), 1e-6)
            << "axis " << axis << " tail " << tail_samples << " predict " << predict;
        const auto j = static_cast<Eigen::Index>(axis);
        const double final_position = tail_samples > 0 ? request.fixed_tail->positions(tail_samples - 1, j)
                                                       : request.native_reference.positions(60, j);
        const Eigen::VectorXd residual = simulated.tail(horizon).array() - final_position;
        EXPECT_LT((Eigen::VectorXd(result.terminal_residual_by_axis_rad.at(axis).col(0)) - residual)
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-6);
        EXPECT_NEAR(result.terminal_peak_residual_by_axis_rad.at(axis), residual.cwiseAbs().maxCoeff(), 1e-6);
        // RMS is the root of the summed squares divided by the 50 horizon samples.
        EXPECT_NEAR(result.terminal_rms_residual_by_axis_rad.at(axis), std::sqrt(residual.squaredNorm() / horizon),
                    1e-6);
        const ModalMatrix& states = result.modal_states_by_axis.at(axis);
        const ModalMatrix output_map =
            BuildDiscreteModalCascade(request.modes_rad_s_by_axis.at(axis), kDt).c_matrix.transpose();
        // The response must be the states times the output row within 1e-12, so it is derived from
        // the reported states and not recomputed another way.
        EXPECT_LT((states * output_map - response).cwiseAbs().maxCoeff(), 1e-12);
        // Each axis is scaled by its move distance, with a floor of 1e-3 so an axis that hardly
        // moves does not blow up the energy.
        const double scale =
            std::max(std::abs(final_position - request.native_reference.positions(0, j)), 1e-3);
        energy += residual.squaredNorm() / (scale * scale);
        largest = std::max(largest, residual.cwiseAbs().maxCoeff());
        sum += residual.cwiseAbs().maxCoeff();
      }
      // The aggregates are the summed normalized energy, the largest peak, and the mean of the
      // per-axis peaks over the two axes.
      EXPECT_NEAR(result.normalized_terminal_residual_energy, energy, 1e-6 * std::max(1.0, energy));
      EXPECT_NEAR(result.max_terminal_residual_rad, largest, 1e-6);
      EXPECT_NEAR(result.average_terminal_residual_rad, sum / 2.0, 1e-6);
    }
  }
}

TEST(ExplicitModalSwitch, SettlesTheModesFarBetterThanTheReference) {
  const ExplicitModalSwitchRequest request = SettlingRequest();
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  for (const auto& [axis, peak] : result.terminal_peak_residual_by_axis_rad) {
    // The unshaped response comes from simulating the reference itself as the commands.
    const Eigen::VectorXd unshaped = SimulatedOutput(request, request.native_reference, axis, 50);
    const double unshaped_peak =
        (unshaped.tail(50).array() - request.native_reference.positions(60, static_cast<Eigen::Index>(axis))).abs().maxCoeff();
    // The shaped peak must be under 1% of the unshaped peak on each axis.
    EXPECT_LT(peak, 0.01 * unshaped_peak) << "axis " << axis;
  }
}

TEST(ExplicitModalSwitch, TerminalBoundHoldsOnTheSimulatedOutput) {
  ExplicitModalSwitchRequest request = SettlingRequest();
  request.modal_objective_weight = 100.0;  // too weak alone: the bound keeps the residual down
  // Axis 0 is bounded at 2 mrad and axis 1 at 1 mrad.
  request.max_terminal_residual_rad = std::vector<double>{2e-3, 1e-3};
  for (bool predict : {false, true}) {
    request.predict_post_switch_states = predict;
    const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
    // The solver's own report of bound violation must stay under 1e-8.
    EXPECT_LT(result.report.max_terminal_residual_bound_violation_rad, 1e-8);
    const double bounds[2] = {2e-3, 1e-3};
    for (std::uint64_t axis : {0u, 1u}) {
      const Eigen::VectorXd output = SimulatedOutput(request, result.trajectory, axis, 50);
      // The peak is measured on an independent simulation, not on the solver's residuals.
      const double peak = (output.tail(50).array() - request.native_reference.positions(60, axis)).abs().maxCoeff();
      EXPECT_LE(peak, bounds[axis] + 1e-7) << "axis " << axis << " predict " << predict;
      // A peak above half the bound shows the bound, not the weak modal weight, set the result.
      EXPECT_GT(peak, 0.5 * bounds[axis]) << "the bound should be active";
    }
  }
}

// Without a modal weight the objective is nearly flat and the terminal bound
// alone settles the modes; its duals, the price of the bound, come out four
// orders of magnitude above the primal values. The solve must still reach
// full accuracy, with the window's tail at rest or still moving and with the
// post-switch states as variables or predicted.
TEST(ExplicitModalSwitch, TightBoundWithoutModalWeightIsSolvedToFullAccuracy) {
  for (int tail_samples : {0, 7}) {
    for (bool predict : {false, true}) {
      RestToRestMove move = SettlingMove();
      move.tail_samples = tail_samples;
      ExplicitModalSwitchRequest request = MoveRequest(move);
      for (Eigen::Index i = 0; i < tail_samples; ++i) {
        // The same tail ramp as the diagnostics test makes the moving-tail cases.
        request.fixed_tail->positions.row(i).array() += 0.002 * static_cast<double>(i + 1);
      }
      request.acceleration_weight = 1e-3;
      request.jerk_weight = 1e-5;
      // With a zero modal weight, only the bounds keep the residual down.
      request.modal_objective_weight = 0.0;
      request.max_terminal_residual_rad = std::vector<double>{2e-3, 1e-3};
      request.predict_post_switch_states = predict;
      const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
      // Finishing with a lower status than "Solved" would count as a failure even if the bound
      // held.
      EXPECT_EQ(result.report.status, "Solved") << "tail " << tail_samples << " predict " << predict;
      EXPECT_LT(result.report.max_terminal_residual_bound_violation_rad, 1e-8);
    }
  }
}

TEST(ExplicitModalSwitch, PredictedPostSwitchStatesGiveTheSameOptimum) {
  // A nine-sample tail gives the two formulations a tail whose states are eliminated in one and
  // kept as variables in the other.
  ExplicitModalSwitchRequest request = MoveRequest([] {
    RestToRestMove move = SettlingMove();
    move.tail_samples = 9;
    return move;
  }());
  // A velocity box and a heavy tracking weight make the optimum nontrivial.
  request.limits = JointStateLimits(std::nullopt, Box(-1.5, 1.5));
  request.tracking_weight = 10.0;
  const ExplicitModalSwitchOptimizationResult states = SolveExplicitModalSwitchTrajectory(request, nullptr);
  request.predict_post_switch_states = true;
  const ExplicitModalSwitchOptimizationResult predicted = SolveExplicitModalSwitchTrajectory(request, nullptr);
  // Prediction must shrink the program.
  EXPECT_LT(predicted.report.variable_count, states.report.variable_count);
  // Both formulations must reach the same positions within 1e-6 and the same objective within a
  // relative 1e-6.
  EXPECT_LT((predicted.trajectory.positions - states.trajectory.positions).cwiseAbs().maxCoeff(), 1e-6);
  ASSERT_TRUE(states.report.objective_value && predicted.report.objective_value);
  EXPECT_NEAR(*predicted.report.objective_value, *states.report.objective_value,
              1e-6 * std::abs(*states.report.objective_value));
  EXPECT_NEAR(predicted.normalized_terminal_residual_energy, states.normalized_terminal_residual_energy,
              1e-6 * std::max(1.0, states.normalized_terminal_residual_energy));
}

// The full cost, constant included: tracking a reference that the pins and
// dynamics allow exactly, with every other weight zero, costs nothing.
TEST(ExplicitModalSwitch, ObjectiveIncludesTheConstantPartOfTheCost) {
  ExplicitModalSwitchRequest request = MoveRequest();
  request.tracking_weight = 1.0;
  request.acceleration_weight = 0.0;
  request.jerk_weight = 0.0;
  request.modal_objective_weight = 0.0;
  // A reference at rest satisfies trapezoidal integration exactly.
  request.native_reference = JointTrajectory(Held(Eigen::Vector2d(0.0, 0.2), 41), RowMajorMatrix::Zero(41, 2),
                                             RowMajorMatrix::Zero(41, 2), request.native_reference.time);
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  ASSERT_TRUE(result.report.objective_value.has_value());
  // The optimum is the reference itself. A cost that dropped its constant term would report a
  // nonzero value here.
  EXPECT_NEAR(*result.report.objective_value, 0.0, 1e-9);
}

TEST(ExplicitModalSwitch, InfeasibleProgramsFailWithTheSolverStatus) {
  // A position box that excludes the pinned start.
  ExplicitModalSwitchRequest request = MoveRequest();
  // The box [0.25, 1] leaves no feasible point, so the solver returns a failure status.
  request.limits = JointStateLimits(Box(0.25, 1.0));
  try {
    SolveExplicitModalSwitchTrajectory(request, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(message.rfind("Explicit modal switch optimization failed with status ", 0), 0u) << message;
    // With no bounds configured, the message must not add the hint about bound infeasibility.
    EXPECT_EQ(message.find("terminal residual bound"), std::string::npos) << message;
  }
  // A zero bound on a window too short to bring the modes to rest.
  request = MoveRequest();
  // Six samples is too short a window for the modes to come to rest.
  request.native_reference = QuinticMove([] {
    RestToRestMove move;
    move.samples = 6;
    return move;
  }());
  // The jerk box of ±100 further limits how the commands can cancel the modes.
  request.limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Box(-100, 100));
  request.max_terminal_residual_rad = std::vector<double>{0.0, 0.0};
  try {
    SolveExplicitModalSwitchTrajectory(request, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("Explicit modal switch optimization failed with status ", 0), 0u) << message;
    // With bounds present, the hint is appended after the status.
    EXPECT_NE(message.find("; the configured terminal residual bound may be infeasible with the command constraints"),
              std::string::npos)
        << message;
  }
}

TEST(ExplicitModalSwitch, WorkspaceReusesItsSolverForEquallyShapedProblems) {
  ExplicitModalSwitchRequest request = MoveRequest();
  // A one-shot solve counts one miss and keeps no cache entry and no bytes.
  const ExplicitModalSwitchOptimizationResult one_shot = SolveExplicitModalSwitchTrajectory(request, nullptr);
  EXPECT_FALSE(one_shot.report.solver_cache_hit);
  EXPECT_EQ(one_shot.report.solver_cache_hits, 0u);
  EXPECT_EQ(one_shot.report.solver_cache_misses, 1u);
  EXPECT_EQ(one_shot.report.solver_cache_entry_count, 0u);
  EXPECT_EQ(one_shot.report.solver_cache_estimated_bytes, 0u);

  ModalSwitchWorkspace workspace;
  // The workspace's first solve is a miss that stores one entry.
  const ExplicitModalSwitchOptimizationResult first = SolveExplicitModalSwitchTrajectory(request, &workspace);
  EXPECT_FALSE(first.report.solver_cache_hit);
  EXPECT_EQ(first.report.solver_cache_hits, 0u);
  EXPECT_EQ(first.report.solver_cache_misses, 1u);
  EXPECT_EQ(first.report.solver_cache_entry_count, 1u);
  EXPECT_GT(first.report.solver_cache_estimated_bytes, 0u);

  // Other numbers, same structure: a longer move and other weights.
  RestToRestMove other;
  // A different target and different modes keep the program's structure, so the cached solver is
  // expected to be reused.
  other.to = Eigen::Vector2d(0.5, -0.4);
  ExplicitModalSwitchRequest second_request = MoveRequest(other);
  second_request.modes_rad_s_by_axis = {{0, OneMode(5.0, 0.07)}, {1, TwoModes(3.5, 0.04, 11.0, 0.06)}};
  second_request.jerk_weight = 0.05;
  const ExplicitModalSwitchOptimizationResult second = SolveExplicitModalSwitchTrajectory(second_request, &workspace);
  EXPECT_TRUE(second.report.solver_cache_hit);
  // A hit reports zero setup time.
  EXPECT_EQ(second.report.solver_setup_time_s, 0.0);
  EXPECT_EQ(second.report.solver_cache_hits, 1u);
  EXPECT_EQ(second.report.solver_cache_misses, 1u);
  // The reused solver must give the same positions as a fresh solve within 1e-9.
  const ExplicitModalSwitchOptimizationResult fresh = SolveExplicitModalSwitchTrajectory(second_request, nullptr);
  EXPECT_LT((second.trajectory.positions - fresh.trajectory.positions).cwiseAbs().maxCoeff(), 1e-9);

  // Another shape is a miss that replaces the cached solver.
  request.terminal_horizon_s = 0.1;
  const ExplicitModalSwitchOptimizationResult third = SolveExplicitModalSwitchTrajectory(request, &workspace);
  EXPECT_FALSE(third.report.solver_cache_hit);
  EXPECT_EQ(third.report.solver_cache_hits, 1u);
  EXPECT_EQ(third.report.solver_cache_misses, 2u);

  // A request that fails its checks leaves the counters alone.
  request.modes_rad_s_by_axis.clear();
  // Clearing the modes fails the checks before the cache is touched.
  EXPECT_THROW(SolveExplicitModalSwitchTrajectory(request, &workspace), std::invalid_argument);
  request = MoveRequest();
  request.terminal_horizon_s = 0.1;
  // The 0.1 s shape cached by the third solve is hit. The counters show two hits and two misses,
  // because the refused request counted nothing.
  const ExplicitModalSwitchOptimizationResult fourth = SolveExplicitModalSwitchTrajectory(request, &workspace);
  EXPECT_TRUE(fourth.report.solver_cache_hit);
  EXPECT_EQ(fourth.report.solver_cache_hits, 2u);
  EXPECT_EQ(fourth.report.solver_cache_misses, 2u);
}

}  // namespace
