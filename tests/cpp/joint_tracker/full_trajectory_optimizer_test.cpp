// Tests of the whole-trajectory optimiser: pass-through cases, the pinned
// start, the fixed command bound, window averaging and increment smoothing.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.hpp"

namespace jt = vantrel::joint_tracker;
namespace detail = jt::detail;

namespace {

constexpr double kDt = 0.01;

TEST(FullTrajectory, WithoutModelsTheReferenceComesBackUnchanged) {
  std::vector<jt::JointSample> samples;
  for (int k = 0; k < 4; ++k) samples.push_back({{0.1 * k, 1.0}, {0.5, 0.0}, {}, 0.3 * k});
  const jt::JointTrajectory reference(samples);
  const jt::JointTrackerOptimizerOptions options;
  // Models for joints the reference does not have are ignored.
  const detail::OptimizationResult result =
      detail::OptimizeFullTrajectory(reference, {joint_tracker_test::SecondOrderModel(5, 30.0, 0.5)}, options, kDt);
  ASSERT_EQ(result.trajectory.sample_count(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(result.trajectory.samples()[k].positions_rad, samples[k].positions_rad);
    EXPECT_EQ(result.trajectory.samples()[k].velocities_rad_s, samples[k].velocities_rad_s);
    EXPECT_EQ(result.trajectory.samples()[k].time_s, samples[k].time_s);
  }
  ASSERT_EQ(result.axis_reports.size(), 2u);
  EXPECT_FALSE(result.axis_reports[0].optimized);

  const detail::OptimizationResult empty =
      detail::OptimizeFullTrajectory(jt::JointTrajectory(), {joint_tracker_test::SilentModel(0)}, options, kDt);
  EXPECT_EQ(empty.trajectory.sample_count(), 0u);
  EXPECT_TRUE(empty.axis_reports.empty());
  EXPECT_THROW(detail::OptimizeFullTrajectory(reference, {}, options, 0.0), std::invalid_argument);
}

TEST(FullTrajectory, ModelledAxesStartAtTheReferenceAndOthersKeepTheirPositions) {
  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(150, 3, kDt);
  jt::JointTrackerOptimizerOptions options = joint_tracker_test::QuickOptions();
  const detail::OptimizationResult result = detail::OptimizeFullTrajectory(
      reference, {joint_tracker_test::SecondOrderModel(2, 30.0, 0.5), joint_tracker_test::SecondOrderModel(0, 45.0, 0.7)},
      options, kDt);
  const auto& out = result.trajectory.samples();
  ASSERT_EQ(out.size(), 150u);
  EXPECT_NEAR(out[0].positions_rad[0], reference.samples()[0].positions_rad[0], 1e-9);
  EXPECT_NEAR(out[0].positions_rad[2], reference.samples()[0].positions_rad[2], 1e-9);
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].positions_rad[1], reference.samples()[k].positions_rad[1]);
    EXPECT_EQ(out[k].time_s, reference.samples()[k].time_s);
  }
  // The unmodelled joint gets finite-difference derivatives, not none.
  EXPECT_DOUBLE_EQ(out[10].velocities_rad_s[1], (out[11].positions_rad[1] - out[9].positions_rad[1]) / (2 * kDt));

  const detail::AxisOptimizationReport& report = result.axis_reports[2];
  EXPECT_TRUE(report.optimized);
  EXPECT_FALSE(report.input_bound_active);
  EXPECT_EQ(report.prediction_samples, report.n_apply_samples + report.horizon_samples);
  EXPECT_EQ(report.n_apply_samples, result.axis_reports[0].n_apply_samples);
  // The bound is fixed from the whole reference: twice the largest deviation.
  EXPECT_NEAR(report.input_bound, 2.0 * 1.0, 1e-12);
  EXPECT_GT(report.unconstrained_peak, 0.0);
}

TEST(FullTrajectory, ShortReferencesAndStillAxes) {
  const jt::JointTrackerOptimizerOptions options = joint_tracker_test::QuickOptions();
  const auto model = joint_tracker_test::SecondOrderModel(0, 30.0, 0.5);
  const detail::OptimizationResult single =
      detail::OptimizeFullTrajectory(jt::JointTrajectory::FromPositions({{0.7}}, kDt), {model}, options, kDt);
  ASSERT_EQ(single.trajectory.sample_count(), 1u);
  EXPECT_NEAR(single.trajectory.samples()[0].positions_rad[0], 0.7, 1e-9);
  EXPECT_EQ(single.trajectory.samples()[0].velocities_rad_s, std::vector<double>{0.0});
  // An axis that never moves gets the smallest bound and stays put.
  EXPECT_EQ(single.axis_reports[0].input_bound, 1e-4);

  // Fewer samples than the apply length: one window, padded with the last
  // deviation.
  const detail::OptimizationResult few = detail::OptimizeFullTrajectory(
      jt::JointTrajectory::FromPositions({{0.0}, {0.01}, {0.03}, {0.05}}, kDt), {model}, options, kDt);
  ASSERT_GT(few.axis_reports[0].n_apply_samples, 4);
  EXPECT_EQ(few.trajectory.sample_count(), 4u);
  EXPECT_NEAR(few.trajectory.samples()[0].positions_rad[0], 0.0, 1e-9);
}

TEST(FullTrajectory, StartIsPinnedWithBlendingAndSmoothing) {
  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(90, 1, kDt);
  jt::JointTrackerOptimizerOptions options = joint_tracker_test::QuickOptions();
  options.is_command_window_overlap_enabled = true;
  options.output_du_smoothing_window_samples = 6;
  const detail::OptimizationResult result = detail::OptimizeFullTrajectory(
      reference, {joint_tracker_test::SecondOrderModel(0, 30.0, 0.5)}, options, kDt);
  EXPECT_NEAR(result.trajectory.samples()[0].positions_rad[0], reference.samples()[0].positions_rad[0], 1e-9);
}

TEST(WindowBlend, FullWindowsWeighInAndOut) {
  // Apply 10, overlap 5: span 15, ramp-out from sample 5. Window A (zeros)
  // and window B (ones, starting at 10) overlap on samples 10 to 14, where A
  // weighs min(1, 1 - k/11) at its k = 5..9 ... and B weighs (j+1)/6.
  std::vector<double> command(25, -1.0);
  const std::vector<detail::WindowSolution> windows{{0, std::vector<double>(20, 0.0)},
                                                    {10, std::vector<double>(20, 1.0)},
                                                    {20, std::vector<double>(20, 0.0)}};
  detail::BlendWindowSolutions(command, windows, 10, 5);
  for (int t = 0; t < 10; ++t) EXPECT_EQ(command[t], 0.0) << t;
  for (int j = 0; j < 5; ++j) {
    const double weight_b = (j + 1) / 6.0;
    const double weight_a = 1.0 - (j + 5) / 11.0;
    EXPECT_NEAR(command[10 + j], weight_b / (weight_a + weight_b), 1e-15) << j;
  }
  // Samples 20 to 24 mix B's ramp-out with C's ramp-in.
  for (int j = 0; j < 5; ++j) {
    const double weight_c = (j + 1) / 6.0;
    const double weight_b = 1.0 - (j + 5) / 11.0;
    EXPECT_NEAR(command[20 + j], weight_b / (weight_b + weight_c), 1e-15) << j;
  }
  // Samples 15 to 19 are covered by B alone: its own value.
  for (int t = 15; t < 20; ++t) EXPECT_EQ(command[t], 1.0) << t;
}

TEST(WindowBlend, OverlapBelowOneCountsAsOne) {
  std::vector<double> command(20, -1.0);
  detail::BlendWindowSolutions(command, {{0, std::vector<double>(20, 0.0)}, {10, std::vector<double>(20, 1.0)}}, 10, 0);
  // d = 1: A spans 11 samples and ramps out over its last two (weights
  // 1 - k/3: 1 and 2/3 at 9 and 10); B ramps in with 1/2 at 10.
  EXPECT_EQ(command[9], 0.0);
  EXPECT_NEAR(command[10], 0.5 / (0.5 + 2.0 / 3.0), 1e-15);
  EXPECT_EQ(command[11], 1.0);
}

TEST(IncrementSmoothing, HannWindowOfFiveSpreadsAStep) {
  // Five increments, window 4 -> 5: h = (0, 1/4, 1/2, 1/4, 0). A single unit
  // step at the start is reflected and spread; the end moves.
  std::vector<double> command{2.0, 3.0, 3.0, 3.0, 3.0, 3.0};
  detail::SmoothCommandIncrements(command, 4);
  const std::vector<double> expected{2.0, 2.5, 2.75, 2.75, 2.75, 2.75};
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(command[k], expected[k], 1e-15) << k;
}

TEST(IncrementSmoothing, ShortCommandsAndSmallWindowsStayUnchanged) {
  // Three increments allow W = 3 at most, whose Hann window (0, 1, 0) is the
  // identity; two increments or fewer are left alone; so is a window below 2.
  for (const auto& [command, window] : std::vector<std::pair<std::vector<double>, int>>{
           {{0.0, 1.0, 5.0, 6.0}, 4}, {{0.0, 1.0, 5.0}, 9}, {{0.0, 1.0, 5.0, 6.0, 2.0}, 1}}) {
    std::vector<double> smoothed = command;
    detail::SmoothCommandIncrements(smoothed, window);
    EXPECT_EQ(smoothed, command);
  }
}

}  // namespace
