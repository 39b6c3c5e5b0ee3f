/*
 * Tests two judgement helpers of the residual switch search. ModalRejectionReason maps a modal
 * optimization result to the reason of its first failing check, or to none. JudgeProducedSwitch
 * writes a jerk reason and an extra-duration fraction into a candidate's diagnostics. Both suites
 * are table-driven, and the cases are ordered to pin which reason wins when several checks fail at
 * once.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "residual/residual_switch_search.hpp"
#include "residual_test_support.hpp"

namespace {

using residual_test::ExpectInvalidArgument;
using vantrel::control::shaper::ResampledExplicitModalSwitchOptimizationResult;
using vantrel::control::shaper::ResidualSwitchCandidateDiagnostics;
using vantrel::control::shaper::detail::JudgeProducedSwitch;
using vantrel::control::shaper::detail::ModalRejectionReason;
using vantrel::util::timing::JointTrajectory;

struct ModalCase {
  double residual_violation;
  double joint_violation;
  std::optional<std::vector<double>> jerk_margins;
  std::optional<std::string> reason;
};

class ModalRejectionTest : public ::testing::TestWithParam<ModalCase> {};

TEST_P(ModalRejectionTest, FirstFailingCheckNamesTheReason) {
  const ModalCase& c = GetParam();
  const JointTrajectory trajectory(vantrel::util::timing::RowMajorMatrix::Zero(2, 1), std::nullopt,
                                   std::nullopt, std::nullopt, 0.01);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // every other field keeps its default
  // Only the two trajectories are set; the three fields under test are assigned below.
  ResampledExplicitModalSwitchOptimizationResult result{.trajectory = trajectory,
                                                        .coarse_result = {.trajectory = trajectory}};
#pragma GCC diagnostic pop
  result.max_terminal_residual_bound_violation_rad = c.residual_violation;
  result.max_velocity_limit_violation_rad_per_s = c.joint_violation;
  result.continuous_jerk_limit_margin_rad_per_s3 = c.jerk_margins;
  EXPECT_EQ(ModalRejectionReason(result), c.reason);
}

const std::string kResidual = "terminal residual bound was exceeded on the native reconstruction";
const std::string kBernstein = "continuous jerk Bernstein certificate was exceeded on the coarse solution";
const std::string kJoints = "joint limits were exceeded on the native reconstruction";
// Violations of 1e-7 pass and 2e-7 fail. The checks run residual, then Bernstein jerk, then
// joints. A single negative margin in the vector fails the jerk check, while an empty vector
// passes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModalRejectionTest,
    ::testing::Values(ModalCase{0.0, 0.0, std::nullopt, std::nullopt},
                      ModalCase{1e-7, 1e-7, std::vector<double>{-1e-7}, std::nullopt},
                      // The residual reason wins even over a broken jerk certificate.
                      ModalCase{2e-7, 0.0, std::vector<double>{-1.0}, kResidual},
                      ModalCase{0.0, 0.0, std::vector<double>{0.5, -2e-7}, kBernstein},
                      ModalCase{0.0, 2e-7, std::vector<double>{-2e-7}, kBernstein},
                      ModalCase{0.0, 2e-7, std::vector<double>{0.5}, kJoints},
                      ModalCase{0.0, 2e-7, std::vector<double>{}, kJoints}));

struct JudgementCase {
  std::optional<std::string> reason_before;
  std::optional<double> least_jerk_margin;
  std::optional<double> raw_duration_s;
  std::optional<double> max_extra_fraction;
  std::optional<std::string> reason;
  std::optional<double> fraction;
};

class ProducedSwitchJudgementTest : public ::testing::TestWithParam<JudgementCase> {};

// The output lasts 1.2 s in every case.
TEST_P(ProducedSwitchJudgementTest, JerkThenExtraDuration) {
  const JudgementCase& c = GetParam();
  ResidualSwitchCandidateDiagnostics diagnostics;
  diagnostics.smoothness_rejection_reason = c.reason_before;
  // The least margin is placed after a larger one, so the judgement must look past the first
  // entry.
  if (c.least_jerk_margin) {
    diagnostics.jerk_limit_margin_rad_s3 = std::vector<double>{3.0, *c.least_jerk_margin};
  }
  // The arguments are the raw duration, the allowed extra fraction and the produced duration of
  // 1.2 s.
  JudgeProducedSwitch(c.raw_duration_s, c.max_extra_fraction, 1.2, diagnostics);
  EXPECT_EQ(diagnostics.smoothness_rejection_reason, c.reason);
  ASSERT_EQ(diagnostics.extra_duration_fraction.has_value(), c.fraction.has_value());
  if (c.fraction) {
    EXPECT_NEAR(*diagnostics.extra_duration_fraction, *c.fraction, 1e-12);
  }
}

const std::string kJerk = "jerk threshold was exceeded";
const std::string kExtra = "extra-duration threshold was exceeded";
// A margin of -2e-5 fails the jerk check and -5e-6 passes it. The fraction is 1.2 / raw − 1, and
// it is computed whenever a raw duration is given, even with no limit. An excess fraction replaces
// any earlier reason, whereas the jerk check does not. A fraction equal to the limit (0.2) passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProducedSwitchJudgementTest,
    ::testing::Values(JudgementCase{std::nullopt, -2e-5, std::nullopt, std::nullopt, kJerk, std::nullopt},
                      JudgementCase{std::nullopt, -5e-6, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      // An earlier reason stays; the jerk test does not overwrite it.
                      JudgementCase{kJoints, -2e-5, std::nullopt, std::nullopt, kJoints, std::nullopt},
                      // 1.2 s against 1.0 s is 20 % longer.
                      JudgementCase{std::nullopt, -2e-5, 1.0, 0.25, kJerk, 0.2},
                      JudgementCase{std::nullopt, -2e-5, 1.0, 0.1, kExtra, 0.2},
                      JudgementCase{kResidual, std::nullopt, 1.0, 0.1, kExtra, 0.2},
                      JudgementCase{std::nullopt, std::nullopt, 1.0, 0.2, std::nullopt, 0.2},
                      JudgementCase{std::nullopt, std::nullopt, 1.5, std::nullopt, std::nullopt, -0.2}));

TEST(ProducedSwitchJudgementTest, RawDurationMustBePositive) {
  // Zero, negative and NaN durations are each refused before the diagnostics are touched.
  for (double raw_duration_s : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    ResidualSwitchCandidateDiagnostics diagnostics;
    ExpectInvalidArgument([&] { JudgeProducedSwitch(raw_duration_s, 0.5, 1.2, diagnostics); },
                          "raw_command_duration_s must be positive");
  }
}

}  // namespace
