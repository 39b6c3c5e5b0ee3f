// Tests of the sample adapter: readiness, pass-through commands, draining
// after Finish, and its independence from later tracker changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_directory_fixture.hpp"
#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/sample_adapter.hpp"

namespace jt = vantrel::joint_tracker;
using joint_tracker_test::ErrorMessage;

namespace {

constexpr double kDt = 0.004;

// Two joints at a 4 ms period. No models are loaded, so trackers built on this configuration pass
// samples through.
jt::JointTrackerConfig Config() {
  jt::JointTrackerConfig config;
  config.num_joints = 2;
  config.sample_time_s = kDt;
  return config;
}

// The second joint mirrors the first. The 99.0 time stamp is never echoed, because commands are
// re-stamped at k * kDt.
jt::JointSample Desired(double position) { return {{position, -position}, {}, {}, 99.0}; }

TEST(SampleAdapter, ReadinessOfZeroOrOneAnswersEveryPush) {
  const jt::JointTracker tracker(Config());
  // A readiness of 0 behaves like 1: each push returns its own command at once.
  for (const std::uint64_t readiness : {0u, 1u}) {
    jt::JointTrackerSampleAdapter adapter(tracker, readiness);
    for (int k = 0; k < 3; ++k) {
      const auto command = adapter.PushDesiredSample(Desired(0.1 * k));
      ASSERT_TRUE(command.has_value()) << readiness << " " << k;
      // Without models the command is the sample itself, re-stamped.
      EXPECT_EQ(command->positions_rad, Desired(0.1 * k).positions_rad);
      EXPECT_DOUBLE_EQ(command->time_s, kDt * k);
    }
  }
}

// With readiness 3 the first two pushes only queue. The third returns the command for the first
// sample and leaves two pending.
TEST(SampleAdapter, ReadinessDelaysTheCommandsAndFinishDrainsThem) {
  const jt::JointTracker tracker(Config());
  jt::JointTrackerSampleAdapter adapter(tracker, 3);
  EXPECT_FALSE(adapter.PushDesiredSample(Desired(0.0)).has_value());
  EXPECT_FALSE(adapter.PushDesiredSample(Desired(0.1)).has_value());
  EXPECT_FALSE(adapter.PopCommandSample().has_value());  // not ready: nothing changes
  const auto first = adapter.PushDesiredSample(Desired(0.2));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->positions_rad[0], 0.0);
  jt::JointTrackerSampleAdapterStatus status = adapter.status();
  EXPECT_EQ(status.desired_samples_appended, 3u);
  EXPECT_EQ(status.command_samples_emitted, 1u);
  EXPECT_EQ(status.pending_reference_samples, 2u);
  EXPECT_EQ(status.buffered_command_samples, 0u);
  // All three pushed samples are committed, although only one command has gone out.
  EXPECT_EQ(status.committed_reference_samples, 3u);
  EXPECT_FALSE(status.finished);

  // Finish releases the held commands in order, 0.1 then 0.2, without adding hold samples; after
  // that, pops return nothing.
  adapter.Finish();
  EXPECT_TRUE(adapter.finished());
  EXPECT_EQ(adapter.PopCommandSample()->positions_rad[0], 0.1);
  EXPECT_EQ(adapter.PopCommandSample()->positions_rad[0], 0.2);
  EXPECT_FALSE(adapter.PopCommandSample().has_value());
  status = adapter.status();
  EXPECT_EQ(status.command_samples_emitted, 3u);
  EXPECT_TRUE(status.finished);
  EXPECT_EQ(status.hold_samples_added, 0u);

  // After Finish a push throws logic_error and is not counted.
  EXPECT_EQ(ErrorMessage<std::logic_error>([&] { adapter.PushDesiredSample(Desired(0.3)); }),
            "JointTrackerStream cannot append after Finish().");
  EXPECT_EQ(adapter.status().desired_samples_appended, 3u);
}

TEST(SampleAdapter, RefusedSampleChangesNoCounter) {
  const jt::JointTracker tracker(Config());
  jt::JointTrackerSampleAdapter adapter(tracker, 1);
  // A one-joint sample against two configured joints is refused before any counter moves.
  EXPECT_THROW(adapter.PushDesiredSample({{1.0}, {}, {}, 0.0}), std::invalid_argument);
  EXPECT_EQ(adapter.status().desired_samples_appended, 0u);
  EXPECT_EQ(adapter.status().committed_reference_samples, 0u);
}

class SampleAdapterWithModels : public joint_tracker_test::ModelDirectoryTest {};

TEST_F(SampleAdapterWithModels, OptimisesWithLookAheadAndNeverHolds) {
  WriteArtifact(joint_tracker_test::Artifact(
      {joint_tracker_test::AxisRecord(0, 60.0, 0.6), joint_tracker_test::AxisRecord(1, 80.0, 0.7)}));
  jt::JointTrackerConfig config = Config();
  config.optimizer_options = joint_tracker_test::QuickOptions();
  jt::JointTracker tracker(config);
  // Built before LoadModels, so it keeps passing samples through while the later adapter
  // optimises.
  jt::JointTrackerSampleAdapter before_load(tracker, 2);
  tracker.LoadModels(directory_.string());
  jt::JointTrackerSampleAdapter adapter(tracker, 4);

  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(40, 2, kDt);
  std::vector<jt::JointSample> commands;
  for (const auto& sample : reference.samples()) {
    if (auto command = adapter.PushDesiredSample(sample)) commands.push_back(*command);
    // An adapter made before the models were loaded passes through.
    if (auto passed = before_load.PushDesiredSample(sample)) {
      // The sample index is recovered from the command time by rounding: 0.008 / 0.004 + 0.5 =
      // 2.5, which truncates to 2.
      EXPECT_EQ(passed->positions_rad, reference.samples()[static_cast<std::size_t>(passed->time_s / kDt + 0.5)].positions_rad);
    }
  }
  // With readiness 4, 40 pushes yield 40 - 4 + 1 = 37 commands; Finish then drains the last three.
  EXPECT_EQ(commands.size(), 37u);
  adapter.Finish();
  while (auto command = adapter.PopCommandSample()) commands.push_back(*command);
  ASSERT_EQ(commands.size(), 40u);
  // The first command is pinned to the reference's starting position.
  EXPECT_NEAR(commands[0].positions_rad[0], reference.samples()[0].positions_rad[0], 1e-9);
  EXPECT_EQ(adapter.status().hold_samples_added, 0u);
  EXPECT_EQ(adapter.status().committed_reference_samples, 40u);
  for (std::size_t k = 0; k < commands.size(); ++k) EXPECT_DOUBLE_EQ(commands[k].time_s, kDt * k);
}

}  // namespace
