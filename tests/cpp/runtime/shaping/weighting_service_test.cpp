/*
 * Checks WeightingService, which emits one shaping weight per sample while moving from its current
 * weight to a target along a smootherstep ramp. Each Profile call validates its arguments, picks a
 * ramp length in samples from an explicit transition time or from the weight change divided by a
 * rate (the rate-derived time is what max_transition_s caps), and continues any ramp already
 * running toward the same target. The state is the current weight, the target and an optional
 * transition with start, target, duration and elapsed sample counts. Snapshot, Restore, Reset and
 * SetImmediate read or replace that state. The tests pin exact values, the order of argument
 * checks, and that failed calls leave the state untouched.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/runtime/weighting_service.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/util/smootherstep.hpp"

namespace {

using vantrel::control::runtime::ShapingWeightState;
using vantrel::control::runtime::ShapingWeightTransition;
using vantrel::control::runtime::WeightingService;
using vantrel::util::Smootherstep;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Errors carrying this message are expected to have no field, so callers pass it without the third
// argument.
constexpr const char* kWeight = "vibration_shaping_weight must be in [0.0, 1.0]";

// Any other exception type escapes and fails the test; the field is compared too, so a default of
// nullopt asserts the error names no field.
void ExpectInvalidArgument(const std::function<void()>& call, const std::string& message,
                           const std::optional<std::string>& field = std::nullopt) {
  try {
    call();
    ADD_FAILURE() << "expected InvalidArgumentError: " << message;
  } catch (const vantrel::native::InvalidArgumentError& error) {
    EXPECT_EQ(error.what(), message);
    EXPECT_EQ(error.field, field);
  }
}

// Doubles are compared with exact equality, since the service must reproduce the same arithmetic
// on every path.
void ExpectState(const WeightingService& service, double current, double target,
                 std::optional<ShapingWeightTransition> transition) {
  const ShapingWeightState state = service.Snapshot();
  EXPECT_EQ(state.current_weight, current);
  EXPECT_EQ(state.target_weight, target);
  // ASSERT stops here on a mismatch so the optional is never dereferenced when empty.
  ASSERT_EQ(state.transition.has_value(), transition.has_value());
  if (transition) {
    EXPECT_EQ(state.transition->start_weight, transition->start_weight);
    EXPECT_EQ(state.transition->target_weight, transition->target_weight);
    EXPECT_EQ(state.transition->duration_samples, transition->duration_samples);
    EXPECT_EQ(state.transition->elapsed_samples, transition->elapsed_samples);
  }
}

// The last case has both a bad sample time and a bad weight, and the weight error wins, so the
// weight is checked first.
TEST(WeightingServiceTest, ConstructionChecksTheWeightFirst) {
  const WeightingService service(0.004, 0.3);
  EXPECT_EQ(service.sample_time_s(), 0.004);
  ExpectState(service, 0.3, 0.3, std::nullopt);
  ExpectInvalidArgument([] { WeightingService(0.0, 0.5); }, "sample_time_s must be positive",
                        "sample_time_s");
  ExpectInvalidArgument([] { WeightingService(kNaN, 0.5); }, "sample_time_s must be positive",
                        "sample_time_s");
  // A NaN sample time is refused with the same message as zero.
  ExpectInvalidArgument([] { WeightingService(0.0, 1.5); }, kWeight);
}

// With rate 8 per s, a change of 1.0 takes 0.125 s, which is 125 samples at 1 ms. The 0.25 s cap
// allows 250 samples, so it does not bind.
TEST(WeightingServiceTest, RateDerivedRampInTwoCalls) {
  WeightingService service(0.001, 1.0);
  const std::vector<double> first = service.Profile(5, 0.0, std::nullopt, 8.0, 0.25);
  ASSERT_EQ(first.size(), 5u);
  // Sample k lies at fraction k / (duration - 1) of the ramp. Sample 0 is the start weight and
  // sample 124 is the target.
  EXPECT_EQ(first[0], 1.0);
  for (int k = 1; k < 5; ++k) {
    EXPECT_NEAR(first[k], 1.0 - Smootherstep(k / 124.0), 1e-15) << k;
  }
  // The elapsed count equals the 5 samples emitted, and the current weight is the last one
  // emitted.
  ExpectState(service, first[4], 0.0, ShapingWeightTransition{1.0, 0.0, 125, 5});

  const std::vector<double> second = service.Profile(200, 0.0, std::nullopt, 8.0, 0.25);
  // second[k] is ramp sample k + 5, so second[118] is sample 123, still above the target.
  // second[119] is sample 124, where the fraction reaches 1.
  EXPECT_GT(second[118], 0.0);
  for (std::size_t k = 119; k < 200; ++k) {
    EXPECT_EQ(second[k], 0.0) << k;
  }
  // The transition is dropped once the target has been emitted.
  ExpectState(service, 0.0, 0.0, std::nullopt);
}

// A ramp emitted in arbitrary pieces equals the ramp emitted in one call.
TEST(WeightingServiceTest, PiecewiseProfilesContinueSeamlessly) {
  WeightingService whole(0.002, 0.2);
  const std::vector<double> expected = whole.Profile(300, 0.9, 0.37, 8.0, 0.25);
  // The fixed seed makes the random piece sizes the same on every run.
  std::mt19937 generator(42);
  std::uniform_int_distribution<int> piece(1, 40);
  WeightingService pieces(0.002, 0.2);
  std::vector<double> joined;
  while (joined.size() < expected.size()) {
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(piece(generator)),
                                             expected.size() - joined.size());
    // The transition time is ignored once a ramp toward the same target runs.
    const auto part = pieces.Profile(count, 0.9, joined.empty() ? 0.37 : 5.0, 8.0, 0.25);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  // Equality is exact: splitting the output must not change a single bit.
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(expected[184], 0.9);  // round(0.37 / 0.002) = 185 samples
  EXPECT_LT(expected[183], 0.9);
}

// One ramp-length scenario, run by emitting a single sample from a fresh service.
struct DurationCase {
  const char* name;
  double sample_time_s;
  double start;
  double target;
  std::optional<double> transition_s;
  double max_transition_s;
  std::uint64_t expected_samples;  // 0: immediate jump
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, RampLength) {
  const DurationCase& c = GetParam();
  WeightingService service(c.sample_time_s, c.start);
  const std::vector<double> weights = service.Profile(1, c.target, c.transition_s, 8.0, c.max_transition_s);
  // A length of 1 behaves like a jump: its only sample is already the target, and no transition
  // remains.
  if (c.expected_samples == 0) {
    EXPECT_EQ(weights[0], c.target);
    ExpectState(service, c.target, c.target, std::nullopt);
  } else if (c.expected_samples == 1) {
    EXPECT_EQ(weights[0], c.target);
    ExpectState(service, c.target, c.target, std::nullopt);
  } else {
    EXPECT_EQ(weights[0], c.start);
    // After one emitted sample the ramp has elapsed 1 of its expected_samples.
    ExpectState(service, c.start, c.target,
                ShapingWeightTransition{c.start, c.target, c.expected_samples, 1});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DurationTest,
    ::testing::Values(
        DurationCase{"HalfRoundsAwayFromZero", 0.25, 0.0, 1.0, 0.625, 0.25, 3},
        DurationCase{"ZeroTransitionJumps", 0.25, 0.0, 1.0, 0.0, 0.25, 0},
        DurationCase{"RateDerivedRaisedToMinimum", 0.001, 0.5, 0.55, std::nullopt, 0.25, 20},
        DurationCase{"CapBelowMinimumWins", 0.001, 0.5, 0.55, std::nullopt, 0.01, 10},
        DurationCase{"ZeroCapJumps", 0.001, 1.0, 0.0, std::nullopt, 0.0, 0},
        DurationCase{"RateDerived", 0.004, 1.0, 0.5, std::nullopt, 0.25, 16},
        DurationCase{"ShortTransitionIsOneSample", 0.01, 0.0, 1.0, 0.004, 0.25, 1},
        DurationCase{"LongButRepresentable", 0.001, 0.0, 1.0, 1e15, 0.25, 1000000000000000000ULL}),
    [](const auto& info) { return std::string(info.param.name); });

// A 16-sample ramp places sample k at fraction k / 15, so index 15 and everything after it equal
// the target exactly.
TEST(WeightingServiceTest, RampFromRateMatchesItsSmootherstep) {
  WeightingService service(0.004, 1.0);
  const std::vector<double> weights = service.Profile(20, 0.5, std::nullopt, 8.0, 0.25);
  EXPECT_EQ(weights[0], 1.0);
  for (int k = 1; k < 15; ++k) {
    const double u = Smootherstep(k / 15.0);
    EXPECT_NEAR(weights[k], (1 - u) * 1.0 + u * 0.5, 1e-15);
  }
  for (int k = 15; k < 20; ++k) EXPECT_EQ(weights[k], 0.5);
  EXPECT_EQ(service.current_weight(), 0.5);
}

// Zero samples neither store the new target nor start a ramp, but the target is still validated.
TEST(WeightingServiceTest, NoSamplesChangesNothingButStillChecks) {
  WeightingService service(0.001, 0.4);
  EXPECT_TRUE(service.Profile(0, 0.9, std::nullopt, 8.0, 0.25).empty());
  ExpectState(service, 0.4, 0.4, std::nullopt);
  ExpectInvalidArgument([&] { service.Profile(0, 1.5, std::nullopt, 8.0, 0.25); }, kWeight);
}

TEST(WeightingServiceTest, TinyChangeIsNoChangeButStoredExactly) {
  WeightingService service(0.001, 0.4);
  // A 5e-13 difference counts as no change: no ramp is started, yet the nudged value replaces the
  // current weight bit for bit.
  const double nudged = 0.4 + 5e-13;
  // An invalid transition time is not even looked at.
  const std::vector<double> weights = service.Profile(3, nudged, -1.0, 8.0, 0.25);
  EXPECT_EQ(weights, std::vector<double>(3, nudged));
  ExpectState(service, nudged, nudged, std::nullopt);
}

// 0.1 s at 1 ms is a 100-sample rise, of which 10 are emitted. The new 0.05 s fall is 50 samples,
// and its start is the weight last emitted.
TEST(WeightingServiceTest, NewTargetRestartsFromTheLastEmittedWeight) {
  WeightingService service(0.001, 0.0);
  const auto rising = service.Profile(10, 1.0, 0.1, 8.0, 0.25);
  const auto falling = service.Profile(2, 0.0, 0.05, 8.0, 0.25);
  EXPECT_EQ(falling[0], rising[9]);
  ExpectState(service, falling[1], 0.0, ShapingWeightTransition{rising[9], 0.0, 50, 2});
}

// Setting up a ramp first ensures that a rejected call also preserves a running transition, not
// just a resting state.
TEST(WeightingServiceTest, ChecksRunInOrderAndLeaveTheStateAlone) {
  WeightingService service(0.001, 1.0);
  service.Profile(3, 0.0, std::nullopt, 8.0, 0.25);
  const ShapingWeightState before = service.Snapshot();
  // Every argument is bad here, but the weight error is reported, so the weight is checked before
  // the rate and the cap.
  ExpectInvalidArgument([&] { service.Profile(4, kNaN, std::nullopt, 0.0, -1.0); }, kWeight);
  // The rate error wins over the negative cap, so the rate is checked before the cap. A NaN cap is
  // refused as not non-negative.
  ExpectInvalidArgument([&] { service.Profile(4, 0.5, std::nullopt, 0.0, -1.0); },
                        "vibration_weight_rate_per_s must be positive");
  ExpectInvalidArgument([&] { service.Profile(4, 0.5, std::nullopt, 8.0, kNaN); },
                        "max_transition_s must be non-negative", "max_transition_s");
  ExpectInvalidArgument([&] { service.Profile(4, 0.5, -0.1, 8.0, 0.25); },
                        "vibration_weight_transition_s must be non-negative");
  ExpectState(service, before.current_weight, before.target_weight, before.transition);
}

// Both calls end a ramp in progress, setting the current and target weight together.
TEST(WeightingServiceTest, ResetAndSetImmediateDropTheRamp) {
  WeightingService service(0.001, 1.0);
  service.Profile(3, 0.0, std::nullopt, 8.0, 0.25);
  service.Reset(0.7);
  ExpectState(service, 0.7, 0.7, std::nullopt);
  service.Profile(3, 0.0, std::nullopt, 8.0, 0.25);
  service.SetImmediate(0.2);
  ExpectState(service, 0.2, 0.2, std::nullopt);
  // The rejected value leaves the previous weight in place.
  ExpectInvalidArgument([&] { service.SetImmediate(-0.1); }, kWeight);
  ExpectState(service, 0.2, 0.2, std::nullopt);
}

TEST(WeightingServiceTest, RestoreChecks) {
  WeightingService service(0.001, 1.0);
  // A duration of 0 and an elapsed count beyond the duration are both refused with the same field.
  ExpectInvalidArgument([&] { service.Restore({0.5, 0.5, ShapingWeightTransition{0.5, 0.5, 0, 0}}); },
                        "transition sample counts are invalid", "state.transition");
  ExpectInvalidArgument([&] { service.Restore({0.5, 0.5, ShapingWeightTransition{0.5, 0.5, 10, 11}}); },
                        "transition sample counts are invalid", "state.transition");
  // The start weight inside the transition is range-checked like the top-level weights.
  ExpectInvalidArgument([&] { service.Restore({0.5, 0.5, ShapingWeightTransition{1.5, 0.5, 10, 1}}); },
                        kWeight);
  ExpectInvalidArgument([&] { service.Restore({0.5, kNaN, std::nullopt}); }, kWeight);
  // After four rejected restores the service still holds its construction weight.
  ExpectState(service, 1.0, 1.0, std::nullopt);
}

// A restored ramp that already stands at its end finishes on the next sample.
// Tested for equality alone, its elapsed count would run past the duration
// forever, and the service's own snapshot would then fail to restore; at the
// top of the 64-bit range, counting past the end would wrap the elapsed count
// to 0 and restart the ramp from its start weight.
class RestoredRampAtItsEndTest : public ::testing::TestWithParam<std::uint64_t> {};

// Asking for the same target 0.8 continues the restored ramp rather than starting a new one.
TEST_P(RestoredRampAtItsEndTest, Completes) {
  const std::uint64_t samples = GetParam();
  WeightingService service(0.001, 1.0);
  service.Restore({0.3, 0.8, ShapingWeightTransition{0.3, 0.8, samples, samples}});
  EXPECT_EQ(service.Profile(3, 0.8, std::nullopt, 8.0, 0.25), std::vector<double>(3, 0.8));
  ExpectState(service, 0.8, 0.8, std::nullopt);
  const ShapingWeightState snapshot = service.Snapshot();
  EXPECT_NO_THROW(service.Restore(snapshot));
}

// The maximum count exercises the case where stepping past the end would wrap.
INSTANTIATE_TEST_SUITE_P(Counts, RestoredRampAtItsEndTest,
                         ::testing::Values(std::uint64_t{1}, std::uint64_t{10},
                                           std::numeric_limits<std::uint64_t>::max()));

// Durations whose sample count a 64-bit counter cannot hold are refused with
// the error of the argument that made them that long, and change nothing.
TEST(WeightingServiceTest, UnrepresentableRampLengthsAreRejected) {
  // 1e300 s and 1.9e16 s at 1 ms give 1e303 and 1.9e19 samples, both above the 64-bit limit of
  // about 1.8e19.
  WeightingService service(0.001, 1.0);
  ExpectInvalidArgument([&] { service.Profile(4, 0.0, 1e300, 8.0, 0.25); },
                        "vibration_weight_transition_s must be non-negative");
  ExpectInvalidArgument([&] { service.Profile(4, 0.0, 1.9e16, 8.0, 0.25); },
                        "vibration_weight_transition_s must be non-negative");
  // With rate 1e-300 the rate-derived time is 1e300 s, and the 1e300 s cap does not shorten it, so
  // the cap is blamed.
  ExpectInvalidArgument([&] { service.Profile(4, 0.0, std::nullopt, 1e-300, 1e300); },
                        "max_transition_s must be non-negative", "max_transition_s");
  ExpectState(service, 1.0, 1.0, std::nullopt);
  // On a 1e-300 s grid even the 0.25 s cap is 2.5e299 samples, which is too many.
  WeightingService fine_grid(1e-300, 1.0);
  ExpectInvalidArgument([&] { fine_grid.Profile(4, 0.0, std::nullopt, 8.0, 0.25); },
                        "max_transition_s must be non-negative", "max_transition_s");
}

TEST(WeightingServiceTest, WeightAtElapsed) {
  // A one-sample ramp is already at its target at elapsed 0.
  EXPECT_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 1, 0}), 0.8);
  // Elapsed 1 of 3 is fraction 1/2, and smootherstep of 0.5 is 0.5, halfway between 0.2 and 0.8.
  EXPECT_DOUBLE_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 3, 1}), 0.5);
  EXPECT_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 3, 0}), 0.2);
  // Elapsed 2 of 3 is fraction 2/2, so the result is exactly the target.
  EXPECT_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 3, 2}), 0.8);
}

}  // namespace
