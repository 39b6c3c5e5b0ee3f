#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "residual/switch_reach.hpp"
#include "vantrel/control/shaper/explicit_modal_switch.hpp"
#include "vantrel/util/trajopt/trajectory_qp.hpp"

namespace {

using vantrel::control::shaper::detail::ModalSwitchGrid;
using vantrel::control::shaper::detail::SwitchGrid;
using vantrel::control::shaper::detail::UnreachableSwitchReason;
using vantrel::util::timing::JointStateBox;
using vantrel::util::timing::JointStateLimits;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;

// One joint's states at both ends of the switch.
struct Ends {
  double q0 = 0.0, v0 = 0.0, a0 = 0.0, q1 = 0.0, v1 = 0.0, a1 = 0.0;
};

std::optional<JointStateBox> Symmetric(std::optional<double> bound, int joints = 1) {
  if (!bound) return std::nullopt;
  return JointStateBox(Eigen::VectorXd::Constant(joints, -*bound), Eigen::VectorXd::Constant(joints, *bound));
}

std::optional<std::string> ReasonFor(const SwitchGrid& grid, const std::vector<Ends>& ends,
                                     const JointStateLimits& limits) {
  const auto joints = static_cast<Eigen::Index>(ends.size());
  Eigen::VectorXd q0(joints), v0(joints), a0(joints), q1(joints), v1(joints), a1(joints);
  for (Eigen::Index j = 0; j < joints; ++j) {
    const Ends& e = ends[static_cast<std::size_t>(j)];
    q0[j] = e.q0, v0[j] = e.v0, a0[j] = e.a0, q1[j] = e.q1, v1[j] = e.v1, a1[j] = e.a1;
  }
  return UnreachableSwitchReason(grid, q0, v0, a0, q1, v1, a1, limits);
}

// A program without a solution fails as the solver reports one: with its own
// runtime error (not a refused request's, nor the error family's) naming a
// status that finds the rows infeasible. Anything else, a malformed request
// above all, must not pass for a switch that cannot be solved.
void ExpectInfeasible(const std::exception& error, const std::string& failed_with_status) {
  EXPECT_EQ(std::type_index(typeid(error)), std::type_index(typeid(std::runtime_error))) << error.what();
  const std::string text = error.what();
  EXPECT_TRUE(text.rfind(failed_with_status + "PrimalInfeasible", 0) == 0 ||
              text.rfind(failed_with_status + "AlmostPrimalInfeasible", 0) == 0)
      << text;
}

Eigen::VectorXd Column(const std::vector<Ends>& ends, double Ends::*field) {
  Eigen::VectorXd values(static_cast<Eigen::Index>(ends.size()));
  for (std::size_t j = 0; j < ends.size(); ++j) values[static_cast<Eigen::Index>(j)] = ends[j].*field;
  return values;
}

// Whether the trajectory QP on the native `grid` finds a trajectory between
// the ends that meets every row; a failed solve must be an infeasible one.
bool TrajectoryQpMeets(const SwitchGrid& grid, const std::vector<Ends>& ends, const JointStateLimits& limits) {
  vantrel::util::trajopt::TrajectoryQpRequest request;
  request.N = grid.samples;
  request.dt = grid.period_s;
  request.limits = limits;
  request.q0 = Column(ends, &Ends::q0);
  request.qd0 = Column(ends, &Ends::v0);
  request.qdd0 = Column(ends, &Ends::a0);
  request.q1 = Column(ends, &Ends::q1);
  request.qd1 = Column(ends, &Ends::v1);
  request.qdd1 = Column(ends, &Ends::a1);
  try {
    return vantrel::util::trajopt::PlanTrajectoryQp(request, nullptr).second.all_constraints_satisfied;
  } catch (const std::exception& error) {
    ExpectInfeasible(error, "Trajectory optimization failed with status: ");
    return false;
  }
}

struct ReachCase {
  std::string name;
  SwitchGrid grid;
  std::vector<Ends> ends;
  JointStateLimits limits;
  std::optional<std::string> reason;
};

void PrintTo(const ReachCase& reach_case, std::ostream* out) { *out << reach_case.name; }

// Eleven samples 10 ms apart: a switch of 0.1 s.
const SwitchGrid kNative{11, 0.01, false};
const SwitchGrid kCoarse{11, 0.01, true};
// 101 samples 10 ms apart: a switch of 1 s.
const SwitchGrid kOneSecond{101, 0.01, false};

class SwitchReachTest : public ::testing::TestWithParam<ReachCase> {};

// What the check refuses on the native grid, the trajectory QP there cannot
// solve either.
TEST_P(SwitchReachTest, NamesTheJointNoTrajectoryCanCarry) {
  const ReachCase& reach_case = GetParam();
  EXPECT_EQ(ReasonFor(reach_case.grid, reach_case.ends, reach_case.limits), reach_case.reason);
  if (reach_case.reason.has_value() && !reach_case.grid.bernstein_jerk) {
    EXPECT_FALSE(TrajectoryQpMeets(reach_case.grid, reach_case.ends, reach_case.limits));
  }
}

const std::string kVelocityOnly = "joint 0 cannot reach the attach state in 0.1 s within the velocity bound";

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchReachTest,
    ::testing::Values(
        // 0.2 rad in 0.1 s at 1 rad/s.
        ReachCase{"DistanceBeyondTheVelocityBox", kNative, {{0.0, 0.0, 0.0, 0.2, 0.0, 0.0}},
                  JointStateLimits(std::nullopt, Symmetric(1.0)), kVelocityOnly},
        // Gliding at the bound the whole way is exactly what the box allows.
        ReachCase{"GlideOnTheVelocityBound", kNative, {{0.0, 1.0, 0.0, 0.1, 1.0, 0.0}},
                  JointStateLimits(std::nullopt, Symmetric(1.0)), std::nullopt},
        ReachCase{"StartOutsideTheVelocityBox", kNative, {{0.0, 1.5, 0.0, 0.15, 1.5, 0.0}},
                  JointStateLimits(std::nullopt, Symmetric(1.0)), kVelocityOnly},
        // 2 rad/s more in 0.1 s at 10 rad/s^2.
        ReachCase{"SpeedChangeBeyondTheAccelerationBox", kNative, {{0.0, 0.0, 0.0, 0.1, 2.0, 0.0}},
                  JointStateLimits(std::nullopt, Symmetric(5.0), Symmetric(10.0)),
                  "joint 0 cannot reach the attach state in 0.1 s within the velocity and acceleration bounds"},
        // 10 rad/s^2 more in 0.1 s at 50 rad/s^3.
        ReachCase{"AccelerationChangeBeyondTheJerkBox", kNative, {{0.0, 0.0, 0.0, 0.0, 0.0, 10.0}},
                  JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Symmetric(50.0)),
                  "joint 0 cannot reach the attach state in 0.1 s within the jerk bound"},
        // From rest to 3 rad/s in 1 s, at rest again: a jerk of 10 rad/s^3
        // raises the acceleration to 5 rad/s^2 by half time and must bring it
        // back to 0, a speed change of 2.5 rad/s at most. Only the bounds
        // propagated back from the end show it; 2.4 rad/s is in reach.
        ReachCase{"SpeedChangeTheJerkBoxCannotReachAndComeToRest", kOneSecond, {{0.0, 0.0, 0.0, 1.5, 3.0, 0.0}},
                  JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Symmetric(10.0)),
                  "joint 0 cannot reach the attach state in 1 s within the jerk bound"},
        ReachCase{"SpeedChangeTheJerkBoxReaches", kOneSecond, {{0.0, 0.0, 0.0, 1.2, 2.4, 0.0}},
                  JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Symmetric(10.0)), std::nullopt},
        // 5 rad/s^2 in 0.1 s, a steady ramp of 50 rad/s^3, fits a box of 100
        // on the native grid, but not on a coarse grid, whose Bernstein rows
        // hold the jerk of the quintic between two samples within the box:
        // nine times the ramp's.
        ReachCase{"AccelerationChangeWithinTheJerkBox", kNative, {{0.0, 0.0, 0.0, 0.008375, 0.25, 5.0}},
                  JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Symmetric(100.0)), std::nullopt},
        ReachCase{"AccelerationChangeBeyondTheBernsteinRows", kCoarse, {{0.0, 0.0, 0.0, 0.008375, 0.25, 5.0}},
                  JointStateLimits(std::nullopt, std::nullopt, std::nullopt, Symmetric(100.0)),
                  "joint 0 cannot reach the attach state in 0.1 s within the jerk bound"},
        // Joint 1 must stop from 2 rad/s in 0.1 s at 10 rad/s^2.
        ReachCase{"SecondJointCannotStopInTime", kNative,
                  {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {0.9, 2.0, 0.0, 0.9, 0.0, 0.0}},
                  JointStateLimits(Symmetric(1.0, 2), Symmetric(3.0, 2), Symmetric(10.0, 2), Symmetric(1e3, 2)),
                  "joint 1 cannot reach the attach state in 0.1 s within the position, velocity, acceleration "
                  "and jerk bounds"},
        ReachCase{"RestToRestWellWithinTheBoxes", kCoarse, {{0.3, 0.0, 0.0, 0.302, 0.0, 0.0}},
                  JointStateLimits(Symmetric(1.0), Symmetric(1.0), Symmetric(10.0), Symmetric(2000.0)),
                  std::nullopt},
        // Left to the solver, which refuses it by name.
        ReachCase{"BoxOfAnotherWidth", kNative, {{0.0, 0.0, 0.0, 0.2, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.2, 0.0, 0.0}},
                  JointStateLimits(std::nullopt, Symmetric(1.0)), std::nullopt},
        ReachCase{"NoBoxes", kNative, {{0.0, 5.0, 0.0, -3.0, -5.0, 9.0}}, JointStateLimits(), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The resampled switch's grid: the interval count nearest to the span over
// the period of the optimisation frequency (never finer than the native
// period), Bernstein rows when that count is not the native one.
TEST(SwitchReachTest, ModalGridFollowsTheOptimisationFrequency) {
  const auto native = [](int samples, double period_s) {
    return Eigen::VectorXd(Eigen::VectorXd::LinSpaced(samples, 2.0, 2.0 + period_s * (samples - 1)));
  };
  SwitchGrid grid = ModalSwitchGrid(native(910, 0.001), 250.0);
  EXPECT_EQ(grid.samples, 228u);
  EXPECT_NEAR(grid.period_s, 0.909 / 227.0, 1e-15);
  EXPECT_TRUE(grid.bernstein_jerk);
  grid = ModalSwitchGrid(native(100, 0.004), 250.0);
  EXPECT_EQ(grid.samples, 100u);
  EXPECT_FALSE(grid.bernstein_jerk);
  grid = ModalSwitchGrid(native(100, 0.004), 1000.0);  // never finer than the native grid
  EXPECT_EQ(grid.samples, 100u);
  EXPECT_FALSE(grid.bernstein_jerk);
  grid = ModalSwitchGrid(native(3, 0.001), 250.0);  // a switch shorter than half a period: one interval
  EXPECT_EQ(grid.samples, 2u);
  EXPECT_TRUE(grid.bernstein_jerk);
}

// Random boundary states and boxes, drawn near what the switch's duration
// needs, so that both outcomes are common.
struct RandomSwitch {
  std::vector<Ends> ends;
  JointStateLimits limits;
};

// `jerk_scale` widens the jerk box for grids whose Bernstein rows tighten it.
RandomSwitch DrawSwitch(std::mt19937& rng, int joints, double duration_s, double jerk_scale = 1.0) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  const double velocity = 0.2 + 2.0 * chance(rng);
  const double acceleration = velocity / duration_s * (0.3 + 2.0 * chance(rng));
  const double jerk = jerk_scale * acceleration / duration_s * (1.0 + 15.0 * chance(rng));
  RandomSwitch drawn;
  for (int j = 0; j < joints; ++j) {
    Ends e;
    e.v0 = 0.8 * velocity * uniform(rng);
    e.v1 = 0.8 * velocity * uniform(rng);
    e.a0 = 0.8 * acceleration * uniform(rng);
    e.a1 = 0.8 * acceleration * uniform(rng);
    e.q0 = 0.5 * uniform(rng);
    e.q1 = e.q0 + 0.5 * (e.v0 + e.v1) * duration_s + 0.3 * velocity * duration_s * uniform(rng);
    drawn.ends.push_back(e);
  }
  auto maybe = [&](double bound) { return chance(rng) < 0.75 ? Symmetric(bound, joints) : std::nullopt; };
  drawn.limits = JointStateLimits(maybe(1.0), maybe(velocity), maybe(acceleration), maybe(jerk));
  return drawn;
}

// A switch the check calls unreachable has no trajectory-QP solution: the
// QP on the same grid finds it infeasible or leaves its rows unmet.
TEST(SwitchReachTest, WhatTheCheckRejectsTheTrajectoryQpCannotSolve) {
  std::mt19937 rng(7);
  int rejected = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int joints = 1 + static_cast<int>(rng() % 2);
    const std::uint64_t samples = 4 + rng() % 40;
    const double period_s = trial % 2 == 0 ? 0.004 : 0.001;
    const RandomSwitch drawn = DrawSwitch(rng, joints, static_cast<double>(samples - 1) * period_s);
    const std::optional<std::string> reason = ReasonFor(SwitchGrid{samples, period_s, false}, drawn.ends,
                                                        drawn.limits);
    if (!reason) continue;
    ++rejected;
    EXPECT_FALSE(TrajectoryQpMeets(SwitchGrid{samples, period_s, false}, drawn.ends, drawn.limits))
        << "trial " << trial << ": " << *reason;
  }
  EXPECT_GT(rejected, 0);
}

// The same against the resampled explicit modal switch at 1 kHz, optimised
// on its 250 Hz grid with the Bernstein jerk rows.
TEST(SwitchReachTest, WhatTheCheckRejectsTheResampledModalSwitchCannotSolve) {
  constexpr double kNativePeriod = 0.001;
  std::mt19937 rng(11);
  int rejected = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const auto samples = static_cast<Eigen::Index>(20 + rng() % 100);
    const double duration_s = static_cast<double>(samples - 1) * kNativePeriod;
    const RandomSwitch drawn = DrawSwitch(rng, 1, duration_s, 9.0);
    const Ends& e = drawn.ends[0];
    Eigen::VectorXd time(samples);
    RowMajorMatrix positions(samples, 1), velocities(samples, 1), accelerations(samples, 1);
    for (Eigen::Index k = 0; k < samples; ++k) {
      // A cubic Hermite between the two ends as the reference.
      const double s = static_cast<double>(k) / static_cast<double>(samples - 1);
      time[k] = 1.0 + kNativePeriod * static_cast<double>(k);
      const double h00 = 2 * s * s * s - 3 * s * s + 1, h10 = s * s * s - 2 * s * s + s;
      const double h01 = -2 * s * s * s + 3 * s * s, h11 = s * s * s - s * s;
      positions(k, 0) = h00 * e.q0 + h10 * duration_s * e.v0 + h01 * e.q1 + h11 * duration_s * e.v1;
      velocities(k, 0) = e.v0 + (e.v1 - e.v0) * s;
      accelerations(k, 0) = e.a0 + (e.a1 - e.a0) * s;
    }
    vantrel::control::shaper::ExplicitModalSwitchRequest request{
        .native_reference = JointTrajectory(positions, velocities, accelerations, time),
        .command_history = JointTrajectory(RowMajorMatrix::Constant(10, 1, e.q0), std::nullopt, std::nullopt,
                                           Eigen::VectorXd(Eigen::VectorXd::LinSpaced(10, 0.990, 0.999))),
        .fixed_tail = std::nullopt,
        .limits = drawn.limits,
        .modes_rad_s_by_axis = {{0, (RowMajorMatrix(1, 2) << 2.0 * M_PI * 5.0, 0.05).finished()}},
        .terminal_horizon_s = 0.1,
        .modal_objective_weight = 1.0,
        .acceleration_weight = 1.0,
        .jerk_weight = 0.01,
        .tracking_weight = 1.0,
        .max_terminal_residual_rad = std::nullopt,
        .predict_post_switch_states = true,
    };
    const std::optional<std::string> reason = ReasonFor(ModalSwitchGrid(time, 250.0), drawn.ends, drawn.limits);
    if (!reason) continue;
    ++rejected;
    try {
      const auto result =
          vantrel::control::shaper::SolveResampledExplicitModalSwitchTrajectory(request, 250.0, nullptr);
      ADD_FAILURE() << "trial " << trial << " solved (" << result.coarse_result.report.status << "): " << *reason;
    } catch (const std::exception& error) {
      ExpectInfeasible(error, "Explicit modal switch optimization failed with status ");
    }
  }
  EXPECT_GT(rejected, 0);
}

}  // namespace
