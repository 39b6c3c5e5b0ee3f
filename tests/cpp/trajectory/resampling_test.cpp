/*
 * Tests resampling in four areas: parsing method and grid-mode names, the sample-aligned first
 * difference, the four time-grid modes, and linear and cubic resampling of a JointTrajectory, plus
 * sampling at given instants. Straight-line trajectories q = 2t show, through their resampled
 * values, which instant was evaluated. Seeded uneven grids repeat exactly from run to run. Grid
 * tests cover start times up to 1.7e9 s, where rounding of t0 + k dt decides whether an end is
 * snapped, appended or trimmed. Cubic output is compared with exact polynomials and with a dense
 * not-a-knot spline solved by LU. Failures are matched by message, and one by std::bad_alloc.
 */
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <tuple>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace {

using namespace vantrel::util::timing;

// This value makes a spacing, query instant or grid value non-finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the std::vector into an owning VectorXd through a map. The result does not point into
// values once the function returns.
Eigen::VectorXd Vec(std::vector<double> values) {
  return Eigen::Map<Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// Builds n evenly spaced instants from t0 to t_end with one joint at q = 2t. Halving a resampled
// position gives the instant it was evaluated at. With the default of two samples, cubic
// resampling also stays on the line.
JointTrajectory Line(double t0, double t_end, Eigen::Index n = 2) {
  const Eigen::VectorXd t = Eigen::VectorXd::LinSpaced(n, t0, t_end);
  RowMajorMatrix q(n, 1);
  q.col(0) = 2.0 * t;
  return JointTrajectory(q, std::nullopt, std::nullopt, t);
}

// Builds n instants from 0.1 s with seeded uniform steps in [min_step, max_step). Since min_step
// is positive, each grid strictly increases, and a given seed always gives the same grid.
Eigen::VectorXd UnevenTimes(Eigen::Index n, unsigned seed, double min_step = 0.002,
                            double max_step = 0.05) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> step(min_step, max_step);
  Eigen::VectorXd t(n);
  t[0] = 0.1;
  for (Eigen::Index i = 1; i < n; ++i) t[i] = t[i - 1] + step(generator);
  return t;
}

TEST(ParseTest, ExactTextsOnly) {
  EXPECT_EQ(ParseResamplingMethod("linear"), ResamplingMethod::Linear);
  EXPECT_EQ(ParseResamplingMethod("cubic"), ResamplingMethod::Cubic);
  EXPECT_EQ(ParseResamplingTimeGridMode("exact_dt_append_endpoint"),
            ResamplingTimeGridMode::ExactDtAppendEndpoint);
  EXPECT_EQ(ParseResamplingTimeGridMode("exact_dt_trim"), ResamplingTimeGridMode::ExactDtTrim);
  EXPECT_EQ(ParseResamplingTimeGridMode("exact_duration_adjust_dt"),
            ResamplingTimeGridMode::ExactDurationAdjustDt);
  EXPECT_EQ(ParseResamplingTimeGridMode("exact_dt_extend_endpoint"),
            ResamplingTimeGridMode::ExactDtExtendEndpoint);
  // Names are matched case-sensitively and spaces are not trimmed. The rejected text is quoted
  // back in the message.
  ExpectInvalidArgument([] { ParseResamplingMethod("Linear"); },
                        "Unsupported resampling method: 'Linear'.");
  ExpectInvalidArgument([] { ParseResamplingMethod(" cubic"); },
                        "Unsupported resampling method: ' cubic'.");
  // A mode must be given by its full name, so the shortened 'trim' fails.
  ExpectInvalidArgument([] { ParseResamplingTimeGridMode("trim"); },
                        "Unsupported resampling time-grid mode: 'trim'.");
}

TEST(FirstDifferenceTest, UniformAndInstants) {
  RowMajorMatrix signal(3, 1);
  signal << 0.0, 1.0, 3.0;
  RowMajorMatrix expected(3, 1);
  // Each row is the forward difference over the spacing, and the last row repeats the one before.
  // So 0, 1, 3 gives 1, 2, then 2 again.
  expected << 1.0, 2.0, 2.0;
  EXPECT_EQ(SampleAlignedFirstDifference(signal, 1.0), expected);
  // Given as instants instead of one spacing, the same unit steps produce the same result.
  EXPECT_EQ(SampleAlignedFirstDifference(signal, Vec({0.0, 1.0, 2.0})), expected);
  // One row: zeros, the spacing is never looked at.
  const RowMajorMatrix one = RowMajorMatrix::Ones(1, 2);
  EXPECT_EQ(SampleAlignedFirstDifference(one, kNaN), RowMajorMatrix::Zero(1, 2));
  EXPECT_EQ(SampleAlignedFirstDifference(one, Vec({})), RowMajorMatrix::Zero(1, 2));
  // No rows: the spacing is still checked.
  EXPECT_EQ(SampleAlignedFirstDifference(RowMajorMatrix(0, 2), 0.5).rows(), 0);
  ExpectInvalidArgument([] { SampleAlignedFirstDifference(RowMajorMatrix(0, 2), 0.0); },
                        "sample_spacing must be finite and positive.");
  ExpectInvalidArgument([&] { SampleAlignedFirstDifference(signal, kNaN); },
                        "sample_spacing must be finite and positive.");
  // Two instants for three rows fails the length check.
  ExpectInvalidArgument([&] { SampleAlignedFirstDifference(signal, Vec({0.0, 1.0})); },
                        "sample_spacing length must match signal samples.");
  // A repeated instant fails even though the lengths match.
  ExpectInvalidArgument([&] { SampleAlignedFirstDifference(signal, Vec({0.0, 1.0, 1.0})); },
                        "sample_spacing times must be strictly increasing.");
}

// Describes one grid-mode case on a line from t0 to t_end. grid is the expected time, and
// last_evaluated_at is the instant the last position must come from.
struct GridCase {
  const char* name;
  double t0;
  double t_end;
  double dt;
  ResamplingTimeGridMode mode;
  std::vector<double> grid;
  double last_evaluated_at;
};

class TimeGridTest : public ::testing::TestWithParam<GridCase> {};

// A line q = 2t shows both the grid (the time) and where it was evaluated.
TEST_P(TimeGridTest, GridAndEvaluationInstants) {
  const GridCase& c = GetParam();
  // Linear and cubic must build the same grid, since the mode alone decides it.
  for (auto method : {ResamplingMethod::Linear, ResamplingMethod::Cubic}) {
    const JointTrajectory result = ResampleTrajectory(Line(c.t0, c.t_end), c.dt, method, c.mode, true);
    ASSERT_EQ(result.time.size(), static_cast<Eigen::Index>(c.grid.size()));
    for (std::size_t i = 0; i < c.grid.size(); ++i) {
      EXPECT_NEAR(result.time[static_cast<Eigen::Index>(i)], c.grid[i], 1e-12) << i;
    }
    // Halving the last position recovers the instant evaluated. For the extending mode that is the
    // held end rather than the last grid instant.
    EXPECT_NEAR(result.positions(result.positions.rows() - 1, 0), 2.0 * c.last_evaluated_at, 1e-12);
  }
}

using Mode = ResamplingTimeGridMode;
INSTANTIATE_TEST_SUITE_P(
    Modes, TimeGridTest,
    ::testing::Values(
        GridCase{"AppendEndpoint", 0.0, 1.1, 0.25, Mode::ExactDtAppendEndpoint,
                 {0, 0.25, 0.5, 0.75, 1.0, 1.1}, 1.1},
        GridCase{"Trim", 0.0, 1.1, 0.25, Mode::ExactDtTrim, {0, 0.25, 0.5, 0.75, 1.0}, 1.0},
        GridCase{"AdjustDt", 0.0, 1.1, 0.25, Mode::ExactDurationAdjustDt,
                 {0, 0.275, 0.55, 0.825, 1.1}, 1.1},
        GridCase{"ExtendHoldsTheEnd", 0.0, 1.1, 0.25, Mode::ExactDtExtendEndpoint,
                 {0, 0.25, 0.5, 0.75, 1.0, 1.25}, 1.1},
        GridCase{"AppendWithoutRepeatedEnd", 0.0, 1.0, 0.25, Mode::ExactDtAppendEndpoint,
                 {0, 0.25, 0.5, 0.75, 1.0}, 1.0},
        GridCase{"AdjustRoundsHalfDown", 0.0, 1.25, 0.5, Mode::ExactDurationAdjustDt,
                 {0, 0.625, 1.25}, 1.25},
        GridCase{"AdjustRoundsHalfUp", 0.0, 1.75, 0.5, Mode::ExactDurationAdjustDt,
                 {0, 0.4375, 0.875, 1.3125, 1.75}, 1.75},
        GridCase{"ShortSpanTrim", 0.0, 0.1, 0.25, Mode::ExactDtTrim, {0}, 0.0},
        GridCase{"ShortSpanAppend", 0.0, 0.1, 0.25, Mode::ExactDtAppendEndpoint, {0, 0.1}, 0.1},
        GridCase{"ShortSpanAdjust", 0.0, 0.1, 0.25, Mode::ExactDurationAdjustDt, {0, 0.1}, 0.1},
        GridCase{"ShortSpanExtend", 0.0, 0.1, 0.25, Mode::ExactDtExtendEndpoint, {0, 0.25}, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

// Describes a line starting at t0 and lasting span seconds, resampled at dt. size is the expected
// number of instants, end included.
struct LateGridCase {
  const char* name;
  double t0;
  double span;
  double dt;
  Eigen::Index size;
};

class LateAppendEndpointTest : public ::testing::TestWithParam<LateGridCase> {};

// Far from t = 0 the end is still snapped only when it lies on the grid: a
// trajectory that ends between two grid instants keeps the last one and gets
// its end appended, so no step is longer than the sample time.
TEST_P(LateAppendEndpointTest, EndIsAppendedUnlessOnTheGrid) {
  const LateGridCase& c = GetParam();
  const double t_end = c.t0 + c.span;
  const JointTrajectory result = ResampleTrajectory(Line(c.t0, t_end), c.dt, ResamplingMethod::Linear,
                                                    Mode::ExactDtAppendEndpoint, true);
  const Eigen::VectorXd& time = result.time;
  ASSERT_EQ(time.size(), c.size);
  // The start must be kept exactly, not merely to within rounding.
  EXPECT_EQ(time[0], c.t0);
  EXPECT_EQ(time[c.size - 1], t_end);
  for (Eigen::Index i = 1; i + 1 < c.size; ++i) {
    // Interior steps must equal dt to within 1e-9 even when t0 is large.
    EXPECT_NEAR(time[i] - time[i - 1], c.dt, 1e-9) << i;
  }
  const double last_step = time[c.size - 1] - time[c.size - 2];
  EXPECT_GT(last_step, 0.0);
  EXPECT_LE(last_step, c.dt + 1e-9);
  EXPECT_NEAR(result.positions(c.size - 1, 0), 2.0 * t_end, 1e-9);
}

// At 10000 s, 0.0105 s over 0.004 s steps is 2.625 steps, giving 0, 0.004, 0.008 and the end: 4
// instants. After a day, 1.002 / 0.004 = 250.5 gives 251 grid instants plus the end, 252 in all.
// 0.4 / 0.004 = 100 ends exactly on the grid, giving 101. Half a millisecond at 100 s is under one
// step, leaving only the start and the end.
INSTANTIATE_TEST_SUITE_P(
    Modes, LateAppendEndpointTest,
    ::testing::Values(LateGridCase{"ShortSpanAtOneHundredSeconds", 100.0, 0.0005, 0.001, 2},
                      LateGridCase{"OffGridAtTenThousandSeconds", 10000.0, 0.0105, 0.004, 4},
                      LateGridCase{"OffGridAfterOneDay", 86400.5, 1.002, 0.004, 252},
                      LateGridCase{"OnGridAfterOneDay", 86400.5, 0.4, 0.004, 101}),
    [](const auto& info) { return std::string(info.param.name); });

// At epoch times an end that lies on the grid but was rounded the other way
// (one unit in the last place, 2.4e-7 s at 1.7e9 s: more than 1e-8 s + 1e-5
// of the step) is still snapped, rather than appended a rounding error after
// the last grid instant; an end a thousandth of a step past it is appended.
struct EpochEndCase {
  const char* name;
  double t0;
  // This is the number of dt steps from t0 to the nominal end.
  int steps;
  int ulps_past;       // the end: t0 + steps dt, then this many doubles later
  double seconds_past;  // or this much later
  // size is the expected instant count: steps + 1 when the end is snapped, one more when it is
  // appended.
  Eigen::Index size;
};

class EpochAppendEndpointTest : public ::testing::TestWithParam<EpochEndCase> {};

TEST_P(EpochAppendEndpointTest, EndOnTheGridUpToRoundingIsSnapped) {
  const EpochEndCase& c = GetParam();
  const double dt = 0.004;
  // The nominal end is formed in doubles before any nudge. Near 1.7e9 s, neighbouring doubles are
  // about 2.4e-7 s apart.
  double t_end = c.t0 + c.steps * dt + c.seconds_past;
  // Each pass moves t_end up to the next representable double.
  for (int k = 0; k < c.ulps_past; ++k) t_end = std::nextafter(t_end, 1e300);
  const JointTrajectory result =
      ResampleTrajectory(Line(c.t0, t_end), dt, ResamplingMethod::Linear, Mode::ExactDtAppendEndpoint, true);
  const Eigen::VectorXd& time = result.time;
  ASSERT_EQ(time.size(), c.size);
  EXPECT_EQ(time[c.size - 1], t_end);
  const double last_step = time[c.size - 1] - time[c.size - 2];
  // A count of steps + 1 means the end replaced the last grid instant, so the final step is a
  // whole dt. Otherwise the end sits seconds_past after that instant.
  if (c.size == c.steps + 1) {
    EXPECT_NEAR(last_step, dt, 1e-6);
  } else {
    EXPECT_NEAR(last_step, c.seconds_past, 1e-6);
  }
}

// 25 steps give 26 instants when the end is snapped, even one double past the grid. They give 27
// when 4e-6 s, a thousandth of the 0.004 s step, is appended.
INSTANTIATE_TEST_SUITE_P(
    Starts, EpochAppendEndpointTest,
    ::testing::Values(EpochEndCase{"OnGridAtEightHours", 3e4, 25, 0, 0.0, 26},
                      EpochEndCase{"RoundedUpAtEightHours", 3e4, 25, 1, 0.0, 26},
                      EpochEndCase{"OnGridAtEpoch", 1.7e9, 25, 0, 0.0, 26},
                      EpochEndCase{"RoundedUpAtEpoch", 1.7e9, 25, 1, 0.0, 26},
                      EpochEndCase{"RoundedUpOffTheSecondAtEpoch", 1.7e9 + 0.3337, 25, 1, 0.0, 26},
                      EpochEndCase{"ThousandthOfAStepPastAtEightHours", 3e4, 25, 0, 4e-6, 27},
                      EpochEndCase{"ThousandthOfAStepPastAtEpoch", 1.7e9, 25, 0, 4e-6, 27}),
    [](const auto& info) { return std::string(info.param.name); });

// A trajectory on an exact grid t0 + k dt, trimmed to the same dt, keeps every
// sample up to its goal at any start, although at late starts the span over
// dt falls a rounding short of the whole step count; a trajectory that ends a
// thousandth of a step before its last grid instant is trimmed there.
struct TrimStart {
  const char* name;
  double t0;
  double dt;
};

// Each parameter pairs a start with how many seconds the last instant is pulled back.
class LateTrimTest : public ::testing::TestWithParam<std::tuple<TrimStart, double>> {};

TEST_P(LateTrimTest, GridOfTheTrajectoryKeepsItsGoal) {
  const auto& [start, seconds_short] = GetParam();
  constexpr int kSamples = 200;
  Eigen::VectorXd t(kSamples);
  // Each instant is computed directly as t0 + k dt rather than accumulated, so each carries only
  // its own rounding.
  for (int k = 0; k < kSamples; ++k) t[k] = start.t0 + k * start.dt;
  t[kSamples - 1] -= seconds_short;
  RowMajorMatrix q(kSamples, 1);
  // Positions run from 0 to 1, so a last value of 1 shows the final sample was kept.
  q.col(0) = Eigen::VectorXd::LinSpaced(kSamples, 0.0, 1.0);
  const JointTrajectory trajectory(q, std::nullopt, std::nullopt, t);
  // Pulled back by 4e-6 s, the last instant is no longer a whole step from the start, so trimming
  // drops it.
  const Eigen::Index size = seconds_short == 0.0 ? kSamples : kSamples - 1;
  for (auto method : {ResamplingMethod::Linear, ResamplingMethod::Cubic}) {
    const JointTrajectory result = ResampleTrajectory(trajectory, start.dt, method, Mode::ExactDtTrim, true);
    ASSERT_EQ(result.time.size(), size);
    EXPECT_EQ(result.time[0], start.t0);
    // Trimming never yields an instant past the trajectory's own end.
    EXPECT_LE(result.time[size - 1], t[kSamples - 1]);
    if (size == kSamples) {
      EXPECT_EQ(result.time[size - 1], t[kSamples - 1]);
      EXPECT_NEAR(result.positions(size - 1, 0), 1.0, 1e-12);
    } else {
      // The dropped-end grid finishes on the step before, t0 + 198 dt, to within rounding.
      EXPECT_NEAR(result.time[size - 1], start.t0 + (size - 1) * start.dt, 1e-6);
    }
  }
}

// Five starts each run twice, once with the last instant exact and once 4e-6 s short. The second
// run adds ThousandthShort to the test name.
INSTANTIATE_TEST_SUITE_P(
    Starts, LateTrimTest,
    ::testing::Combine(::testing::Values(TrimStart{"AtZero", 0.0, 0.004}, TrimStart{"AtEightHours", 3e4, 0.004},
                                         TrimStart{"AtOneDay", 86400.5, 0.004},
                                         TrimStart{"AtEpochOneMillisecond", 1.7e9, 0.001},
                                         TrimStart{"OffTheSecondAtEpoch", 1.7e9 + 0.3337, 0.004}),
                       ::testing::Values(0.0, 4e-6)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == 0.0 ? "" : "ThousandthShort");
    });

TEST(ResampleTest, SampleTimeAndModeChecks) {
  const JointTrajectory line = Line(0.0, 1.0);
  // Zero, negative, NaN and infinite sample times are all refused, whether strict is set or not.
  for (double bad : {0.0, -0.01, kNaN, std::numeric_limits<double>::infinity()}) {
    for (bool strict : {true, false}) {
      ExpectInvalidArgument(
          [&] { ResampleTrajectory(line, bad, ResamplingMethod::Cubic, Mode::ExactDtTrim, strict); },
          "sample_time_s must be positive.");
    }
  }
  // An enum value outside the four modes is refused once there are at least two samples.
  ExpectInvalidArgument(
      [&] { ResampleTrajectory(line, 0.1, ResamplingMethod::Linear, static_cast<Mode>(7), true); },
      "Unsupported resampling time-grid mode.");
}

// A step count that no grid can hold is refused before any conversion to an
// integer (which would be undefined) and reported as the allocation failure
// it would be.
TEST(ResampleTest, UnholdableGridIsAnAllocationFailure) {
  // 1e6 s over 1e-300 s steps asks for 1e306 instants.
  EXPECT_THROW(
      ResampleTrajectory(Line(0.0, 1e6), 1e-300, ResamplingMethod::Linear, Mode::ExactDtTrim, true),
      std::bad_alloc);
}

TEST(ResampleTest, OneSample) {
  const JointTrajectory single(RowMajorMatrix::Constant(1, 2, 3.0), std::nullopt, std::nullopt,
                               Vec({0.5}));
  // With one sample, every mode, even the out-of-range value 9, returns that sample at its own
  // instant.
  for (auto mode : {Mode::ExactDtAppendEndpoint, Mode::ExactDtTrim, Mode::ExactDurationAdjustDt,
                    Mode::ExactDtExtendEndpoint, static_cast<Mode>(9)}) {
    const JointTrajectory linear = ResampleTrajectory(single, 0.1, ResamplingMethod::Linear, mode, true);
    EXPECT_EQ(linear.time, Vec({0.5}));
    EXPECT_EQ(linear.positions, single.positions);
    // Cubic with strict off also returns the lone sample.
    const JointTrajectory fallback = ResampleTrajectory(single, 0.1, ResamplingMethod::Cubic, mode, false);
    EXPECT_EQ(fallback.positions, single.positions);
  }
  // Strict cubic on one sample fails with the spline's requirement of two knots.
  ExpectInvalidArgument(
      [&] { ResampleTrajectory(single, 0.1, ResamplingMethod::Cubic, Mode::ExactDtTrim, true); },
      "`x` must contain at least 2 elements.");
}

TEST(ResampleTest, TwoSamplesAreAStraightLineAndThreeAParabola) {
  RowMajorMatrix pair(2, 1);
  pair << 1.0, 3.0;
  const JointTrajectory line(pair, std::nullopt, std::nullopt, Vec({0.0, 1.0}));
  const JointTrajectory cubic_line =
      ResampleTrajectory(line, 0.1, ResamplingMethod::Cubic, Mode::ExactDtAppendEndpoint, true);
  for (Eigen::Index i = 0; i < cubic_line.time.size(); ++i) {
    EXPECT_NEAR(cubic_line.positions(i, 0), 1.0 + 2.0 * cubic_line.time[i], 1e-14);
    EXPECT_DOUBLE_EQ(cubic_line.velocities()(i, 0), 2.0);
    EXPECT_EQ(cubic_line.accelerations()(i, 0), 0.0);
  }
  const Eigen::VectorXd t = Vec({0.0, 0.3, 1.0});
  RowMajorMatrix parabola(3, 1);
  for (Eigen::Index i = 0; i < 3; ++i) parabola(i, 0) = 2.0 * t[i] * t[i] - t[i];
  // Three knots of 2t^2 - t give the single parabola through them, with velocity 4s - 1 and
  // acceleration 4.
  const JointTrajectory result = ResampleTrajectory(
      JointTrajectory(parabola, std::nullopt, std::nullopt, t), 0.05, ResamplingMethod::Cubic,
      Mode::ExactDtTrim, true);
  for (Eigen::Index i = 0; i < result.time.size(); ++i) {
    const double s = result.time[i];
    EXPECT_NEAR(result.positions(i, 0), 2.0 * s * s - s, 1e-12);
    EXPECT_NEAR(result.velocities()(i, 0), 4.0 * s - 1.0, 1e-12);
    EXPECT_NEAR(result.accelerations()(i, 0), 4.0, 1e-11);
  }
}

// A cubic polynomial is reproduced with its first two derivatives, on an
// uneven grid whose step ratios force row exchanges in the factorisation.
TEST(ResampleTest, CubicReproducesACubicPolynomial) {
  // Seed 11 with steps from 0.001 to 0.2 s gives ratios of up to 200 between neighbouring steps.
  const Eigen::VectorXd t = UnevenTimes(60, 11, 0.001, 0.2);
  RowMajorMatrix q(t.size(), 2);
  auto p = [](double s) { return 0.5 * s * s * s - 2.0 * s * s + s - 3.0; };
  for (Eigen::Index i = 0; i < t.size(); ++i) {
    q(i, 0) = p(t[i]);
    // The second column is -2 times the first, so both joints are fitted independently from the
    // same grid.
    q(i, 1) = -2.0 * p(t[i]);
  }
  const JointTrajectory result =
      ResampleTrajectory(JointTrajectory(q, std::nullopt, std::nullopt, t), 0.01,
                         ResamplingMethod::Cubic, Mode::ExactDtAppendEndpoint, true);
  for (Eigen::Index i = 0; i < result.time.size(); ++i) {
    const double s = result.time[i];
    EXPECT_NEAR(result.positions(i, 0), p(s), 1e-9);
    EXPECT_NEAR(result.velocities()(i, 0), 1.5 * s * s - 4.0 * s + 1.0, 1e-8);
    // Column 1's acceleration is -2 times p'', and p'' = 3s - 4.
    EXPECT_NEAR(result.accelerations()(i, 1), -2.0 * (3.0 * s - 4.0), 1e-7);
  }
  // A failed or unstable pivot would show up as NaN in the positions.
  EXPECT_FALSE(result.positions.hasNaN());
}

// Reference: the same not-a-knot system assembled densely and solved by
// Eigen's partial-pivoting LU, then the spline evaluated from its moments.
struct DenseSpline {
  // These are the knots.
  Eigen::VectorXd t;
  // These are the sample values, one column per joint.
  Eigen::MatrixXd y;
  // These are the second derivatives at each knot, one column per joint, solved in the
  // constructor.
  Eigen::MatrixXd m;

  DenseSpline(const Eigen::VectorXd& knots, const Eigen::MatrixXd& values) : t(knots), y(values) {
    const Eigen::Index n = t.size();
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(n, y.cols());
    // Each interior row is the moment equation h0 m(i-1) + 2 (h0 + h1) m(i) + h1 m(i+1) = 6 times
    // the change in slope across knot i.
    for (Eigen::Index i = 1; i + 1 < n; ++i) {
      const double h0 = t[i] - t[i - 1], h1 = t[i + 1] - t[i];
      a(i, i - 1) = h0;
      a(i, i) = 2 * (h0 + h1);
      a(i, i + 1) = h1;
      r.row(i) = 6 * ((y.row(i + 1) - y.row(i)) / h1 - (y.row(i) - y.row(i - 1)) / h0);
    }
    const double h0 = t[1] - t[0], h1 = t[2] - t[1];
    // The first row equates the third derivative on the first two intervals, (m1 - m0) / h0 = (m2
    // - m1) / h1, multiplied through by h0 h1. Its right-hand side stays 0. This needs at least 4
    // knots, since with 3 the first and last rows are the same equation.
    a(0, 0) = -h1, a(0, 1) = h0 + h1, a(0, 2) = -h0;
    const double hl = t[n - 1] - t[n - 2], hb = t[n - 2] - t[n - 3];
    // The last row is the same condition on the final two intervals.
    a(n - 1, n - 3) = -hl, a(n - 1, n - 2) = hb + hl, a(n - 1, n - 1) = -hb;
    // Partial pivoting solves the dense system directly, whatever its band.
    m = a.partialPivLu().solve(r);
  }

  // Value, first and second derivative of column k at s.
  Eigen::Vector3d At(double s, Eigen::Index k) const {
    const Eigen::Index n = t.size();
    Eigen::Index i = 0;
    while (i + 2 < n && s >= t[i + 1]) ++i;
    const double h = t[i + 1] - t[i], a = t[i + 1] - s, b = s - t[i];
    const double m0 = m(i, k), m1 = m(i + 1, k), y0 = y(i, k), y1 = y(i + 1, k);
    // This is the standard cubic in terms of the moments, with a and b as the distances to the two
    // ends of the interval.
    const double value = m0 * a * a * a / (6 * h) + m1 * b * b * b / (6 * h) +
                         (y0 / h - m0 * h / 6) * a + (y1 / h - m1 * h / 6) * b;
    const double slope = -m0 * a * a / (2 * h) + m1 * b * b / (2 * h) - (y0 / h - m0 * h / 6) +
                         (y1 / h - m1 * h / 6);
    // The second derivative is the linear blend of the two end moments.
    const double curvature = (m0 * a + m1 * b) / h;
    return {value, slope, curvature};
  }
};

class BandedAgainstDenseTest : public ::testing::TestWithParam<Eigen::Index> {};

TEST_P(BandedAgainstDenseTest, AgreesUpToRounding) {
  const Eigen::Index n = GetParam();
  // Steps varying by two orders of magnitude make the not-a-knot rows pivot.
  const Eigen::VectorXd t = UnevenTimes(n, static_cast<unsigned>(n), 0.001, 0.1);
  // Seed 3 fixes the noise column across runs.
  std::mt19937 generator(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  RowMajorMatrix q(n, 3);
  for (Eigen::Index i = 0; i < n; ++i) {
    // The three columns are a smooth sine, unstructured noise and a growing exponential.
    q(i, 0) = std::sin(7.0 * t[i]);
    q(i, 1) = noise(generator);
    q(i, 2) = std::exp(t[i]);
  }
  const DenseSpline reference(t, q);
  // A 0.0007 s grid is finer than the smallest step, so every interval gets evaluated at interior
  // points.
  const JointTrajectory result =
      ResampleTrajectory(JointTrajectory(q, std::nullopt, std::nullopt, t), 0.0007,
                         ResamplingMethod::Cubic, Mode::ExactDtAppendEndpoint, true);
  for (Eigen::Index k = 0; k < 3; ++k) {
    // The tolerance scales with the column's largest moment, because noise over millisecond steps
    // can make second derivatives large.
    const double scale = 1.0 + reference.m.col(k).cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < result.time.size(); ++i) {
      const Eigen::Vector3d expected = reference.At(result.time[i], k);
      EXPECT_NEAR(result.positions(i, k), expected[0], 1e-10 * scale) << i;
      EXPECT_NEAR(result.velocities()(i, k), expected[1], 1e-10 * scale) << i;
      EXPECT_NEAR(result.accelerations()(i, k), expected[2], 1e-10 * scale) << i;
    }
  }
}

// The sizes start at 4, the fewest knots the dense reference can solve.
INSTANTIATE_TEST_SUITE_P(Sizes, BandedAgainstDenseTest, ::testing::Values(4, 5, 6, 9, 40, 150));

// A 200,000-sample trajectory: the dense N x N system would need 320 GB and
// fail to allocate; the banded one needs a few megabytes.
TEST(ResampleTest, LongTrajectoryResamplesCubicallyInStrictMode) {
  const Eigen::Index n = 200000;
  // Steps of 0.5 to 1.5 ms bring the trajectory to about 200 s.
  const Eigen::VectorXd t = UnevenTimes(n, 5, 0.0005, 0.0015);
  RowMajorMatrix q(n, 2);
  for (Eigen::Index i = 0; i < n; ++i) {
    q(i, 0) = t[i] * t[i] * t[i] * 1e-6 - t[i];
    q(i, 1) = 2.0;
  }
  const JointTrajectory result =
      ResampleTrajectory(JointTrajectory(q, std::nullopt, std::nullopt, t), 0.001,
                         ResamplingMethod::Cubic, Mode::ExactDtAppendEndpoint, true);
  // At 1 ms over roughly 200 s, the grid must hold well over 150,000 instants.
  ASSERT_GT(result.time.size(), 150000);
  // Checks every 997th instant.
  for (Eigen::Index i = 0; i < result.time.size(); i += 997) {
    const double s = result.time[i];
    EXPECT_NEAR(result.positions(i, 0), s * s * s * 1e-6 - s, 1e-9);
    // Second differences of values near 200 over millisecond steps: rounding
    // alone reaches 1e-8 here.
    EXPECT_NEAR(result.accelerations()(i, 0), 6e-6 * s, 1e-6);
    EXPECT_NEAR(result.positions(i, 1), 2.0, 1e-12);
  }
}

TEST(ResampleTest, OverflowingSplineFailsStrictlyAndFallsBackOtherwise) {
  RowMajorMatrix q(4, 1);
  // Values swinging by about 2e308 over 1 ms steps make the spline coefficients overflow.
  q << 0.0, 1e308, -1e308, 1e308;
  const JointTrajectory wild(q, std::nullopt, std::nullopt, Vec({0.0, 1e-3, 2e-3, 3e-3}));
  ExpectInvalidArgument(
      [&] { ResampleTrajectory(wild, 1e-3, ResamplingMethod::Cubic, Mode::ExactDtTrim, true); },
      "Cubic-spline construction produced non-finite coefficients.");
  // With strict off, the failure falls back, and since the 1 ms grid lies on the knots it returns
  // the original positions.
  const JointTrajectory fallback =
      ResampleTrajectory(wild, 1e-3, ResamplingMethod::Cubic, Mode::ExactDtTrim, false);
  EXPECT_EQ(fallback.positions, q);
}

TEST(SampleAtTimesTest, BoundsQueriesAndDerivatives) {
  const Eigen::VectorXd t = Vec({0.0, 0.5, 1.5});
  RowMajorMatrix q(3, 2);
  // Rows at t = 0, 0.5 and 1.5 are (1, -1), (2, 0) and (5, 4).
  q << 1.0, -1.0, 2.0, 0.0, 5.0, 4.0;
  const JointTrajectory trajectory(q, std::nullopt, std::nullopt, t);

  // Queries at the two ends return the end rows exactly.
  const JointTrajectory ends = SampleTrajectoryAtTimes(trajectory, Vec({0.0, 1.5}), false);
  EXPECT_EQ(ends.positions.row(0), q.row(0));
  EXPECT_EQ(ends.positions.row(1), q.row(2));

  const JointTrajectory inner = SampleTrajectoryAtTimes(trajectory, Vec({0.25, 0.5, 1.0}), true);
  // 0.25 is midway between 0 and 0.5, so column 0 gives (1 + 2) / 2 = 1.5.
  EXPECT_DOUBLE_EQ(inner.positions(0, 0), 1.5);
  EXPECT_EQ(inner.positions.row(1), q.row(1));  // an interior knot exactly
  // 1.0 is midway between 0.5 and 1.5, so column 1 gives (0 + 4) / 2 = 2.
  EXPECT_DOUBLE_EQ(inner.positions(2, 1), 2.0);
  EXPECT_DOUBLE_EQ(inner.velocities()(1, 0), trajectory.velocities()(1, 0));
  // Accelerations are blended linearly too: at 0.25 they take the mean of the values at 0 and 0.5.
  EXPECT_DOUBLE_EQ(inner.accelerations()(0, 1),
                   0.5 * (trajectory.accelerations()(0, 1) + trajectory.accelerations()(1, 1)));

  // An empty query returns the whole trajectory.
  EXPECT_EQ(SampleTrajectoryAtTimes(trajectory, Vec({}), false).positions, q);

  // Even 1e-9 s past the last instant is refused.
  ExpectInvalidArgument([&] { SampleTrajectoryAtTimes(trajectory, Vec({0.5, 1.5 + 1e-9}), false); },
                        "query_time_s must lie inside trajectory.time.");
  // Decreasing queries are refused with the trajectory's time message.
  ExpectInvalidArgument([&] { SampleTrajectoryAtTimes(trajectory, Vec({0.2, 0.1}), false); },
                        "JointTrajectory.time must be strictly increasing.");
  // With joints present, a NaN query is reported through the positions' finiteness message.
  ExpectInvalidArgument([&] { SampleTrajectoryAtTimes(trajectory, Vec({0.2, kNaN}), false); },
                        "JointTrajectory.positions must contain only finite values.");
  const JointTrajectory no_joints(RowMajorMatrix(3, 0), std::nullopt, std::nullopt, t);
  // With no joints, the same NaN query fails the time finiteness check instead.
  ExpectInvalidArgument([&] { SampleTrajectoryAtTimes(no_joints, Vec({kNaN}), false); },
                        "JointTrajectory.time must contain only finite values.");
}

}  // namespace
