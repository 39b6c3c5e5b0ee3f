/*
 * Checks the vibration-weight helpers against boundary cases and hand-computed numbers, so
 * comparisons are exact or within 1e-15. It covers the three range validators and raw/shaped
 * blending with one weight or one weight per row. It also covers a shaped tail blended against a
 * held raw endpoint, the cumulative joint-space path length and the clamped quintic Smootherstep.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/smootherstep.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::native::ShapedTrajectory;
using vantrel::util::Smootherstep;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row per validator probe: an accepted value must come back unchanged, while a rejected one
// must throw with message, which accepted rows ignore.
struct ValidatorCase {
  const char* name;
  double (*validate)(double);
  double value;
  bool accepted;
  const char* message;
};

class ValidatorTest : public ::testing::TestWithParam<ValidatorCase> {};

TEST_P(ValidatorTest, AcceptsItsRangeOnly) {
  const ValidatorCase& c = GetParam();
  if (c.accepted) {
    EXPECT_EQ(c.validate(c.value), c.value);
  } else {
    ExpectInvalidArgument([&] { c.validate(c.value); }, c.message);
  }
}

constexpr const char* kWeight = "vibration_shaping_weight must be in [0.0, 1.0]";
constexpr const char* kTransition = "vibration_weight_transition_s must be non-negative";
constexpr const char* kRate = "vibration_weight_rate_per_s must be positive";

// The rows sit on each range boundary. The weight accepts both ends of [0, 1] but rejects 1e-7
// beyond either end and NaN. A zero transition is accepted while -1e-9 and infinity are not. The
// rate must be strictly positive and finite, so 1e-9 passes and zero, infinity and NaN fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidatorTest,
    ::testing::Values(ValidatorCase{"WeightZero", ValidateVibrationShapingWeight, 0.0, true, kWeight},
                      ValidatorCase{"WeightOne", ValidateVibrationShapingWeight, 1.0, true, kWeight},
                      ValidatorCase{"WeightAboveOne", ValidateVibrationShapingWeight, 1.0000001, false, kWeight},
                      ValidatorCase{"WeightBelowZero", ValidateVibrationShapingWeight, -0.0000001, false, kWeight},
                      ValidatorCase{"WeightNaN", ValidateVibrationShapingWeight, kNaN, false, kWeight},
                      ValidatorCase{"TransitionZero", ValidateVibrationWeightTransitionS, 0.0, true, kTransition},
                      ValidatorCase{"TransitionNegative", ValidateVibrationWeightTransitionS, -1e-9, false, kTransition},
                      ValidatorCase{"TransitionInfinite", ValidateVibrationWeightTransitionS, kInf, false, kTransition},
                      ValidatorCase{"RateTiny", ValidateVibrationWeightRatePerS, 1e-9, true, kRate},
                      ValidatorCase{"RateZero", ValidateVibrationWeightRatePerS, 0.0, false, kRate},
                      ValidatorCase{"RateInfinite", ValidateVibrationWeightRatePerS, kInf, false, kRate},
                      ValidatorCase{"RateNaN", ValidateVibrationWeightRatePerS, kNaN, false, kRate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlendArraysTest, SingleAndPerSampleWeights) {
  BlendMatrix raw(3, 2);
  raw << 1.0, 2.0, 3.0, 4.0, 5.0, 6.0;
  BlendMatrix shaped(3, 2);
  shaped << 0.1, -7.0, 0.3, 1e-3, 9.0, 0.7;
  EXPECT_EQ(BlendArrays(raw, shaped, 0.0), raw);
  EXPECT_EQ(BlendArrays(raw, shaped, 1.0), shaped);
  // A scalar weight w gives (1 - w) * raw + w * shaped, so 0.25 yields three quarters raw plus one
  // quarter shaped.
  const BlendMatrix quarter = BlendArrays(raw, shaped, 0.25);
  EXPECT_TRUE(quarter.isApprox(0.75 * raw + 0.25 * shaped, 1e-15));
  Eigen::VectorXd weights(3);
  weights << 0.0, 1.0, 1.5;  // extrapolation is the caller's business
  // Row i is blended with weights(i): row 0 stays raw and row 1 becomes shaped. Row 2 puts 1 - 1.5
  // = -0.5 on raw, so its first entry is -2.5 + 13.5 = 11.
  const BlendMatrix per_row = BlendArrays(raw, shaped, weights);
  EXPECT_EQ(per_row.row(0), raw.row(0));
  EXPECT_EQ(per_row.row(1), shaped.row(1));
  EXPECT_DOUBLE_EQ(per_row(2, 0), -0.5 * 5.0 + 1.5 * 9.0);
  EXPECT_EQ(BlendArrays(BlendMatrix(0, 2), BlendMatrix(0, 2), Eigen::VectorXd()).rows(), 0);

  // A weight count that differs from the row count throws; here four weights meet three rows.
  ExpectInvalidArgument([&] { BlendArrays(raw, shaped, Eigen::VectorXd::Zero(4)); },
                        "per-sample shaping weights must match the sample count");
  // The shape is checked before any weight is looked at.
  ExpectInvalidArgument([] { BlendArrays(BlendMatrix(3, 2), BlendMatrix(2, 3), Eigen::VectorXd()); },
                        "raw and shaped arrays must have the same shape");
}

// Eigen's Random fills the fields with entries in [-1, 1], so blends are checked on arbitrary
// data; the time axis runs from zero in 0.1 s steps.
ShapedTrajectory Tail(Eigen::Index rows, Eigen::Index joints) {
  ShapedTrajectory tail;
  tail.positions = BlendMatrix::Random(rows, joints);
  tail.velocities = BlendMatrix::Random(rows, joints);
  tail.accelerations = BlendMatrix::Random(rows, joints);
  tail.time = Eigen::VectorXd::LinSpaced(rows, 0.0, 0.1 * static_cast<double>(rows - 1));
  return tail;
}

TEST(BlendTailTest, HeldRawEndpoint) {
  const ShapedTrajectory tail = Tail(4, 3);
  const Eigen::VectorXd raw = Eigen::Vector3d(0.5, -1.0, 2.0);
  // Weight 0 keeps only the raw endpoint on every row. Because a held position does not move,
  // velocities and accelerations are exactly zero. The time axis is taken from the tail.
  const ShapedTrajectory held = BlendTailWithHeldRawEndpoint(raw, tail, 0.0);
  for (Eigen::Index i = 0; i < 4; ++i) {
    EXPECT_EQ(held.positions.row(i), raw.transpose());
  }
  EXPECT_TRUE(held.velocities.isZero(0.0));
  EXPECT_TRUE(held.accelerations.isZero(0.0));
  EXPECT_EQ(held.time, tail.time);

  const ShapedTrajectory full = BlendTailWithHeldRawEndpoint(raw, tail, 1.0);
  EXPECT_EQ(full.positions, tail.positions);
  EXPECT_EQ(full.velocities, tail.velocities);
  EXPECT_EQ(full.accelerations, tail.accelerations);

  // At weight 0.4 a position is 0.6 * raw + 0.4 * tail. Velocities and accelerations are just 0.4
  // times the tail's, since the held raw part contributes zero.
  const ShapedTrajectory part = BlendTailWithHeldRawEndpoint(raw, tail, 0.4);
  EXPECT_NEAR(part.positions(2, 1), 0.6 * -1.0 + 0.4 * tail.positions(2, 1), 1e-15);
  EXPECT_NEAR(part.accelerations(3, 2), 0.4 * tail.accelerations(3, 2), 1e-15);
}

// raw_position length is checked against the joint count first. Only then are the rows and joints
// of every field compared, tried here through time length and accelerations width.
TEST(BlendTailTest, ShapeChecksInOrder) {
  ShapedTrajectory seven = Tail(5, 7);
  seven.time.resize(2);  // inconsistent too, but the length check comes first
  ExpectInvalidArgument([&] { BlendTailWithHeldRawEndpoint(Eigen::VectorXd::Zero(6), seven, 0.5); },
                        "raw_position length mismatch");
  ExpectInvalidArgument([&] { BlendTailWithHeldRawEndpoint(Eigen::VectorXd::Zero(7), seven, 0.5); },
                        "shaped_tail fields must have matching sample and joint shapes");
  ShapedTrajectory narrow = Tail(5, 7);
  narrow.accelerations.resize(5, 6);
  ExpectInvalidArgument([&] { BlendTailWithHeldRawEndpoint(Eigen::VectorXd::Zero(7), narrow, 0.5); },
                        "shaped_tail fields must have matching sample and joint shapes");
}

// Rows are points in joint space, and the coordinate is the running sum of Euclidean step lengths.
// (0,0) to (3,4) is 5, the repeated point adds 0 and (3,4) to (6,8) adds 5, giving 0, 5, 5, 10.
TEST(JointPathCoordinateTest, CumulativeEuclideanLength) {
  BlendMatrix path(4, 2);
  path << 0, 0, 3, 4, 3, 4, 6, 8;
  const Eigen::VectorXd s = JointPathCoordinate(path);
  EXPECT_EQ(s, Eigen::Vector4d(0, 5, 5, 10));
  // No rows gives an empty vector, one row gives [0], and zero joints gives all zeros because
  // every step has length zero.
  EXPECT_EQ(JointPathCoordinate(BlendMatrix(0, 3)).size(), 0);
  EXPECT_EQ(JointPathCoordinate(BlendMatrix(1, 3)), Eigen::VectorXd::Zero(1));
  EXPECT_EQ(JointPathCoordinate(BlendMatrix(3, 0)), Eigen::VectorXd::Zero(3));
}

TEST(SmootherstepTest, ClampedQuintic) {
  EXPECT_EQ(Smootherstep(-1.0), 0.0);
  EXPECT_EQ(Smootherstep(0.0), 0.0);
  // 6/1024 - 15/256 + 10/64 = 0.005859375 - 0.05859375 + 0.15625 = 0.103515625, exact in binary.
  EXPECT_EQ(Smootherstep(0.25), 0.103515625);
  EXPECT_EQ(Smootherstep(0.5), 0.5);
  EXPECT_EQ(Smootherstep(1.0), 1.0);
  EXPECT_EQ(Smootherstep(2.0), 1.0);
  // Steps of 1/16 are exact in binary, so x reaches 1.0 exactly and both ends are covered.
  for (double x = 0.0; x <= 1.0; x += 0.0625) {
    EXPECT_NEAR(Smootherstep(x), 6 * std::pow(x, 5) - 15 * std::pow(x, 4) + 10 * std::pow(x, 3),
                1e-15);
    EXPECT_NEAR(Smootherstep(x) + Smootherstep(1.0 - x), 1.0, 1e-15);  // odd symmetry about 1/2
  }
  // Finite inputs outside [0, 1] clamp to 0 or 1, but infinity and NaN throw.
  ExpectInvalidArgument([] { Smootherstep(kInf); }, "unit_progress must be finite", "unit_progress");
  ExpectInvalidArgument([] { Smootherstep(kNaN); }, "unit_progress must be finite", "unit_progress");
}

}  // namespace
