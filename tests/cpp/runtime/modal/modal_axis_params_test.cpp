// Per-axis modal parameters: mode structure, hold on invalid predictions,
// fallback bounds and the all-or-nothing rule.

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../modal_test_support.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"

namespace vantrel::control::runtime::testing {
namespace {

using native::ErrorCode;
using Policy = SharedImpulsePolicy;

// Every service built here uses the per-axis policy, so each axis keeps its own mode structure and
// held parameters; the defaults give two axes and a threshold of 0.5.
ModalInferenceService Service(std::uint64_t axes = 2, double threshold = 0.5) {
  return ModalInferenceService(axes, threshold, Policy::PER_AXIS);
}

// One row [f1, log z1, f2, log z2] per axis.
RowMajorMatrix Outputs(std::initializer_list<std::initializer_list<double>> rows) {
  return Rows(rows);
}

// Copies the probabilities into an Eigen vector in list order, one entry per axis; for example,
// Orders({0.1, 0.9}) gives a vector of size 2 with axis 0 at 0.1.
Eigen::VectorXd Orders(std::initializer_list<double> values) {
  Eigen::VectorXd vector(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (const double value : values) {
    vector[i++] = value;
  }
  return vector;
}

// Zero axes and non-finite thresholds are refused, and the error names the field. Any finite
// threshold is stored exactly as given. A new service has no last valid shared parameters.
TEST(ModalInferenceService, ConstructionChecks) {
  ExpectError([] { ModalInferenceService(0, 0.5, Policy::AXIS0); }, ErrorCode::InvalidArgument,
              "num_axes must be positive", "num_axes");
  for (const double threshold : {double(NAN), double(INFINITY), -double(INFINITY)}) {
    ExpectError([threshold] { ModalInferenceService(2, threshold, Policy::AXIS0); },
                ErrorCode::InvalidArgument, "probability_threshold must be finite",
                "probability_threshold");
  }
  // Any finite threshold is taken as given, outside [0, 1] too.
  for (const double threshold : {-1e308, -7.0, -0.001, 0.0, -0.0, 1.0, 7.0, 1e308}) {
    EXPECT_EQ(ModalInferenceService(1, threshold, Policy::AXIS0).probability_threshold(), threshold);
  }
  const ModalInferenceService service(3, 0.0, Policy::COMBINE_ALL_MODES);
  EXPECT_EQ(service.num_axes(), 3U);
  EXPECT_FALSE(service.last_valid_shared_params().has_value());
}

TEST(ModalInferenceService, OrderProbabilityAgainstThreshold) {
  auto service = Service(3, 0.5);
  // A second mode needs a probability strictly above the threshold. With a threshold of 0.5, a
  // probability of 0.5 gives one row and 0.5000001 gives two. A NaN probability compares false, so
  // it also gives one row. Damping arrives as a log and is exponentiated, so log(0.1) comes back
  // as 0.1.
  const auto params = service.AxisParamsFromModelOutputs(
      Orders({0.5, 0.5000001, NAN}),
      Outputs({{20, std::log(0.1), 40, std::log(0.2)},
               {21, std::log(0.1), 41, std::log(0.2)},
               {22, std::log(0.1), 42, std::log(0.2)}}));
  ASSERT_EQ(params.size(), 3U);
  EXPECT_TRUE(params[0].isApprox(Rows({{20, 0.1}})));
  EXPECT_TRUE(params[1].isApprox(Rows({{21, 0.1}, {41, 0.2}})));
  EXPECT_TRUE(params[2].isApprox(Rows({{22, 0.1}})));  // NaN probability: one mode

  // A threshold of 1 never gives a second mode, one of 0 always does (the
  // network's probabilities lie in [1e-6, 0.999999]).
  auto never = Service(1, 1.0);
  // A probability of 0.999999 is not above a threshold of 1, so the result has one row.
  EXPECT_EQ(never.AxisParamsFromModelOutputs(Orders({0.999999}), Outputs({{20, -2, 40, -2}}))[0].rows(), 1);
  auto always = Service(1, 0.0);
  // A probability of 1e-6 is above a threshold of 0, so the result has two rows.
  EXPECT_EQ(always.AxisParamsFromModelOutputs(Orders({1e-6}), Outputs({{20, -2, 40, -2}}))[0].rows(), 2);
}

// Thresholds outside [0, 1] decide the mode count alone: below every
// probability two modes, at or above every one a single mode; a NaN
// probability still gives one.
TEST(ModalInferenceService, ThresholdOutsideTheProbabilitiesDecidesAlone) {
  const RowMajorMatrix outputs = Outputs({{20, -2, 40, -2}, {21, -2, 41, -2}, {22, -2, 42, -2}});
  const Eigen::VectorXd orders = Orders({0.0, 1.0, NAN});
  // Expected rows per axis for probabilities 0.0, 1.0 and NaN. At -1e-300, the probability 0.0
  // already exceeds the threshold and gives two rows. At 1.0, the probability 1.0 only equals the
  // threshold and gives one row.
  for (const auto& [threshold, rows] : std::vector<std::pair<double, std::vector<Eigen::Index>>>{
           {-1e308, {2, 2, 1}}, {-7.0, {2, 2, 1}}, {-1e-300, {2, 2, 1}},
           {1.0, {1, 1, 1}}, {7.0, {1, 1, 1}}, {1e308, {1, 1, 1}}}) {
    auto service = Service(3, threshold);
    const auto params = service.AxisParamsFromModelOutputs(orders, outputs);
    for (std::size_t axis = 0; axis < rows.size(); ++axis) {
      EXPECT_EQ(params[axis].rows(), rows[axis]) << "threshold " << threshold << ", axis " << axis;
    }
  }
}

TEST(ModalInferenceService, ModeStructureIsFixedByTheFirstProposal) {
  auto service = Service(2, 0.5);
  const RowMajorMatrix outputs = Outputs({{20, std::log(0.1), 40, std::log(0.2)},
                                          {30, std::log(0.1), 60, std::log(0.2)}});
  // This first call fixes the structure. Axis 0 (0.1) gets one mode and axis 1 (0.9) gets two.
  service.AxisParamsFromModelOutputs(Orders({0.1, 0.9}), outputs);
  // Axis 0 began with one mode and keeps one; axis 1 began with two.
  const auto flipped = service.AxisParamsFromModelOutputs(
      Orders({0.9, 0.1}), Outputs({{25, std::log(0.1), 45, std::log(0.2)},
                                   {35, std::log(0.15), 65, std::log(0.25)}}));
  // Axis 0 now proposes two modes at 0.9 but is cut back to its single fixed mode.
  EXPECT_TRUE(flipped[0].isApprox(Rows({{25, 0.1}})));
  // The missing second mode comes from the held parameters.
  EXPECT_TRUE(flipped[1].isApprox(Rows({{35, 0.15}, {60, 0.2}})));

  // Reset forgets the fixed structures, so the next call's probabilities decide the mode counts
  // afresh.
  service.Reset();
  const auto fresh = service.AxisParamsFromModelOutputs(Orders({0.9, 0.1}), outputs);
  EXPECT_EQ(fresh[0].rows(), 2);
  EXPECT_EQ(fresh[1].rows(), 1);
}

TEST(ModalInferenceService, InvalidPredictionHoldsTheAxis) {
  auto service = Service(1, 0.5);
  // s1 = 0 gives a damping ratio of exactly 1: invalid on the very first call.
  const auto first = service.AxisParamsFromModelOutputs(Orders({0.1}), Outputs({{20, 0.0, 0, 0}}));
  // Because exp(0) = 1 fails validity, the axis falls back to a bounded value. The damping is
  // clamped to 0.999999, just below 1, and the frequency of 20 is kept.
  EXPECT_EQ(first[0], Rows({{20, 0.999999}}));
  // Held from now on, even for valid proposals.
  const auto later = service.AxisParamsFromModelOutputs(Orders({0.1}), Outputs({{50, -2.0, 0, 0}}));
  // The hold is sticky: this proposal (50, exp(-2)) is valid yet is ignored.
  EXPECT_EQ(later[0], Rows({{20, 0.999999}}));

  // Here two valid proposals are accepted first, so the held value is the latest one, (22, 0.1),
  // not the first.
  auto tracking = Service(1, 0.5);
  tracking.AxisParamsFromModelOutputs(Orders({0.1}), Outputs({{20, std::log(0.1), 0, 0}}));
  tracking.AxisParamsFromModelOutputs(Orders({0.1}), Outputs({{22, std::log(0.1), 0, 0}}));
  // NaN frequency: the last good parameters are held.
  const auto bad = tracking.AxisParamsFromModelOutputs(Orders({0.1}), Outputs({{NAN, -1, 0, 0}}));
  EXPECT_TRUE(bad[0].isApprox(Rows({{22, 0.1}})));
  // Once the NaN frequency has put the axis on hold, a later valid proposal still returns the held
  // (22, 0.1).
  const auto after = tracking.AxisParamsFromModelOutputs(Orders({0.1}), Outputs({{30, -1, 0, 0}}));
  EXPECT_TRUE(after[0].isApprox(Rows({{22, 0.1}})));
}

TEST(ModalInferenceService, ShapeErrorsLeaveTheStateUntouched) {
  auto service = Service(2, 0.5);
  const std::string message = "model outputs must have shapes [axes] and [axes, 4]";
  // An orders vector of length 1 against two axes is refused before any state changes.
  ExpectError([&] { service.AxisParamsFromModelOutputs(Orders({0.1}), RowMajorMatrix::Zero(2, 4)); },
              ErrorCode::InvalidShape, message);
  // A width of 3 instead of [f1, log z1, f2, log z2] is refused the same way.
  ExpectError([&] { service.AxisParamsFromModelOutputs(Orders({0.1, 0.1}), RowMajorMatrix::Zero(2, 3)); },
              ErrorCode::InvalidShape, message);
  // Nothing was recorded: the first real proposal still fixes the structure.
  EXPECT_EQ(service.AxisParamsFromModelOutputs(Orders({0.9, 0.9}),
                                               Outputs({{20, -2, 40, -2}, {20, -2, 40, -2}}))[0]
                .rows(),
            2);
}

TEST(ModalInferenceService, ConformAndValidateDirectly) {
  auto service = Service(1);
  // Proposals with zero rows, or with any width other than two columns, are refused.
  ExpectError([&] { service.ConformAxisModeStructure(0, RowMajorMatrix(0, 2)); },
              ErrorCode::InvalidShape, "proposed parameters must be a nonempty [modes, 2] matrix");
  ExpectError([&] { service.ConformAxisModeStructure(0, RowMajorMatrix::Ones(1, 3)); },
              ErrorCode::InvalidShape, "proposed parameters must be a nonempty [modes, 2] matrix");
  // First proposal of three rows: returned as is; later proposals keep two rows.
  const RowMajorMatrix three = Rows({{10, 0.1}, {20, 0.2}, {30, 0.3}});
  // The first proposal fixes the structure and is returned unchanged, even with three rows.
  EXPECT_EQ(service.ConformAxisModeStructure(0, three), three);
  // Later proposals keep only the first two rows.
  EXPECT_EQ(service.ConformAxisModeStructure(0, three), three.topRows(2));
  // No held or latest valid second row yet: the single row is repeated.
  EXPECT_EQ(service.ConformAxisModeStructure(0, Rows({{15, 0.1}})), Rows({{15, 0.1}, {15, 0.1}}));
  // Once valid parameters exist, their second row completes a one-row proposal.
  service.ValidateAxisParams(0, Rows({{11, 0.1}, {22, 0.2}}));
  // After ValidateAxisParams records (22, 0.2) as the second row, that row pads one-row proposals
  // in place of repeating the single row.
  EXPECT_EQ(service.ConformAxisModeStructure(0, Rows({{15, 0.1}})), Rows({{15, 0.1}, {22, 0.2}}));
}

// Both ConformAxisModeStructure and ValidateAxisParams check the axis index. Index 2 with two axes
// is already out of range.
TEST(ModalInferenceService, AxisIndexPastTheEndIsRefused) {
  auto service = Service(2);
  ExpectError([&] { service.ConformAxisModeStructure(2, Rows({{20, 0.1}})); },
              ErrorCode::InvalidArgument, "axis must be below num_axes", "axis");
  ExpectError([&] { service.ValidateAxisParams(5, Rows({{20, 0.1}})); },
              ErrorCode::InvalidArgument, "axis must be below num_axes", "axis");
}

// Validity requires a nonempty two-column matrix, a finite positive frequency and a damping
// strictly between 0 and 1. So (10, 1.0), (10, 0.0), (0, 0.1) and (-1, 0.1) all fail, while (1e-9,
// 0.999) passes.
TEST(ModalInferenceService, ModalParamsAreValid) {
  EXPECT_TRUE(ModalInferenceService::ModalParamsAreValid(Rows({{10, 0.05}, {1e-9, 0.999}})));
  for (const RowMajorMatrix& bad :
       {RowMajorMatrix(0, 2), RowMajorMatrix(Rows({{10, 0.1, 1}})), RowMajorMatrix(Rows({{10, 1.0}})),
        RowMajorMatrix(Rows({{10, 0.0}})), RowMajorMatrix(Rows({{0, 0.1}})),
        RowMajorMatrix(Rows({{NAN, 0.1}})), RowMajorMatrix(Rows({{10, INFINITY}})),
        RowMajorMatrix(Rows({{-1, 0.1}}))}) {
    EXPECT_FALSE(ModalInferenceService::ModalParamsAreValid(bad)) << bad;
  }
}

TEST(ModalInferenceService, BoundedInitialAxisParams) {
  const double fallback = ModalInferenceService::kFallbackNaturalFrequencyRadPerS;
  // 10π rad/s equals 5 Hz.
  EXPECT_EQ(fallback, 10.0 * M_PI);
  // Empty or wrongly shaped input collapses to a single fallback row with damping 0.05.
  EXPECT_EQ(ModalInferenceService::BoundedInitialAxisParams(RowMajorMatrix(0, 2)),
            Rows({{fallback, 0.05}}));
  EXPECT_EQ(ModalInferenceService::BoundedInitialAxisParams(RowMajorMatrix::Ones(2, 3)),
            Rows({{fallback, 0.05}}));
  // Each entry is bounded separately. Non-finite or negative frequencies become the fallback, and
  // a tiny positive one is raised to 1e-6. A NaN damping becomes 0.05, 2.0 is clamped to 0.999999,
  // and -1 is raised to 1e-6.
  EXPECT_EQ(ModalInferenceService::BoundedInitialAxisParams(
                Rows({{NAN, NAN}, {-3, 2.0}, {1e-9, -1}, {INFINITY, 0.5}})),
            Rows({{fallback, 0.05}, {fallback, 0.999999}, {1e-6, 1e-6}, {fallback, 0.5}}));
}

TEST(ModalInferenceService, AxisParamsFromFittedModes) {
  using Fitted = std::vector<FittedAxisModes>;
  // Each FittedAxisModes pairs an axis index with its (frequency, damping) rows, and the result is
  // indexed by axis. Axes that skip an index (0 then 2), or an axis with no modes, are refused.
  const auto params = ModalInferenceService::AxisParamsFromFittedModes(
      Fitted{{0, {{20, 0.1}}}, {1, {{30, 0.2}, {60, 0.3}}}});
  ASSERT_EQ(params.size(), 2U);
  EXPECT_EQ(params[0], Rows({{20, 0.1}}));
  EXPECT_EQ(params[1], Rows({{30, 0.2}, {60, 0.3}}));
  EXPECT_TRUE(ModalInferenceService::AxisParamsFromFittedModes({}).empty());
  const std::string message = "fitted modes must use consecutive axes and nonempty modes";
  ExpectError([] { ModalInferenceService::AxisParamsFromFittedModes(Fitted{{0, {{1, 0.1}}}, {2, {{1, 0.1}}}}); },
              ErrorCode::InvalidArgument, message);
  ExpectError([] { ModalInferenceService::AxisParamsFromFittedModes(Fitted{{0, {}}}); },
              ErrorCode::InvalidArgument, message);
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
