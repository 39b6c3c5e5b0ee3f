/*
 * Tests BaseShaper::ComputeZvdShaper, which turns a matrix of modes, one (natural frequency in
 * rad/s, damping ratio) row each, into a sampled ZVD impulse and its delay in samples. A single
 * mode is checked two ways: against a hand-worked tap table, and against the continuous textbook
 * ZVD reference from the test support. Several modes are checked against the convolution of their
 * single-mode impulses, down to the exact fused multiply-add order. The rest covers rejected
 * inputs with their codes, messages and fields, and length errors for impulses too long to build
 * or past kMaxZvdDelaySamples and kMaxZvdModes. The last test checks that the call leaves the
 * shaper's cached impulse and diagnostics untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "shaper_test_support.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::runtime {
namespace {

using test::kPi;
using test::Modes;

TEST(ZvdImpulse, MatchesTheWorkedExampleOfOneMode) {
  const BaseShaper shaper(0.01, std::nullopt);
  const ZvdImpulse result = shaper.ComputeZvdShaper(Modes({{10.0 * kPi, 0.05}}));
  // With wn = 10π and zeta 0.05 the damped frequency is 10π·sqrt(0.9975) ≈ 31.377 rad/s. Half a
  // damped period is then ≈ 0.10013 s, or 10.0125 samples of 0.01 s, and the full period is 20.025
  // samples; ceil gives 21 samples of delay and 22 taps.
  ASSERT_EQ(result.impulse.size(), 22);
  EXPECT_EQ(result.delay_samples, 21);
  // Each impulse at a fractional sample is split between its two neighbours. The middle one, at
  // 10.0125, puts about 98.75% on tap 10 and 1.25% on tap 11; the last, at 20.025, puts about
  // 97.5% on tap 20 and 2.5% on tap 21. The first, at time 0, stays whole on tap 0, and 0.290778
  // equals 1/(1+K)² with K = exp(−0.05π/sqrt(0.9975)) ≈ 0.8545.
  const std::vector<std::pair<int, double>> nonzero = {
      {0, 0.290778}, {10, 0.490698}, {11, 0.00622318}, {20, 0.206984}, {21, 0.00531751}};
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(22);
  for (const auto& [index, value] : nonzero) {
    expected[index] = value;
  }
  for (Eigen::Index k = 0; k < 22; ++k) {
    EXPECT_NEAR(result.impulse[k], expected[k], 1e-6) << "tap " << k;
  }
  // A total weight of one means a step input settles at its own final value.
  EXPECT_NEAR(result.impulse.sum(), 1.0, 1e-14);
}

// One single-mode case: a test name, natural frequency in rad/s, damping ratio and sample time in
// seconds.
struct ModeCase {
  const char* label;
  double wn;
  double zeta;
  double ts;
};

class ZvdImpulseAgainstTextbook : public ::testing::TestWithParam<ModeCase> {};

// The sampled impulse splits each textbook impulse linearly between its two
// neighbouring samples: that keeps the total weight, the first moment (the
// mean time) and puts the last tap at ceil of the full damped period.
TEST_P(ZvdImpulseAgainstTextbook, KeepsWeightMeanTimeAndDelay) {
  const ModeCase c = GetParam();
  const BaseShaper shaper(c.ts, std::nullopt);
  const ZvdImpulse result = shaper.ComputeZvdShaper(Modes({{c.wn, c.zeta}}));
  const test::ContinuousZvd reference = test::TextbookZvd(c.wn, c.zeta);

  double weight = 0.0;
  double mean_time_s = 0.0;
  // Accumulates the total weight and the first moment in seconds, tap k standing at time k·ts;
  // every tap must be nonnegative, as the linear split of a positive amplitude cannot go below
  // zero.
  for (Eigen::Index k = 0; k < result.impulse.size(); ++k) {
    EXPECT_GE(result.impulse[k], 0.0);
    weight += result.impulse[k];
    mean_time_s += result.impulse[k] * static_cast<double>(k) * c.ts;
  }
  double reference_mean_s = 0.0;
  // The reference's first moment: each of its three amplitudes times its time.
  for (int i = 0; i < 3; ++i) {
    reference_mean_s += reference.amplitudes[i] * reference.times_s[i];
  }
  EXPECT_NEAR(weight, 1.0, 1e-13);
  // The tolerance grows with the mean time so that slow modes, whose moment runs to seconds, are
  // held to the same relative precision.
  EXPECT_NEAR(mean_time_s, reference_mean_s, 1e-12 * (1.0 + reference_mean_s));
  EXPECT_EQ(result.delay_samples, static_cast<std::int64_t>(std::ceil(reference.times_s[2] / c.ts)));
  EXPECT_EQ(result.impulse.size(), result.delay_samples + 1);
  // When the middle impulse falls within the first sample, part of it shares tap 0 with the first
  // amplitude, so tap 0 is only compared otherwise; half_period_below_one_sample takes that
  // branch.
  if (reference.times_s[1] >= c.ts) {
    // Only the first impulse falls on sample 0.
    EXPECT_NEAR(result.impulse[0], reference.amplitudes[0], 1e-12);
  }
}

// Sample times run from 1 ms to 10 ms and damping ratios from 0.02 to 0.7; in the last case even
// the full damped period, about 3.2 ms, is under one 4 ms sample, giving a delay of one sample.
INSTANTIATE_TEST_SUITE_P(Modes, ZvdImpulseAgainstTextbook,
                         ::testing::Values(ModeCase{"five_hz", 10.0 * kPi, 0.05, 0.01},
                                           ModeCase{"eight_hz_fast_rate", 2.0 * kPi * 8.0, 0.05, 0.001},
                                           ModeCase{"well_damped", 2.0 * kPi * 3.3, 0.2, 0.004},
                                           ModeCase{"slow_light", 2.0 * kPi * 1.2, 0.02, 0.004},
                                           ModeCase{"heavily_damped", 31.0, 0.7, 0.002},
                                           ModeCase{"half_period_below_one_sample", 2000.0, 0.1, 0.004}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.label; });

TEST(ZvdImpulse, TwoModesConvolveTheirImpulsesAndAddTheirDelays) {
  const BaseShaper shaper(0.01, std::nullopt);
  const ZvdImpulse first = shaper.ComputeZvdShaper(Modes({{10.0 * kPi, 0.05}}));
  const ZvdImpulse second = shaper.ComputeZvdShaper(Modes({{20.0 * kPi, 0.1}}));
  const ZvdImpulse both = shaper.ComputeZvdShaper(Modes({{10.0 * kPi, 0.05}, {20.0 * kPi, 0.1}}));
  // The second mode's full damped period is 2π/(20π·sqrt(0.99)) ≈ 0.1005 s, 10.05 samples, so its
  // delay is 11; added to the first mode's 21 this gives 32, the full convolution length 22 + 12 −
  // 1 = 33 taps.
  EXPECT_EQ(second.delay_samples, 11);
  ASSERT_EQ(both.delay_samples, 32);
  // Direct convolution reference, skipping indices outside the second impulse; the 1e-15 tolerance
  // leaves room only for a different summation order.
  for (Eigen::Index n = 0; n < both.impulse.size(); ++n) {
    double expected = 0.0;
    for (Eigen::Index k = 0; k < first.impulse.size(); ++k) {
      const Eigen::Index j = n - k;
      if (j >= 0 && j < second.impulse.size()) {
        expected += first.impulse[k] * second.impulse[j];
      }
    }
    EXPECT_NEAR(both.impulse[n], expected, 1e-15) << "tap " << n;
  }
}

// Up to nine modes at 1 kHz, as an arm's combined modes give: each mode's
// taps are added onto the impulse of the modes before it by fused
// multiply-adds, one tap after the other, whatever vector instructions the
// running CPU lends them; the result is that of the C library's fma bit for
// bit.
TEST(ZvdImpulse, ManyModesAreTheFusedTapSumsBitForBit) {
  const RowMajorMatrix all = Modes({{2.0 * kPi * 2.1, 0.03}, {2.0 * kPi * 3.7, 0.08},
                                    {2.0 * kPi * 5.3, 0.05}, {2.0 * kPi * 7.9, 0.12},
                                    {2.0 * kPi * 9.4, 0.02}, {2.0 * kPi * 11.3, 0.06},
                                    {2.0 * kPi * 13.1, 0.04}, {2.0 * kPi * 17.7, 0.09},
                                    {2.0 * kPi * 23.2, 0.07}});
  const BaseShaper shaper(0.001, std::nullopt);
  for (const Eigen::Index count : {2, 3, 8, 9}) {
    const RowMajorMatrix modes = all.topRows(count);
    // Starts from a single tap of 1, so convolving the first mode reproduces its own impulse.
    Eigen::VectorXd expected = Eigen::VectorXd::Ones(1);
    for (Eigen::Index row = 0; row < modes.rows(); ++row) {
      const Eigen::VectorXd single = shaper.ComputeZvdShaper(modes.middleRows(row, 1)).impulse;
      // Each convolution lengthens the result by the single impulse's size minus one.
      Eigen::VectorXd next = Eigen::VectorXd::Zero(expected.size() + single.size() - 1);
      for (Eigen::Index k = 0; k < single.size(); ++k) {
        // Zero taps are skipped; for each nonzero tap k, the running impulse is added shifted by
        // k, one fma per output tap, with k increasing. The shaper must reproduce this order and
        // rounding exactly.
        if (single[k] != 0.0) {
          for (Eigen::Index i = 0; i < expected.size(); ++i) {
            next[k + i] = std::fma(expected[i], single[k], next[k + i]);
          }
        }
      }
      expected = next;
    }
    const ZvdImpulse result = shaper.ComputeZvdShaper(modes);
    ASSERT_EQ(result.impulse.size(), expected.size()) << count << " modes";
    EXPECT_EQ(result.delay_samples, expected.size() - 1) << count << " modes";
    for (Eigen::Index k = 0; k < expected.size(); ++k) {
      EXPECT_TRUE(test::SameDouble(result.impulse[k], expected[k])) << count << " modes, tap " << k;
    }
  }
}

TEST(ZvdImpulse, IntegerPositionsKeepTheWholeAmplitudeOnOneSample) {
  const double wn = 40.0;
  const double zeta = 0.1;
  // fma(-zeta, zeta, 1) forms 1 − zeta² with a single rounding, the same damped frequency the
  // spacing below is built from.
  const double wd = wn * std::sqrt(std::fma(-zeta, zeta, 1.0));
  // (pi / wd) / ts is exactly 8 when ts is (pi / wd) / 8.
  const double ts = (kPi / wd) / 8.0;
  const BaseShaper shaper(ts, std::nullopt);
  const ZvdImpulse result = shaper.ComputeZvdShaper(Modes({{wn, zeta}}));
  // Two half periods of exactly 8 samples each give 16; both impulses land on whole samples, so no
  // amplitude is split.
  ASSERT_EQ(result.delay_samples, 16);
  const test::ContinuousZvd reference = test::TextbookZvd(wn, zeta);
  for (Eigen::Index k = 0; k <= 16; ++k) {
    // Maps taps 0, 8 and 16 to the reference amplitude index 0, 1 or 2, and every other tap to −1,
    // which must be exactly zero.
    const int slot = k == 0 ? 0 : (k == 8 ? 1 : (k == 16 ? 2 : -1));
    if (slot < 0) {
      EXPECT_EQ(result.impulse[k], 0.0) << "tap " << k;
    } else {
      EXPECT_NEAR(result.impulse[k], reference.amplitudes[slot], 1e-14) << "tap " << k;
    }
  }
}

// An invalid params matrix with the expected error code, what() message and field; the label names
// the test instance.
struct InvalidCase {
  const char* label;
  RowMajorMatrix params;
  native::ErrorCode code;
  std::string message;
  std::string field;
};

class ZvdImpulseRejects : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ZvdImpulseRejects, WithKindMessageAndField) {
  const InvalidCase& c = GetParam();
  const BaseShaper shaper(0.01, std::nullopt);
  try {
    (void)shaper.ComputeZvdShaper(c.params);
    FAIL() << "no error";
  } catch (const native::Error& error) {
    // The code is compared as int32 after converting the enum, and these errors must carry no
    // detail.
    EXPECT_EQ(error.code, static_cast<std::int32_t>(c.code));
    EXPECT_EQ(std::string(error.what()), c.message);
    EXPECT_EQ(error.field, std::optional<std::string>(c.field));
    EXPECT_FALSE(error.detail.has_value());
  }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::string kFrequency = "Natural frequency must be positive";
const std::string kDamping = "Damping ratio must be between 0 and 1";

// The (0, 0) matrix reports a shape error rather than emptiness, so the column count is checked
// before the row count. Frequencies must be positive and finite, while NaN, infinity, zero and
// negative values fail. Damping must lie strictly between 0 and 1, with both ends failing.
// second_row shows every row is validated, not only the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZvdImpulseRejects,
    ::testing::Values(
        InvalidCase{"no_rows", RowMajorMatrix(0, 2), native::ErrorCode::InvalidArgument,
                    "params_array cannot be empty", "params_array"},
        InvalidCase{"no_columns", RowMajorMatrix(0, 0), native::ErrorCode::InvalidShape,
                    "params_array must have shape (m, 2)", "params_array"},
        InvalidCase{"three_columns", RowMajorMatrix::Ones(3, 3), native::ErrorCode::InvalidShape,
                    "params_array must have shape (m, 2)", "params_array"},
        InvalidCase{"zero_frequency", Modes({{0.0, 0.05}}), native::ErrorCode::InvalidArgument,
                    kFrequency, "modal_parameters"},
        InvalidCase{"negative_frequency", Modes({{-3.0, 0.05}}),
                    native::ErrorCode::InvalidArgument, kFrequency, "modal_parameters"},
        InvalidCase{"nan_frequency", Modes({{kNan, 0.05}}), native::ErrorCode::InvalidArgument,
                    kFrequency, "modal_parameters"},
        InvalidCase{"infinite_frequency", Modes({{kInf, 0.05}}),
                    native::ErrorCode::InvalidArgument, kFrequency, "modal_parameters"},
        // The frequency is checked before the damping ratio of the same row.
        InvalidCase{"both_bad", Modes({{0.0, 2.0}}), native::ErrorCode::InvalidArgument,
                    kFrequency, "modal_parameters"},
        InvalidCase{"zero_damping", Modes({{10.0, 0.0}}), native::ErrorCode::InvalidArgument,
                    kDamping, "modal_parameters"},
        InvalidCase{"unit_damping", Modes({{10.0, 1.0}}), native::ErrorCode::InvalidArgument,
                    kDamping, "modal_parameters"},
        InvalidCase{"negative_damping", Modes({{10.0, -0.1}}),
                    native::ErrorCode::InvalidArgument, kDamping, "modal_parameters"},
        InvalidCase{"nan_damping", Modes({{10.0, kNan}}), native::ErrorCode::InvalidArgument,
                    kDamping, "modal_parameters"},
        InvalidCase{"second_row", Modes({{10.0, 0.05}, {10.0, 1.5}}),
                    native::ErrorCode::InvalidArgument, kDamping, "modal_parameters"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return info.param.label; });

struct UnrepresentableCase {
  const char* label;
  double wn;
  double zeta;
  double ts;
};

class ZvdImpulseTooLong : public ::testing::TestWithParam<UnrepresentableCase> {};

// Impulse positions beyond any allocatable length (far past 2^63 samples, or
// infinite) end in the standard length error, never in an out-of-range
// conversion to an integer.
TEST_P(ZvdImpulseTooLong, ThrowsLengthError) {
  const UnrepresentableCase c = GetParam();
  const BaseShaper shaper(c.ts, std::nullopt);
  // Each mode below is individually valid, yet its period exceeds any integer sample count, so the
  // error must be a std::length_error.
  EXPECT_THROW((void)shaper.ComputeZvdShaper(Modes({{c.wn, c.zeta}})), std::length_error);
  // A bad mode after it would have been reported had the first one passed.
  EXPECT_THROW((void)shaper.ComputeZvdShaper(Modes({{c.wn, c.zeta}, {10.0, 0.05}})),
               std::length_error);
}

// 1e-300 rad/s gives about 6e300 samples, and the smallest denormal an infinite period. Damping
// one step below 1 leaves sqrt(1 − zeta²) near 1.5e-8, so 1e-3 rad/s at 1 ns lasts about 4e20
// samples, past 2^63 ≈ 9.2e18. A 1e-300 s sample time at 1 rad/s gives about 6e300 samples.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZvdImpulseTooLong,
    ::testing::Values(
        UnrepresentableCase{"tiny_frequency", 1e-300, 0.05, 0.001},
        UnrepresentableCase{"denormal_frequency", std::numeric_limits<double>::denorm_min(), 0.5,
                            0.001},
        UnrepresentableCase{"damping_next_to_one", 1e-3, std::nextafter(1.0, 0.0), 1e-9},
        UnrepresentableCase{"tiny_sample_time", 1.0, 0.05, 1e-300}),
    [](const ::testing::TestParamInfo<UnrepresentableCase>& info) { return info.param.label; });

// The natural frequency (rad/s) of a mode with damping ratio zeta whose full
// damped period lasts `samples` periods of ts.
double FrequencyOfPeriod(double samples, double zeta, double ts) {
  // For example, 262143.5 samples at 1 ms with zeta 0.05 give 2π/262.1435/0.99875 ≈ 0.024 rad/s.
  return 2.0 * kPi / (samples * ts) / std::sqrt(1.0 - zeta * zeta);
}

struct BoundCase {
  const char* label;
  std::vector<double> periods;  // full damped periods in samples, one per mode
  const char* message;          // empty: accepted
};

class ZvdImpulseBound : public ::testing::TestWithParam<BoundCase> {};

// Impulses are built up to kMaxZvdDelaySamples of delay (the modes' delays
// added up); a longer one is refused with a length error before it is
// allocated, naming the longest mode.
TEST_P(ZvdImpulseBound, RefusesLongerImpulsesBeforeBuildingThem) {
  const BoundCase c = GetParam();
  constexpr double kTsBound = 0.001;
  // One row per period, all with damping 0.05, converted to natural frequencies at 1 ms samples.
  RowMajorMatrix params(static_cast<Eigen::Index>(c.periods.size()), 2);
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    params(row, 0) = FrequencyOfPeriod(c.periods[static_cast<std::size_t>(row)], 0.05, kTsBound);
    params(row, 1) = 0.05;
  }
  const BaseShaper shaper(kTsBound, std::nullopt);
  // An empty message marks an accepted case, whose combined delay must land exactly on the bound.
  if (std::string(c.message).empty()) {
    EXPECT_EQ(shaper.ComputeZvdShaper(params).delay_samples, kMaxZvdDelaySamples);
    return;
  }
  try {
    (void)shaper.ComputeZvdShaper(params);
    ADD_FAILURE() << "the impulse was built";
  } catch (const std::length_error& error) {
    // Only the message's beginning is compared, up to the point where it names the mode.
    EXPECT_EQ(std::string(error.what()).substr(0, std::string(c.message).size()), c.message);
  }
}

// Periods end in .5 so that rounding in the conversion to a frequency and back cannot carry the
// ceil across an integer. 262143.5 becomes 262144, the bound, and 262144.5 becomes 262145. Two
// modes of 131071.5 sum to 262144, while 999.5 and 131072.5 twice give 1000 + 131073 + 131073 =
// 263146. Of the two equally long modes, mode 1 is the one named.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZvdImpulseBound,
    ::testing::Values(
        BoundCase{"at_the_bound", {262143.5}, ""},
        BoundCase{"two_modes_at_the_bound", {131071.5, 131071.5}, ""},
        BoundCase{"one_sample_over",
                  {262144.5},
                  "the modes of params_array need a ZVD impulse of 262145 samples, longer than "
                  "the 262144 samples a shaper builds; mode 0 (natural frequency "},
        BoundCase{"two_modes_over",
                  {999.5, 131072.5, 131072.5},
                  "the modes of params_array need a ZVD impulse of 263146 samples, longer than "
                  "the 262144 samples a shaper builds; mode 1 "}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.label; });

// Each mode convolves the impulse built so far, so the modes one impulse
// combines are bounded too (262144 modes of one sample each would take minutes).
TEST(ZvdImpulse, CombinesAtMost256Modes) {
  const BaseShaper shaper(0.001, std::nullopt);
  RowMajorMatrix params(kMaxZvdModes + 1, 2);
  // At 1e6 rad/s and 1 ms, each mode's full damped period is about 0.0063 samples, rounded up to
  // one. So 257 modes fail on the count alone, while 256 build an impulse with 256 samples of
  // delay.
  params.col(0).setConstant(1e6);
  params.col(1).setConstant(0.05);
  const native::Error error = test::CatchError([&] { (void)shaper.ComputeZvdShaper(params); });
  EXPECT_EQ(error.code, static_cast<std::int32_t>(native::ErrorCode::InvalidArgument));
  EXPECT_STREQ(error.what(), "params_array must hold at most 256 modes");
  EXPECT_EQ(error.field, std::optional<std::string>("params_array"));
  EXPECT_EQ(shaper.ComputeZvdShaper(params.topRows(kMaxZvdModes)).delay_samples, kMaxZvdModes);
}

// Mode 0 at 60 rad/s with zeta 0.1 lasts 2π/(60·sqrt(0.99)) ≈ 0.1052 s, 27 samples of 4 ms. Added
// to mode 1's 1572763512 samples, that gives the reported total of 1572763539, and the message
// names the longer mode with its parameters.
TEST(ZvdImpulse, NamesTheModeOfAMistypedFrequency) {
  // 1e-6 rad/s at 4 ms: 1.6 billion samples, 12 GB and 25 s to build.
  const BaseShaper shaper(0.004, std::nullopt);
  try {
    (void)shaper.ComputeZvdShaper(Modes({{60.0, 0.1}, {1e-6, 0.05}}));
    ADD_FAILURE() << "the impulse was built";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(),
                 "the modes of params_array need a ZVD impulse of 1572763539 samples, longer "
                 "than the 262144 samples a shaper builds; mode 1 (natural frequency 1e-06 "
                 "rad/s, damping ratio 0.05) alone lasts 1572763512 samples of 0.004 s");
  }
}

TEST(ZvdImpulse, ComputeZvdShaperLeavesTheShaperAlone) {
  BaseShaper shaper(0.01, std::nullopt);
  const RowMajorMatrix params = Modes({{10.0 * kPi, 0.05}});
  (void)shaper.ShapeSample(0.5, params);
  const BaseShaperDiagnostics before = shaper.diagnostics();
  const Eigen::VectorXd impulse_before = shaper.impulse();

  (void)shaper.ComputeZvdShaper(Modes({{20.0 * kPi, 0.1}}));
  // A failing call must leave the cache and counters untouched just as a succeeding one does.
  EXPECT_THROW((void)shaper.ComputeZvdShaper(Modes({{0.0, 0.1}})), native::InvalidArgumentError);

  const BaseShaperDiagnostics after = shaper.diagnostics();
  EXPECT_EQ(after.impulse_computations, before.impulse_computations);
  EXPECT_EQ(after.impulse_reuse_hits, before.impulse_reuse_hits);
  EXPECT_EQ(after.impulse_computation_time_s, before.impulse_computation_time_s);
  EXPECT_EQ(shaper.impulse(), impulse_before);
  EXPECT_EQ(shaper.delay_samples(), 21);
  // The cache still holds the first parameters: shaping with them is a reuse hit.
  (void)shaper.ShapeSample(0.5, params);
  EXPECT_EQ(shaper.diagnostics().impulse_reuse_hits, before.impulse_reuse_hits + 1);
}

}  // namespace
}  // namespace vantrel::control::runtime
