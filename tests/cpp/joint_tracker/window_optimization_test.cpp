// Tests of the optimisers' shared building blocks: option checks, apply and
// prediction lengths, the input basis and its Hessian, the window QP, and
// reference extraction and output derivatives.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.hpp"
#include "vantrel/joint_tracker/detail/streaming_optimizer.hpp"
#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace jt = vantrel::joint_tracker;
namespace detail = jt::detail;
using detail::Matrix;
using joint_tracker_test::ErrorMessage;

namespace {

// A quiet NaN is neither finite nor positive, so it trips every finiteness check that the option
// and settling cases below probe.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Treats the flat `data` of a `detail::Matrix` as `rows` x `cols` in row-major order and copies it
// into a column-major Eigen matrix, so the tests can compare with plain Eigen algebra.
Eigen::MatrixXd ToEigen(const Matrix& matrix) {
  return Eigen::Map<const RowMajor>(matrix.data.data(), static_cast<Eigen::Index>(matrix.rows),
                                    static_cast<Eigen::Index>(matrix.cols));
}

// One option-validation case: a label for the test name, a change applied to default options, and
// the exact message expected.
struct OptionsCase {
  const char* name;
  // Receives the sample time by reference next to the options, so one case can break either
  // argument, or both at once.
  std::function<void(jt::JointTrackerOptimizerOptions&, double&)> change;
  const char* message;  // empty: accepted
};

class OptimizerOptionsCheck : public ::testing::TestWithParam<OptionsCase> {};

// Starts each case from default options and 0.004 s, applies the case's change, then expects
// either no throw or exactly the given `std::invalid_argument` text, as `ErrorMessage` reports it.
TEST_P(OptimizerOptionsCheck, ReportsTheFirstInvalidField) {
  jt::JointTrackerOptimizerOptions options;
  double sample_time_s = 0.004;
  GetParam().change(options, sample_time_s);
  const std::string expected = GetParam().message;
  if (expected.empty()) {
    EXPECT_NO_THROW(detail::ValidateOptimizerOptions(options, sample_time_s));
  } else {
    EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::ValidateOptimizerOptions(options, sample_time_s); }),
              expected);
  }
}

using Options = jt::JointTrackerOptimizerOptions;

// Each case is named by its `name` field, so a failure points at the broken option rather than at
// an index.
INSTANTIATE_TEST_SUITE_P(
    Optimizers, OptimizerOptionsCheck,
    ::testing::Values(
        OptionsCase{"Defaults", [](Options&, double&) {}, ""},
        OptionsCase{"ZeroSampleTime", [](Options&, double& t) { t = 0.0; }, "sample_time_s must be finite and positive."},
        // Two faults at once: the earlier check wins.
        OptionsCase{"SampleTimeBeforeLamU",
                    [](Options& o, double& t) {
                      // The NaN sample time and the negative `lam_u` are both invalid; only the
                      // sample-time message may come out.
                      t = kNaN;
                      o.lam_u = -1.0;
                    },
                    "sample_time_s must be finite and positive."},
        OptionsCase{"NaNLamU", [](Options& o, double&) { o.lam_u = kNaN; }, "lam_u must be finite and positive."},
        OptionsCase{"ZeroBoundScale", [](Options& o, double&) { o.input_bound_scale = 0.0; },
                    "input_bound_scale must be finite and positive."},
        OptionsCase{"NegativeApplyScale", [](Options& o, double&) { o.n_apply_scale = -0.5; },
                    "n_apply_scale must be finite and positive."},
        OptionsCase{"InfiniteHorizonScale",
                    [](Options& o, double&) { o.n_apply_horizon_scale = std::numeric_limits<double>::infinity(); },
                    "n_apply_horizon_scale must be finite and positive."},
        OptionsCase{"NegativeOverlapIsFine", [](Options& o, double&) { o.window_overlap_scale = -3.0; }, ""},
        OptionsCase{"NaNOverlap", [](Options& o, double&) { o.window_overlap_scale = kNaN; },
                    "window_overlap_scale must be finite."},
        OptionsCase{"NegativeSmoothing", [](Options& o, double&) { o.output_du_smoothing_window_samples = -1; },
                    "output_du_smoothing_window_samples must be non-negative."},
        OptionsCase{"ZeroAverageWindow", [](Options& o, double&) { o.moving_avg_window_samples = 0; },
                    "moving_avg_window_samples must be positive."},
        OptionsCase{"ZeroTolerance", [](Options& o, double&) { o.zero_tol_ratio = 0.0; },
                    "zero_tol_ratio must be finite and positive."},
        OptionsCase{"ZeroSettle", [](Options& o, double&) { o.settle_consecutive_samples = 0; },
                    "settle_consecutive_samples must be positive."},
        OptionsCase{"TwoImpulseSamples", [](Options& o, double&) { o.max_impulse_samples = 2; },
                    "max_impulse_samples must be greater than 2."},
        // Options whose shortest possible window is above the limit of 6000
        // lifted samples, or an impulse response longer than any window.
        OptionsCase{"ImpulseSamplesAtTheirLimit", [](Options& o, double&) { o.max_impulse_samples = 65536; }, ""},
        OptionsCase{"ImpulseSamplesAboveTheirLimit", [](Options& o, double&) { o.max_impulse_samples = 65537; },
                    "max_impulse_samples must be at most 65536."},
        OptionsCase{"AverageWindowLeavesNoSearch",
                    [](Options& o, double&) { o.moving_avg_window_samples = 1000000000; },
                    "moving_avg_window_samples and settle_consecutive_samples do not fit within max_impulse_samples, "
                    "so every impulse horizon is max_impulse_samples - 1 = 4999 samples and every prediction window "
                    "holds at least 8748 samples (with an apply length of at least 3749), above the limit of 6000; "
                    "lower moving_avg_window_samples and settle_consecutive_samples until both fit, or "
                    "max_impulse_samples or n_apply_scale."},
        OptionsCase{"SettleRunLeavesNoSearch",
                    [](Options& o, double&) { o.settle_consecutive_samples = 1000000000; },
                    "moving_avg_window_samples and settle_consecutive_samples do not fit within max_impulse_samples, "
                    "so every impulse horizon is max_impulse_samples - 1 = 4999 samples and every prediction window "
                    "holds at least 8748 samples (with an apply length of at least 3749), above the limit of 6000; "
                    "lower moving_avg_window_samples and settle_consecutive_samples until both fit, or "
                    "max_impulse_samples or n_apply_scale."},
        // Without room to settle the horizon is the cap, here short enough.
        OptionsCase{"NoSearchWithinAShortCap",
                    [](Options& o, double&) {
                      // Settling can never fit inside the average window, so the horizon is the
                      // cap minus one: 2999 samples, an apply length of 2249 (0.75 x 2999
                      // truncated), and a window of 5248, within 6000.
                      o.moving_avg_window_samples = 1000000000;
                      o.max_impulse_samples = 3000;
                    },
                    ""},
        OptionsCase{"LongAverageWindow", [](Options& o, double&) { o.moving_avg_window_samples = 4000; },
                    "moving_avg_window_samples of 4000 allows no impulse horizon below 4000 samples and every "
                    "prediction window holds at least 7000 samples (with an apply length of at least 3000), above "
                    "the limit of 6000; lower moving_avg_window_samples or n_apply_scale."},
        OptionsCase{"AverageWindowWithinTheLimit", [](Options& o, double&) { o.moving_avg_window_samples = 3000; },
                    ""},
        OptionsCase{"LongApplyLength", [](Options& o, double&) { o.n_apply_scale = 1000.0; },
                    "moving_avg_window_samples of 25 allows no impulse horizon below 25 samples and every "
                    "prediction window holds at least 25025 samples (with an apply length of at least 25000), above "
                    "the limit of 6000; lower moving_avg_window_samples or n_apply_scale."},
        OptionsCase{"UnknownBasis", [](Options& o, double&) { o.basis_mode = "svd"; },
                    "basis_mode must be identity or truncated_svd."},
        OptionsCase{"TargetAboveOne", [](Options& o, double&) { o.basis_target_je = 1.5; },
                    "basis_target_je must be finite and between 0 and 1."},
        OptionsCase{"EnabledZeroJc", [](Options& o, double&) { o.basis_max_jc_enabled = true; },
                    "basis_max_jc must be finite and positive when enabled."},
        OptionsCase{"DisabledZeroJc", [](Options& o, double&) { o.basis_max_jc = 0.0; }, ""},
        OptionsCase{"ZeroMinCount", [](Options& o, double&) { o.basis_min_count = 0; },
                    "basis_min_count must be positive."},
        OptionsCase{"NegativeMaxCount", [](Options& o, double&) { o.basis_max_count = -1; },
                    "basis_max_count must be non-negative."},
        OptionsCase{"MaxBelowMin",
                    [](Options& o, double&) {
                      // A minimum above a nonzero maximum is refused; the next case shows a
                      // maximum of 0 passes with any minimum.
                      o.basis_min_count = 5;
                      o.basis_max_count = 3;
                    },
                    "basis_max_count must be zero or at least basis_min_count."},
        OptionsCase{"UnlimitedMax", [](Options& o, double&) { o.basis_min_count = 5; }, ""},
        OptionsCase{"NegativeLamC", [](Options& o, double&) { o.basis_lam_c = -1.0; },
                    "basis_lam_c must be finite and non-negative."},
        OptionsCase{"NaNLamDdu", [](Options& o, double&) { o.basis_lam_ddu = kNaN; },
                    "basis_lam_ddu must be finite and non-negative."}),
    [](const auto& info) { return std::string(info.param.name); });

// The shared apply length is the minimum over the axes that have a model, and each axis's window
// is that shared length plus its own horizon.
TEST(StreamingOptimizerState, ApplyLengthIsTheShortestOverTheModelledAxes) {
  jt::JointTrackerOptimizerOptions options = joint_tracker_test::QuickOptions();
  options.moving_avg_window_samples = 10;
  options.settle_consecutive_samples = 1;
  // The silent axis settles at the window length: horizon 10, apply 7 (7.5
  // truncated); the joint model settles later and applies more on its own.
  const std::vector<detail::JointAxisRuntimeModel> models{joint_tracker_test::SecondOrderModel(2, 30.0, 0.5),
                                                          joint_tracker_test::SilentModel(0),
                                                          joint_tracker_test::SilentModel(7)};
  // Four axes, with models for axes 2, 0 and 7. Axis 7 lies past the four axes and the state still
  // has exactly four entries; axis 1 has no model.
  const detail::StreamingOptimizerState state = detail::CreateStreamingOptimizerState(4, models, options, 0.01);
  ASSERT_EQ(state.axes.size(), 4u);
  // Axis 0 gives 7 and axis 2's longer horizon gives more, so the minimum, 7, is used for every
  // axis.
  EXPECT_EQ(state.n_apply_samples, 7);
  EXPECT_EQ(state.window_count, 0u);
  EXPECT_TRUE(state.axes[0].has_model);
  EXPECT_FALSE(state.axes[1].has_model);
  EXPECT_TRUE(state.axes[2].has_model);
  EXPECT_EQ(state.axes[0].horizon_samples, 10);
  // 17 = the shared apply length of 7 plus axis 0's horizon of 10.
  EXPECT_EQ(state.axes[0].prediction_samples, 17);
  EXPECT_GT(state.axes[2].horizon_samples, 10);
  // Axis 2 also uses the shared 7, not the longer apply length its own horizon would give.
  EXPECT_EQ(state.axes[2].prediction_samples, 7 + state.axes[2].horizon_samples);
  // The lifted input matrix has one row per prediction sample of that axis.
  EXPECT_EQ(state.axes[2].lifted_input.rows, static_cast<std::uint64_t>(state.axes[2].prediction_samples));
  // A second-order model carries two states, starting at zero.
  EXPECT_EQ(state.axes[2].state, std::vector<double>(2, 0.0));
  EXPECT_EQ(state.axes[2].input_bound, 1e-4);

  // A vanishing scale still yields one apply sample, never zero.
  options.n_apply_scale = 1e-9;
  EXPECT_EQ(detail::CreateStreamingOptimizerState(4, models, options, 0.01).n_apply_samples, 1);
  // A finite scale that asks for more than a 32-bit count is refused, not
  // converted.
  options.n_apply_scale = 1e300;
  EXPECT_THROW(detail::CreateStreamingOptimizerState(4, models, options, 0.01), std::invalid_argument);

  options.n_apply_scale = 0.75;
  // With no models at all, no axis is modelled and the apply length falls back to 1.
  const detail::StreamingOptimizerState none = detail::CreateStreamingOptimizerState(3, {}, options, 0.01);
  EXPECT_EQ(none.n_apply_samples, 1);
  for (const auto& axis : none.axes) EXPECT_FALSE(axis.has_model);
}

// The window limit admits every realistic joint loop (6 to 20 Hz, damping
// ratio 0.1 or more, at 250 Hz to 1 kHz) with the default options; the
// slowest of them, 6 Hz with 0.1 at 1 kHz, needs 4966 lifted samples.
struct RealisticLoop {
  // The loop's natural frequency in Hz; the test turns it into 2 pi hz rad/s for
  // `SecondOrderModel`.
  double hz;
  // Damping ratio of the second-order loop.
  double zeta;
  // Sample rate; the sample time passed on is its reciprocal.
  double rate_hz;
};

class RealisticLoopTest : public ::testing::TestWithParam<RealisticLoop> {};

// Estimates the settling horizon under default options, then sizes the axis window from that
// horizon and its apply length, as the state builder does.
TEST_P(RealisticLoopTest, FitsTheWindowLimit) {
  const RealisticLoop& loop = GetParam();
  const jt::JointTrackerOptimizerOptions options;
  const detail::JointAxisRuntimeModel model =
      joint_tracker_test::SecondOrderModel(0, 2.0 * M_PI * loop.hz, loop.zeta);
  const std::int32_t horizon = detail::EstimateImpulseHorizon(
      detail::RealizeAxisModel(model), 1.0 / loop.rate_hz, options.moving_avg_window_samples, options.zero_tol_ratio,
      options.settle_consecutive_samples, options.max_impulse_samples);
  // A horizon of cap minus one would mean the response was cut off rather than settled, as the
  // refusal messages below show with 4999 for a cap of 5000.
  EXPECT_LT(horizon, options.max_impulse_samples - 1);  // it settles
  const std::int32_t window = detail::PredictionLength(0, detail::AxisApplyLength(options, horizon), horizon);
  // 4966 is the slowest loop's window, so this bound also checks that none of the faster loops
  // needs more.
  EXPECT_LE(window, 4966);
}

INSTANTIATE_TEST_SUITE_P(Loops, RealisticLoopTest,
                         ::testing::Values(RealisticLoop{6.0, 0.1, 1000.0}, RealisticLoop{6.0, 0.1, 250.0},
                                           RealisticLoop{20.0, 0.1, 1000.0}, RealisticLoop{6.0, 1.0, 1000.0},
                                           RealisticLoop{20.0, 0.7, 250.0}));

TEST(StreamingOptimizerState, RefusesWindowsAboveTheLimitBeforeBuildingThem) {
  // 1 Hz with damping ratio 0.02 at 250 Hz never settles within 5000 impulse
  // samples: horizon 4999, apply 3749, window 8748.
  const std::vector<detail::JointAxisRuntimeModel> models{joint_tracker_test::SecondOrderModel(1, 2.0 * M_PI, 0.02)};
  const std::string message =
      "Joint axis 1 has an impulse horizon of 4999 samples, which with an apply length of 3749 gives prediction "
      "windows of 8748 samples, above the limit of 6000; lower max_impulse_samples, which caps the horizon, or "
      "n_apply_scale.";
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { detail::CreateStreamingOptimizerState(2, models, jt::JointTrackerOptimizerOptions{}, 0.004); }),
            message);
  // 2549 + 3451 = 6000 sits exactly on the limit and passes; one more apply sample gives 6001 and
  // is refused.
  EXPECT_EQ(detail::PredictionLength(1, 2549, 3451), 6000);
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::PredictionLength(1, 2550, 3451); }),
            "Joint axis 1 has an impulse horizon of 3451 samples, which with an apply length of 2550 gives "
            "prediction windows of 6001 samples, above the limit of 6000; lower max_impulse_samples, which caps the "
            "horizon, or n_apply_scale.");
  // The reduced basis has a lower limit of its own, and its message offers the identity basis.
  jt::JointTrackerOptimizerOptions reduced;
  reduced.basis_mode = "truncated_svd";
  // Choosing `truncated_svd` alone lowers the window limit from 6000 to 1400.
  const std::int32_t limit = detail::PredictionSampleLimit(reduced);
  EXPECT_EQ(limit, 1400);
  // 699 + 701 = 1400 is accepted at the reduced limit; 700 + 701 = 1401 is refused.
  EXPECT_EQ(detail::PredictionLength(1, 699, 701, limit), 1400);
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::PredictionLength(1, 700, 701, limit); }),
            "Joint axis 1 has an impulse horizon of 701 samples, which with an apply length of 700 gives "
            "prediction windows of 1401 samples, above the limit of 1400 under basis_mode truncated_svd; use "
            "basis_mode identity, or lower max_impulse_samples, which caps the horizon, or n_apply_scale.");
}

// A loop that cannot settle is refused with the pole that keeps it from
// settling, whatever the options cap the horizon at: unstable, integrating
// (also through a constant term that is a subnormal number), undamped, or so
// slow that its response has not settled within the longest span a horizon
// may take. A loop whose response the cap cuts off while it settles keeps
// that capped horizon.
struct SettlingCase {
  // Used both as the parameter's printed name and as the test name.
  const char* name;
  // Denominator coefficients, highest power first; the numerator is set to 1.
  std::vector<double> denominator;
  // Sample time of the case. The limits on decay per sample depend on it.
  double sample_time_s;
  // Cap on impulse samples; an accepted case that hits it reports a horizon of the cap minus one.
  std::int32_t max_impulse_samples;
  // The message is compared in full, so any change in number formatting breaks these cases.
  const char* message;  // empty: accepted, with a horizon of `horizon`
  // Read only when `message` is empty.
  std::int32_t horizon = 0;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const SettlingCase& settling_case, std::ostream* out) { *out << settling_case.name; }

class SettlingLoops : public ::testing::TestWithParam<SettlingCase> {};

// Each loop is modelled as 1 / denominator on axis 2. An accepted loop must return the given
// horizon; a refused one must give the same message from the settling check, the streaming state
// and the full-trajectory optimiser.
TEST_P(SettlingLoops, AreRefusedWithThePoleThatKeepsThemFromSettling) {
  const SettlingCase& c = GetParam();
  // A silent model supplies the axis index and the other fields; numerator and denominator are
  // replaced next.
  detail::JointAxisRuntimeModel model = joint_tracker_test::SilentModel(2);
  model.numerator = {1.0};
  model.denominator = c.denominator;
  jt::JointTrackerOptimizerOptions options;
  options.max_impulse_samples = c.max_impulse_samples;
  options.n_apply_scale = 0.1;  // keeps every window within the limit
  const detail::StateSpaceModel continuous = detail::RealizeAxisModel(model);
  // An empty message marks an accepted loop, checked only for its horizon.
  if (*c.message == '\0') {
    EXPECT_EQ(detail::SettlingImpulseHorizon(2, continuous, options, c.sample_time_s), c.horizon);
    return;
  }
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { detail::SettlingImpulseHorizon(2, continuous, options, c.sample_time_s); }),
            c.message);
  // Both optimisers refuse it before anything is built.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { detail::CreateStreamingOptimizerState(3, {model}, options, c.sample_time_s); }),
            c.message);
  // The reference has three axes, so axis 2 exists, and 40 samples, so the full-trajectory path
  // gets as far as checking the model.
  const jt::JointTrajectory reference =
      jt::JointTrajectory::FromPositions(std::vector<std::vector<double>>(40, {0.0, 0.1, 0.2}), c.sample_time_s);
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { detail::OptimizeFullTrajectory(reference, {model}, options, c.sample_time_s); }),
            c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, SettlingLoops,
    ::testing::Values(
        SettlingCase{"right_half_plane", {1.0, 37.7, -1.0}, 0.004, 5000,
                     "Joint axis 2 model has a pole at 0.0265066, in the right half-plane: its loop is unstable and "
                     "its impulse response grows without bound."},
        SettlingCase{"integrator", {1.0, 37.7, 0.0}, 0.004, 5000,
                     "Joint axis 2 model has a pole at 0, on the imaginary axis (an integrator): its impulse "
                     "response never settles."},
        // Its pole, -1.3e-325, is below the smallest double; the eigenvalues put it at 0.
        SettlingCase{"subnormal_constant_term", {1.0, 37.7, 5e-324}, 0.004, 5000,
                     "Joint axis 2 model has a pole so close to the imaginary axis that it does not decay over a "
                     "sample of 0.004 s: its impulse response never settles."},
        SettlingCase{"double_integrator", {1.0, 0.0, 0.0}, 0.004, 5000,
                     "Joint axis 2 model has 2 poles at 0, on the imaginary axis (an integrator): its impulse "
                     "response never settles."},
        // (s - 1)(s - 2)(s + 3).
        SettlingCase{"two_unstable", {1.0, 0.0, -7.0, 6.0}, 0.004, 5000,
                     "Joint axis 2 model has 2 poles in the right half-plane, the farthest right at 2: its loop is "
                     "unstable and its impulse response grows without bound."},
        // A pole exactly where a sample's decay rounds to 1: 2^-53 / T left of the axis.
        SettlingCase{"pole_where_a_sample_decays_by_a_rounding", {1.0, std::ldexp(1.0, -53) / 0.004}, 0.004, 5000,
                     "Joint axis 2 model has a pole at -2.77556e-14, so close to the imaginary axis that it does not decay "
                     "over a sample of 0.004 s: its impulse response never settles."},
        // Two epsilons in the Routh array: its count (3) is not said; a form of
        // the denominator that needs none counts the 5.
        SettlingCase{"five_unstable", {1.0, 0.0, 0.0, 0.0, -2.0, -2.0, 2.0, -1.0}, 0.004, 5000,
                     "Joint axis 2 model has 5 poles in the right half-plane, the farthest right at 1.29498: its loop is "
                     "unstable and its impulse response grows without bound."},
        // No form counts without an epsilon: only that one lies there is said.
        SettlingCase{"unstable_uncounted", {-1.0, 1.0, 0.0, 0.0, -2.0, 1.0, -2.0, 1.0}, 0.004, 5000,
                     "Joint axis 2 model has at least one pole in the right half-plane, the farthest right at 1.15656 "
                     "+/- 0.727462j: its loop is unstable and its impulse response grows without bound."},
        // (s + 0.1)(s^2 + 0.7) in decimals, whose pair lies off the axis by a rounding.
        SettlingCase{"undamped_beside_a_decaying_pole", {1.0, 0.1, 0.7, 0.07}, 0.004, 5000,
                     "Joint axis 2 model has a pole at 0 +/- 0.83666j, on the imaginary axis (an undamped "
                     "oscillation): its impulse response never settles."},
        // (s + 5)(s^2 + 2e-8 s + 1): a pair that decays, too slowly.
        SettlingCase{"nearly_undamped", {1.0, 5.00000002, 1.0000001, 5.0}, 0.004, 5000,
                     "Joint axis 2 model has a pole at -1e-08 +/- 1j, too slow to settle: its impulse response does "
                     "not fall to zero_tol_ratio of its peak within the 65536 samples an impulse horizon may span."},
        // Poles at -25 and -3.6e301, both decaying: the eigenvalues lose -25,
        // and so does the hold, which keeps a pole at 1.
        SettlingCase{"unresolved", {1e-300, 36.0, 900.0}, 0.004, 5000,
                     "Joint axis 2 model has poles that all decay, but its realisation does not resolve them in "
                     "double precision (its eigenvalues put one at 0): its impulse response does not fall to "
                     "zero_tol_ratio of its peak within the 65536 samples an impulse horizon may span."},
        SettlingCase{"undamped", {1.0, 0.0, 39.4}, 0.004, 5000,
                     "Joint axis 2 model has a pole at 0 +/- 6.27694j, on the imaginary axis (an undamped "
                     "oscillation): its impulse response never settles."},
        SettlingCase{"decay_below_a_rounding", {1.0, 37.7, 1e-300}, 0.004, 5000,
                     "Joint axis 2 model has a pole at -2.65065e-302, so close to the imaginary axis that it does "
                     "not decay over a sample of 0.004 s: its impulse response never settles."},
        SettlingCase{"too_slow", {1.0, 37.7, 1.5}, 0.004, 5000,
                     "Joint axis 2 model has a pole at -0.0398299, too slow to settle: its impulse response does "
                     "not fall to zero_tol_ratio of its peak within the 65536 samples an impulse horizon may span."},
        SettlingCase{"too_slow_under_a_lower_cap", {1.0, 37.7, 1.5}, 0.004, 3000,
                     "Joint axis 2 model has a pole at -0.0398299, too slow to settle: its impulse response does "
                     "not fall to zero_tol_ratio of its peak within the 65536 samples an impulse horizon may span."},
        // 1/((s + 0.2)(s + 37.5)): settles after 579 samples of 0.1 s.
        SettlingCase{"settles", {1.0, 37.7, 7.5}, 0.1, 5000, "", 579},
        // The same cut off at 150 samples, while it settles.
        SettlingCase{"capped_while_settling", {1.0, 37.7, 7.5}, 0.1, 150, "", 149}),
    [](const auto& info) { return std::string(info.param.name); });

// Poles at -20, -40, ..., -240 all decay, but the zero-order hold of their
// canonical form, by scaling and squaring, has a pole outside the unit
// circle: its impulse response would grow (the Python suite compares it with
// the exact one). Refused as the realisation's, not as the loop's.
TEST(SettlingLoops, AreRefusedWhereTheRealisationDoesNotResolveThePoles) {
  // The model becomes 1 / ((s + 20)(s + 40)...(s + 240)), built up one factor at a time.
  detail::JointAxisRuntimeModel model = joint_tracker_test::SilentModel(2);
  model.numerator = {1.0};
  model.denominator = {1.0};
  // Twelve factors give an order-12 denominator, within the order limit of 32.
  for (int k = 1; k <= 12; ++k) {
    const double pole = -20.0 * k;
    // Multiplying by (s - pole) adds one degree, so the product has one more coefficient than
    // before.
    std::vector<double> product(model.denominator.size() + 1, 0.0);
    for (std::size_t i = 0; i < model.denominator.size(); ++i) {
      product[i] += model.denominator[i];
      // With coefficients highest power first, d(s) x (s - pole) adds d[i] to position i and -pole
      // x d[i] to position i + 1. The first step turns {1} into {1, 20}, that is s + 20.
      product[i + 1] -= pole * model.denominator[i];
    }
    model.denominator = product;
  }
  const std::string message = ErrorMessage<std::invalid_argument>([&] {
    detail::SettlingImpulseHorizon(2, detail::RealizeAxisModel(model), jt::JointTrackerOptimizerOptions{}, 0.004);
  });
  // `rfind(prefix, 0) == 0` checks that the message starts with this prefix; the pole value that
  // follows is not compared.
  EXPECT_EQ(message.rfind("Joint axis 2 model has poles that all decay, but its realisation does not resolve them in "
                          "double precision: sampled every 0.004 s it has a pole at ",
                          0),
            0U)
      << message;
  // Only the wording after the pole is pinned, so the computed pole's digits may differ and the
  // test still holds.
  EXPECT_NE(message.find(", outside the unit circle, so its computed impulse response grows without bound."),
            std::string::npos)
      << message;
}

// The order is the denominator length minus one, and models above order 32 are refused when the
// state is built.
TEST(StreamingOptimizerState, RefusesModelsOfTooHighAnOrder) {
  detail::JointAxisRuntimeModel model = joint_tracker_test::SilentModel(3);
  // 34 coefficients give order 33, one above the limit.
  model.denominator.assign(34, 1.0);  // order 33
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { detail::CreateStreamingOptimizerState(4, {model}, jt::JointTrackerOptimizerOptions{}, 0.01); }),
            "Joint axis 3 model is of order 33, above the limit of 32.");
  // Dropping one coefficient gives order 32, which realises without a throw.
  model.denominator.resize(33);  // order 32 passes
  EXPECT_NO_THROW(detail::RealizeAxisModel(model));
}

TEST(StreamingOptimizerState, RefusesInvalidOptionsAndModels) {
  jt::JointTrackerOptimizerOptions options;
  // A zero sample time is refused before any model is looked at.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::CreateStreamingOptimizerState(2, {}, options, 0.0); }),
            "sample_time_s must be finite and positive.");
  detail::JointAxisRuntimeModel improper = joint_tracker_test::SilentModel(0);
  // A numerator of degree 2 is a higher degree than the silent model's denominator, so the
  // transfer function is improper and is refused.
  improper.numerator = {1.0, 2.0, 3.0};
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { detail::CreateStreamingOptimizerState(2, {improper}, options, 0.01); }),
            "Transfer function numerator degree must not exceed denominator degree.");
}

// The lifted input matrix of a joint model over a short horizon.
Matrix LiftedInput(int horizon) {
  // A fixed second-order joint model is sampled by zero-order hold at 0.02 s, and its `horizon` x
  // `horizon` lifted input matrix is returned. The basis tests need that matrix square.
  const auto model = joint_tracker_test::SecondOrderModel(0, 25.0, 0.4);
  const detail::StateSpaceModel discrete =
      detail::DiscretizeZeroOrderHold(detail::RealizeTransferFunction(model.numerator, model.denominator), 0.02);
  return detail::BuildPredictionMatrices(discrete, horizon).lifted_input;
}

// With the identity basis, no reduction takes place and the Hessian must equal G'G + lam_u I.
TEST(InputBasis, IdentityHessianIsTheRegularisedGramMatrix) {
  const Matrix lifted = LiftedInput(12);
  jt::JointTrackerOptimizerOptions options;
  options.lam_u = 0.3;
  const detail::InputBasis basis = detail::BuildInputBasis(lifted, options);
  EXPECT_FALSE(basis.reduced);
  const Eigen::MatrixXd g = ToEigen(lifted);
  const Eigen::MatrixXd expected = g.transpose() * g + 0.3 * Eigen::MatrixXd::Identity(12, 12);
  EXPECT_LT((ToEigen(basis.hessian) - expected).cwiseAbs().maxCoeff(), 1e-13);
  // Exact equality, not a tolerance: the Hessian must be symmetric to the bit.
  EXPECT_EQ(ToEigen(basis.hessian), ToEigen(basis.hessian).transpose());

  // A 2 x 3 matrix is refused as not square.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::BuildInputBasis(Matrix(2, 3), options); }),
            "Lifted input matrix must be square.");
  // The basis builder checks `lam_u` itself, not only through the option validation.
  options.lam_u = 0.0;
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::BuildInputBasis(lifted, options); }),
            "lam_u must be finite and positive.");
}

// One truncated-SVD case: the option values, and the expected number of kept directions out of the
// 12 in `LiftedInput(12)`.
struct BasisCase {
  const char* name;
  double target_je;
  std::int32_t min_count;
  std::int32_t max_count;
  double max_jc;  // 0: limit off
  // 12 means the builder keeps every direction and reports no reduction.
  std::int64_t expected_columns;  // 12: no reduction
};

class TruncatedSvdBasis : public ::testing::TestWithParam<BasisCase> {};

// Sets only the basis options from the case; the nonzero weights below make every Hessian term
// contribute, so a missing term would show.
TEST_P(TruncatedSvdBasis, KeepsTheChosenNumberOfDirections) {
  const BasisCase& c = GetParam();
  const Matrix lifted = LiftedInput(12);
  jt::JointTrackerOptimizerOptions options;
  options.basis_mode = "truncated_svd";
  options.basis_target_je = c.target_je;
  options.basis_min_count = c.min_count;
  options.basis_max_count = c.max_count;
  // A positive `max_jc` turns the limit on; 0 leaves it off.
  options.basis_max_jc_enabled = c.max_jc > 0.0;
  options.basis_max_jc = c.max_jc;
  options.basis_lam_c = 0.01;
  options.basis_lam_du = 0.5;
  options.basis_lam_ddu = 0.25;
  const detail::InputBasis basis = detail::BuildInputBasis(lifted, options);
  // Keeping all 12 directions must leave the basis unreduced, with a full 12 x 12 Hessian.
  if (c.expected_columns == 12) {
    EXPECT_FALSE(basis.reduced);
    EXPECT_EQ(basis.hessian.rows, 12u);
    return;
  }
  ASSERT_TRUE(basis.reduced);
  ASSERT_EQ(basis.basis.cols, static_cast<std::uint64_t>(c.expected_columns));

  // The columns are the leading right singular vectors of G.
  const Eigen::MatrixXd g = ToEigen(lifted);
  const Eigen::MatrixXd b = ToEigen(basis.basis);
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(g, Eigen::ComputeFullV);
  const Eigen::MatrixXd leading = svd.matrixV().leftCols(c.expected_columns);
  // Projecting B onto the span of the leading right singular vectors leaves it unchanged. This
  // allows for the sign and rotation freedom of singular vectors within that span.
  EXPECT_LT((leading * leading.transpose() * b - b).norm(), 1e-9);
  // The reduced input must be G times the basis.
  EXPECT_LT((ToEigen(basis.reduced_input) - g * b).cwiseAbs().maxCoeff(), 1e-12);

  // Hessian = (GB)'GB + lam_u B'B + lam_c I + w1 (D1 B)'(D1 B) + w2 (D2 B)'(D2 B).
  Eigen::MatrixXd d1 = Eigen::MatrixXd::Zero(11, 12);
  Eigen::MatrixXd d2 = Eigen::MatrixXd::Zero(10, 12);
  for (int i = 0; i < 11; ++i) {
    d1(i, i) = -1.0;
    d1(i, i + 1) = 1.0;
  }
  for (int i = 0; i < 10; ++i) {
    d2(i, i) = 1.0;
    d2(i, i + 1) = -2.0;
    d2(i, i + 2) = 1.0;
  }
  const Eigen::MatrixXd gb = g * b;
  // The B'B term takes `lam_u` as 0.01, matching `lam_u` in the Hessian formula above, so this
  // check relies on that default. The identity term uses `basis_lam_c`, set to 0.01 above.
  const Eigen::MatrixXd expected = gb.transpose() * gb + 0.01 * b.transpose() * b +
                                   0.01 * Eigen::MatrixXd::Identity(b.cols(), b.cols()) +
                                   0.5 * (d1 * b).transpose() * (d1 * b) + 0.25 * (d2 * b).transpose() * (d2 * b);
  EXPECT_LT((ToEigen(basis.hessian) - expected).cwiseAbs().maxCoeff(), 1e-12);
}

// With N = 12: je = 0.5 keeps ceil(0.75 x 12) = 9; je = 1 keeps ceil(0),
// raised to the minimum count; a jc limit below jc(lo) keeps lo.
INSTANTIATE_TEST_SUITE_P(Optimizers, TruncatedSvdBasis,
                         ::testing::Values(BasisCase{"AllDirectionsMeansNoReduction", 0.0, 1, 0, 0.0, 12},
                                           BasisCase{"TargetKeepsNine", 0.5, 1, 0, 0.0, 9},
                                           BasisCase{"MaxCountCaps", 0.5, 1, 4, 0.0, 4},
                                           BasisCase{"FullTargetRaisedToMin", 1.0, 3, 0, 0.0, 3},
                                           BasisCase{"JcLimitBelowFirstKeepsMin", 0.0, 2, 0, 1e-30, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// jc(k) here is sqrt(sum over the first k singular values of 1 / sigma^2, divided by 12).
TEST(InputBasis, JcLimitKeepsTheLargestQualifyingCount) {
  const Matrix lifted = LiftedInput(12);
  // Singular values of G come out in decreasing order, so the first five are the largest.
  const Eigen::VectorXd singular = Eigen::JacobiSVD<Eigen::MatrixXd>(ToEigen(lifted)).singularValues();
  // A limit just above jc(5) keeps five directions.
  double inverse_sum = 0.0;
  // Each extra direction adds a positive 1 / sigma^2, so jc rises with the count. A limit just
  // above jc(5) admits five directions but not six.
  for (int j = 0; j < 5; ++j) inverse_sum += 1.0 / (singular(j) * singular(j));
  jt::JointTrackerOptimizerOptions options;
  options.basis_mode = "truncated_svd";
  options.basis_target_je = 0.0;
  options.basis_max_jc_enabled = true;
  // A relative margin of 1e-9 keeps jc(5) below the limit despite rounding differences between
  // this sum and the builder's.
  options.basis_max_jc = std::sqrt(inverse_sum / 12.0) * (1.0 + 1e-9);
  EXPECT_EQ(detail::BuildInputBasis(lifted, options).basis.cols, 5u);
}

// With bounds of +/-100 none is active, so the result must match the closed form u = -(G'G + lam_u
// I)^-1 G'e.
TEST(WindowQp, InactiveBoundsGiveTheUnconstrainedMinimiser) {
  const Matrix lifted = LiftedInput(10);
  const jt::JointTrackerOptimizerOptions options;
  const detail::InputBasis basis = detail::BuildInputBasis(lifted, options);
  std::vector<double> residual(10);
  for (int k = 0; k < 10; ++k) residual[k] = 0.05 * std::sin(0.7 * k);
  double peak = 0.0;
  // The arguments are the residual, an optional output for the largest |u|, a flag that pins the
  // first command, and the lower and upper input bounds.
  const std::vector<double> u = detail::SolveWindowQp(lifted, basis, residual, &peak, false, -100.0, 100.0);

  const Eigen::MatrixXd g = ToEigen(lifted);
  const Eigen::VectorXd e = Eigen::Map<const Eigen::VectorXd>(residual.data(), 10);
  const Eigen::VectorXd expected =
      -(g.transpose() * g + options.lam_u * Eigen::MatrixXd::Identity(10, 10)).ldlt().solve(g.transpose() * e);
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(u[k], expected(k), 1e-9) << k;
  // The reported peak is the largest absolute command of the solution.
  EXPECT_NEAR(peak, expected.cwiseAbs().maxCoeff(), 1e-9);
}

// Pinning must hold the first command at 0 while a free solve moves it, and the bounds of +/-1
// must hold in both the identity and the reduced basis.
TEST(WindowQp, FirstWindowPinsTheFirstCommandInBothBases) {
  const Matrix lifted = LiftedInput(10);
  // The residual is prediction minus reference, so -0.2 means the reference is above, and the free
  // solve pushes the first command away from 0.
  std::vector<double> residual(10, -0.2);  // the reference sits 0.2 above the prediction
  jt::JointTrackerOptimizerOptions options;
  for (const char* mode : {"identity", "truncated_svd"}) {
    options.basis_mode = mode;
    options.basis_target_je = 0.5;
    const detail::InputBasis basis = detail::BuildInputBasis(lifted, options);
    // A null peak pointer is accepted when the peak is not wanted.
    const std::vector<double> pinned = detail::SolveWindowQp(lifted, basis, residual, nullptr, true, -1.0, 1.0);
    const std::vector<double> free = detail::SolveWindowQp(lifted, basis, residual, nullptr, false, -1.0, 1.0);
    EXPECT_NEAR(pinned[0], 0.0, 1e-9) << mode;
    EXPECT_GT(std::abs(free[0]), 1e-3) << mode;
    for (const double value : pinned) EXPECT_LE(std::abs(value), 1.0 + 1e-9) << mode;

    // A residual of 9 samples against a 10-row lifted matrix is refused; the message names the
    // basis in use.
    EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                  [&] { detail::SolveWindowQp(lifted, basis, std::vector<double>(9), nullptr, false, -1, 1); }),
              basis.reduced ? "Reduced basis residual shape mismatch." : "Lifted residual shape mismatch.");
  }
}

// A segment past the end of the data is padded with the last value: start 1, length 4 over {1, 2,
// 3} gives {2, 3, 3, 3}.
TEST(ReferenceExtraction, PadsSegmentsAndRefusesEmptyOnes) {
  const std::vector<double> values{1.0, 2.0, 3.0};
  EXPECT_EQ(detail::ExtractReferenceSegment(values, 1, 4), (std::vector<double>{2.0, 3.0, 3.0, 3.0}));
  EXPECT_EQ(detail::ExtractReferenceSegment(values, 0, 2), (std::vector<double>{1.0, 2.0}));
  // A start equal to the length (3 of 3) is already out of range, and a zero length is refused on
  // its own.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::ExtractReferenceSegment(values, 3, 1); }),
            "Reference segment start is out of range.");
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::ExtractReferenceSegment(values, 0, 0); }),
            "Reference segment must not be empty.");
  const jt::JointTrajectory trajectory = jt::JointTrajectory::FromPositions({{1.0, 2.0}, {3.0, 4.0}}, 0.1);
  // Column 1 collects each sample's position on axis 1; axis 2 of a two-axis trajectory throws
  // `std::out_of_range`.
  EXPECT_EQ(detail::ExtractAxisColumn(trajectory, 1), (std::vector<double>{2.0, 4.0}));
  EXPECT_THROW(detail::ExtractAxisColumn(trajectory, 2), std::out_of_range);
}

TEST(OutputTrajectory, DifferentiatesTheCommandsAtTheReferenceTimes) {
  const std::vector<std::vector<double>> rows{{0.0, 1.0}, {1.0, 1.0}, {4.0, 1.0}, {9.0, 1.0}};
  const auto velocities = detail::FiniteDifferenceRows(rows, 0.5);
  EXPECT_EQ(velocities[0], (std::vector<double>{2.0, 0.0}));
  EXPECT_EQ(velocities[1], (std::vector<double>{4.0, 0.0}));
  EXPECT_EQ(velocities[2], (std::vector<double>{8.0, 0.0}));
  EXPECT_EQ(velocities[3], (std::vector<double>{10.0, 0.0}));
  // A single row has no neighbour, so its velocity is zero; no rows give no rows.
  EXPECT_EQ(detail::FiniteDifferenceRows({{3.0, 4.0}}, 0.5), (std::vector<std::vector<double>>{{0.0, 0.0}}));
  EXPECT_TRUE(detail::FiniteDifferenceRows({}, 0.5).empty());

  // The reference has 5 samples at 0.25 s plus 0.5 s steps, with velocities of 7 and no
  // accelerations.
  std::vector<jt::JointSample> samples(5);
  for (int k = 0; k < 5; ++k) samples[k] = {{0.0, 0.0}, {7.0, 7.0}, {}, 0.25 + 0.5 * k};
  const jt::JointTrajectory reference(samples);
  // The output takes one sample per command row (4, not 5) and takes its times from the reference,
  // so sample 3 lands at 0.25 + 1.5 = 1.75 s.
  const jt::JointTrajectory output = detail::BuildOutputTrajectory(reference, rows, 0.5);
  ASSERT_EQ(output.sample_count(), 4u);
  EXPECT_EQ(output.samples()[3].time_s, 1.75);
  // Velocities come from differencing the commands, not from the reference's 7.
  EXPECT_EQ(output.samples()[2].velocities_rad_s, (std::vector<double>{8.0, 0.0}));
  // Accelerations difference those velocities: (4 - 2) / 0.5 = 4 at the first row.
  EXPECT_EQ(output.samples()[0].accelerations_rad_s2, (std::vector<double>{4.0, 0.0}));
  // An empty reference has no times to lend the output, so building from it throws
  // `std::out_of_range`.
  EXPECT_THROW(detail::BuildOutputTrajectory(jt::JointTrajectory(), rows, 0.5), std::out_of_range);
}

}  // namespace
