// Task-space command normalisation, quaternion interpolation and the
// re-timing of orientations along a translation path.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "../modal_test_support.hpp"
#include "vantrel/control/runtime/task_space.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"

namespace vantrel::control::runtime::testing {
namespace {

using native::ErrorCode;

constexpr double kTol = 1e-12;

Eigen::VectorXd Vec(std::initializer_list<double> values) {
  Eigen::VectorXd vector(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (const double value : values) {
    vector[i++] = value;
  }
  return vector;
}

// (x, y, z, w) of a rotation by angle_rad about z.
Eigen::VectorXd AboutZ(double angle_rad) {
  return Vec({0.0, 0.0, std::sin(angle_rad / 2), std::cos(angle_rad / 2)});
}

TEST(NormalizeTaskSpaceCommand, SplitsPositionsAndNormalisesQuaternions) {
  const auto with_orientation = NormalizeTaskSpaceCommand(
      Rows({{0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 2.0}, {1.0, 2.0, 3.0, 0.0, -3.0, 0.0, 0.0}}));
  EXPECT_TRUE(with_orientation.positions_m.isApprox(Rows({{0.1, 0.2, 0.3}, {1.0, 2.0, 3.0}})));
  ASSERT_TRUE(with_orientation.orientations_xyzw.has_value());
  // Normalised, sign kept.
  EXPECT_EQ(*with_orientation.orientations_xyzw, Rows({{0, 0, 0, 1}, {0, -1, 0, 0}}));

  const auto position_only = NormalizeTaskSpaceCommand(Rows({{1.0, 2.0, 3.0}}));
  EXPECT_EQ(position_only.positions_m, Rows({{1.0, 2.0, 3.0}}));
  EXPECT_FALSE(position_only.orientations_xyzw.has_value());
}

TEST(NormalizeTaskSpaceCommand, RejectsBadCommands) {
  const std::string shape = "task command must be shaped (N, 3) or (N, 7)";
  ExpectError([] { NormalizeTaskSpaceCommand(RowMajorMatrix(0, 3)); }, ErrorCode::InvalidArgument,
              shape, "command");
  ExpectError([] { NormalizeTaskSpaceCommand(RowMajorMatrix::Zero(2, 4)); },
              ErrorCode::InvalidArgument, shape, "command");
  // Shape is judged before values.
  ExpectError([] { NormalizeTaskSpaceCommand(RowMajorMatrix::Constant(1, 5, NAN)); },
              ErrorCode::InvalidArgument, shape, "command");
  ExpectError([] { NormalizeTaskSpaceCommand(Rows({{0, 0, INFINITY}})); },
              ErrorCode::InvalidArgument, "task command must contain only finite values",
              "command");
  ExpectError([] { NormalizeTaskSpaceCommand(Rows({{0, 0, 0, 0, 0, 0, 0}})); },
              ErrorCode::InvalidArgument, "orientation quaternions must have nonzero norm",
              "orientations_xyzw");
}

TEST(NormalizeQuaternionSequence, AcceptsNoRowsAndRejectsBadMatrices) {
  EXPECT_EQ(NormalizeQuaternionSequence(RowMajorMatrix(0, 4)).rows(), 0);
  const std::string shape = "orientations must be a finite matrix shaped (N, 4)";
  ExpectError([] { NormalizeQuaternionSequence(RowMajorMatrix::Ones(1, 3)); },
              ErrorCode::InvalidArgument, shape, "orientations_xyzw");
  ExpectError([] { NormalizeQuaternionSequence(Rows({{1, 0, 0, NAN}})); },
              ErrorCode::InvalidArgument, shape, "orientations_xyzw");
}

TEST(NormalizeTaskTimeVector, BuildsOrChecksTimes) {
  const auto built = NormalizeTaskTimeVector(std::nullopt, 4, 0.01);
  ASSERT_EQ(built.size(), 4);
  for (Eigen::Index k = 0; k < 4; ++k) {
    EXPECT_EQ(built[k], static_cast<double>(k) * 0.01);
  }
  EXPECT_EQ(NormalizeTaskTimeVector(Vec({0, 0, 1}), 3, 0.5), Vec({0, 0, 1}));
  EXPECT_EQ(NormalizeTaskTimeVector(std::nullopt, 0, 0.5).size(), 0);
}

struct TimeVectorFailure {
  std::string label;
  std::optional<Eigen::VectorXd> time_s;
  std::uint64_t count;
  double sample_time_s;
  std::string message;
  std::string field;
};

void PrintTo(const TimeVectorFailure& failure, std::ostream* os) { *os << failure.label; }

class NormalizeTaskTimeVectorFailure : public ::testing::TestWithParam<TimeVectorFailure> {};

TEST_P(NormalizeTaskTimeVectorFailure, ThrowsNamedError) {
  const auto& c = GetParam();
  ExpectError([&] { NormalizeTaskTimeVector(c.time_s, c.count, c.sample_time_s); },
              ErrorCode::InvalidArgument, c.message, c.field);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeTaskTimeVectorFailure,
    ::testing::Values(
        TimeVectorFailure{"ZeroSampleTime", std::nullopt, 3, 0.0, "sample_time_s must be finite and positive",
                          "sample_time_s"},
        // The sample time is checked even when times are given.
        TimeVectorFailure{"NanSampleTimeWithTimes", Vec({0, 1}), 2, NAN, "sample_time_s must be finite and positive",
                          "sample_time_s"},
        TimeVectorFailure{"LengthMismatch", Vec({0, 1}), 3, 0.1, "time_vector length mismatch", "time_s"},
        TimeVectorFailure{"InfiniteTime", Vec({0, INFINITY}), 2, 0.1, "time_vector must be finite", "time_s"},
        TimeVectorFailure{"Decreasing", Vec({0, 1, 0.5}), 3, 0.1, "time_vector must be nondecreasing",
                          "time_s"},
        // k * sample_time_s overflows: the built times are checked as well.
        TimeVectorFailure{"BuiltTimesOverflow", std::nullopt, 3, 1e308, "time_vector must be finite",
                          "time_s"}),
    [](const auto& info) { return info.param.label; });

TEST(SlerpQuaternionPair, KnownRotations) {
  const auto identity = Vec({0, 0, 0, 1});
  EXPECT_TRUE(SlerpQuaternionPair(identity, Vec({0, 0, 1, 0}), 0.5)
                  .isApprox(Vec({0, 0, std::sqrt(0.5), std::sqrt(0.5)}), kTol));
  // -identity is the same rotation: flipped first, so every fraction stays put.
  for (const double fraction : {-1.0, 0.0, 0.3, 1.0, 4.0}) {
    EXPECT_TRUE(SlerpQuaternionPair(identity, Vec({0, 0, 0, -1}), fraction).isApprox(identity, kTol))
        << fraction;
  }
  // Extrapolation along the same great circle.
  const auto quarter = AboutZ(M_PI / 2);
  EXPECT_TRUE(SlerpQuaternionPair(identity, quarter, 2.0).isApprox(AboutZ(M_PI), kTol));
  EXPECT_TRUE(SlerpQuaternionPair(identity, quarter, -0.5).isApprox(AboutZ(-M_PI / 4), kTol));
  // Inputs need not be unit length.
  EXPECT_TRUE(SlerpQuaternionPair(3.0 * identity, 0.5 * quarter, 0.5).isApprox(AboutZ(M_PI / 4), kTol));
}

TEST(SlerpQuaternionPair, AgreesWithEigenOnRandomPairs) {
  std::mt19937 random(11);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 500; ++trial) {
    Eigen::Quaterniond a(normal(random), normal(random), normal(random), normal(random));
    a.normalize();
    Eigen::Quaterniond b;
    switch (trial % 3) {
      case 0:  // anywhere
        b = Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random));
        break;
      case 1:  // nearly parallel: the linear branch
        b = Eigen::Quaterniond(a.coeffs() + 1e-3 * Eigen::Vector4d(normal(random), normal(random),
                                                                   normal(random), normal(random)));
        break;
      default:  // nearly opposite: the shortest path flips it
        b = Eigen::Quaterniond(-a.coeffs() + 1e-2 * Eigen::Vector4d(normal(random), normal(random),
                                                                    normal(random), normal(random)));
    }
    b.normalize();
    const double fraction = unit(random);
    const Eigen::Vector4d expected = a.slerp(fraction, b).coeffs();  // (x, y, z, w)
    const Eigen::VectorXd actual = SlerpQuaternionPair(a.coeffs(), b.coeffs(), fraction);
    EXPECT_NEAR(actual.norm(), 1.0, 1e-12);
    // Same rotation, up to the sign of the quaternion.
    EXPECT_NEAR(std::abs(actual.dot(expected)), 1.0, 1e-9) << trial;
  }
}

TEST(SlerpQuaternionPair, RejectsBadInputs) {
  const std::string message = "SLERP inputs must be finite quaternions and a finite fraction";
  const auto q = Vec({0, 0, 0, 1});
  ExpectError([&] { SlerpQuaternionPair(Vec({0, 0, 1}), q, 0.5); }, ErrorCode::InvalidArgument,
              message, "quaternion");
  ExpectError([&] { SlerpQuaternionPair(q, Vec({0, NAN, 0, 1}), 0.5); },
              ErrorCode::InvalidArgument, message, "quaternion");
  ExpectError([&] { SlerpQuaternionPair(q, q, INFINITY); }, ErrorCode::InvalidArgument, message,
              "quaternion");
  ExpectError([&] { SlerpQuaternionPair(Vec({0, 0, 0, 0}), q, 0.5); }, ErrorCode::InvalidArgument,
              "orientation quaternions must have nonzero norm", "orientations_xyzw");
  // Extrapolating nearly parallel quaternions so far that the blend overflows.
  ExpectError([&] { SlerpQuaternionPair(q, Vec({1e-3, 0, 0, 1}), 1e308); },
              ErrorCode::InvalidArgument, "SLERP produced a zero quaternion", "quaternion");
}

TEST(SlerpQuaternionSequence, HoldsEndsAndAnswersQueriesInOrder) {
  const auto q0 = AboutZ(0.0);
  const auto q1 = AboutZ(1.0);
  RowMajorMatrix quaternions(2, 4);
  quaternions.row(0) = q0.transpose();
  quaternions.row(1) = q1.transpose();
  const auto result = SlerpQuaternionSequence(Vec({0, 1}), quaternions, Vec({3, 0.5, -1}));
  ASSERT_EQ(result.rows(), 3);
  EXPECT_TRUE(result.row(0).transpose().isApprox(q1, kTol));
  EXPECT_TRUE(result.row(1).transpose().isApprox(AboutZ(0.5), kTol));
  EXPECT_TRUE(result.row(2).transpose().isApprox(q0, kTol));

  const auto single = SlerpQuaternionSequence(Vec({2}), Rows({{0, 0, 0, 3}}), Vec({-5, 2, 9}));
  EXPECT_EQ(single, Rows({{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}}));
  EXPECT_EQ(SlerpQuaternionSequence(Vec({0, 1}), quaternions, Eigen::VectorXd(0)).rows(), 0);
}

TEST(SlerpQuaternionSequence, RepeatedTimeStartsTheNextInterval) {
  RowMajorMatrix quaternions(4, 4);
  quaternions.row(0) = AboutZ(0.0).transpose();
  quaternions.row(1) = AboutZ(0.2).transpose();
  quaternions.row(2) = AboutZ(1.0).transpose();
  quaternions.row(3) = AboutZ(2.0).transpose();
  const auto result =
      SlerpQuaternionSequence(Vec({0, 1, 1, 2}), quaternions, Vec({0.5, 1.0, 1.5}));
  EXPECT_TRUE(result.row(0).transpose().isApprox(AboutZ(0.1), kTol));
  EXPECT_TRUE(result.row(1).transpose().isApprox(AboutZ(1.0), kTol));
  EXPECT_TRUE(result.row(2).transpose().isApprox(AboutZ(1.5), kTol));
}

TEST(SlerpQuaternionSequence, RowsAreNotMadeSignContinuous) {
  // The second sample is written with a negative dot product to the first.
  RowMajorMatrix quaternions(2, 4);
  quaternions.row(0) = AboutZ(0.0).transpose();
  quaternions.row(1) = (-AboutZ(0.4)).transpose();
  const auto result = SlerpQuaternionSequence(Vec({0, 1}), quaternions, Vec({0.999, 1.0}));
  // Approaching the sample ends near +q (shortest path from q0); at the sample it is -q as given.
  EXPECT_GT(result.row(0).dot(AboutZ(0.4).transpose()), 0.99);
  EXPECT_TRUE(result.row(1).transpose().isApprox(-AboutZ(0.4), kTol));
}

TEST(SlerpQuaternionSequence, ChecksInOrder) {
  const RowMajorMatrix two = Rows({{0, 0, 0, 1}, {0, 0, 1, 0}});
  // The quaternions are normalised before anything else is looked at.
  ExpectError([] { SlerpQuaternionSequence(Eigen::VectorXd(0), Rows({{0, 0, 0, 0}}), Vec({0})); },
              ErrorCode::InvalidArgument, "orientation quaternions must have nonzero norm",
              "orientations_xyzw");
  ExpectError([&] { SlerpQuaternionSequence(Vec({0}), two, Vec({0})); },
              ErrorCode::InvalidArgument, "sample_times length mismatch", "sample_times_s");
  ExpectError([] { SlerpQuaternionSequence(Eigen::VectorXd(0), RowMajorMatrix(0, 4), Vec({0})); },
              ErrorCode::InvalidArgument, "quaternion sequence must contain at least one sample",
              "quaternions_xyzw");
  ExpectError([&] { SlerpQuaternionSequence(Vec({0, 1}), two, Vec({NAN})); },
              ErrorCode::InvalidArgument, "SLERP times must be finite", "time_s");
  ExpectError([&] { SlerpQuaternionSequence(Vec({1, 0}), two, Vec({0.5})); },
              ErrorCode::InvalidArgument, "sample_times must be nondecreasing", "sample_times_s");
}

// Raw tool along x with rotations about z proportional to time (0.3 rad/s).
struct RawPath {
  RowMajorMatrix positions;
  RowMajorMatrix orientations;
  Eigen::VectorXd times;
};

RawPath MakeRawPath(std::initializer_list<double> xs) {
  RawPath path;
  const auto n = static_cast<Eigen::Index>(xs.size());
  path.positions = RowMajorMatrix::Zero(n, 3);
  path.orientations.resize(n, 4);
  path.times.resize(n);
  Eigen::Index k = 0;
  for (const double x : xs) {
    path.positions(k, 0) = x;
    path.times[k] = static_cast<double>(k);
    path.orientations.row(k) = AboutZ(0.3 * static_cast<double>(k)).transpose();
    ++k;
  }
  return path;
}

// A raw tool along x, its rotation about z given per raw sample (raw samples
// 1 s apart), and shaped samples by the length they have covered along x and
// their times. Each shaped sample must take the raw orientation at the raw
// time expected for it.
struct OrientationTiming {
  std::string label;
  std::vector<double> raw_x_m;
  std::vector<double> raw_about_z_rad;
  std::vector<double> shaped_x_m;
  std::vector<double> shaped_time_s;
  std::vector<double> expected_raw_time_s;
};

void PrintTo(const OrientationTiming& timing, std::ostream* os) { *os << timing.label; }

class AlignOrientationsTiming : public ::testing::TestWithParam<OrientationTiming> {};

Eigen::VectorXd VecOf(const std::vector<double>& values) {
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

RowMajorMatrix AlongX(const std::vector<double>& xs) {
  RowMajorMatrix positions = RowMajorMatrix::Zero(static_cast<Eigen::Index>(xs.size()), 3);
  positions.col(0) = VecOf(xs);
  return positions;
}

TEST_P(AlignOrientationsTiming, TakesTheRawOrientationOfTheExpectedTime) {
  const auto& c = GetParam();
  const auto n = static_cast<Eigen::Index>(c.raw_x_m.size());
  RowMajorMatrix orientations(n, 4);
  Eigen::VectorXd raw_times(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    orientations.row(k) = AboutZ(c.raw_about_z_rad[static_cast<std::size_t>(k)]).transpose();
    raw_times[k] = static_cast<double>(k);
  }
  const auto result = AlignOrientationsToTranslationPath(
      AlongX(c.raw_x_m), orientations, raw_times, AlongX(c.shaped_x_m), VecOf(c.shaped_time_s));
  const auto expected =
      SlerpQuaternionSequence(raw_times, orientations, VecOf(c.expected_raw_time_s));
  ASSERT_EQ(result.rows(), expected.rows());
  for (Eigen::Index k = 0; k < result.rows(); ++k) {
    EXPECT_TRUE(result.row(k).isApprox(expected.row(k), 1e-12))
        << "sample " << k << ": " << result.row(k) << " expected " << expected.row(k);
  }
}

// The blend along which the missing part of a turn is added.
double Quintic(double s) { return s * s * s * (10.0 - 15.0 * s + 6.0 * s * s); }

const double kShortPathBlendS = std::sqrt(10 / std::sqrt(3.0) * 0.45 / 0.3);

INSTANTIATE_TEST_SUITE_P(
    Cases, AlignOrientationsTiming,
    ::testing::Values(
        // Keys at 0, 1 and 4 s: a length maps to the time the raw path first
        // reached it, 1 m to 1 s (not a later standing sample), 1.5 m to 2.5 s.
        OrientationTiming{"FirstRawTimeOfALength", {0, 1, 1, 1, 2}, {0, 0.3, 0.6, 0.9, 1.2},
                          {0, 1, 1.5, 2, 2}, {0, 1, 2.5, 4, 9}, {0, 1, 2.5, 4, 4}},
        // A raw tool that does not travel: each shaped sample by its own
        // time, clamped to the raw time span.
        OrientationTiming{"StandingRawPathFollowsTheClock", {0.5, 0.5, 0.5}, {0, 0.3, 0.6},
                          {0, 1, 2}, {-1, 1.5, 7}, {0, 1.5, 2}},
        OrientationTiming{"ShapedPathReachingTheRawEnd", {0, 1, 2, 3}, {0, 0.3, 0.6, 0.9},
                          {0, 0.5, 1.5, 2.5, 3, 3}, {0, 1, 2, 3, 4, 5}, {0, 0.5, 1.5, 2.5, 3, 3}},
        // The raw tool keeps turning (0.4 rad in 2 s) where it stands at its
        // end, which the path length never reaches. The shaped samples end
        // 4 s after the raw ones: the raw clock, delayed so that the sample
        // before the last meets the raw end (3 s), times the turn at the
        // raw command's own speed, and the last sample holds it.
        OrientationTiming{"TurnWhileStandingAtTheEnd", {0, 1, 2, 2, 2}, {0, 0.2, 0.4, 0.6, 0.8},
                          {0, 0.5, 1.5, 2, 2, 2, 2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8},
                          {0, 0.5, 1.5, 2, 2, 2, 3, 4, 4}},
        // Shaped samples that end with the raw ones (a path shaped without
        // its tail) tell no delay: the rest of the turn is added along a
        // quintic blend that arrives one sample before the last; at 2 s its
        // peak would be 0.375 rad/s, beyond the raw command's 0.2 rad/s, so
        // it lasts 3.75 s.
        OrientationTiming{"TurnWhileStandingAtTheEndWithoutATail", {0, 1, 2, 2, 2},
                          {0, 0.2, 0.4, 0.6, 0.8}, {0, 0.5, 1.5, 2, 2, 2, 2, 2, 2},
                          {-4, -3, -2, -1, 0, 1, 2, 3, 4},
                          {0, 0.5, 1.5, 2, 2 + 2 * Quintic(1 - 3 / 3.75),
                           2 + 2 * Quintic(1 - 2 / 3.75), 2 + 2 * Quintic(1 - 1 / 3.75), 4, 4}},
        // A shaped path shorter than the raw one (it cut corners) stops
        // 0.45 rad short of the last orientation; the delayed clock (2 s)
        // catches up from where it passes the path length.
        OrientationTiming{"ShapedPathShorterThanTheRawOne", {0, 1, 2, 3}, {0, 0.3, 0.6, 0.9},
                          {0, 0.5, 1, 1.5, 1.5, 1.5, 1.5}, {0, 1, 2, 3, 4, 5, 6},
                          {0, 0.5, 1, 1.5, 2, 3, 3}},
        // The same without a tail: the raw command changes its speed by
        // 0.3 rad/s² at most (from and to rest), so the blend lasts
        // kShortPathBlendS, over which its acceleration peaks at that.
        OrientationTiming{"ShapedPathShorterWithoutATail", {0, 1, 2, 3}, {0, 0.3, 0.6, 0.9},
                          {0, 0.5, 1, 1.5, 1.5, 1.5, 1.5}, {-3, -2, -1, 0, 1, 2, 3},
                          {0, 0.5, 1, 1.5 + 1.5 * Quintic(1 - 2 / kShortPathBlendS),
                           1.5 + 1.5 * Quintic(1 - 1 / kShortPathBlendS), 3, 3}},
        // A slow turn (0.2 rad in 2 s) while the raw tool stands at its end,
        // then a hold, without a tail: the blend lasts as long as the turn,
        // the hold left out.
        OrientationTiming{"HoldsLeftOutOfTheBlend", {0, 1, 2, 2, 2, 2, 2},
                          {0, 0.4, 0.8, 0.9, 1.0, 1.0, 1.0}, {0, 0.5, 1.5, 2, 2, 2, 2, 2},
                          {-1, 0, 1, 2, 3, 4, 5, 6}, {0, 0.5, 1.5, 2, 2, 3, 6, 6}},
        // Shaped samples that start 3 s after the raw ones are delayed by at
        // least that: the first keeps the first orientation, and the turn in
        // place at the end follows the raw clock 3 s late, to the last sample.
        OrientationTiming{"ShapedSamplesStartingLate", {0, 1, 2, 2, 2}, {0, 0.2, 0.4, 0.6, 0.8},
                          {0, 1, 2, 2, 2}, {3, 4, 5, 6, 7}, {0, 1, 2, 3, 4}},
        // The path length runs ahead of the delayed clock (2 s) everywhere:
        // it is kept, the raw orientations of a turn on the way.
        OrientationTiming{"PathAheadOfTheDelayedClock", {0, 1, 2, 3, 3}, {0, 0.3, 0.6, 0.9, 0.9},
                          {0, 0.5, 1.5, 2.5, 3, 3, 3}, {0, 1, 2, 3, 4, 5, 6},
                          {0, 0.5, 1.5, 2.5, 3, 3, 3}},
        // The raw tool turns 1.5 rad while it stands at 1 m, which the shaped
        // tool passes within a sample: the turn starts earlier, at 1.25 times
        // the raw command's fastest turn (0.375 rad/s).
        OrientationTiming{"TurnWhileStandingMidPath", {0, 1, 1, 1, 1, 1, 2},
                          {0, 0.3, 0.6, 0.9, 1.2, 1.5, 1.8}, {0, 0.5, 1, 1, 1.5, 2, 2},
                          {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2.25, 3.5, 4.75, 6, 6}},
        // A shaped path that runs ahead of the raw one on the way (it reaches
        // 2 m a second early, then lags by 2 s): that turn comes later, at
        // 1.25 times the raw command's fastest turn (0.375 rad/s) from the
        // first sample, which keeps its orientation, not in one step of 0.6.
        OrientationTiming{"PathAheadOnTheWayTurnsLater", {0, 1, 2, 3, 4, 5, 6},
                          {0, 0.3, 0.6, 0.9, 1.2, 1.5, 1.8}, {0, 2, 2, 3, 4, 5, 6, 6, 6},
                          {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1.25, 2, 3, 4, 5, 6, 6, 6}},
        // Shaped samples that reach 2 m within 2 s of a 4 s turn: the path
        // length is no deadline, and the rows past the raw end leave the turn
        // until the last sample, so the first sample keeps its orientation and
        // the turn comes later, at 1.25 times the raw command's fastest turn
        // (0.375 rad/s), not faster to end where the path length ends it.
        OrientationTiming{"FirstSampleKeptWhenTheShapedToolRunsAhead", {0, 1, 1, 1, 2},
                          {0, 0.3, 0.6, 0.9, 1.2}, {0, 1, 2, 2, 2}, {0, 1, 2, 3, 9},
                          {0, 1.25, 2.5, 3.75, 4}}),
    [](const auto& info) { return info.param.label; });

double RotationAngle(const Eigen::RowVector4d& a, const Eigen::RowVector4d& b) {
  const Eigen::RowVector4d near_b = a.dot(b) < 0.0 ? Eigen::RowVector4d(-b) : b;
  return 4.0 * std::atan2((a - near_b).norm(), (a + near_b).norm());
}

double LargestStep(const RowMajorMatrix& orientations) {
  double largest = 0.0;
  for (Eigen::Index k = 1; k < orientations.rows(); ++k) {
    largest = std::max(largest, RotationAngle(orientations.row(k - 1), orientations.row(k)));
  }
  return largest;
}

// Random pose paths of pieces that each move the tool and turn it along one
// quintic blend, sampled at 250 Hz: moving and turning, turning in place,
// at rest. A straight one moves along one direction only and turns only
// while it moves.
class RandomPosePaths {
 public:
  explicit RandomPosePaths(unsigned seed) : random_(seed) {}

  RawPath Next(bool straight) {
    points_.assign(1, Eigen::Vector3d::Zero());
    turns_.assign(1, Eigen::Quaterniond::Identity());
    const Eigen::Vector3d line = Direction();
    for (int segment = Count(1, 4); segment > 0; --segment) {
      Piece(Count(20, 80), 0.1 * Unit(), straight ? line : Direction(), 0.6 * Unit());
      if (!straight && Unit() < 0.5) {
        Piece(Count(5, 40), 0.0, line, 0.4 * Unit());  // turning in place
      }
      Piece(Count(0, 30), 0.0, line, 0.0);  // at rest
    }
    const auto n = static_cast<Eigen::Index>(points_.size());
    RawPath path;
    path.positions.resize(n, 3);
    path.orientations.resize(n, 4);
    path.times.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) {
      path.positions.row(k) = points_[static_cast<std::size_t>(k)].transpose();
      path.orientations.row(k) = turns_[static_cast<std::size_t>(k)].coeffs().transpose();
      path.times[k] = 0.004 * static_cast<double>(k);
    }
    return path;
  }

  double Unit() { return unit_(random_); }
  int Count(int low, int high) { return low + static_cast<int>(Unit() * (high - low)); }

 private:
  Eigen::Vector3d Direction() {
    return Eigen::Vector3d(normal_(random_), normal_(random_), normal_(random_)).normalized();
  }

  void Piece(int samples, double length_m, const Eigen::Vector3d& direction, double turn_rad) {
    const Eigen::Vector3d p0 = points_.back();
    const Eigen::Quaterniond q0 = turns_.back();
    const Eigen::Vector3d axis = Direction();
    for (int k = 1; k <= samples; ++k) {
      const double blend = Quintic(static_cast<double>(k) / samples);
      points_.push_back(p0 + blend * length_m * direction);
      turns_.push_back(Eigen::Quaterniond(Eigen::AngleAxisd(blend * turn_rad, axis)) * q0);
    }
  }

  std::mt19937 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::normal_distribution<double> normal_;
  std::vector<Eigen::Vector3d> points_;
  std::vector<Eigen::Quaterniond> turns_;
};

// A shaped path: the average of the raw path and the raw path `delay`
// samples later (which cuts its corners), at the raw sample time, with the
// tail that brings it to the raw end or without.
struct ShapedPath {
  RowMajorMatrix positions;
  Eigen::VectorXd times;
};

ShapedPath AveragedWithItsPast(const RawPath& raw, Eigen::Index delay, bool tail) {
  const Eigen::Index n = raw.positions.rows();
  const Eigen::Index m = tail ? n + delay : n;
  ShapedPath shaped{RowMajorMatrix(m, 3), Eigen::VectorXd(m)};
  const auto at = [&](Eigen::Index j) {
    return raw.positions.row(std::clamp<Eigen::Index>(j, 0, n - 1));
  };
  for (Eigen::Index k = 0; k < m; ++k) {
    shaped.positions.row(k) = 0.5 * (at(k) + at(k - delay));
    shaped.times[k] = 0.004 * static_cast<double>(k);
  }
  return shaped;
}

// How far along the raw turns an orientation is: the angle the raw path has
// turned by its sample nearest to it (the first of equal ones).
double TurnedBy(const Eigen::RowVector4d& orientation, const RowMajorMatrix& raw) {
  double turned = 0.0;
  double at_nearest = 0.0;
  double nearest = RotationAngle(orientation, raw.row(0));
  for (Eigen::Index j = 1; j < raw.rows(); ++j) {
    turned += RotationAngle(raw.row(j - 1), raw.row(j));
    const double distance = RotationAngle(orientation, raw.row(j));
    if (distance < nearest) {
      nearest = distance;
      at_nearest = turned;
    }
  }
  return at_nearest;
}

// On random pose paths the tool starts on the first orientation, ends on the
// last one and never turns further in a sample than 1.25 times the raw
// command's largest turn in a sample. With the tail, it has made each turn
// of the raw command by the sample that lies as many samples after the
// turn's end as the shaped path has past the raw one.
TEST(AlignOrientationsToTranslationPath, KeepsTheRawTurnsWithinTheDelayAndTheTurnRule) {
  RandomPosePaths paths(7);
  for (int trial = 0; trial < 60; ++trial) {
    const RawPath raw = paths.Next(false);
    const Eigen::Index n = raw.positions.rows();
    const Eigen::Index delay = paths.Count(5, 40);
    const bool tail = paths.Unit() < 0.7;
    const ShapedPath shaped = AveragedWithItsPast(raw, delay, tail);
    const Eigen::Index m = shaped.positions.rows();
    const auto result = AlignOrientationsToTranslationPath(raw.positions, raw.orientations,
                                                           raw.times, shaped.positions, shaped.times);
    EXPECT_LE(RotationAngle(result.row(0), raw.orientations.row(0)), 1e-12) << trial;
    EXPECT_LE(RotationAngle(result.row(m - 1), raw.orientations.row(n - 1)), 1e-12) << trial;
    EXPECT_LE(LargestStep(result), (1.25 + 1e-9) * LargestStep(raw.orientations)) << trial;
    double turned = 0.0;
    for (Eigen::Index e = 1; tail && e < n; ++e) {
      const double step = RotationAngle(raw.orientations.row(e - 1), raw.orientations.row(e));
      turned += step;
      const bool turn_ends =
          step > 0.0 && (e + 1 == n || RotationAngle(raw.orientations.row(e),
                                                     raw.orientations.row(e + 1)) == 0.0);
      if (turn_ends) {
        const Eigen::Index row = std::min(e + delay, m - 1);
        EXPECT_GE(TurnedBy(result.row(row), raw.orientations), turned)
            << trial << ": the turn ending on raw sample " << e;
      }
    }
  }
}

// On a straight path that turns only while its tool moves, the shaped path
// (an average of the raw path's samples) is never shorter than the raw path
// was the delay earlier: the delayed raw clock never leads, and the
// orientations are those of the path length alone, to the bit, as with
// shaped samples that end long before the raw ones, which tell no delay.
// (Samples a quarter second apart keep every time difference exact.)
TEST(AlignOrientationsToTranslationPath, StraightPathsKeepThePathLengthTiming) {
  RandomPosePaths paths(19);
  for (int trial = 0; trial < 60; ++trial) {
    RawPath raw = paths.Next(true);
    ShapedPath shaped = AveragedWithItsPast(raw, paths.Count(5, 40), paths.Unit() < 0.7);
    raw.times = 0.25 * Eigen::VectorXd::LinSpaced(raw.times.size(), 0.0,
                                                  static_cast<double>(raw.times.size() - 1));
    shaped.times = 0.25 * Eigen::VectorXd::LinSpaced(shaped.times.size(), 0.0,
                                                     static_cast<double>(shaped.times.size() - 1));
    const Eigen::VectorXd early = shaped.times.array() - 1024.0;
    EXPECT_EQ(AlignOrientationsToTranslationPath(raw.positions, raw.orientations, raw.times,
                                                 shaped.positions, shaped.times),
              AlignOrientationsToTranslationPath(raw.positions, raw.orientations, raw.times,
                                                 shaped.positions, early))
        << trial;
  }
}

// Raw turns: `rows` rotations about z, 0.2 rad further at each
// sample up to sample `turns`, held after it.
RowMajorMatrix TurningAboutZ(Eigen::Index rows, Eigen::Index turns) {
  RowMajorMatrix orientations(rows, 4);
  for (Eigen::Index k = 0; k < rows; ++k) {
    orientations.row(k) = AboutZ(0.2 * static_cast<double>(std::min(k, turns))).transpose();
  }
  return orientations;
}

// A raw tool that turns 0.2 rad a second, 0.4 rad while it moves 2 m and
// 0.4 rad more in place, then rests 2 s (raw samples 1 s apart); shaped
// samples that arrive at 2 m on the fourth and rest there for eight more.
// Where a call returns only the leading rows, the rows past them still tell
// the delay (4 s: the sample before the last meets the raw end), so the turn
// in place follows the delayed clock, raw times 3 and 4 on shaped samples 7
// and 8. Without `arrive` the returned rows are the leading rows of the whole
// result, mid-turn where they end mid-turn. With it they are the same rows
// where the turn ends by the sample before their last; otherwise the delayed
// clock catches up with the turn's end by that sample, from sample 5 on, no
// step turning faster than 1.25 times the raw command's turn in a sample.
TEST(AlignOrientationsToTranslationPath, ReturnedRowsAreTimedByTheRowsPastThem) {
  const RowMajorMatrix orientations = TurningAboutZ(7, 4);
  const RowMajorMatrix raw = AlongX({0, 1, 2, 2, 2, 2, 2});
  const Eigen::VectorXd raw_times = Eigen::VectorXd::LinSpaced(7, 0.0, 6.0);
  const RowMajorMatrix shaped = AlongX({0, 0.5, 1.5, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  const Eigen::VectorXd shaped_times = Eigen::VectorXd::LinSpaced(12, 0.0, 11.0);
  const auto aligned = [&](std::optional<ReturnedShapedRows> returned) {
    return AlignOrientationsToTranslationPath(raw, orientations, raw_times, shaped, shaped_times,
                                              returned);
  };
  const RowMajorMatrix whole = aligned(std::nullopt);
  const RowMajorMatrix expected = SlerpQuaternionSequence(
      raw_times, orientations, Vec({0, 0.5, 1.5, 2, 2, 2, 2, 3, 4, 5, 6, 6}));
  EXPECT_TRUE(whole.isApprox(expected, kTol)) << whole;
  EXPECT_EQ(aligned(ReturnedShapedRows{8, false}), whole.topRows(8));
  EXPECT_EQ(aligned(ReturnedShapedRows{10, true}), whole.topRows(10));
  const RowMajorMatrix arriving = aligned(ReturnedShapedRows{9, true});
  ASSERT_EQ(arriving.rows(), 9);
  EXPECT_EQ(arriving.topRows(5), whole.topRows(5));
  EXPECT_GT(RotationAngle(arriving.row(6), whole.row(6)), 0.1);
  EXPECT_LE(RotationAngle(arriving.row(7), orientations.row(6)), kTol);
  EXPECT_LE(RotationAngle(arriving.row(8), orientations.row(6)), kTol);
  EXPECT_LE(LargestStep(arriving), (1.25 + 1e-9) * LargestStep(orientations));
}

// Rows that arrive within themselves and end with the raw ones (a hand-over
// that reaches the goal by the command's last sample) have no row past the
// command to delay the turns by: the raw clock itself times them, so the
// turn that ends on raw sample 3 ends on row 3, though the lagging path
// length alone would reach it only along the blend to the last orientation
// (row 5, two rows late).
TEST(AlignOrientationsToTranslationPath, RowsThatArriveByTheRawEndTurnByTheRawClock) {
  const RowMajorMatrix orientations = TurningAboutZ(7, 3);
  const RowMajorMatrix raw = AlongX({0, 1, 2, 2, 2, 2, 2});
  const Eigen::VectorXd times = Eigen::VectorXd::LinSpaced(7, 0.0, 6.0);
  const RowMajorMatrix arriving = AlignOrientationsToTranslationPath(
      raw, orientations, times, AlongX({0, 0.5, 1.5, 2, 2, 2, 2}), times, ReturnedShapedRows{7, true});
  EXPECT_TRUE(arriving.isApprox(orientations, kTol)) << arriving;
}

// The angle about z of each orientation (rows of rotations about z).
std::vector<double> AnglesAboutZ(const RowMajorMatrix& orientations) {
  std::vector<double> angles;
  for (Eigen::Index k = 0; k < orientations.rows(); ++k) {
    angles.push_back(2.0 * std::atan2(orientations(k, 2), orientations(k, 3)));
  }
  return angles;
}

// A raw tool that moves 1 m along a quintic over 10 samples, then turns
// 0.5 rad in place along a quintic over 20 (samples 0.1 s apart); shaped
// samples that lag it, with 60 rows past the raw ones, over which the whole
// result turns. Returned rows that end a few samples before that turn does
// and arrive within themselves catch up with it gently: the tool's turning
// speed changes from row to row no more than 1.5 times as fast as the raw
// command's does, where stopping the delayed clock at the end would change it
// by the raw turn's own speed in one row.
TEST(AlignOrientationsToTranslationPath, AnArrivalBeforeTheTurnEndsCatchesUpGently) {
  const Eigen::Index n = 32;
  RowMajorMatrix raw = RowMajorMatrix::Zero(n, 3);
  RowMajorMatrix orientations(n, 4);
  Eigen::VectorXd raw_times(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    raw(k, 0) = Quintic(std::min(static_cast<double>(k) / 10.0, 1.0));
    const double turned = Quintic(std::clamp(static_cast<double>(k - 11) / 20.0, 0.0, 1.0));
    orientations.row(k) = AboutZ(0.5 * turned).transpose();
    raw_times[k] = 0.1 * static_cast<double>(k);
  }
  const Eigen::Index m = n + 60;
  RowMajorMatrix shaped = RowMajorMatrix::Zero(m, 3);
  Eigen::VectorXd shaped_times(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    shaped(k, 0) = Quintic(std::min(static_cast<double>(k) / 16.0, 1.0));
    shaped_times[k] = 0.1 * static_cast<double>(k);
  }
  const auto second_differences = [](const std::vector<double>& angles) {
    double largest = 0.0;
    for (std::size_t k = 2; k < angles.size(); ++k) {
      largest = std::max(largest, std::abs(angles[k] - 2.0 * angles[k - 1] + angles[k - 2]));
    }
    return largest;
  };
  const std::vector<double> raw_angles = AnglesAboutZ(orientations);
  const std::vector<double> whole = AnglesAboutZ(
      AlignOrientationsToTranslationPath(raw, orientations, raw_times, shaped, shaped_times));
  for (const Eigen::Index count : {m - 4, m - 6}) {
    // The rows past the returned ones still turn.
    ASSERT_GT(whole.back() - whole[static_cast<std::size_t>(count - 1)], 1e-4) << count;
    const std::vector<double> arriving = AnglesAboutZ(AlignOrientationsToTranslationPath(
        raw, orientations, raw_times, shaped, shaped_times, ReturnedShapedRows{count, true}));
    EXPECT_NEAR(arriving.back(), 0.5, 1e-12) << count;
    EXPECT_NEAR(arriving[arriving.size() - 2], 0.5, 1e-12) << count;
    EXPECT_LE(second_differences(arriving), 1.5 * second_differences(raw_angles)) << count;
  }
}

// Shaped samples that lag a few raw ones, each of which turns, and end with
// them: arriving at rest a sample before the last would crowd the whole turn
// into the samples before, so the last sample arrives instead, and no step
// turns faster than 1.25 times the raw command's turn in a sample.
TEST(AlignOrientationsToTranslationPath, AShortPathTurningInEverySampleArrivesOnItsLastSample) {
  for (const Eigen::Index n : {3, 4, 5, 8}) {
    RawPath raw{AlongX(std::vector<double>(static_cast<std::size_t>(n), 0.0)),
                RowMajorMatrix(n, 4), Eigen::VectorXd(n)};
    for (Eigen::Index k = 0; k < n; ++k) {
      raw.positions(k, 0) = 0.002 * static_cast<double>(k);
      raw.orientations.row(k) = AboutZ(0.04 * static_cast<double>(k)).transpose();
      raw.times[k] = 0.004 * static_cast<double>(k);
    }
    const ShapedPath shaped = AveragedWithItsPast(raw, 2, false);
    const auto result = AlignOrientationsToTranslationPath(raw.positions, raw.orientations,
                                                           raw.times, shaped.positions, shaped.times);
    EXPECT_LE(RotationAngle(result.row(n - 1), raw.orientations.row(n - 1)), 1e-12) << n;
    EXPECT_LE(LargestStep(result), (1.25 + 1e-9) * 0.04) << n;
  }
}

// A tool that moves 1 m over two of `rows` raw samples 1 s apart and rests,
// and a shaped path that arrives three samples later and rests for three
// samples past the raw ones.
struct MoveThenRest {
  RowMajorMatrix positions;
  RowMajorMatrix shaped;
  Eigen::VectorXd raw_times;
  Eigen::VectorXd shaped_times;
};

MoveThenRest MovingThenResting(Eigen::Index rows) {
  std::vector<double> raw(static_cast<std::size_t>(rows), 1.0);
  raw[0] = 0.0;
  raw[1] = 0.5;
  std::vector<double> shaped(static_cast<std::size_t>(rows + 3), 1.0);
  const std::vector<double> arriving{0, 0.2, 0.5, 0.8, 0.9};
  std::copy(arriving.begin(), arriving.end(), shaped.begin());
  MoveThenRest path{AlongX(raw), AlongX(shaped), Eigen::VectorXd(rows),
                    Eigen::VectorXd(rows + 3)};
  for (Eigen::Index k = 0; k < rows + 3; ++k) {
    path.shaped_times[k] = static_cast<double>(k);
    if (k < rows) {
      path.raw_times[k] = static_cast<double>(k);
    }
  }
  return path;
}

// A planner's renormalisation leaves noise of 1e-16 to 1e-15 on an
// orientation it holds. Noise below 1e-9 rad on the held samples of a path
// that moves, turns in place and rests changes nothing, to the bit; a drift
// below 1e-9 rad a sample still ends on the last orientation within 1e-9 rad;
// and a held sample written with the other sign keeps it.
TEST(AlignOrientationsToTranslationPath, RoundingChangesOfAHeldOrientationAreHeld) {
  const MoveThenRest path = MovingThenResting(10);
  const RowMajorMatrix& positions = path.positions;
  const RowMajorMatrix& shaped = path.shaped;
  const Eigen::VectorXd& raw_times = path.raw_times;
  const Eigen::VectorXd& shaped_times = path.shaped_times;
  RowMajorMatrix clean(10, 4);
  const std::vector<double> about_z{0, 0.1, 0.2, 0.3, 0.5, 0.6, 0.6, 0.6, 0.6, 0.6};
  for (Eigen::Index k = 0; k < 10; ++k) {
    clean.row(k) = AboutZ(about_z[static_cast<std::size_t>(k)]).transpose();
  }
  const auto aligned = [&](const RowMajorMatrix& orientations) {
    return AlignOrientationsToTranslationPath(positions, orientations, raw_times, shaped,
                                              shaped_times);
  };
  const RowMajorMatrix expected = aligned(clean);
  std::mt19937 random(3);
  std::normal_distribution<double> normal;
  for (const double noise : {1e-16, 1e-15, 1e-12, 1e-10}) {
    RowMajorMatrix noisy = clean;
    for (Eigen::Index k = 6; k < 10; ++k) {
      for (Eigen::Index c = 0; c < 4; ++c) {
        noisy(k, c) += noise * normal(random);
      }
    }
    EXPECT_EQ(aligned(noisy), expected) << noise;
  }
  RowMajorMatrix drifting = clean;
  for (Eigen::Index k = 6; k < 10; ++k) {
    drifting.row(k) = AboutZ(0.6 + 3e-10 * static_cast<double>(k - 5)).transpose();
  }
  EXPECT_LE(RotationAngle(aligned(drifting).row(12), drifting.row(9)), 1e-9);
  RowMajorMatrix flipped = clean;
  flipped.row(9) = -clean.row(9);
  flipped(9, 3) += 1e-16;
  EXPECT_EQ(aligned(flipped).row(12), -expected.row(12));
}

// A turn whose last step (7e-10 rad) lies below the threshold leaves the
// orientation held so far that far short of the one the command then rests
// on. Noise below 1e-9 rad on a sample of that rest, the last one included,
// is measured against the rest: it changes nothing, to the bit, also where it
// turns away from the orientation held so far, beyond the threshold from it.
struct NoisyRestSample {
  const char* label;
  Eigen::Index row;
  double angle_rad;
  Eigen::Vector3d axis;
};

class RoundingOnARestAfterATurn : public ::testing::TestWithParam<NoisyRestSample> {};

TEST_P(RoundingOnARestAfterATurn, ChangesNothing) {
  const NoisyRestSample& c = GetParam();
  const MoveThenRest path = MovingThenResting(12);
  RowMajorMatrix clean(12, 4);
  const std::vector<double> about_z{0, 0.1, 0.2, 0.3, 0.5, 0.6};
  for (Eigen::Index k = 0; k < 12; ++k) {
    clean.row(k) =
        AboutZ(k < 6 ? about_z[static_cast<std::size_t>(k)] : 0.6 + 7e-10).transpose();
  }
  RowMajorMatrix noisy = clean;
  const Eigen::Quaterniond rest(clean(c.row, 3), clean(c.row, 0), clean(c.row, 1),
                                clean(c.row, 2));
  noisy.row(c.row) =
      (Eigen::Quaterniond(Eigen::AngleAxisd(c.angle_rad, c.axis.normalized())) * rest)
          .coeffs()
          .transpose();
  for (const auto& returned :
       {std::optional<ReturnedShapedRows>{}, std::optional(ReturnedShapedRows{15, true})}) {
    EXPECT_EQ(AlignOrientationsToTranslationPath(path.positions, noisy, path.raw_times, path.shaped,
                                                 path.shaped_times, returned),
              AlignOrientationsToTranslationPath(path.positions, clean, path.raw_times, path.shaped,
                                                 path.shaped_times, returned));
  }
  EXPECT_EQ(HoldRoundingOrientationChanges(noisy), HoldRoundingOrientationChanges(clean));
}

INSTANTIATE_TEST_SUITE_P(
    AlignOrientationsToTranslationPath, RoundingOnARestAfterATurn,
    ::testing::Values(NoisyRestSample{"FirstRestSampleOnward", 6, 9e-10, {0, 0, 1}},
                      NoisyRestSample{"FirstRestSampleBack", 6, -9e-10, {0, 0, 1}},
                      NoisyRestSample{"MidRestOnward", 8, 9e-10, {0, 0, 1}},
                      NoisyRestSample{"MidRestAside", 8, 9.9e-10, {1, -0.5, 0.2}},
                      NoisyRestSample{"LastSampleOnward", 11, 9.9e-10, {0, 0, 1}},
                      NoisyRestSample{"LastSampleBack", 11, -9.9e-10, {0, 0, 1}}),
    [](const auto& info) { return info.param.label; });

// A planner that re-normalises or re-computes every sample leaves noise on
// every row of a hold, so that no two neighbouring rows are equal: each row
// lies within 1e-9 rad of the orientation on which the hold begins, up to
// twice that from its neighbours. Such noise changes nothing, to the bit, on
// holds of any length: after a turn whose last steps lie below the threshold
// (a quintic's at 1 kHz), where the hold's orientation is the one the turn
// comes to rest on, not the one it held before those steps; and before a turn
// whose first steps lie below it, even below rounding.
struct NoisyHold {
  const char* label;
  std::vector<double> last_steps_rad;  // the turn's steps below the threshold, about z
  Eigen::Index rest_rows;
  std::vector<double> then_about_x_rad;  // a turn after the rest, its angles from the rest
};

class NoiseOnEveryRowOfAHold : public ::testing::TestWithParam<NoisyHold> {};

TEST_P(NoiseOnEveryRowOfAHold, ChangesNothing) {
  const NoisyHold& c = GetParam();
  std::vector<double> about_z{0.0, 0.05, 0.15, 0.25, 0.3};
  for (const double step : c.last_steps_rad) {
    about_z.push_back(about_z.back() + step);
  }
  const auto turned = static_cast<Eigen::Index>(about_z.size());
  const Eigen::Quaterniond rest(Eigen::AngleAxisd(about_z.back(), Eigen::Vector3d::UnitZ()));
  const std::vector<double>& about_x = c.then_about_x_rad;
  const Eigen::Index rows = turned + c.rest_rows + static_cast<Eigen::Index>(about_x.size());
  RowMajorMatrix clean(rows, 4);
  for (Eigen::Index k = 0; k < rows; ++k) {
    Eigen::Quaterniond q = rest;
    if (k < turned) {
      q = Eigen::AngleAxisd(about_z[static_cast<std::size_t>(k)], Eigen::Vector3d::UnitZ());
    } else if (k >= turned + c.rest_rows) {
      q = Eigen::AngleAxisd(about_x[static_cast<std::size_t>(k - turned - c.rest_rows)],
                            Eigen::Vector3d::UnitX()) *
          rest;
    }
    clean.row(k) = q.coeffs().transpose();
  }
  // The tool moves along x while the orientation turns, then stands still;
  // the shaped tool arrives three samples later.
  std::vector<double> raw_x(static_cast<std::size_t>(rows), 1.0);
  std::vector<double> shaped_x(static_cast<std::size_t>(rows + 3), 1.0);
  for (Eigen::Index k = 0; k < turned; ++k) {
    raw_x[static_cast<std::size_t>(k)] = static_cast<double>(k) / static_cast<double>(turned - 1);
    shaped_x[static_cast<std::size_t>(k + 3)] = raw_x[static_cast<std::size_t>(k)];
  }
  std::fill(shaped_x.begin(), shaped_x.begin() + 3, 0.0);
  Eigen::VectorXd raw_times(rows);
  Eigen::VectorXd shaped_times(rows + 3);
  for (Eigen::Index k = 0; k < rows + 3; ++k) {
    shaped_times[k] = static_cast<double>(k);
    if (k < rows) {
      raw_times[k] = static_cast<double>(k);
    }
  }
  const auto aligned = [&](const RowMajorMatrix& orientations) {
    return AlignOrientationsToTranslationPath(AlongX(raw_x), orientations, raw_times,
                                              AlongX(shaped_x), shaped_times);
  };
  const RowMajorMatrix held = HoldRoundingOrientationChanges(clean);
  // The hold is the rest itself: the turn's last steps are not rounding.
  for (Eigen::Index k = turned - 1; k < turned + c.rest_rows; ++k) {
    EXPECT_EQ(held.row(k), clean.row(turned - 1)) << k;
  }
  const RowMajorMatrix expected = aligned(clean);
  std::uniform_real_distribution<double> angle(1e-10, 0.99e-9);
  std::normal_distribution<double> normal;
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    std::mt19937 random(seed);
    RowMajorMatrix noisy = clean;
    // Every row of the rest after the one it begins on.
    for (Eigen::Index k = turned; k < turned + c.rest_rows; ++k) {
      const Eigen::Vector3d axis(normal(random), normal(random), normal(random));
      noisy.row(k) =
          (Eigen::Quaterniond(Eigen::AngleAxisd(angle(random), axis.normalized())) * rest)
              .normalized()
              .coeffs()
              .transpose();
    }
    EXPECT_EQ(HoldRoundingOrientationChanges(noisy), held) << seed;
    EXPECT_EQ(aligned(noisy), expected) << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AlignOrientationsToTranslationPath, NoiseOnEveryRowOfAHold,
    ::testing::Values(
        NoisyHold{"AfterATurn", {}, 40, {}},
        NoisyHold{"AfterStepsBelowTheThreshold", {6.7e-10, 2e-10}, 40, {}},
        NoisyHold{"AfterOneStepJustBelowIt", {9.9e-10}, 40, {}},
        NoisyHold{"AfterStepsAddingUpBeyondIt", {6e-10, 5e-10, 4e-10}, 40, {}},
        NoisyHold{"ShortBeforeATurn", {6.7e-10, 2e-10}, 2, {2e-10, 8.7e-10, 1e-3, 6e-3, 0.02, 0.03}},
        NoisyHold{"LongBeforeATurn", {6.7e-10, 2e-10}, 300, {2e-10, 8.7e-10, 1e-3, 6e-3, 0.02, 0.03}},
        NoisyHold{"BeforeATurnStartingBelowRounding",
                  {},
                  40,
                  {1e-14, 6.1e-13, 5.6e-12, 4.6e-11, 3.5e-10, 2.3e-9, 1e-8, 1e-7, 1e-6}}),
    [](const auto& info) { return info.param.label; });

// A turn whose last step (1.4e-9 rad) lies just above the threshold, then
// rest: rounding on the rest's first sample that turns it back, within the
// threshold of the sample before, and aside, belongs to the rest all the
// same, and changes nothing.
TEST(AlignOrientationsToTranslationPath, RoundingOnARestAfterAStepJustAboveTheThreshold) {
  const MoveThenRest path = MovingThenResting(10);
  const std::vector<double> about_z{0, 0.1, 0.2, 0.3, 0.3 + 1.4e-9};
  RowMajorMatrix clean(10, 4);
  for (Eigen::Index k = 0; k < 10; ++k) {
    clean.row(k) = AboutZ(about_z[static_cast<std::size_t>(std::min<Eigen::Index>(k, 4))]).transpose();
  }
  RowMajorMatrix noisy = clean;
  const Eigen::Quaterniond rest(clean(4, 3), clean(4, 0), clean(4, 1), clean(4, 2));
  noisy.row(4) = (Eigen::Quaterniond(Eigen::AngleAxisd(0.4e-9, Eigen::Vector3d::UnitX())) *
                  Eigen::Quaterniond(Eigen::AngleAxisd(-0.9e-9, Eigen::Vector3d::UnitZ())) * rest)
                     .coeffs()
                     .transpose();
  EXPECT_EQ(HoldRoundingOrientationChanges(noisy), HoldRoundingOrientationChanges(clean));
  EXPECT_EQ(AlignOrientationsToTranslationPath(path.positions, noisy, path.raw_times, path.shaped,
                                               path.shaped_times),
            AlignOrientationsToTranslationPath(path.positions, clean, path.raw_times, path.shaped,
                                               path.shaped_times));
}

// A turn the raw tool makes standing still just after its first sample,
// which the shaped tool passes within a sample: no deadline makes it that
// early (the path length, not the delayed clock or the arrival, reaches it
// there), so it comes later, at 1.25 times the raw command's largest turn in
// a sample from the first row, rather than faster, evenly from the first row.
TEST(AlignOrientationsToTranslationPath, AnEarlyTurnInPlaceComesLaterRatherThanFaster) {
  const RowMajorMatrix positions = AlongX({0, 1, 1, 1, 1, 1, 1.001, 2, 3, 3, 3});
  const RowMajorMatrix shaped = AlongX({0, 0.6, 1.05, 1.8, 2.5, 2.9, 3, 3, 3, 3, 3});
  Eigen::VectorXd times(11);
  RowMajorMatrix orientations(11, 4);
  const std::vector<double> about_z{0, 0, 0.1, 0.2, 0.3, 0.4};
  for (Eigen::Index k = 0; k < 11; ++k) {
    times[k] = static_cast<double>(k);
    orientations.row(k) = AboutZ(k < 6 ? about_z[static_cast<std::size_t>(k)] : 0.4).transpose();
  }
  const RowMajorMatrix result =
      AlignOrientationsToTranslationPath(positions, orientations, times, shaped, times);
  EXPECT_LE(LargestStep(result), (1.25 + 1e-9) * 0.1);
  EXPECT_EQ(result.row(0), orientations.row(0));
  EXPECT_LE(RotationAngle(result.row(10), orientations.row(10)), 1e-12);
}

// Rows that arrive at rest by row 4, long before the raw tool ends its turn
// in place (0.7 rad over raw samples 2 to 9): the delayed clock catches up
// over the whole output, and on row 3 it is due at 0.548 rad, faster than
// 1.25 times the raw pace from the first row. That deadline raises the pace,
// as the arrival's does: the rows keep the clock and arrive on row 4.
TEST(AlignOrientationsToTranslationPath, TheDelayedClocksDeadlineRaisesThePace) {
  const RowMajorMatrix positions = AlongX({0, 1, 2, 2, 2, 2, 2, 2, 2, 2});
  const RowMajorMatrix shaped = AlongX({0, 0.5, 1.5, 2, 2, 2});
  Eigen::VectorXd raw_times(10);
  RowMajorMatrix orientations(10, 4);
  for (Eigen::Index k = 0; k < 10; ++k) {
    raw_times[k] = static_cast<double>(k);
    orientations.row(k) = AboutZ(0.1 * static_cast<double>(std::max<Eigen::Index>(k - 2, 0))).transpose();
  }
  const Eigen::VectorXd shaped_times = raw_times.head(6);
  const std::vector<double> angles = AnglesAboutZ(AlignOrientationsToTranslationPath(
      positions, orientations, raw_times, shaped, shaped_times, ReturnedShapedRows{6, true}));
  // Raw time 3 + 5 * SmoothStep(3 / 4) on the clock: 0.1 rad per second from 2 s.
  EXPECT_NEAR(angles[3], 0.1 * (3.0 + 5.0 * 0.896484375 - 2.0), 1e-12);
  EXPECT_NEAR(angles[4], 0.7, 1e-12);
  EXPECT_NEAR(angles[5], 0.7, 1e-12);
}

// The query time between two keys is (1 - l) * T(p-1) + l * T(p), one fused
// multiply-add of (1 - l) and T(p-1) onto l * T(p). Raw samples 1 m apart
// along x make the path lengths, and so l, exact; the result must equal the
// interpolation at those query times bit for bit.
TEST(AlignOrientationsToTranslationPath, QueryTimesInterpolateKeyTimesExactly) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> step(0.01, 0.7);
  std::uniform_real_distribution<double> covered(0.0, 5.0);
  RawPath raw = MakeRawPath({0, 1, 2, 3, 4, 5});
  raw.times[0] = 0.3;
  for (Eigen::Index k = 1; k < raw.times.size(); ++k) {
    raw.times[k] = raw.times[k - 1] + step(random);
  }
  const Eigen::Index shaped_count = 400;
  std::vector<double> lengths;
  for (Eigen::Index k = 0; k < shaped_count; ++k) {
    lengths.push_back(covered(random));
  }
  std::sort(lengths.begin(), lengths.end());
  // The shaped path covers the whole raw one.
  lengths.front() = 0.0;
  lengths.back() = 5.0;
  // A shaped path monotone along x; its path length is read back from the
  // path coordinate (the running sum rounds).
  RowMajorMatrix shaped = RowMajorMatrix::Zero(shaped_count, 3);
  for (Eigen::Index k = 0; k < shaped_count; ++k) {
    shaped(k, 0) = lengths[static_cast<std::size_t>(k)];
  }
  Eigen::VectorXd expected_times(shaped_count);
  const Eigen::VectorXd shaped_path = shaper::JointPathCoordinate(shaped);
  for (Eigen::Index k = 0; k < shaped_count; ++k) {
    const double c = shaped_path[k];
    const auto p = static_cast<Eigen::Index>(std::floor(c)) + 1;
    const double l = c - static_cast<double>(p - 1);
    expected_times[k] = p > 5 ? raw.times[5]
                              : std::fma(1.0 - l, raw.times[p - 1], l * raw.times[p]);
  }
  // Shaped samples 100 s apart turn slower than the raw command everywhere.
  Eigen::VectorXd shaped_times(shaped_count);
  for (Eigen::Index k = 0; k < shaped_count; ++k) {
    shaped_times[k] = 100.0 * static_cast<double>(k);
  }
  const auto result = AlignOrientationsToTranslationPath(raw.positions, raw.orientations, raw.times,
                                                         shaped, shaped_times);
  const auto expected = SlerpQuaternionSequence(raw.times, raw.orientations, expected_times);
  EXPECT_EQ(result, expected);
}

TEST(AlignOrientationsToTranslationPath, ChecksInOrder) {
  const RawPath raw = MakeRawPath({0, 1, 2});
  const RowMajorMatrix shaped = Rows({{0, 0, 0}, {1, 0, 0}});
  const Eigen::VectorXd shaped_t = Vec({0, 1});
  const auto call = [&](const RowMajorMatrix& rp, const RowMajorMatrix& ro,
                        const Eigen::VectorXd& rt, const RowMajorMatrix& sp,
                        const Eigen::VectorXd& st,
                        std::optional<ReturnedShapedRows> returned = std::nullopt) {
    return [=] { AlignOrientationsToTranslationPath(rp, ro, rt, sp, st, returned); };
  };
  ExpectError(call(RowMajorMatrix(0, 3), raw.orientations, raw.times, RowMajorMatrix(0, 3), shaped_t),
              ErrorCode::InvalidArgument,
              "raw_positions_m must be a nonempty finite matrix shaped (N, 3)", "raw_positions_m");
  ExpectError(call(raw.positions, raw.orientations, raw.times, Rows({{0, NAN, 0}}), Vec({0})),
              ErrorCode::InvalidArgument,
              "shaped_positions_m must be a nonempty finite matrix shaped (N, 3)",
              "shaped_positions_m");
  ExpectError(call(raw.positions, raw.orientations, Vec({0, 1}), shaped, Vec({0})),
              ErrorCode::InvalidArgument, "raw_time length mismatch", "raw_time_s");
  ExpectError(call(raw.positions, raw.orientations, raw.times, shaped, Vec({0})),
              ErrorCode::InvalidArgument, "shaped_time length mismatch", "shaped_time_s");
  ExpectError(call(raw.positions, RowMajorMatrix::Zero(3, 4), Vec({NAN, 0, 0}), shaped, shaped_t),
              ErrorCode::InvalidArgument, "orientation quaternions must have nonzero norm",
              "orientations_xyzw");
  ExpectError(call(raw.positions, raw.orientations.topRows(2), raw.times, shaped, shaped_t),
              ErrorCode::InvalidArgument, "raw orientation sample count mismatch",
              "raw_orientations_xyzw");
  ExpectError(call(raw.positions, raw.orientations, raw.times, shaped, Vec({0, INFINITY})),
              ErrorCode::InvalidArgument, "task-space times must be finite", "time_s");
  ExpectError(call(raw.positions, raw.orientations, Vec({0, 2, 1}), shaped, shaped_t),
              ErrorCode::InvalidArgument, "raw_time must be nondecreasing", "raw_time_s");
  for (const Eigen::Index count : {0, 3}) {
    ExpectError(call(raw.positions, raw.orientations, raw.times, shaped, shaped_t,
                     ReturnedShapedRows{count, true}),
                ErrorCode::InvalidArgument,
                "the returned rows must number 1 to the shaped sample count", "returned");
  }
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
