/*
 * Checks, through GoogleTest, how JointStateBox, JointStateLimits and JointTrajectory validate
 * their inputs and derive joint derivatives. Each rejected construction is matched to its exact
 * invalid-argument message with ExpectInvalidArgument from test_support. Where an input breaks
 * several rules at once, the message also fixes which check fires first. Accepted constructions
 * show three things: time comes from dt only when no time is given, velocities, accelerations and
 * jerks are finite differences of the positions or of a given lower derivative, and Copy keeps
 * every one of them.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace {

using vantrel::util::timing::JointStateBox;
using vantrel::util::timing::JointStateLimits;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;

// These two values break the finiteness checks on limits, positions, time, dt and given
// derivatives.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an Eigen vector from a brace list in order, so short time and limit vectors can be
// written inline. An empty list gives a zero-length vector.
Eigen::VectorXd Vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

TEST(JointStateBoxTest, ChecksRunInOrder) {
  // Equal lower and upper limits are accepted, so the ordering check is not strict. Empty boxes
  // are accepted too.
  EXPECT_NO_THROW(JointStateBox(Vec({1.0, 2.0}), Vec({1.0, 2.0})));
  EXPECT_NO_THROW(JointStateBox(Eigen::VectorXd(), Eigen::VectorXd()));
  // The length check comes before the finiteness check.
  ExpectInvalidArgument([] { JointStateBox(Vec({kNaN}), Vec({1.0, 2.0})); },
                        "Lower and upper limits must have matching shapes.");
  // The lengths match here, so the check that runs is finiteness, and an infinite upper limit is
  // reported before any ordering comparison.
  ExpectInvalidArgument([] { JointStateBox(Vec({0.0}), Vec({kInf})); },
                        "Joint-state limits must contain only finite values.");
  // The first joint is in order, but the second joint's lower limit of 2.0 exceeds its upper limit
  // of 1.0, and that alone makes the box fail.
  ExpectInvalidArgument([] { JointStateBox(Vec({0.0, 2.0}), Vec({1.0, 1.0})); },
                        "Lower limits cannot exceed upper limits.");
}

TEST(JointStateLimitsTest, PresentBoxesShareOneLength) {
  const JointStateBox six(Eigen::VectorXd::Zero(6), Eigen::VectorXd::Ones(6));
  const JointStateBox seven(Eigen::VectorXd::Zero(7), Eigen::VectorXd::Ones(7));
  EXPECT_NO_THROW(JointStateLimits());
  // A single 7-joint box with an absent position box gives nothing to compare against, so it is
  // accepted.
  EXPECT_NO_THROW(JointStateLimits(std::nullopt, seven));
  EXPECT_NO_THROW(JointStateLimits(six, six, six, six));
  // A 6-joint first box and a 7-joint third box disagree, and the absent second box does not
  // prevent the mismatch from being reported.
  ExpectInvalidArgument([&] { JointStateLimits(six, std::nullopt, seven); },
                        "Position, velocity, acceleration, and jerk limits must have matching "
                        "shapes.");
}

// Describes one rejected construction. The name becomes the test-name suffix, build runs the
// constructor, and message is the text ExpectInvalidArgument must see.
struct ConstructionCase {
  const char* name;
  std::function<void()> build;
  const char* message;
};

class JointTrajectoryConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(JointTrajectoryConstructionTest, RejectsWithItsMessage) {
  ExpectInvalidArgument(GetParam().build, GetParam().message);
}

// Gives a matrix of ones with one row per sample and one column per joint.
RowMajorMatrix Ones(Eigen::Index rows, Eigen::Index cols) { return RowMajorMatrix::Ones(rows, cols); }

// Each case breaks one rule, or breaks several in a way that pins the order of checks. Zero
// samples fail even with a valid dt. A dt is refused unless it is finite and positive. A given
// time must match the row count, be finite and strictly increase. A given derivative must match
// the positions' shape and be finite.
INSTANTIATE_TEST_SUITE_P(
    Cases, JointTrajectoryConstructionTest,
    ::testing::Values(
        ConstructionCase{"NonFinitePositionsFirst",
                         [] {
                           // Two samples meet a single time instant here, yet the NaN in positions
                           // is what gets reported, so positions are checked for finiteness before
                           // time length.
                           RowMajorMatrix p = Ones(2, 1);
                           p(1, 0) = kNaN;
                           JointTrajectory(p, std::nullopt, std::nullopt, Vec({0.0}));
                         },
                         "JointTrajectory.positions must contain only finite values."},
        ConstructionCase{"NoSamplesWhateverTheTime",
                         [] { JointTrajectory(Ones(0, 3), std::nullopt, std::nullopt, Vec({0.0}), 0.1); },
                         "JointTrajectory requires at least 1 sample to support velocity and "
                         "acceleration evaluation, got 0."},
        ConstructionCase{"TimeLength",
                         [] { JointTrajectory(Ones(3, 1), std::nullopt, std::nullopt, Vec({0.0, 1.0})); },
                         "JointTrajectory.positions must align with JointTrajectory.time."},
        ConstructionCase{"TimeNotFinite",
                         [] { JointTrajectory(Ones(2, 1), std::nullopt, std::nullopt, Vec({0.0, kInf})); },
                         "JointTrajectory.time must contain only finite values."},
        ConstructionCase{"RepeatedInstant",
                         [] {
                           // The repeated 1.0 gives a zero step, which is reported as not strictly
                           // increasing rather than as a weight problem.
                           JointTrajectory(Ones(3, 1), std::nullopt, std::nullopt, Vec({0.0, 1.0, 1.0}));
                         },
                         "JointTrajectory.time must be strictly increasing."},
        ConstructionCase{"NeitherTimeNorDt", [] { JointTrajectory(Ones(3, 1)); },
                         "Either `time` or `dt` must be provided."},
        ConstructionCase{"ZeroDt",
                         [] { JointTrajectory(Ones(3, 1), std::nullopt, std::nullopt, std::nullopt, 0.0); },
                         "JointTrajectory.dt must be finite and positive."},
        ConstructionCase{"NaNDt",
                         [] { JointTrajectory(Ones(3, 1), std::nullopt, std::nullopt, std::nullopt, kNaN); },
                         "JointTrajectory.dt must be finite and positive."},
        // The grid a dt spans is checked as the same instants given as the
        // time: 1e308 s steps overflow from the third instant on.
        ConstructionCase{"DtWhoseGridOverflows",
                         [] { JointTrajectory(Ones(5, 1), std::nullopt, std::nullopt, std::nullopt, 1e308); },
                         "JointTrajectory.time must contain only finite values."},
        // Finite, increasing instants whose finite-difference weights are
        // not finite: steps so short that h1 (h1 + h2) underflows (a
        // subnormal dt, or 1e-170 s), a subnormal step whose reciprocal
        // overflows (beside long ones, or of two samples), and a step that
        // itself overflows.
        ConstructionCase{"SubnormalDt",
                         [] { JointTrajectory(Ones(5, 1), std::nullopt, std::nullopt, std::nullopt, 1e-320); },
                         "JointTrajectory.time steps must keep the finite-difference weights finite."},
        ConstructionCase{"SubnormalDtGivenAsTime",
                         [] {
                           // These are the same subnormal steps as the dt case, written out as
                           // time, showing that the weight check covers a given time as well as a
                           // grid built from dt.
                           JointTrajectory(Ones(5, 1), std::nullopt, std::nullopt,
                                           Vec({0.0, 1e-320, 2e-320, 3e-320, 4e-320}));
                         },
                         "JointTrajectory.time steps must keep the finite-difference weights finite."},
        ConstructionCase{"StepsOfTenToTheMinus170",
                         [] { JointTrajectory(Ones(3, 1), std::nullopt, std::nullopt, std::nullopt, 1e-170); },
                         "JointTrajectory.time steps must keep the finite-difference weights finite."},
        ConstructionCase{"SubnormalStepAmongLongOnes",
                         [] {
                           // A 1e-310 step sits beside steps of 1. Its reciprocal exceeds the
                           // largest double, about 1.8e308.
                           JointTrajectory(Ones(4, 1), std::nullopt, std::nullopt,
                                           Vec({0.0, 1e-310, 1.0, 2.0}));
                         },
                         "JointTrajectory.time steps must keep the finite-difference weights finite."},
        ConstructionCase{"SubnormalStepOfTwoSamples",
                         [] { JointTrajectory(Ones(2, 1), std::nullopt, std::nullopt, Vec({0.0, 1e-310})); },
                         "JointTrajectory.time steps must keep the finite-difference weights finite."},
        ConstructionCase{"StepThatOverflows",
                         [] {
                           // Both steps are a finite 1e308 s, but their sum of 2e308 overflows to
                           // infinity.
                           JointTrajectory(Ones(3, 1), std::nullopt, std::nullopt,
                                           Vec({-1e308, 0.0, 1e308}));
                         },
                         "JointTrajectory.time steps must keep the finite-difference weights finite."},
        ConstructionCase{"VelocityShape",
                         [] { JointTrajectory(Ones(3, 2), Ones(3, 1), std::nullopt, std::nullopt, 0.1); },
                         "JointTrajectory.velocities must match JointTrajectory.positions shape."},
        ConstructionCase{"AccelerationNotFinite",
                         [] {
                           // These accelerations have the right shape but contain one NaN, so
                           // given derivatives are checked for their values as well as their
                           // shape.
                           RowMajorMatrix a = Ones(3, 2);
                           a(2, 1) = kNaN;
                           JointTrajectory(Ones(3, 2), std::nullopt, a, std::nullopt, 0.1);
                         },
                         "JointTrajectory.accelerations must contain only finite values."},
        ConstructionCase{"JerkShapeAfterValidVelocities",
                         [] {
                           // The velocities match the positions, so validation reaches the jerks,
                           // whose 2 rows disagree with the 3 samples.
                           JointTrajectory(Ones(3, 2), Ones(3, 2), std::nullopt, std::nullopt, 0.1,
                                           Ones(2, 2));
                         },
                         "JointTrajectory.jerks must match JointTrajectory.positions shape."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JointTrajectoryTest, TimeFromDtAndGivenTimeIgnoresDt) {
  // A grid built from dt starts at 0, so 3 samples at 0.01 s land at 0, 0.01 and 0.02.
  const JointTrajectory from_dt(Ones(3, 1), std::nullopt, std::nullopt, std::nullopt, 0.01);
  EXPECT_DOUBLE_EQ(from_dt.time[0], 0.0);
  EXPECT_DOUBLE_EQ(from_dt.time[1], 0.01);
  EXPECT_DOUBLE_EQ(from_dt.time[2], 0.02);
  // With time given, the negative dt is not validated and the time is kept as it is.
  const JointTrajectory with_time(Ones(2, 1), std::nullopt, std::nullopt, Vec({1.0, 2.0}), -1.0);
  EXPECT_EQ(with_time.time, Vec({1.0, 2.0}));
}

// Steps short or long but with finite weights keep their derivatives: a
// two-sample grid of 1e308 s, steps of 1e-150 s (weights near 1.5e150), and
// one step of 1e-170 s beside steps of 1 s (weights near 1e170).
TEST(JointTrajectoryTest, ExtremeStepsWithFiniteWeightsAreKept) {
  RowMajorMatrix two(2, 1);
  two << 0.0, 1.0;
  // This is a single 1e308 s step with positions rising by 1. Both rows get velocity 1 / 1e308 =
  // 1e-308, so with two samples each end uses that one step.
  const JointTrajectory long_step(two, std::nullopt, std::nullopt, std::nullopt, 1e308);
  EXPECT_EQ(long_step.time, Vec({0.0, 1e308}));
  EXPECT_EQ(long_step.velocities(), RowMajorMatrix::Constant(2, 1, 1e-308));
  RowMajorMatrix ramp(3, 1);
  ramp << 0.0, 1e-150, 2e-150;
  // Steps of 1e-150 s give products h1 (h1 + h2) of 2e-300, still a normal double, so the weights
  // stay finite. Velocities along the unit-slope ramp come out as 1.
  const JointTrajectory short_steps(ramp, std::nullopt, std::nullopt, std::nullopt, 1e-150);
  for (Eigen::Index row = 0; row < 3; ++row) {
    EXPECT_NEAR(short_steps.velocities()(row, 0), 1.0, 1e-12);
  }
  EXPECT_TRUE(short_steps.jerks().allFinite());
  // A lone 1e-170 s step beside 1 s steps keeps h1 (h1 + h2) near 1e-170. Uniform 1e-170 steps
  // would give 2e-340 instead, which underflows.
  const JointTrajectory lone_short_step(RowMajorMatrix::Zero(4, 1), std::nullopt, std::nullopt,
                                        Vec({0.0, 1e-170, 1.0, 2.0}));
  EXPECT_EQ(lone_short_step.velocities(), RowMajorMatrix::Zero(4, 1));
}

TEST(JointTrajectoryTest, OneAndTwoSamplesAndNoJoints) {
  // With one sample, every derivative down to jerk is zero.
  const JointTrajectory single(Ones(1, 3), std::nullopt, std::nullopt, std::nullopt, 0.1);
  EXPECT_EQ(single.jerks(), RowMajorMatrix::Zero(1, 3));
  RowMajorMatrix two(2, 1);
  two << 1.0, 4.0;
  // Positions 1 and 4, half a second apart, give (4 - 1) / 0.5 = 6 at both rows. That constant
  // velocity leaves zero acceleration.
  const JointTrajectory pair(two, std::nullopt, std::nullopt, Vec({0.0, 0.5}));
  EXPECT_EQ(pair.velocities(), RowMajorMatrix::Constant(2, 1, 6.0));
  EXPECT_EQ(pair.accelerations(), RowMajorMatrix::Zero(2, 1));
  // Four samples with zero joints still build, and each derivative is a 4 x 0 matrix.
  const JointTrajectory empty_joints(RowMajorMatrix(4, 0), std::nullopt, std::nullopt, std::nullopt, 0.1);
  EXPECT_EQ(empty_joints.jerks().rows(), 4);
  EXPECT_EQ(empty_joints.jerks().cols(), 0);
}

// Second-order differences are exact for a quadratic, end rows included, on
// any grid.
TEST(JointTrajectoryTest, DerivativesOfAQuadraticAreExactOnUnevenGrids) {
  // The fixed seed 7 makes the uneven grid the same on every run.
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> step(0.01, 0.2);
  const Eigen::Index n = 25;
  Eigen::VectorXd t(n);
  t[0] = -0.3;
  // Steps are drawn between 0.01 and 0.2 s, starting at -0.3 s, so the grid crosses zero.
  for (Eigen::Index i = 1; i < n; ++i) t[i] = t[i - 1] + step(generator);
  RowMajorMatrix q(n, 2);
  for (Eigen::Index i = 0; i < n; ++i) {
    // Column 0 has velocity 6t - 2 and acceleration 6. Column 1 has velocity -3t and acceleration
    // -3.
    q(i, 0) = 3.0 * t[i] * t[i] - 2.0 * t[i] + 0.5;
    q(i, 1) = -1.5 * t[i] * t[i] + 4.0;
  }
  const JointTrajectory trajectory(q, std::nullopt, std::nullopt, t);
  for (Eigen::Index i = 0; i < n; ++i) {
    EXPECT_NEAR(trajectory.velocities()(i, 0), 6.0 * t[i] - 2.0, 1e-9) << i;
    EXPECT_NEAR(trajectory.velocities()(i, 1), -3.0 * t[i], 1e-9) << i;
    // Accelerations sit one differentiation further from the positions, so they are allowed 1e-7
    // rather than the 1e-9 used for velocities.
    EXPECT_NEAR(trajectory.accelerations()(i, 0), 6.0, 1e-7) << i;
    EXPECT_NEAR(trajectory.accelerations()(i, 1), -3.0, 1e-7) << i;
  }
}

TEST(JointTrajectoryTest, GivenDerivativesFeedTheHigherOnesAndAreKeptByCopy) {
  RowMajorMatrix q(4, 1);
  // These are the positions t^2 at t = 0, 1, 2, 3 with dt 1, whose true acceleration is 2.
  q << 0.0, 1.0, 4.0, 9.0;
  RowMajorMatrix given_accelerations = RowMajorMatrix::Constant(4, 1, 5.0);
  // The given accelerations of 5 contradict the positions, so the test shows which source each
  // derivative comes from.
  const JointTrajectory trajectory(q, std::nullopt, given_accelerations, std::nullopt, 1.0);
  EXPECT_EQ(trajectory.accelerations(), given_accelerations);
  // Jerk is zero because it is derived from the constant given accelerations of 5, not from the
  // positions.
  EXPECT_EQ(trajectory.jerks(), RowMajorMatrix::Zero(4, 1));
  // Velocities still come from the positions: 2t exactly for t^2.
  EXPECT_NEAR(trajectory.velocities()(3, 0), 6.0, 1e-12);

  const JointTrajectory copy = trajectory.Copy();
  EXPECT_EQ(copy.velocities(), trajectory.velocities());
  // The copy still holds the given 5s rather than values re-derived from the positions.
  EXPECT_EQ(copy.accelerations(), given_accelerations);
  EXPECT_EQ(copy.time, trajectory.time);
}

}  // namespace
