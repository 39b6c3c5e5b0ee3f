/*
 * Tests BaseShaper. It covers the constructor's argument checks, the fresh state, and shaping by
 * sample, by trajectory and by per-sample list, checked against an independent convolution. It
 * also covers the derivatives, the impulse cache and its diagnostics, fixed against growing
 * history, argument errors, the tail from Finalize, hand-built impulses and moves. Most
 * comparisons require the other paths to equal the sample-by-sample path bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "shaper_test_support.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::runtime {
namespace {

using test::kPi;
using test::Modes;

// The delay counts listed below hold only at this sampling time.
constexpr double kTs = 0.01;
// Delays at kTs: 21, 10 and 32 samples.
const RowMajorMatrix kDelay21 = Modes({{10.0 * kPi, 0.05}});
const RowMajorMatrix kDelay10 = Modes({{21.0 * kPi, 0.05}});
const RowMajorMatrix kDelay32 = Modes({{10.0 * kPi, 0.05}, {20.0 * kPi, 0.1}});

// A random walk from 0.3 with normally distributed steps of deviation 0.01, reproducible for a
// given seed; n = 0 gives an empty vector.
std::vector<double> RandomSignal(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> step(0.0, 0.01);
  std::vector<double> x(n);
  double value = 0.3;
  for (double& sample : x) {
    value += step(generator);
    sample = value;
  }
  return x;
}

// The Map only views the vector's storage; building the returned VectorXd copies it, so the result
// does not depend on `x` staying alive.
Eigen::VectorXd AsVector(const std::vector<double>& x) {
  return Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
}

// Returns the caught family error by value as a base Error, keeping code, message, field and
// detail. If nothing is thrown, it records a failure and returns code -1 with an empty message, so
// the checks that follow fail as well. Exceptions outside the family propagate.
template <typename Function>
native::Error CatchError(Function&& function) {
  try {
    function();
  } catch (const native::Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error of the family";
  return native::Error(-1, "", std::nullopt, std::nullopt);
}

TEST(BaseShaper, ConstructorChecksSampleTimeThenCapacity) {
  // The capacity of -1 is invalid too, so getting the sample-time error for each bad value shows
  // that the sample time is checked first.
  for (const double ts : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()}) {
    const native::Error error = CatchError([&] { BaseShaper(ts, -1); });
    EXPECT_EQ(error.code, 0);
    EXPECT_STREQ(error.what(), "Sampling time must be positive");
    EXPECT_EQ(error.field, std::optional<std::string>("sample_time_s"));
  }
  const native::Error error = CatchError([] { BaseShaper(0.004, -1); });
  EXPECT_STREQ(error.what(), "max_delay_samples must be non-negative");
  EXPECT_EQ(error.field, std::optional<std::string>("max_delay_samples"));
  // This capacity passes the sign check but is refused with std::length_error, which is not a
  // family error.
  EXPECT_THROW(BaseShaper(0.004, std::numeric_limits<std::int64_t>::max()), std::length_error);
}

TEST(BaseShaper, StartsFresh) {
  const BaseShaper shaper(0.004, 7);
  EXPECT_EQ(shaper.sample_time_s(), 0.004);
  EXPECT_EQ(shaper.max_delay_samples(), std::optional<std::int64_t>(7));
  EXPECT_EQ(shaper.delay_samples(), 0);
  // A fresh shaper's impulse is the single tap 1 at delay 0.
  EXPECT_EQ(shaper.impulse(), Eigen::VectorXd::Ones(1));
  EXPECT_FALSE(shaper.held_input().has_value());
  const BaseShaperDiagnostics d = shaper.diagnostics();
  EXPECT_EQ(d.impulse_computations + d.impulse_reuse_hits + d.shaped_samples + d.tail_samples, 0);
  EXPECT_EQ(d.impulse_computation_time_s + d.convolution_time_s + d.derivative_update_time_s +
                d.tail_finalization_time_s,
            0.0);
}

// A capacity of std::nullopt means a growing history. Because the first sample is held before the
// start, even the first output of a constant input is 1.25, with zero derivatives.
TEST(BaseShaper, ConstantInputPassesThroughWithZeroDerivatives) {
  BaseShaper shaper(kTs, std::nullopt);
  for (int i = 0; i < 40; ++i) {
    const ShapedSample sample = shaper.ShapeSample(1.25, kDelay32);
    EXPECT_NEAR(sample.value, 1.25, 1e-14);
    EXPECT_NEAR(sample.velocity, 0.0, 1e-10);
    EXPECT_NEAR(sample.acceleration, 0.0, 1e-8);
  }
  EXPECT_EQ(shaper.held_input(), std::optional<double>(1.25));
}

// A capacity of std::nullopt grows the history; a number fixes it at that many samples.
struct TrajectoryCase {
  const char* label;
  std::optional<std::int64_t> capacity;
  std::size_t samples;
};

class BaseShaperTrajectory : public ::testing::TestWithParam<TrajectoryCase> {};

// The whole-trajectory call, the one-item list and the sample-by-sample path
// all give the independent direct convolution of the input (first sample
// held before the start); the trajectory call continues a stream exactly as
// the sample path does.
TEST_P(BaseShaperTrajectory, MatchesDirectConvolutionAndTheSamplePath) {
  const TrajectoryCase c = GetParam();
  const std::vector<double> x = RandomSignal(c.samples, 11);
  // The reference impulse comes from a separate shaper, so computing it leaves the counters of the
  // shapers under test untouched.
  const Eigen::VectorXd h = BaseShaper(kTs, std::nullopt).ComputeZvdShaper(kDelay21).impulse;
  const std::vector<double> reference = test::ReferenceShaping(h, x);

  BaseShaper whole(kTs, c.capacity);
  // The final true resets before shaping; the second split call passes false to continue the same
  // stream.
  const ShapedSequence shaped = whole.ShapeTrajectory(AsVector(x), kDelay21, true);
  BaseShaper listed(kTs, c.capacity);
  const ShapedSequence from_list =
      listed.ShapeTrajectory(AsVector(x), std::vector<RowMajorMatrix>{kDelay21}, true);
  BaseShaper stepped(kTs, c.capacity);
  // The stream split in two trajectory calls, the second without reset.
  BaseShaper split(kTs, c.capacity);
  // Half is at least 1. With one sample, `first` holds it all, `second` is empty, and split_b is
  // never indexed because i < half for every i.
  const std::size_t half = std::max<std::size_t>(c.samples / 2, 1);
  const std::vector<double> first(x.begin(), x.begin() + static_cast<long>(half));
  const std::vector<double> second(x.begin() + static_cast<long>(half), x.end());
  const ShapedSequence split_a = split.ShapeTrajectory(AsVector(first), kDelay21, true);
  const ShapedSequence split_b = second.empty()
                                     ? ShapedSequence{}
                                     : split.ShapeTrajectory(AsVector(second), kDelay21, false);

  for (std::size_t i = 0; i < c.samples; ++i) {
    const auto index = static_cast<Eigen::Index>(i);
    const ShapedSample sample = stepped.ShapeSample(x[i], kDelay21);
    // Only this comparison uses a tolerance; every other path must match the sample path exactly.
    EXPECT_NEAR(shaped.values[index], reference[i], 1e-13) << i;
    EXPECT_EQ(shaped.values[index], sample.value) << i;
    EXPECT_EQ(shaped.velocities[index], sample.velocity) << i;
    EXPECT_EQ(shaped.accelerations[index], sample.acceleration) << i;
    EXPECT_EQ(from_list.values[index], sample.value) << i;
    const ShapedSequence& part = i < half ? split_a : split_b;
    const auto part_index = static_cast<Eigen::Index>(i < half ? i : i - half);
    EXPECT_EQ(part.values[part_index], sample.value) << i;
    EXPECT_EQ(part.accelerations[part_index], sample.acceleration) << i;
  }
  // The history left behind is the same: the tails agree.
  const std::vector<ShapedSample> tail_whole = whole.Finalize(std::nullopt);
  const std::vector<ShapedSample> tail_split = split.Finalize(std::nullopt);
  const std::vector<ShapedSample> tail_stepped = stepped.Finalize(std::nullopt);
  // A tail as long as kDelay21's delay, even for runs of 1 or 7 samples, since the held first
  // input fills the history.
  ASSERT_EQ(tail_whole.size(), 21U);
  ASSERT_EQ(tail_split.size(), 21U);
  ASSERT_EQ(tail_stepped.size(), 21U);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(tail_whole[i].value, tail_stepped[i].value);
    EXPECT_EQ(tail_split[i].value, tail_stepped[i].value);
  }
}

// fixed_exact gives a capacity equal to the delay of 21; shorter_than_delay shapes fewer samples
// than the delay.
INSTANTIATE_TEST_SUITE_P(Cases, BaseShaperTrajectory,
                         ::testing::Values(TrajectoryCase{"growing", std::nullopt, 300},
                                           TrajectoryCase{"fixed_exact", 21, 300},
                                           TrajectoryCase{"fixed_roomy", 50, 300},
                                           TrajectoryCase{"shorter_than_delay", std::nullopt, 7},
                                           TrajectoryCase{"one_sample", std::nullopt, 1}),
                         [](const ::testing::TestParamInfo<TrajectoryCase>& info) {
                           return info.param.label;
                         });

// The first sample has zero derivatives. After that, velocity is (y[i] - y[i-1]) / Ts and
// acceleration is (y[i] - 2 y[i-1] + y[i-2]) / (2 Ts²).
TEST(BaseShaper, DerivativesAreBackwardDifferencesOfTheShapedValues) {
  BaseShaper shaper(kTs, std::nullopt);
  const std::vector<double> x = RandomSignal(60, 3);
  std::vector<double> y;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const ShapedSample sample = shaper.ShapeSample(x[i], kDelay21);
    y.push_back(sample.value);
    if (i == 0) {
      EXPECT_EQ(sample.velocity, 0.0);
      EXPECT_EQ(sample.acceleration, 0.0);
      continue;
    }
    // At i == 1 there is no y[-1], so y[0] stands in for it. The acceleration then reduces to (y1
    // - y0) / (2 Ts²), which is velocity / (2 Ts), as checked below.
    const double y2 = i >= 2 ? y[i - 2] : y[0];
    EXPECT_NEAR(sample.velocity, (y[i] - y[i - 1]) / kTs, 1e-9);
    EXPECT_NEAR(sample.acceleration, (y[i] - 2.0 * y[i - 1] + y2) / (2.0 * kTs * kTs), 1e-6);
    if (i == 1) {
      EXPECT_NEAR(sample.acceleration, sample.velocity / (2.0 * kTs), 1e-9);
    }
  }
}

TEST(BaseShaper, ImpulseCacheSurvivesResetAndCountsReuse) {
  BaseShaper shaper(kTs, std::nullopt);
  const std::vector<double> x = RandomSignal(50, 5);
  (void)shaper.ShapeTrajectory(AsVector(x), kDelay21, true);
  BaseShaperDiagnostics d = shaper.diagnostics();
  // Fifty samples under one matrix give one computation and 49 reuse hits.
  EXPECT_EQ(d.impulse_computations, 1);
  EXPECT_EQ(d.impulse_reuse_hits, 49);
  EXPECT_EQ(d.shaped_samples, 50);

  // ResetState clears the delay and the held input but keeps the counters and the cached impulse,
  // so the next sample is reuse hit number 50.
  shaper.ResetState();
  EXPECT_EQ(shaper.delay_samples(), 0);
  EXPECT_FALSE(shaper.held_input().has_value());
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 50);
  (void)shaper.ShapeSample(1.0, kDelay21);
  d = shaper.diagnostics();
  EXPECT_EQ(d.impulse_computations, 1);
  EXPECT_EQ(d.impulse_reuse_hits, 50);

  // A change in the last bit is a change.
  RowMajorMatrix nudged = kDelay21;
  // The cache compares matrices exactly, so a one-ulp change of entry (0, 1) forces a second
  // computation.
  nudged(0, 1) = std::nextafter(nudged(0, 1), 1.0);
  (void)shaper.ShapeSample(1.0, nudged);
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 2);
}

TEST(BaseShaper, FixedCapacityRefusesALongerDelayWithoutMovingTheHistory) {
  // A capacity equal to the delay is enough.
  BaseShaper roomy(kTs, 21);
  EXPECT_NO_THROW((void)roomy.ShapeSample(0.2, kDelay21));

  BaseShaper shaper(kTs, 20);
  (void)shaper.ShapeSample(0.7, kDelay10);
  const BaseShaperDiagnostics before = shaper.diagnostics();
  // The delay-21 impulse is computed (one more computation) and then refused before the sample
  // enters. The shaped count, held input 0.7 and delay 10 are all unchanged.
  const native::Error error = CatchError([&] { (void)shaper.ShapeSample(0.9, kDelay21); });
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.what(), "computed ZVD delay exceeds fixed shaper history capacity: 21 > 20 samples");
  EXPECT_EQ(error.field, std::optional<std::string>("modal_parameters"));
  const BaseShaperDiagnostics after = shaper.diagnostics();
  EXPECT_EQ(after.impulse_computations, before.impulse_computations + 1);
  EXPECT_EQ(after.shaped_samples, before.shaped_samples);
  EXPECT_EQ(shaper.held_input(), std::optional<double>(0.7));
  EXPECT_EQ(shaper.delay_samples(), 10);
  // The delay-10 impulse is still the cached one.
  (void)shaper.ShapeSample(0.7, kDelay10);
  EXPECT_EQ(shaper.diagnostics().impulse_reuse_hits, after.impulse_reuse_hits + 1);
}

// Delay 21 needs 22 inputs: the newest, the 11 kept under delay 10, and 10 repeats of x20, giving
// 1 + 11 + 10 = 22.
TEST(BaseShaper, GrowingHistoryRepeatsTheOldestInputStillKnown) {
  BaseShaper shaper(kTs, std::nullopt);
  const std::vector<double> x = RandomSignal(32, 9);
  for (int i = 0; i < 30; ++i) {
    (void)shaper.ShapeSample(x[static_cast<std::size_t>(i)], kDelay21);
  }
  (void)shaper.ShapeSample(x[30], kDelay10);
  const ShapedSample back = shaper.ShapeSample(x[31], kDelay21);

  // x31, the 11 inputs x30 .. x20 kept under delay 10, then x20 ten more times.
  std::vector<double> window = {x[31]};
  for (int i = 30; i >= 20; --i) {
    window.push_back(x[static_cast<std::size_t>(i)]);
  }
  window.resize(22, x[20]);
  // The impulse after the last call is the delay-21 one; the window runs newest first, matching
  // tap order.
  const Eigen::VectorXd h = shaper.impulse();
  double expected = 0.0;
  for (std::size_t k = 0; k < 22; ++k) {
    expected += h[static_cast<Eigen::Index>(k)] * window[k];
  }
  EXPECT_NEAR(back.value, expected, 1e-14);
}

TEST(BaseShaper, PerSampleParameterListShapesEachSampleWithItsMatrix) {
  const std::vector<double> x = RandomSignal(40, 13);
  std::vector<RowMajorMatrix> params;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Samples 0 to 14 use delay 21, 15 to 24 use delay 32, and 25 to 39 use delay 10. Three
    // changes of matrix give 3 computations and 40 − 3 = 37 reuse hits.
    params.push_back(i < 15 ? kDelay21 : (i < 25 ? kDelay32 : kDelay10));
  }
  BaseShaper listed(kTs, std::nullopt);
  const ShapedSequence shaped = listed.ShapeTrajectory(AsVector(x), params, true);
  BaseShaper stepped(kTs, std::nullopt);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const ShapedSample sample = stepped.ShapeSample(x[i], params[i]);
    EXPECT_EQ(shaped.values[static_cast<Eigen::Index>(i)], sample.value);
  }
  EXPECT_EQ(listed.diagnostics().impulse_computations, 3);
  EXPECT_EQ(listed.diagnostics().impulse_reuse_hits, 37);
}

TEST(BaseShaper, TrajectoryArgumentErrors) {
  BaseShaper shaper(kTs, std::nullopt);
  const Eigen::VectorXd x = Eigen::VectorXd::Ones(5);

  native::Error error = CatchError([&] { (void)shaper.ShapeTrajectory(Eigen::VectorXd(), kDelay21, true); });
  EXPECT_STREQ(error.what(), "x must be a non-empty 1D numpy array");
  EXPECT_EQ(error.field, std::optional<std::string>("input"));

  // A wrong column count is a shape error (code 1), while an empty matrix with two columns is an
  // argument error (code 0).
  error = CatchError([&] { (void)shaper.ShapeTrajectory(x, RowMajorMatrix::Ones(2, 3), true); });
  EXPECT_EQ(error.code, 1);
  EXPECT_STREQ(error.what(), "varying_params must have shape (m, 2)");
  error = CatchError([&] { (void)shaper.ShapeTrajectory(x, RowMajorMatrix(0, 2), true); });
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.what(), "varying_params cannot be empty");

  // A list of 2 matrices for 5 samples is neither 1 nor N long.
  error = CatchError(
      [&] { (void)shaper.ShapeTrajectory(x, std::vector<RowMajorMatrix>(2, kDelay21), true); });
  EXPECT_STREQ(error.what(), "varying_params list must have length 1 or N");
  EXPECT_EQ(error.field, std::optional<std::string>("varying_params"));
  error = CatchError([&] {
    (void)shaper.ShapeTrajectory(x, std::vector<RowMajorMatrix>{RowMajorMatrix(0, 2)}, true);
  });
  EXPECT_STREQ(error.what(), "varying_params cannot be empty");
  // Every refusal above happened before any impulse was computed.
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 0);

  // A later matrix is checked when its impulse is computed, under its own
  // name, after the samples before it entered the history.
  std::vector<RowMajorMatrix> params(5, kDelay21);
  params[3] = RowMajorMatrix::Ones(1, 3);
  error = CatchError([&] { (void)shaper.ShapeTrajectory(x * 2.0, params, true); });
  EXPECT_STREQ(error.what(), "frf_params must have shape (m, 2)");
  EXPECT_EQ(error.field, std::optional<std::string>("frf_params"));
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 3);
  EXPECT_EQ(shaper.held_input(), std::optional<double>(2.0));
}

TEST(BaseShaper, FinalizeEmitsTheTailOfTheHeldInput) {
  BaseShaper shaper(kTs, std::nullopt);
  // With no held input there is no tail, but the call is still timed.
  EXPECT_TRUE(shaper.Finalize(std::nullopt).empty());
  EXPECT_GT(shaper.diagnostics().tail_finalization_time_s, -1.0);
  EXPECT_EQ(shaper.diagnostics().tail_samples, 0);

  const std::vector<double> x = RandomSignal(30, 17);
  (void)shaper.ShapeTrajectory(AsVector(x), kDelay21, true);
  // A count of 0 gives no samples, and a negative count is refused.
  EXPECT_TRUE(shaper.Finalize(0).empty());
  const native::Error error = CatchError([&] { (void)shaper.Finalize(-1); });
  EXPECT_STREQ(error.what(), "sample_count must be non-negative");
  EXPECT_EQ(error.field, std::optional<std::string>("sample_count"));

  // A count of std::nullopt gives one sample per delay step, 21 here, and leaves the held input in
  // place.
  const std::vector<ShapedSample> tail = shaper.Finalize(std::nullopt);
  ASSERT_EQ(tail.size(), 21U);
  EXPECT_EQ(shaper.diagnostics().tail_samples, 21);
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 30);
  EXPECT_EQ(shaper.held_input(), std::optional<double>(x.back()));

  // The tail is the shaping of the input held at its last value.
  std::vector<double> extended = x;
  // Extends x with 26 copies of its last value, enough to cover reference indices 30 to 50.
  extended.resize(x.size() + 21 + 5, x.back());
  const std::vector<double> reference =
      test::ReferenceShaping(shaper.impulse(), extended);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_NEAR(tail[i].value, reference[x.size() + i], 1e-13) << i;
  }
  // After 21 tail samples the whole window holds the last input, so the output has settled on it.
  EXPECT_NEAR(tail.back().value, x.back(), 1e-14);
  // A second call continues the tail.
  const std::vector<ShapedSample> more = shaper.Finalize(5);
  ASSERT_EQ(more.size(), 5U);
  EXPECT_NEAR(more[4].value, x.back(), 1e-14);
  EXPECT_NEAR(more[4].velocity, 0.0, 1e-9);

  // No tail is due once the shaper is reset.
  shaper.ResetState();
  EXPECT_TRUE(shaper.Finalize(std::nullopt).empty());
  EXPECT_TRUE(shaper.Finalize(3).empty());
}

TEST(BaseShaper, PreparedSampleRefusesAnInconsistentImpulse) {
  BaseShaper shaper(kTs, std::nullopt);
  // Three taps with delay 5 are refused, while three taps with delay 2 are accepted below.
  ZvdImpulse broken;
  broken.impulse = Eigen::VectorXd::Constant(3, 1.0 / 3.0);
  broken.delay_samples = 5;
  EXPECT_THROW((void)shaper.ShapePreparedSample(1.0, broken), native::InvalidArgumentError);

  ZvdImpulse hand_built;
  hand_built.impulse = Eigen::VectorXd::Constant(3, 1.0 / 3.0);
  hand_built.delay_samples = 2;
  (void)shaper.ShapePreparedSample(3.0, hand_built);
  // The first input, 3.0, is held before the start, so the window is [6, 3, 3]; times 1/3 each
  // this gives 4.0.
  const ShapedSample sample = shaper.ShapePreparedSample(6.0, hand_built);
  EXPECT_NEAR(sample.value, 4.0, 1e-14);
  // Prepared impulses bypass the cache counters, but their samples are still counted as shaped.
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 0);
  EXPECT_EQ(shaper.diagnostics().impulse_reuse_hits, 0);
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 2);
}

TEST(BaseShaper, MovesHandTheStateOver) {
  BaseShaper first(kTs, std::nullopt);
  (void)first.ShapeSample(0.4, kDelay21);
  // The moved-to shaper takes the history, so its delay is 21.
  BaseShaper second(std::move(first));
  EXPECT_EQ(second.delay_samples(), 21);
  BaseShaper third(0.5, std::nullopt);
  // Assignment replaces third's own sampling time of 0.5 and its empty state, including the held
  // input.
  third = std::move(second);
  EXPECT_EQ(third.held_input(), std::optional<double>(0.4));
  EXPECT_EQ(BaseShaperContractVersion(), 1);
}

}  // namespace
}  // namespace vantrel::control::runtime
