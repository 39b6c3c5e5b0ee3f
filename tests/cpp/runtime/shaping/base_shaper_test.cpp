/*
 * Checks BaseShaper, a stateful one-axis shaper, against references built apart from it: the
 * direct convolution ReferenceShaping (first input held before the start), a dense reference
 * shaper fed the same random blocks, and the shaper's own sample-by-sample path. Each instance
 * carries state from call to call: the held last input, the input history, the current impulse
 * with its cache, and the diagnostics counters. So most tests drive one shaper through a sequence
 * of ShapeTrajectory, ShapeSample, ShapePreparedSample, Finalize, ResetState and moves, and
 * compare outputs and counters after each step. Refusals are checked for message, code and named
 * field, and for leaving state and counters untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "shaper_test_support.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::runtime {
namespace {

using test::CatchError;
using test::kDelay10;
using test::kDelay21;
using test::kDelay32;
using test::kPi;
using test::kTs;
using test::Modes;


// A random walk from 0.3 with normal steps of standard deviation 0.01. Each sample is taken after
// its step, so x[0] already differs from 0.3. A fixed seed makes every failure repeatable.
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

// The Map views x's storage, and returning it as Eigen::VectorXd copies it, so the result stays
// valid after x is gone.
Eigen::VectorXd AsVector(const std::vector<double>& x) {
  return Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
}

// Sample time is checked before capacity: every bad sample time is passed with the invalid
// capacity -1, yet the refusal names sample_time_s.
TEST(BaseShaper, ConstructorChecksSampleTimeThenCapacity) {
  for (const double ts : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()}) {
    // Zero, negative, NaN and infinite sample times all give code 0 and one message, so a single
    // positivity check has to reject NaN as well.
    const native::Error error = CatchError([&] { BaseShaper(ts, -1); });
    EXPECT_EQ(error.code, 0);
    EXPECT_STREQ(error.what(), "Sampling time must be positive");
    EXPECT_EQ(error.field, std::optional<std::string>("sample_time_s"));
  }
  const native::Error error = CatchError([] { BaseShaper(0.004, -1); });
  EXPECT_STREQ(error.what(), "max_delay_samples must be non-negative");
  EXPECT_EQ(error.field, std::optional<std::string>("max_delay_samples"));
  // No impulse is longer than kMaxZvdDelaySamples, so a longer history is
  // refused before it is allocated (2^31 samples would take 16 GB).
  EXPECT_EQ(BaseShaper(0.004, kMaxZvdDelaySamples).max_delay_samples(), kMaxZvdDelaySamples);
  // Capacities of one over the limit, 2^31 and the int64 maximum all get the same range message,
  // so even the largest value reaches the bound check.
  for (const std::int64_t capacity : {kMaxZvdDelaySamples + 1, std::int64_t{1} << 31,
                                      std::numeric_limits<std::int64_t>::max()}) {
    const native::Error too_long = CatchError([&] { BaseShaper(0.004, capacity); });
    EXPECT_STREQ(too_long.what(), "max_delay_samples must be at most 262144");
    EXPECT_EQ(too_long.field, std::optional<std::string>("max_delay_samples"));
  }
}

// A new shaper has delay 0 and the length-one unit impulse, so it passes input through, with no
// held input and every counter and timer at zero; max_delay_samples echoes the capacity it was
// given.
TEST(BaseShaper, StartsFresh) {
  const BaseShaper shaper(0.004, 7);
  EXPECT_EQ(shaper.sample_time_s(), 0.004);
  EXPECT_EQ(shaper.max_delay_samples(), std::optional<std::int64_t>(7));
  EXPECT_EQ(shaper.delay_samples(), 0);
  EXPECT_EQ(shaper.impulse(), Eigen::VectorXd::Ones(1));
  EXPECT_FALSE(shaper.held_input().has_value());
  const BaseShaperDiagnostics d = shaper.diagnostics();
  EXPECT_EQ(d.impulse_computations + d.impulse_reuse_hits + d.shaped_samples + d.tail_samples, 0);
  EXPECT_EQ(d.impulse_computation_time_s + d.convolution_time_s + d.derivative_update_time_s +
                d.tail_finalization_time_s,
            0.0);
}

// The first sample is taken as held forever before the start, so a constant input comes out
// unchanged from the first sample on. The tolerances widen for velocity and acceleration because
// those divide value differences by kTs and by kTs squared, which amplifies rounding.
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

// A capacity of nullopt lets the history grow as needed; a number fixes its size. samples is the
// length of the stream.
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
  // The reference impulse comes from a separate throwaway shaper, so the expected values never
  // depend on the shapers under test.
  const Eigen::VectorXd h = BaseShaper(kTs, std::nullopt).ComputeZvdShaper(kDelay21).impulse;
  const std::vector<double> reference = test::ReferenceShaping(h, x);

  BaseShaper whole(kTs, c.capacity);
  const ShapedSequence shaped = whole.ShapeTrajectory(AsVector(x), kDelay21, true);
  BaseShaper listed(kTs, c.capacity);
  const ShapedSequence from_list =
      listed.ShapeTrajectory(AsVector(x), std::vector<RowMajorMatrix>{kDelay21}, true);
  BaseShaper stepped(kTs, c.capacity);
  // The stream split in two trajectory calls, the second without reset.
  BaseShaper split(kTs, c.capacity);
  // half is kept at least 1 so that a one-sample stream still goes into the first call. Example: 7
  // samples split 3 and 4; 1 sample splits 1 and 0, and the empty second part is skipped because
  // ShapeTrajectory refuses empty input.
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
    // Only this comparison, against the long-double reference, uses a tolerance; every other path
    // must equal the sample path exactly.
    EXPECT_NEAR(shaped.values[index], reference[i], 1e-13) << i;
    EXPECT_EQ(shaped.values[index], sample.value) << i;
    EXPECT_EQ(shaped.velocities[index], sample.velocity) << i;
    EXPECT_EQ(shaped.accelerations[index], sample.acceleration) << i;
    EXPECT_EQ(from_list.values[index], sample.value) << i;
    const ShapedSequence& part = i < half ? split_a : split_b;
    // Samples from half onward sit in split_b at offset i - half; for example, with 300 samples
    // sample 150 is split_b[0].
    const auto part_index = static_cast<Eigen::Index>(i < half ? i : i - half);
    EXPECT_EQ(part.values[part_index], sample.value) << i;
    EXPECT_EQ(part.accelerations[part_index], sample.acceleration) << i;
  }
  // The history left behind is the same: the tails agree.
  const std::vector<ShapedSample> tail_whole = whole.Finalize(std::nullopt);
  const std::vector<ShapedSample> tail_split = split.Finalize(std::nullopt);
  const std::vector<ShapedSample> tail_stepped = stepped.Finalize(std::nullopt);
  // Finalize(nullopt) emits delay_samples rows, 21 for kDelay21. That holds even for the 7- and
  // 1-sample streams, which are shorter than the delay.
  ASSERT_EQ(tail_whole.size(), 21U);
  ASSERT_EQ(tail_split.size(), 21U);
  ASSERT_EQ(tail_stepped.size(), 21U);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(tail_whole[i].value, tail_stepped[i].value);
    EXPECT_EQ(tail_split[i].value, tail_stepped[i].value);
  }
}

// A capacity of 21 equals kDelay21's delay exactly and 50 leaves room. With 7 samples the held
// first sample fills most of the 22-tap window.
INSTANTIATE_TEST_SUITE_P(Cases, BaseShaperTrajectory,
                         ::testing::Values(TrajectoryCase{"growing", std::nullopt, 300},
                                           TrajectoryCase{"fixed_exact", 21, 300},
                                           TrajectoryCase{"fixed_roomy", 50, 300},
                                           TrajectoryCase{"shorter_than_delay", std::nullopt, 7},
                                           TrajectoryCase{"one_sample", std::nullopt, 1}),
                         [](const ::testing::TestParamInfo<TrajectoryCase>& info) {
                           return info.param.label;
                         });

// nonfinite_share is the chance that an input is replaced by NaN, +infinity or -infinity instead
// of the walk's value.
struct ExactnessCase {
  const char* label;
  std::optional<std::int64_t> capacity;
  unsigned seed;
  double nonfinite_share;
};

class BaseShaperExactness : public ::testing::TestWithParam<ExactnessCase> {};

// The shaper convolves with the impulse's non-zero taps only; that must change
// no result. Whole trajectories, per-sample lists, single samples, tails and
// resets, under random parameter changes (history growth and shrinking), give
// the dense sum's results bit for bit, and where a zero tap meets an infinite
// or NaN input, the dense sum's NaN too.
TEST_P(BaseShaperExactness, MatchesTheDenseSumBitForBit) {
  const ExactnessCase c = GetParam();
  // choices and impulses share indices, so the reference can be given the impulse of whichever
  // choice the shaper received.
  const std::vector<RowMajorMatrix> choices = test::ScheduleChoices(c.capacity);
  const std::vector<Eigen::VectorXd> impulses = test::ImpulsesOf(choices);
  std::mt19937 generator(c.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> step(0.0, 0.01);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  double walk = 0.3;
  // The walk advances on every draw, even when a special value replaces it.
  auto next_input = [&] {
    walk += step(generator);
    return unit(generator) < c.nonfinite_share ? specials[generator() % 3] : walk;
  };
  auto pick = [&] { return std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(generator); };

  BaseShaper shaper(kTs, c.capacity);
  test::DenseReferenceShaper reference(kTs, c.capacity);
  int checked = 0;
  // checked counts every compared sample, tails included, so the final bound proves the
  // comparisons really ran.
  auto expect_same = [&](double value, double velocity, double acceleration,
                         const test::DenseReferenceShaper::Sample& expected) {
    EXPECT_TRUE(test::SameDouble(value, expected.value)) << checked << ": " << value << " vs " << expected.value;
    EXPECT_TRUE(test::SameDouble(velocity, expected.velocity)) << checked;
    EXPECT_TRUE(test::SameDouble(acceleration, expected.acceleration)) << checked;
    ++checked;
  };

  for (int round = 0; round < 150; ++round) {
    // Blocks of 1 to 40 samples, each shaped in one of three ways picked at random, continuing one
    // stream.
    const auto n = std::uniform_int_distribution<Eigen::Index>(1, 40)(generator);
    Eigen::VectorXd x(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      x[i] = next_input();
    }
    switch (generator() % 3) {
      case 0: {  // one matrix for the whole block
        const std::size_t choice = pick();
        const ShapedSequence shaped = shaper.ShapeTrajectory(x, choices[choice], false);
        for (Eigen::Index i = 0; i < n; ++i) {
          expect_same(shaped.values[i], shaped.velocities[i], shaped.accelerations[i],
                      reference.Shape(x[i], impulses[choice]));
        }
        break;
      }
      case 1: {  // one matrix per sample
        std::vector<std::size_t> picks;
        std::vector<RowMajorMatrix> listed;
        for (Eigen::Index i = 0; i < n; ++i) {
          // A choice is drawn for the first sample and, with chance 0.2, for each later one;
          // otherwise the previous choice repeats, so runs share an impulse.
          picks.push_back(i == 0 || unit(generator) < 0.2 ? pick() : picks.back());
          listed.push_back(choices[picks.back()]);
        }
        // A one-entry list would also fit the length-1 form, so a second sample and its choice are
        // added to keep this a true per-sample list of length N.
        if (n == 1) {
          listed.push_back(listed.back());
          x.conservativeResize(2);
          x[1] = next_input();
          picks.push_back(picks.back());
        }
        const ShapedSequence shaped = shaper.ShapeTrajectory(x, listed, false);
        for (Eigen::Index i = 0; i < x.size(); ++i) {
          expect_same(shaped.values[i], shaped.velocities[i], shaped.accelerations[i],
                      reference.Shape(x[i], impulses[picks[static_cast<std::size_t>(i)]]));
        }
        break;
      }
      default: {  // sample by sample
        const std::size_t choice = pick();
        for (Eigen::Index i = 0; i < n; ++i) {
          const ShapedSample sample = shaper.ShapeSample(x[i], choices[choice]);
          expect_same(sample.value, sample.velocity, sample.acceleration,
                      reference.Shape(x[i], impulses[choice]));
        }
      }
    }
    // In one round in ten both shapers are reset; in another one in ten both emit a tail of 0 to
    // 30 samples, after which the stream carries on with its history.
    const auto event = generator() % 10;
    if (event == 0) {
      shaper.ResetState();
      reference.Reset();
    } else if (event == 1) {
      const auto count = std::uniform_int_distribution<std::int64_t>(0, 30)(generator);
      const std::vector<ShapedSample> tail = shaper.Finalize(count);
      const auto expected = reference.Finalize(count);
      ASSERT_EQ(tail.size(), expected.size());
      for (std::size_t i = 0; i < tail.size(); ++i) {
        expect_same(tail[i].value, tail[i].velocity, tail[i].acceleration, expected[i]);
      }
    }
    // The shapers must agree on whether an input is held, even across resets and tails.
    ASSERT_EQ(shaper.held_input().has_value(), reference.held_input().has_value());
  }
  // 150 rounds of at least one sample give at least 150 comparisons; blocks average about 20
  // samples, so the real count lands well above 1000.
  EXPECT_GT(checked, 1000);
}

// Each case has its own seed. Capacity 21 fits the delay exactly and 40 leaves room; non-finite
// shares run from 1 to 4 percent.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseShaperExactness,
    ::testing::Values(ExactnessCase{"finite_growing", std::nullopt, 21, 0.0},
                      ExactnessCase{"finite_fixed", 40, 22, 0.0},
                      ExactnessCase{"nonfinite_growing_a", std::nullopt, 23, 0.01},
                      ExactnessCase{"nonfinite_growing_b", std::nullopt, 24, 0.04},
                      ExactnessCase{"nonfinite_fixed_exact", 21, 25, 0.02},
                      ExactnessCase{"nonfinite_fixed_roomy", 40, 26, 0.02}),
    [](const ::testing::TestParamInfo<ExactnessCase>& info) { return info.param.label; });

// The zero taps of a ZVD impulse still meet every input within the delay: an
// infinite input makes each output that reaches it NaN or infinite, also
// where only a zero tap weights it, and the outputs settle once it has
// passed.
TEST(BaseShaper, AnInfiniteInputSpoilsEveryOutputWithinTheDelay) {
  // A single +infinity at sample 30 in a run of ones.
  Eigen::VectorXd x = Eigen::VectorXd::Constant(80, 1.0);
  x[30] = std::numeric_limits<double>::infinity();
  BaseShaper shaper(kTs, std::nullopt);
  const ShapedSequence shaped = shaper.ShapeTrajectory(x, kDelay21, true);
  const Eigen::VectorXd h = shaper.impulse();
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    // k is the tap that weights the infinite input in output i; outputs 30 to 51 reach it. A zero
    // tap times infinity gives NaN, a positive tap gives +infinity; every other output stays 1.
    const Eigen::Index k = i - 30;
    if (k < 0 || k > 21) {
      EXPECT_NEAR(shaped.values[i], 1.0, 1e-14) << i;
    } else if (h[k] == 0.0) {
      EXPECT_TRUE(std::isnan(shaped.values[i])) << i;
    } else {
      EXPECT_EQ(shaped.values[i], std::numeric_limits<double>::infinity()) << i;
    }
  }

  // The same for a hand-built impulse whose oldest tap is zero.
  ZvdImpulse hand_built;
  // Taps 0.5, 0, 0.5, 0 with delay 3 over inputs x[25..34]. The infinity arrives at i = 5, so k =
  // i - 5: taps 0 and 2 give +infinity, and zero taps 1 and 3 give NaN, including the oldest tap
  // at i = 8.
  hand_built.impulse = Eigen::Vector4d(0.5, 0.0, 0.5, 0.0);
  hand_built.delay_samples = 3;
  BaseShaper prepared(kTs, std::nullopt);
  for (Eigen::Index i = 0; i < 10; ++i) {
    const double value = prepared.ShapePreparedSample(x[25 + i], hand_built).value;
    const Eigen::Index k = i - 5;
    if (k == 0 || k == 2) {
      EXPECT_EQ(value, std::numeric_limits<double>::infinity()) << i;
    } else if (k == 1 || k == 3) {
      EXPECT_TRUE(std::isnan(value)) << i;
    } else {
      EXPECT_EQ(value, 1.0) << i;
    }
  }
}

// The shaper and its impulse cache share the cached impulse: a prepared
// impulse replaces the shaper's without touching the cache, and a later
// cache hit convolves with the cached impulse again.
TEST(BaseShaper, PreparedImpulsesLeaveTheCachedOneIntact) {
  // The kDelay21 impulse from a separate shaper, the value the cache should keep handing back.
  const Eigen::VectorXd cached = BaseShaper(kTs, std::nullopt).ComputeZvdShaper(kDelay21).impulse;
  ZvdImpulse first;
  first.impulse = Eigen::Vector4d(0.5, 0.0, 0.5, 0.0);
  first.delay_samples = 3;
  ZvdImpulse second;
  second.impulse = Eigen::Vector3d(0.25, 0.5, 0.25);
  second.delay_samples = 2;
  BaseShaper shaper(kTs, std::nullopt);
  (void)shaper.ShapeSample(1.0, kDelay21);
  EXPECT_EQ(shaper.impulse(), cached);
  (void)shaper.ShapePreparedSample(1.0, first);
  EXPECT_EQ(shaper.impulse(), first.impulse);
  (void)shaper.ShapePreparedSample(1.0, second);
  EXPECT_EQ(shaper.impulse(), second.impulse);
  (void)shaper.ShapeSample(1.0, kDelay21);
  EXPECT_EQ(shaper.impulse(), cached);
  EXPECT_EQ(shaper.diagnostics().impulse_reuse_hits, 1);
  (void)shaper.ShapePreparedSample(1.0, first);
  EXPECT_EQ(shaper.impulse(), first.impulse);
  // The history carries across prepared-impulse calls: all earlier inputs were 1, so only tap 0
  // sees the new 2.
  double expected = 0.0;  // the newest input 2, every one before it 1
  for (Eigen::Index k = 0; k < cached.size(); ++k) {
    expected += cached[k] * (k == 0 ? 2.0 : 1.0);
  }
  EXPECT_EQ(shaper.ShapeSample(2.0, kDelay21).value, expected);
}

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
    // At i = 1 the second-back value falls back to y[0], so the acceleration reduces to (y1 - y0)
    // / (2 kTs^2), which is velocity / (2 kTs), as checked below.
    const double y2 = i >= 2 ? y[i - 2] : y[0];
    EXPECT_NEAR(sample.velocity, (y[i] - y[i - 1]) / kTs, 1e-9);
    // The expected acceleration is half the second backward difference over kTs squared.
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
  // 50 samples with one matrix: one computation and a reuse for each of the other 49.
  EXPECT_EQ(d.impulse_computations, 1);
  EXPECT_EQ(d.impulse_reuse_hits, 49);
  EXPECT_EQ(d.shaped_samples, 50);

  // ResetState clears the delay and held input but keeps the counters and the cached impulse, so
  // the next kDelay21 sample is reuse number 50.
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
  // The cache compares parameter matrices exactly: a one-ulp change forces a second computation.
  nudged(0, 1) = std::nextafter(nudged(0, 1), 1.0);
  (void)shaper.ShapeSample(1.0, nudged);
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 2);
}

// A capacity of 21 accepts a delay of 21; a capacity of 20 refuses it.
TEST(BaseShaper, FixedCapacityRefusesALongerDelayWithoutMovingTheHistory) {
  BaseShaper roomy(kTs, 21);
  EXPECT_NO_THROW((void)roomy.ShapeSample(0.2, kDelay21));

  BaseShaper shaper(kTs, 20);
  (void)shaper.ShapeSample(0.7, kDelay10);
  const BaseShaperDiagnostics before = shaper.diagnostics();
  const native::Error error = CatchError([&] { (void)shaper.ShapeSample(0.9, kDelay21); });
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.what(), "computed ZVD delay exceeds fixed shaper history capacity: 21 > 20 samples");
  EXPECT_EQ(error.field, std::optional<std::string>("modal_parameters"));
  const BaseShaperDiagnostics after = shaper.diagnostics();
  // The impulse is computed, and counted, before the capacity refusal, but no sample is shaped.
  // The held input and the delay of 10 remain from the kDelay10 sample.
  EXPECT_EQ(after.impulse_computations, before.impulse_computations + 1);
  EXPECT_EQ(after.shaped_samples, before.shaped_samples);
  EXPECT_EQ(shaper.held_input(), std::optional<double>(0.7));
  EXPECT_EQ(shaper.delay_samples(), 10);
  // The delay-10 impulse is still the cached one.
  (void)shaper.ShapeSample(0.7, kDelay10);
  EXPECT_EQ(shaper.diagnostics().impulse_reuse_hits, after.impulse_reuse_hits + 1);
}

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
  // 22 entries are the taps of delay 21; the 10 slots past x20 repeat it as the oldest input still
  // known.
  window.resize(22, x[20]);
  const Eigen::VectorXd h = shaper.impulse();
  double expected = 0.0;
  for (std::size_t k = 0; k < 22; ++k) {
    expected += h[static_cast<Eigen::Index>(k)] * window[k];
  }
  EXPECT_NEAR(back.value, expected, 1e-14);
}

// Runs of 15, 10 and 15 samples with three matrices: one computation per run and 14 + 9 + 14 = 37
// reuses over 40 samples.
TEST(BaseShaper, PerSampleParameterListShapesEachSampleWithItsMatrix) {
  const std::vector<double> x = RandomSignal(40, 13);
  std::vector<RowMajorMatrix> params;
  for (std::size_t i = 0; i < x.size(); ++i) {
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

  // Input checks come first and name the field input.
  native::Error error = CatchError([&] { (void)shaper.ShapeTrajectory(Eigen::VectorXd(), kDelay21, true); });
  EXPECT_STREQ(error.what(), "x must be a non-empty 1D numpy array");
  EXPECT_EQ(error.field, std::optional<std::string>("input"));

  error = CatchError([&] { (void)shaper.ShapeTrajectory(x, RowMajorMatrix::Ones(2, 3), true); });
  // A wrong column count gives code 1, while an empty matrix gives code 0, so the two refusals
  // differ in code as well as message.
  EXPECT_EQ(error.code, 1);
  EXPECT_STREQ(error.what(), "varying_params must have shape (m, 2)");
  error = CatchError([&] { (void)shaper.ShapeTrajectory(x, RowMajorMatrix(0, 2), true); });
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.what(), "varying_params cannot be empty");

  error = CatchError(
      [&] { (void)shaper.ShapeTrajectory(x, std::vector<RowMajorMatrix>(2, kDelay21), true); });
  EXPECT_STREQ(error.what(), "varying_params list must have length 1 or N");
  EXPECT_EQ(error.field, std::optional<std::string>("varying_params"));
  error = CatchError([&] {
    (void)shaper.ShapeTrajectory(x, std::vector<RowMajorMatrix>{RowMajorMatrix(0, 2)}, true);
  });
  EXPECT_STREQ(error.what(), "varying_params cannot be empty");
  // None of the refusals above reached an impulse computation.
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 0);

  // A later matrix is checked when its impulse is computed, under the
  // argument's name, after the samples before it entered the history.
  std::vector<RowMajorMatrix> params(5, kDelay21);
  params[3] = RowMajorMatrix::Ones(1, 3);
  error = CatchError([&] { (void)shaper.ShapeTrajectory(x * 2.0, params, true); });
  EXPECT_STREQ(error.what(), "varying_params must have shape (m, 2)");
  EXPECT_EQ(error.field, std::optional<std::string>("varying_params"));
  // Samples 0 to 2 were shaped and entered the history before matrix 3 failed; the held input is
  // sample 2 of x * 2, which is 2.0.
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 3);
  EXPECT_EQ(shaper.held_input(), std::optional<double>(2.0));
}

// The refusals that name the modes name the argument the caller passed them
// in: the mode count is refused before any impulse is built.
TEST(BaseShaper, RefusalsNameTheCallersArgument) {
  // 257 modes, one more than the 256 allowed.
  RowMajorMatrix modes(257, 2);
  modes.col(0).setConstant(1e6);
  modes.col(1).setConstant(0.05);
  const Eigen::VectorXd x = Eigen::VectorXd::Ones(2);
  // Each entry point paired with the argument name its refusal must report.
  const struct {
    const char* name;
    std::function<void(BaseShaper&)> call;
  } calls[] = {
      {"frf_params", [&](BaseShaper& s) { (void)s.ShapeSample(1.0, modes); }},
      {"varying_params", [&](BaseShaper& s) { (void)s.ShapeTrajectory(x, modes, true); }},
      {"varying_params",
       [&](BaseShaper& s) { (void)s.ShapeTrajectory(x, std::vector<RowMajorMatrix>(2, modes), true); }},
      {"params_array", [&](BaseShaper& s) { (void)s.ComputeZvdShaper(modes); }},
  };
  for (const auto& c : calls) {
    BaseShaper shaper(kTs, std::nullopt);
    const native::Error error = CatchError([&] { c.call(shaper); });
    EXPECT_EQ(error.what(), std::string(c.name) + " must hold at most 256 modes") << c.name;
    EXPECT_EQ(error.field, std::optional<std::string>(c.name));
    // The mode count is refused before any sample is shaped.
    EXPECT_EQ(shaper.diagnostics().shaped_samples, 0);
  }
}

// The caller-storage call is the allocating one writing elsewhere: the same
// values bit for bit, block after block (a stream continued, restarted, with
// a non-finite input within the delay), the same state and counters, and
// nothing written outside the storage given.
TEST(BaseShaper, CallerStorageGetsTheAllocatingCallsResults) {
  const std::vector<double> signal = RandomSignal(300, 11);
  Eigen::VectorXd x = AsVector(signal);
  // The NaN at 130 falls in the continued block 100 to 160. Under kDelay32 it still reaches the
  // block starting at 160, since 130 + 32 = 162.
  x[130] = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Eigen::Index start;
    Eigen::Index length;
    RowMajorMatrix params;
    bool reset;
  } blocks[] = {{0, 100, kDelay21, true}, {100, 60, kDelay21, false}, {160, 40, kDelay32, false},
                {200, 100, kDelay10, true}};
  BaseShaper allocating(kTs, std::nullopt);
  BaseShaper writing(kTs, std::nullopt);
  const double sentinel = -12345.0;
  for (const auto& block : blocks) {
    const Eigen::VectorXd input = x.segment(block.start, block.length);
    const ShapedSequence expected = allocating.ShapeTrajectory(input, block.params, block.reset);
    Eigen::VectorXd storage[3];
    // Each buffer has two sentinel slots on either side of the segment that gets written; slots 0,
    // 1, length + 2 and length + 3 must keep the sentinel.
    for (Eigen::VectorXd& buffer : storage) buffer = Eigen::VectorXd::Constant(block.length + 4, sentinel);
    writing.ShapeTrajectory(input, block.params, block.reset, storage[0].segment(2, block.length),
                            storage[1].segment(2, block.length), storage[2].segment(2, block.length));
    const Eigen::VectorXd* wanted[3] = {&expected.values, &expected.velocities, &expected.accelerations};
    for (int k = 0; k < 3; ++k) {
      for (Eigen::Index i = 0; i < block.length; ++i) {
        const double got = storage[k][2 + i];
        const double want = (*wanted[k])[i];
        // NaN never equals itself, so matching NaNs are accepted through isnan.
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << block.start << " " << k << " " << i;
      }
      for (const Eigen::Index outside : {Eigen::Index{0}, Eigen::Index{1}, block.length + 2, block.length + 3}) {
        EXPECT_EQ(storage[k][outside], sentinel);
      }
    }
    EXPECT_EQ(writing.held_input(), allocating.held_input());
    EXPECT_EQ(writing.delay_samples(), allocating.delay_samples());
  }
  const BaseShaperDiagnostics a = allocating.diagnostics();
  const BaseShaperDiagnostics w = writing.diagnostics();
  EXPECT_EQ(w.impulse_computations, a.impulse_computations);
  EXPECT_EQ(w.impulse_reuse_hits, a.impulse_reuse_hits);
  EXPECT_EQ(w.shaped_samples, a.shaped_samples);
  const std::vector<ShapedSample> tail_a = allocating.Finalize(std::nullopt);
  const std::vector<ShapedSample> tail_w = writing.Finalize(std::nullopt);
  ASSERT_EQ(tail_w.size(), tail_a.size());
  for (std::size_t i = 0; i < tail_a.size(); ++i) {
    EXPECT_EQ(tail_w[i].value, tail_a[i].value);
    EXPECT_EQ(tail_w[i].acceleration, tail_a[i].acceleration);
  }
}

TEST(BaseShaper, CallerStorageOfTheWrongLengthIsRefusedBeforeAnyChange) {
  BaseShaper shaper(kTs, std::nullopt);
  const Eigen::VectorXd x = Eigen::VectorXd::Ones(5);
  Eigen::VectorXd right(5), wrong(4);
  // The velocities buffer holds 4 entries for 5 samples, yet the refusal names values for the
  // whole set of buffers.
  native::Error error = CatchError([&] { shaper.ShapeTrajectory(x, kDelay21, true, right, wrong, right); });
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.what(), "values, velocities and accelerations must hold one entry per sample of x");
  EXPECT_EQ(error.field, std::optional<std::string>("values"));
  // The input checks come first, as in the allocating call.
  error = CatchError([&] { shaper.ShapeTrajectory(Eigen::VectorXd(), kDelay21, true, wrong, wrong, wrong); });
  EXPECT_STREQ(error.what(), "x must be a non-empty 1D numpy array");
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 0);
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 0);
}

TEST(BaseShaper, FinalizeEmitsTheTailOfTheHeldInput) {
  BaseShaper shaper(kTs, std::nullopt);
  // A fresh shaper holds no input, so there is no tail; the finalization timer is still recorded.
  EXPECT_TRUE(shaper.Finalize(std::nullopt).empty());
  EXPECT_GT(shaper.diagnostics().tail_finalization_time_s, -1.0);
  EXPECT_EQ(shaper.diagnostics().tail_samples, 0);

  const std::vector<double> x = RandomSignal(30, 17);
  (void)shaper.ShapeTrajectory(AsVector(x), kDelay21, true);
  EXPECT_TRUE(shaper.Finalize(0).empty());
  const native::Error error = CatchError([&] { (void)shaper.Finalize(-1); });
  EXPECT_STREQ(error.what(), "sample_count must be non-negative");
  EXPECT_EQ(error.field, std::optional<std::string>("sample_count"));

  // With no count given, the tail has delay_samples rows: 21. Tail rows are counted apart from
  // shaped samples, and the held input stays at the last value.
  const std::vector<ShapedSample> tail = shaper.Finalize(std::nullopt);
  ASSERT_EQ(tail.size(), 21U);
  EXPECT_EQ(shaper.diagnostics().tail_samples, 21);
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 30);
  EXPECT_EQ(shaper.held_input(), std::optional<double>(x.back()));

  // The tail is the shaping of the input held at its last value.
  std::vector<double> extended = x;
  // The input is extended by 21 + 5 copies of its last value; tail row i should equal reference
  // row 30 + i.
  extended.resize(x.size() + 21 + 5, x.back());
  const std::vector<double> reference =
      test::ReferenceShaping(shaper.impulse(), extended);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_NEAR(tail[i].value, reference[x.size() + i], 1e-13) << i;
  }
  // After 21 held samples the 22-tap window sees only the last input, so the output has settled on
  // it.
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
  ZvdImpulse broken;
  // Three taps cannot go with a delay of 5; the accepted hand-built impulse has delay_samples + 1
  // taps.
  broken.impulse = Eigen::VectorXd::Constant(3, 1.0 / 3.0);
  broken.delay_samples = 5;
  EXPECT_THROW((void)shaper.ShapePreparedSample(1.0, broken), native::InvalidArgumentError);

  ZvdImpulse hand_built;
  hand_built.impulse = Eigen::VectorXd::Constant(3, 1.0 / 3.0);
  hand_built.delay_samples = 2;
  (void)shaper.ShapePreparedSample(3.0, hand_built);
  const ShapedSample sample = shaper.ShapePreparedSample(6.0, hand_built);
  // Three equal taps over inputs 6, 3 and the held 3 give (6 + 3 + 3) / 3 = 4.
  EXPECT_NEAR(sample.value, 4.0, 1e-14);
  // Prepared impulses leave the impulse counters alone but still count shaped samples.
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 0);
  EXPECT_EQ(shaper.diagnostics().impulse_reuse_hits, 0);
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 2);
}

TEST(BaseShaper, MovesHandTheStateOver) {
  BaseShaper first(kTs, std::nullopt);
  (void)first.ShapeSample(0.4, kDelay21);
  // The move constructor and move assignment both carry the delay of 21 and the held 0.4 along.
  BaseShaper second(std::move(first));
  EXPECT_EQ(second.delay_samples(), 21);
  BaseShaper third(0.5, std::nullopt);
  third = std::move(second);
  EXPECT_EQ(third.held_input(), std::optional<double>(0.4));
  EXPECT_EQ(BaseShaperContractVersion(), 1);

  // What was moved from holds nothing and says so, instead of crashing.
  for (BaseShaper* empty : {&first, &second}) {
    EXPECT_THROW((void)empty->delay_samples(), std::logic_error);
    EXPECT_THROW((void)empty->ShapeSample(1.0, kDelay21), std::logic_error);
    EXPECT_THROW((void)empty->ShapeTrajectory(Eigen::VectorXd::Ones(3), kDelay21, true),
                 std::logic_error);
    EXPECT_THROW((void)empty->Finalize(std::nullopt), std::logic_error);
    EXPECT_THROW((void)empty->ComputeZvdShaper(kDelay21), std::logic_error);
  }
  // Assigning to it makes it whole again.
  first = BaseShaper(kTs, std::nullopt);
  // A freshly assigned shaper starts at delay 0 like a new one.
  EXPECT_EQ(first.delay_samples(), 0);
}

}  // namespace
}  // namespace vantrel::control::runtime
