// Shared modes under each impulse policy, the latch over one motion, and the
// policy's text form.

#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../modal_test_support.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"

namespace vantrel::control::runtime::testing {
namespace {

using native::ErrorCode;
using Policy = SharedImpulsePolicy;
using AxisParams = std::vector<RowMajorMatrix>;

constexpr double kFourPi = 12.566370614359172;

TEST(SharedImpulsePolicy, TextRoundTripAndRejections) {
  for (const auto policy :
       {Policy::PER_AXIS, Policy::AXIS0, Policy::MAX_DELAY_AXIS, Policy::COMBINE_ALL_MODES}) {
    EXPECT_EQ(ParseSharedImpulsePolicy(ToString(policy)), policy);
  }
  EXPECT_EQ(ToString(Policy::MAX_DELAY_AXIS), "max_delay_axis");
  EXPECT_EQ(ParseSharedImpulsePolicy("axis0"), Policy::AXIS0);
  EXPECT_TRUE(ToString(static_cast<Policy>(4)).empty());
  EXPECT_TRUE(ToString(static_cast<Policy>(-1)).empty());
  for (const char* text : {"AXIS0", " axis0", "axis0 ", "", "per-axis"}) {
    ExpectError([&] { ParseSharedImpulsePolicy(text); }, ErrorCode::InvalidArgument,
                "unsupported shared impulse policy", "shared_impulse_policy");
  }
}

TEST(SharedModes, CombineLatchesAndFreezesClampedModes) {
  ModalInferenceService service(2, 0.5, Policy::COMBINE_ALL_MODES);
  const auto first = service.SharedParamsWithSourcesForAxes(AxisParams{Rows({{20, 0.1}}), Rows({{10, 0.1}})});
  EXPECT_EQ(first.params, Rows({{20, 0.1}, {kFourPi, 0.1}}));
  EXPECT_EQ(first.sources, Rows({{0, 0}, {1, 0}}));
  ASSERT_TRUE(service.last_valid_shared_params().has_value());
  EXPECT_EQ(*service.last_valid_shared_params(), first.params);

  const auto second = service.SharedParamsWithSourcesForAxes(AxisParams{Rows({{25, 0.1}}), Rows({{30, 0.1}})});
  // Mode 0 tracks its source; mode 1 was clamped and stays frozen.
  EXPECT_EQ(second.params, Rows({{25, 0.1}, {kFourPi, 0.1}}));

  // Shared params for every axis.
  const auto shared = service.SharedParamsForAxes(AxisParams{Rows({{26, 0.1}}), Rows({{30, 0.1}})});
  ASSERT_EQ(shared.size(), 2U);
  EXPECT_EQ(shared[0], Rows({{26, 0.1}, {kFourPi, 0.1}}));
  EXPECT_EQ(shared[1], shared[0]);

  service.Reset();
  EXPECT_FALSE(service.last_valid_shared_params().has_value());
  const auto again = service.SharedParamsWithSourcesForAxes(AxisParams{Rows({{20, 0.1}}), Rows({{50, 0.2}})});
  EXPECT_EQ(again.params, Rows({{20, 0.1}, {50, 0.2}}));
}

TEST(SharedModes, CombineDropsModesThatStopQualifyingAndIgnoresNewOnes) {
  ModalInferenceService service(2, 0.5, Policy::COMBINE_ALL_MODES);
  service.SharedParamsWithSourcesForAxes(AxisParams{Rows({{20, 0.1}, {40, 0.2}}), Rows({{30, 0.1}})});
  // Axis 0 mode 1 now too damped to qualify: its shared mode freezes at 40.
  // Axis 1 gained a mode: ignored, the latch keeps three modes.
  const auto later = service.SharedParamsWithSourcesForAxes(
      AxisParams{Rows({{21, 0.1}, {45, 0.5}}), Rows({{31, 0.1}, {70, 0.1}})});
  EXPECT_EQ(later.params, Rows({{21, 0.1}, {40, 0.2}, {31, 0.1}}));
  EXPECT_EQ(later.sources, Rows({{0, 0}, {0, 1}, {1, 0}}));
  // Frozen stays frozen even when the source qualifies again.
  const auto back = service.SharedParamsWithSourcesForAxes(
      AxisParams{Rows({{22, 0.1}, {46, 0.2}}), Rows({{32, 0.1}})});
  EXPECT_EQ(back.params, Rows({{22, 0.1}, {40, 0.2}, {32, 0.1}}));
}

TEST(SharedModes, CombineOperationalModes) {
  const auto combined = ModalInferenceService::CombineOperationalModes(
      AxisParams{Rows({{5, 0.1}, {NAN, 0.1}}), Rows({{20, 0.4}, {kFourPi, 0.3}})});
  // Axis 0 has no qualifying mode: its first row stands in.
  EXPECT_EQ(combined.sources, Rows({{0, 0}, {1, 1}}));
  EXPECT_EQ(combined.params, Rows({{5, 0.1}, {kFourPi, 0.3}}));
  const auto empty = ModalInferenceService::CombineOperationalModes({});
  EXPECT_EQ(empty.params.rows(), 0);
  EXPECT_EQ(empty.params.cols(), 2);
  EXPECT_EQ(empty.sources.cols(), 2);
  ExpectError([] { ModalInferenceService::CombineOperationalModes(AxisParams{Rows({{20, 0.1}}), RowMajorMatrix(0, 2)}); },
              ErrorCode::InvalidShape, "axis modal parameters must be nonempty [modes, 2]");
}

TEST(SharedModes, Axis0ClampsAndKeepsItsLatch) {
  ModalInferenceService service(2, 0.5, Policy::AXIS0);
  const AxisParams high_damping{Rows({{20, 0.5}}), Rows({{99, 0.1}})};
  EXPECT_EQ(service.SharedParamsForAxes(high_damping)[1], Rows({{20, 0.3}}));
  EXPECT_EQ(service.SharedParamsForAxes(AxisParams{Rows({{35, 0.1}}), Rows({{99, 0.1}})})[0],
            Rows({{20, 0.3}}));

  ModalInferenceService two_modes(2, 0.5, Policy::AXIS0);
  two_modes.SharedParamsForAxes(AxisParams{Rows({{20, 0.1}, {50, 0.1}}), Rows({{9, 0.1}})});
  // Axis 0 lost its second mode: the shared mode freezes, two rows remain.
  const auto shared = two_modes.SharedParamsWithSourcesForAxes(AxisParams{Rows({{22, 0.1}}), Rows({{9, 0.1}})});
  EXPECT_EQ(shared.params, Rows({{22, 0.1}, {50, 0.1}}));
  EXPECT_EQ(shared.sources, Rows({{0, 0}, {0, 1}}));
}

TEST(SharedModes, MaxDelayAxisUsesTheEvaluator) {
  ModalInferenceService service(3, 0.5, Policy::MAX_DELAY_AXIS);
  const AxisParams params{Rows({{30, 0.1}}), Rows({{20, 0.1}}), Rows({{20, 0.2}})};
  ExpectError([&] { service.SharedParamsForAxes(params); }, ErrorCode::InvalidArgument,
              "max_delay_axis requires a delay evaluator");
  ExpectError([&] { service.SetDelayEvaluator({}); }, ErrorCode::InvalidArgument,
              "delay evaluator must be callable", "delay_evaluator");
  std::vector<double> evaluated;
  // Delay grows as the frequency falls; axes 1 and 2 tie, the first wins.
  service.SetDelayEvaluator([&](const RowMajorMatrix& p) {
    evaluated.push_back(p(0, 0));
    return static_cast<std::size_t>(1000.0 / p(0, 0));
  });
  const auto shared = service.SharedParamsWithSourcesForAxes(params);
  EXPECT_EQ(evaluated, (std::vector<double>{30, 20, 20}));
  EXPECT_EQ(shared.params, Rows({{20, 0.1}}));
  EXPECT_EQ(shared.sources, Rows({{1, 0}}));
  // Another axis takes the lead: the latched mode's source is gone, it freezes.
  const auto later = service.SharedParamsWithSourcesForAxes(
      AxisParams{Rows({{15, 0.1}}), Rows({{25, 0.1}}), Rows({{30, 0.1}})});
  EXPECT_EQ(later.params, Rows({{20, 0.1}}));
  // Equal delays everywhere: axis 0 (after Reset, so nothing is latched).
  service.Reset();
  const auto tie = service.SharedParamsWithSourcesForAxes(
      AxisParams{Rows({{20, 0.1}}), Rows({{20, 0.2}}), Rows({{20, 0.15}})});
  EXPECT_EQ(tie.sources, Rows({{0, 0}}));
}

TEST(SharedModes, PerAxisAndLengthChecks) {
  ModalInferenceService per_axis(2, 0.5, Policy::PER_AXIS);
  const AxisParams params{Rows({{5, 0.9}}), Rows({{30, 0.1}, {60, 0.2}})};
  const auto same = per_axis.SharedParamsForAxes(params);
  EXPECT_EQ(same[0], params[0]);  // no bounds, no latch
  EXPECT_EQ(same[1], params[1]);
  EXPECT_FALSE(per_axis.last_valid_shared_params().has_value());
  ExpectError([&] { per_axis.SharedParamsWithSourcesForAxes(params); }, ErrorCode::InvalidArgument,
              "shared provenance is unavailable for per_axis policy");
  for (const auto policy : {Policy::PER_AXIS, Policy::AXIS0, Policy::MAX_DELAY_AXIS, Policy::COMBINE_ALL_MODES}) {
    ModalInferenceService service(2, 0.5, policy);
    ExpectError([&] { service.SharedParamsForAxes(AxisParams{Rows({{20, 0.1}})}); },
                ErrorCode::InvalidShape, "axis_params length must match num_axes");
  }
}

TEST(SharedModes, StabilizeChecksShapesBeforeTheLatchChanges) {
  ModalInferenceService service(1, 0.5, Policy::AXIS0);
  const std::string message = "shared parameters and sources must match nonempty [modes, 2]";
  ExpectError([&] { service.StabilizeSharedModes(RowMajorMatrix(0, 2), RowMajorMatrix(0, 2)); },
              ErrorCode::InvalidShape, message);
  ExpectError([&] { service.StabilizeSharedModes(Rows({{20, 0.1}}), Rows({{0, 0}, {0, 1}})); },
              ErrorCode::InvalidShape, message);
  // An axis-0 matrix of three columns reaches the same check.
  ExpectError([&] { service.SharedParamsForAxes(AxisParams{Rows({{20, 0.1, 1}})}); },
              ErrorCode::InvalidShape, message);
  EXPECT_FALSE(service.last_valid_shared_params().has_value());
}

// A value that is not finite is no mode (ModalParamsAreValid calls it
// invalid): it is never latched, returned or kept as the last valid shared
// parameters. The combination passes it over; a mode it would move keeps
// its latched value, and a mode latched from it takes the bounds.
TEST(SharedModes, ValuesThatAreNotFiniteAreNeverLatched) {
  const double inf = INFINITY;
  const auto latched_finite = [](ModalInferenceService& service) {
    return service.last_valid_shared_params().has_value() &&
           service.last_valid_shared_params()->allFinite() &&
           ModalInferenceService::ModalParamsAreValid(*service.last_valid_shared_params());
  };
  for (const auto& [frequency, damping] : std::vector<std::pair<double, double>>{
           {inf, 0.1}, {NAN, 0.1}, {30.0, inf}, {30.0, -inf}, {30.0, NAN}, {-inf, 0.1}}) {
    ModalInferenceService combine(2, 0.5, Policy::COMBINE_ALL_MODES);
    const auto combined = combine.SharedParamsWithSourcesForAxes(
        AxisParams{Rows({{20, 0.05}}), Rows({{30, 0.1}, {frequency, damping}})});
    ASSERT_EQ(combined.params.rows(), 2);
    EXPECT_EQ(combined.params, Rows({{20, 0.05}, {30, 0.1}}));
    EXPECT_EQ(combined.sources, Rows({{0, 0}, {1, 0}}));
    EXPECT_TRUE(latched_finite(combine));

    // Latched from such a mode: the operational bounds, frozen.
    ModalInferenceService axis0(1, 0.5, Policy::AXIS0);
    const auto first = axis0.SharedParamsForAxes(AxisParams{Rows({{frequency, damping}, {40, 0.1}})});
    EXPECT_EQ(first[0], Rows({{kFourPi, 0.05}, {40, 0.1}}));
    EXPECT_TRUE(latched_finite(axis0));
    EXPECT_EQ(axis0.SharedParamsForAxes(AxisParams{Rows({{20, 0.1}, {41, 0.1}})})[0],
              Rows({{kFourPi, 0.05}, {41, 0.1}}));

    // Tracking when such a value comes: the mode keeps its latched value, frozen.
    ModalInferenceService tracking(1, 0.5, Policy::AXIS0);
    tracking.SharedParamsForAxes(AxisParams{Rows({{20, 0.1}, {40, 0.1}})});
    EXPECT_EQ(tracking.SharedParamsForAxes(AxisParams{Rows({{21, 0.1}, {frequency, damping}})})[0],
              Rows({{21, 0.1}, {40, 0.1}}));
    EXPECT_EQ(tracking.SharedParamsForAxes(AxisParams{Rows({{22, 0.1}, {42, 0.1}})})[0],
              Rows({{22, 0.1}, {40, 0.1}}));
    EXPECT_TRUE(latched_finite(tracking));
  }
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
