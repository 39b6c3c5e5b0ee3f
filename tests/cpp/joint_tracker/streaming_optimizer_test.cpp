// Tests of the streaming optimiser's window step: argument checks, pass-
// through joints, the pinned first command, the blend against the previous
// plan, and that a failed window leaves the state as it was.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/streaming_optimizer.hpp"

namespace jt = vantrel::joint_tracker;
namespace detail = jt::detail;
using joint_tracker_test::ErrorMessage;

namespace {

constexpr double kDt = 0.01;

// A window of the reference starting at `start`, padded with its last sample
// up to `length`, as the stream cuts it.
jt::JointTrajectory Window(const jt::JointTrajectory& reference, std::uint64_t start, std::uint64_t length) {
  std::vector<jt::JointSample> samples;
  for (std::uint64_t k = 0; k < length; ++k) {
    jt::JointSample sample = reference.samples()[std::min(start + k, reference.sample_count() - 1)];
    sample.time_s = kDt * static_cast<double>(start + k);
    samples.push_back(sample);
  }
  return jt::JointTrajectory(std::move(samples));
}

std::vector<double> Origins(const jt::JointTrajectory& reference) { return reference.samples()[0].positions_rad; }

std::uint64_t WindowLength(const detail::StreamingOptimizerState& state) {
  std::int32_t length = state.n_apply_samples;
  for (const auto& axis : state.axes) {
    if (axis.has_model) length = std::max(length, axis.prediction_samples);
  }
  return static_cast<std::uint64_t>(length);
}

class StreamingWindow : public ::testing::Test {
 protected:
  StreamingWindow()
      : options_(joint_tracker_test::QuickOptions()),
        models_{joint_tracker_test::SecondOrderModel(0, 30.0, 0.5), joint_tracker_test::SecondOrderModel(2, 45.0, 0.7)},
        reference_(joint_tracker_test::SmoothMove(120, 3, kDt)) {}

  detail::StreamingOptimizerState NewState() const {
    return detail::CreateStreamingOptimizerState(3, models_, options_, kDt);
  }

  detail::OptimizationResult Step(detail::StreamingOptimizerState& state, std::uint64_t start, std::uint64_t apply,
                                  const jt::JointTrajectory& reference) const {
    return detail::OptimizeStreamingWindow(Window(reference, start, WindowLength(state)), Origins(reference_), apply,
                                           &state, options_, kDt);
  }
  detail::OptimizationResult Step(detail::StreamingOptimizerState& state, std::uint64_t start,
                                  std::uint64_t apply) const {
    return Step(state, start, apply, reference_);
  }

  jt::JointTrackerOptimizerOptions options_;
  std::vector<detail::JointAxisRuntimeModel> models_;
  jt::JointTrajectory reference_;
};

TEST_F(StreamingWindow, ChecksArgumentsInOrder) {
  detail::StreamingOptimizerState state = NewState();
  const jt::JointTrajectory window = Window(reference_, 0, WindowLength(state));
  const std::vector<double> origins = Origins(reference_);
  const auto message = [&](const jt::JointTrajectory& w, const std::vector<double>& o, std::uint64_t apply,
                           detail::StreamingOptimizerState* s, double dt) {
    return ErrorMessage<std::invalid_argument>([&] { detail::OptimizeStreamingWindow(w, o, apply, s, options_, dt); });
  };
  EXPECT_EQ(message(window, origins, 1, nullptr, 0.0), "sample_time_s must be finite and positive.");
  EXPECT_EQ(message(window, origins, 1, nullptr, kDt), "Streaming optimizer state must not be null.");
  EXPECT_EQ(message(jt::JointTrajectory(), origins, 0, &state, kDt), "Streaming reference window must not be empty.");
  EXPECT_EQ(message(window, origins, 0, &state, kDt), "Streaming apply_samples must be positive.");
  EXPECT_EQ(message(window, origins, window.sample_count() + 1, &state, kDt),
            "Streaming apply_samples cannot exceed the reference window.");
  EXPECT_EQ(message(window, {0.0, 0.0}, 1, &state, kDt), "Streaming optimizer axis count does not match the reference.");
  EXPECT_EQ(message(Window(jt::JointTrajectory::FromPositions({{0.0, 0.0}}, kDt), 0, 5), {0.0, 0.0}, 1, &state, kDt),
            "Streaming optimizer axis count does not match the reference.");
  EXPECT_EQ(state.window_count, 0u);
}

TEST_F(StreamingWindow, ApplyingMoreThanThePlanIsRefused) {
  // Each modelled axis plans L commands; the window itself may be longer.
  detail::StreamingOptimizerState state = NewState();
  const std::uint64_t shortest = static_cast<std::uint64_t>(
      std::min(state.axes[0].prediction_samples, state.axes[2].prediction_samples));
  const jt::JointTrajectory long_window = Window(reference_, 0, WindowLength(state) + 5);
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] {
              detail::OptimizeStreamingWindow(long_window, Origins(reference_), shortest + 1, &state, options_, kDt);
            }),
            "Streaming apply_samples cannot exceed the prediction horizon.");
  EXPECT_EQ(state.window_count, 0u);
}

TEST_F(StreamingWindow, ModelledAxesStartAtTheOriginAndOthersPassThrough) {
  detail::StreamingOptimizerState state = NewState();
  const std::uint64_t apply = static_cast<std::uint64_t>(state.n_apply_samples);
  const detail::OptimizationResult first = Step(state, 0, apply);
  ASSERT_EQ(first.trajectory.sample_count(), apply);
  EXPECT_EQ(state.window_count, 1u);
  const auto& samples = first.trajectory.samples();
  EXPECT_NEAR(samples[0].positions_rad[0], reference_.samples()[0].positions_rad[0], 1e-9);
  EXPECT_NEAR(samples[0].positions_rad[2], reference_.samples()[0].positions_rad[2], 1e-9);
  for (std::uint64_t k = 0; k < apply; ++k) {
    EXPECT_EQ(samples[k].positions_rad[1], reference_.samples()[k].positions_rad[1]);
    EXPECT_EQ(samples[k].time_s, kDt * static_cast<double>(k));
  }
  // Derivatives are finite differences of the commands, pass-through joint
  // included.
  EXPECT_DOUBLE_EQ(samples[1].velocities_rad_s[1],
                   (samples[2].positions_rad[1] - samples[0].positions_rad[1]) / (2.0 * kDt));
  ASSERT_EQ(first.axis_reports.size(), 3u);
  EXPECT_TRUE(first.axis_reports[0].optimized);
  EXPECT_FALSE(first.axis_reports[1].optimized);
  EXPECT_EQ(first.axis_reports[1].input_bound, 0.0);
  EXPECT_EQ(first.axis_reports[2].n_apply_samples, state.n_apply_samples);

  // Later windows are not pinned: the command leads the moving reference.
  const detail::OptimizationResult second = Step(state, apply, apply);
  EXPECT_GT(std::abs(second.trajectory.samples()[0].positions_rad[0] - reference_.samples()[apply].positions_rad[0]),
            1e-4);
}

TEST_F(StreamingWindow, OneSampleWindowHasNoDerivatives) {
  detail::StreamingOptimizerState state = NewState();
  const detail::OptimizationResult result = Step(state, 0, 1);
  ASSERT_EQ(result.trajectory.sample_count(), 1u);
  EXPECT_EQ(result.trajectory.samples()[0].velocities_rad_s, std::vector<double>(3, 0.0));
  EXPECT_EQ(result.trajectory.samples()[0].accelerations_rad_s2, std::vector<double>(3, 0.0));
}

TEST_F(StreamingWindow, CommandBoundNeverShrinks) {
  detail::StreamingOptimizerState state = NewState();
  const std::uint64_t apply = static_cast<std::uint64_t>(state.n_apply_samples);
  Step(state, 60, apply);  // deep into the move: large deviations
  const double raised = state.axes[2].input_bound;
  EXPECT_GT(raised, 0.5);
  Step(state, 0, apply);  // back at the start: small deviations
  EXPECT_EQ(state.axes[2].input_bound, raised);
}

// Blending on with a single weight of 0: the head of each later window is
// exactly what the previous plan held for that instant. After applying k
// samples, that is the previous plan's command k, whatever the common apply
// length is.
TEST_F(StreamingWindow, BlendReadsThePreviousPlanWhereItsAppliedCommandsEnd) {
  options_.is_command_window_overlap_enabled = true;
  options_.window_overlap_scale = 0.01;
  for (const std::uint64_t applied_first : {1u, 3u}) {
    detail::StreamingOptimizerState state = NewState();
    ASSERT_GT(static_cast<std::uint64_t>(state.n_apply_samples), applied_first);
    Step(state, 0, applied_first);
    const std::vector<double> plan = state.axes[0].planned_commands;
    const detail::OptimizationResult next = Step(state, applied_first, 2);
    const double origin = reference_.samples()[0].positions_rad[0];
    EXPECT_NEAR(next.trajectory.samples()[0].positions_rad[0] - origin, plan[applied_first], 1e-15) << applied_first;
  }
}

TEST_F(StreamingWindow, BlendWeightsAreASmoothstepOverTheOverlap) {
  // A silent axis with horizon 14 makes the common apply length 10; an
  // overlap scale of 0.5 then blends five samples.
  options_.moving_avg_window_samples = 14;
  options_.settle_consecutive_samples = 1;
  models_.push_back(joint_tracker_test::SilentModel(1));
  detail::StreamingOptimizerState blended = NewState();
  ASSERT_EQ(blended.n_apply_samples, 10);
  Step(blended, 0, 10);
  const std::vector<double> plan = blended.axes[0].planned_commands;
  detail::StreamingOptimizerState unblended = blended;

  // A target that moved since the previous plan: the fresh plan differs
  // from the old one, so the mix shows its weights.
  std::vector<jt::JointSample> samples = reference_.samples();
  for (std::size_t k = 10; k < samples.size(); ++k) samples[k].positions_rad[0] += 0.2;
  const jt::JointTrajectory moved(samples);
  options_.is_command_window_overlap_enabled = true;
  options_.window_overlap_scale = 0.5;
  const detail::OptimizationResult with_blend = Step(blended, 10, 10, moved);
  options_.is_command_window_overlap_enabled = false;
  const detail::OptimizationResult without_blend = Step(unblended, 10, 10, moved);

  const double origin = reference_.samples()[0].positions_rad[0];
  const std::vector<double> expected{0.0, 0.15625, 0.5, 0.84375, 1.0, 1.0};
  for (std::size_t j = 0; j < expected.size(); ++j) {
    const double mixed = with_blend.trajectory.samples()[j].positions_rad[0] - origin;
    const double fresh = without_blend.trajectory.samples()[j].positions_rad[0] - origin;
    ASSERT_GT(std::abs(fresh - plan[10 + j]), 1e-3) << j;
    const double weight = (mixed - plan[10 + j]) / (fresh - plan[10 + j]);
    EXPECT_NEAR(weight, expected[j], 1e-9) << j;
  }
}

TEST_F(StreamingWindow, HugeOverlapScaleBlendsTheWholeApplyLength) {
  // Any scale from 1 up blends over the whole apply length; a finite but
  // huge one must not reach the integer conversion unclipped.
  options_.is_command_window_overlap_enabled = true;
  std::vector<std::vector<double>> heads;
  for (const double scale : {1.0, 1e300}) {
    options_.window_overlap_scale = scale;
    detail::StreamingOptimizerState state = NewState();
    const std::uint64_t apply = static_cast<std::uint64_t>(state.n_apply_samples);
    Step(state, 0, apply);
    heads.push_back(Step(state, apply, apply).trajectory.samples()[1].positions_rad);
  }
  EXPECT_EQ(heads[0], heads[1]);
}

TEST_F(StreamingWindow, FailedWindowLeavesEveryAxisAsItWas) {
  detail::StreamingOptimizerState state = NewState();
  const std::uint64_t apply = static_cast<std::uint64_t>(state.n_apply_samples);
  Step(state, 0, apply);
  const detail::StreamingOptimizerState before = state;

  // Axis 2's deviation overflows its command bound to infinity, so its QP is
  // refused after axis 0 has been solved.
  std::vector<jt::JointSample> samples = reference_.samples();
  for (auto& sample : samples) sample.positions_rad[2] = 1e308;
  const jt::JointTrajectory broken(samples);
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { Step(state, apply, apply, broken); }),
            "QP bounds must be finite and ordered.");

  EXPECT_EQ(state.window_count, before.window_count);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(state.axes[i].state, before.axes[i].state) << i;
    EXPECT_EQ(state.axes[i].planned_commands, before.axes[i].planned_commands) << i;
    EXPECT_EQ(state.axes[i].input_bound, before.axes[i].input_bound) << i;
  }
  // A retry on the good reference gives what an undisturbed state gives.
  detail::StreamingOptimizerState undisturbed = before;
  const detail::OptimizationResult retried = Step(state, apply, apply);
  const detail::OptimizationResult expected = Step(undisturbed, apply, apply);
  for (std::uint64_t k = 0; k < apply; ++k) {
    EXPECT_EQ(retried.trajectory.samples()[k].positions_rad, expected.trajectory.samples()[k].positions_rad) << k;
  }
}

}  // namespace
