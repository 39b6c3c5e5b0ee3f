// Tests of the tracker and its stream: configuration and reference checks,
// model loading, whole-trajectory optimisation, pass-through and optimising
// pops, holds, terminal padding, and the append checks that keep a stream
// from wedging.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model_directory_fixture.hpp"
#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.hpp"
#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"
#include "vantrel/joint_tracker/tracker.hpp"

namespace jt = vantrel::joint_tracker;
using joint_tracker_test::ErrorMessage;
using joint_tracker_test::Json;
using joint_tracker_test::ModelDirectoryTest;

namespace {

constexpr double kDt = 0.01;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

jt::JointTrackerConfig Config(std::uint64_t joints, double sample_time_s = kDt) {
  jt::JointTrackerConfig config;
  config.num_joints = joints;
  config.sample_time_s = sample_time_s;
  return config;
}

jt::JointSample Sample(std::vector<double> positions, double time_s = 0.0) { return {std::move(positions), {}, {}, time_s}; }

std::vector<double> Times(const jt::JointTrajectory& trajectory) {
  std::vector<double> times;
  for (const auto& sample : trajectory.samples()) times.push_back(sample.time_s);
  return times;
}

TEST(JointTracker, WithoutModelsChecksTheReferenceAndCopiesIt) {
  const jt::JointTracker tracker(Config(2));
  // The middle timestamp is off by 5e-12 s, inside the 1.1e-11 s tolerance stated below, so this
  // reference passes the spacing check and is returned unchanged.
  std::vector<jt::JointSample> samples{Sample({0.0, 1.0}, 0.0), Sample({0.1, 1.0}, 0.01 + 5e-12),
                                       Sample({0.2, 1.0}, 0.02)};
  const jt::JointTrajectory reference(samples);
  // With no models loaded, the result is expected to equal the reference in both timestamps and
  // positions.
  const jt::JointTrajectory copy = tracker.OptimizeTrajectory(reference);
  EXPECT_EQ(Times(copy), Times(reference));
  EXPECT_EQ(copy.samples()[1].positions_rad, reference.samples()[1].positions_rad);

  // The spacing tolerance at 0.01 s is 1.1e-11 s.
  samples[1].time_s = 0.01 + 1e-9;
  // The same tracker refuses the reference once the jitter grows to 1e-9 s, beyond the tolerance.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { tracker.OptimizeTrajectory(jt::JointTrajectory(samples)); }),
            "JointTrajectory sample timestamps must be uniformly spaced by JointTrackerConfig.sample_time_s.");
  // A one-joint reference against a two-joint configuration fails on the joint count, not on
  // spacing.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { tracker.OptimizeTrajectory(jt::JointTrajectory::FromPositions({{1.0}}, kDt)); }),
            "JointTrajectory joint count must match JointTrackerConfig.");
  // Without a sample time any spacing passes.
  EXPECT_NO_THROW(jt::JointTracker(Config(2, 0.0)).OptimizeTrajectory(jt::JointTrajectory(samples)));
}

// The repeated axis 1 is refused at construction, with the same message from the tracker and from
// the stream.
TEST(JointTracker, ConstructorChecksTheConfiguration) {
  jt::JointTrackerConfig config = Config(6);
  config.modeled_axis_indices = {1, 1};
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { jt::JointTracker tracker(config); }),
            "JointTrackerConfig.modeled_axis_indices must not contain duplicate axes.");
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { jt::JointTrackerStream stream(config, false); }),
            "JointTrackerConfig.modeled_axis_indices must not contain duplicate axes.");
}

// Writes model artifacts into directory_, which ModelDirectoryTest provides, and builds trackers
// that load from it.
class TrackerWithModels : public ModelDirectoryTest {
 protected:
  // Joint models on axes 0 and 2; a three-joint configuration models both.
  void WriteJointModels() {
    // Axis 0 gets 30.0 and 0.5, axis 2 gets 45.0 and 0.7; axis 1 of the three-joint configuration
    // has no model.
    WriteArtifact(joint_tracker_test::Artifact(
        {joint_tracker_test::AxisRecord(0, 30.0, 0.5), joint_tracker_test::AxisRecord(2, 45.0, 0.7)}));
  }
  // One silent axis: horizon = the moving-average window = 7 with the
  // options below, so the common apply length is 5 and windows are 12 long.
  void WriteSilentModel() {
    WriteArtifact(joint_tracker_test::Artifact({joint_tracker_test::TransferFunctionRecord(0, {0.0}, {1.0, 1.0})}));
  }
  // Two joints with only axis 0 modeled; window 7 and a settle run of 1 give the horizon named
  // above, so the stream's window lengths can be predicted.
  static jt::JointTrackerConfig SilentConfig() {
    jt::JointTrackerConfig config = Config(2);
    config.modeled_axis_indices = {0};
    config.optimizer_options.moving_avg_window_samples = 7;
    config.optimizer_options.settle_consecutive_samples = 1;
    return config;
  }
  // Three joints with axes 0 and 2 modeled, using QuickOptions so each QP stays small.
  static jt::JointTrackerConfig JointConfig() {
    jt::JointTrackerConfig config = Config(3);
    config.modeled_axis_indices = {0, 2};
    config.optimizer_options = joint_tracker_test::QuickOptions();
    return config;
  }
  // Returns the tracker by value after loading, so callers rely on a moved tracker keeping its
  // loaded models.
  jt::JointTracker LoadedTracker(jt::JointTrackerConfig config) const {
    jt::JointTracker tracker(std::move(config));
    tracker.LoadModels(directory_.string());
    return tracker;
  }
};

TEST_F(TrackerWithModels, LoadModelsChecksItsArgumentsAndKeepsTheTrackerOnFailure) {
  // Zero joints leaves the tracker unconfigured: the empty directory is refused first, and then
  // the missing joint count.
  jt::JointTracker unconfigured(Config(0));
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { unconfigured.LoadModels(""); }),
            "model_directory must not be empty.");
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { unconfigured.LoadModels(directory_.string()); }),
            "JointTrackerConfig.num_joints is required before loading joint-controller models.");
  EXPECT_FALSE(unconfigured.has_loaded_models());
  // The configuration is writable after construction; the joint limit holds
  // at loading all the same.
  unconfigured.config().num_joints = 1ULL << 40;
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { unconfigured.LoadModels(directory_.string()); }),
            "JointTrackerConfig.num_joints must be at most 65536.");

  WriteJointModels();
  jt::JointTracker tracker(Config(4));  // axis 1 and 3 have no model
  // The missing axes come in one runtime_error, in ascending order and separated by spaces.
  EXPECT_EQ(ErrorMessage<std::runtime_error>([&] { tracker.LoadModels(directory_.string()); }),
            "Joint model bundle is missing requested axis/axes 1 3.");
  // A failed load leaves the tracker without models and without a recorded directory.
  EXPECT_FALSE(tracker.has_loaded_models());
  EXPECT_EQ(tracker.config().model_directory, "");

  jt::JointTracker loaded = LoadedTracker(JointConfig());
  EXPECT_TRUE(loaded.has_loaded_models());
  EXPECT_EQ(loaded.loaded_model_count(), 2u);
  // The configuration stores the directory only after a successful load.
  EXPECT_EQ(loaded.config().model_directory, directory_.string());
}

TEST_F(TrackerWithModels, OptimizeTrajectoryNeedsASampleTimeAndPinsTheStart) {
  WriteJointModels();
  jt::JointTracker tracker = LoadedTracker(JointConfig());
  // 80 samples of three joints; joint 1 has no model.
  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(80, 3, kDt);
  const jt::JointTrajectory commands = tracker.OptimizeTrajectory(reference);
  ASSERT_EQ(commands.sample_count(), 80u);
  // A modeled joint's first command stays within 1e-9 of the reference start; this is the pinning
  // named in the test.
  EXPECT_NEAR(commands.samples()[0].positions_rad[2], reference.samples()[0].positions_rad[2], 1e-9);
  // Joint 1 is unmodeled, so its command is expected to equal the reference exactly.
  EXPECT_EQ(commands.samples()[40].positions_rad[1], reference.samples()[40].positions_rad[1]);
  // The optimised commands carry velocities as well as positions.
  EXPECT_FALSE(commands.samples()[0].velocities_rad_s.empty());

  // Explicit options replace the configuration's.
  jt::JointTrackerOptimizerOptions bad = JointConfig().optimizer_options;
  // A negative weight passed as explicit options is refused, so these options are validated in
  // place of the configuration's valid ones.
  bad.lam_u = -1.0;
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { tracker.OptimizeTrajectory(reference, bad); }),
            "lam_u must be finite and positive.");

  // The sample time is checked on each optimisation, not only at load, so clearing it afterwards
  // still fails.
  tracker.config().sample_time_s = 0.0;
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { tracker.OptimizeTrajectory(reference); }),
            "JointTrackerConfig.sample_time_s must be finite and positive before optimizing with loaded models.");
}

// The preparation copies what the optimisation reads, so the tracker may be
// reloaded, reconfigured or destroyed while it runs (the Python binding runs
// it without the interpreter lock).
TEST_F(TrackerWithModels, PreparedOptimizationOutlivesItsTracker) {
  WriteJointModels();
  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(60, 3, kDt);
  auto tracker = std::make_unique<jt::JointTracker>(LoadedTracker(JointConfig()));
  const jt::JointTrajectory expected = tracker->OptimizeTrajectory(reference);
  // Captured from the first configuration and models; everything below changes the tracker and
  // then destroys it.
  const jt::TrajectoryOptimization prepared = tracker->PrepareTrajectoryOptimization();

  WriteSilentModel();
  tracker->config().modeled_axis_indices = {0};
  tracker->config().optimizer_options.lam_u = 5.0;
  // Reloading puts the silent model in place of the joint models before the tracker is destroyed.
  tracker->LoadModels(directory_.string());
  tracker.reset();
  // Run after the tracker is gone, the prepared optimisation must still reproduce the first result
  // exactly, sample by sample.
  const jt::JointTrajectory result = prepared.Run(reference);
  for (std::size_t k = 0; k < reference.sample_count(); ++k) {
    EXPECT_EQ(result.samples()[k].positions_rad, expected.samples()[k].positions_rad) << k;
  }
}

TEST_F(TrackerWithModels, StreamsKeepTheSnapshotTheyWereMadeWith) {
  WriteJointModels();
  jt::JointTracker tracker(JointConfig());
  jt::JointTrackerStream before = tracker.CreateStream();  // no models yet: passes through
  tracker.LoadModels(directory_.string());
  jt::JointTrackerStream after = tracker.CreateStream();
  {
    jt::JointTracker gone = std::move(tracker);  // the stream does not need its tracker
  }
  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(30, 3, kDt);
  // Both streams get the same 30-sample reference.
  before.AppendReference(reference);
  after.AppendReference(reference);
  // PopWindow(0) on the pass-through stream returns everything buffered, here all 30 samples.
  const auto through = before.PopWindow(0);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->trajectory.sample_count(), 30u);
  EXPECT_EQ(through->trajectory.samples()[7].positions_rad, reference.samples()[7].positions_rad);
  // The optimising stream returns only the applied part of its window, fewer than 30 samples, and
  // that length equals n_apply_samples.
  const auto optimised = after.PopWindow(0);
  ASSERT_TRUE(optimised.has_value());
  EXPECT_LT(optimised->trajectory.sample_count(), 30u);
  EXPECT_EQ(optimised->n_apply_samples, optimised->trajectory.sample_count());
}

TEST(JointTrackerStream, PassThroughPopsSlicesOfTheBuffer) {
  // false means no models: each window is a slice of the buffer, its solve range equals its apply
  // range, and it has no padding.
  jt::JointTrackerStream stream(Config(1), false);
  EXPECT_FALSE(stream.PopWindow(0).has_value());
  // Seven samples, each at the default time 0.0; with kDt set, the stream restamps them 0.0 to
  // 0.06.
  for (int k = 0; k < 7; ++k) stream.AppendReferenceSample(Sample({0.1 * k}));
  // Windows hold at most 2 samples, and 7 = 2 + 2 + 2 + 1, so the last window is shorter and holds
  // only what is buffered.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{0, 2}, {2, 4}, {4, 6}, {6, 7}};
  for (std::size_t w = 0; w < expected.size(); ++w) {
    const auto window = stream.PopWindow(2);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->start_index, expected[w].first);
    EXPECT_EQ(window->stop_index, expected[w].second);
    EXPECT_EQ(window->solve_start_index, expected[w].first);
    EXPECT_EQ(window->solve_stop_index, expected[w].second);
    EXPECT_EQ(window->n_apply_samples, expected[w].second - expected[w].first);
    EXPECT_EQ(window->solve_index, w);
    EXPECT_EQ(window->terminal_padding_samples, 0u);
    // Start times follow the restamped timeline; for example, the window starting at index 4
    // begins at 0.04.
    EXPECT_EQ(window->trajectory.samples()[0].time_s, kDt * static_cast<double>(expected[w].first));
  }
  // Once drained, an unfinished pass-through stream returns nothing instead of adding holds.
  EXPECT_FALSE(stream.PopWindow(2).has_value());
  EXPECT_EQ(stream.pending_sample_count(), 0u);
  stream.Finish();
  EXPECT_FALSE(stream.PopWindow(0).has_value());
  EXPECT_EQ(stream.hold_samples_added(), 0u);
}

TEST(JointTrackerStream, PoppingSamplesMatchesPoppingWindowsWithoutModels) {
  // PopSample is expected to hand out, one at a time, the same samples that a single PopWindow(0)
  // returns.
  jt::JointTrackerStream by_window(Config(2), false);
  jt::JointTrackerStream by_sample(Config(2), false);
  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(9, 2, kDt);
  by_window.AppendReference(reference);
  by_sample.AppendReference(reference);
  const auto window = by_window.PopWindow(0);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->stop_index, 9u);
  for (std::size_t k = 0; k < 9; ++k) {
    const auto sample = by_sample.PopSample();
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->positions_rad, window->trajectory.samples()[k].positions_rad);
    EXPECT_EQ(sample->time_s, window->trajectory.samples()[k].time_s);
  }
  // After nine pops the buffer is empty.
  EXPECT_FALSE(by_sample.PopSample().has_value());
}

TEST(JointTrackerStream, AppendStampsAndChecksSamples) {
  jt::JointTrackerStream stamped(Config(1), false);
  // With kDt set, any given timestamp, even NaN or a negative one, is replaced by index times kDt.
  for (const double time : {5.0, kNaN, -3.0}) stamped.AppendReferenceSample(Sample({1.0}, time));
  EXPECT_EQ(Times(stamped.PopWindow(0)->trajectory), (std::vector<double>{0.0, 0.01, 0.02}));

  // A sample time of 0.0 keeps the given timestamps, so a NaN time is refused as a non-finite
  // value.
  jt::JointTrackerStream unstamped(Config(1, 0.0), false);
  unstamped.AppendReferenceSample(Sample({1.0}, 5.0));
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { unstamped.AppendReferenceSample(Sample({1.0}, kNaN)); }),
            "JointTrackerStream sample must contain only finite values.");
  // The refused sample was not buffered; only the accepted one remains, still stamped 5.0.
  EXPECT_EQ(unstamped.PopWindow(0)->trajectory.samples()[0].time_s, 5.0);

  // Without num_joints the first sample sets the width.
  jt::JointTrackerStream learning(Config(0), false);
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { learning.AppendReferenceSample(Sample({})); }),
            "JointTrackerStream sample must contain at least one joint.");
  // This first accepted sample sets the width at two joints.
  learning.AppendReferenceSample(Sample({1.0, 2.0}));
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { learning.AppendReferenceSample(Sample({1.0})); }),
            "JointTrackerStream sample must match the joint count.");
  // Only the two-joint sample was kept.
  EXPECT_EQ(learning.reference_sample_count(), 1u);

  learning.Finish();
  // A second Finish is expected to be harmless.
  learning.Finish();
  EXPECT_EQ(ErrorMessage<std::logic_error>([&] { learning.AppendReferenceSample(Sample({1.0, 2.0})); }),
            "JointTrackerStream cannot append after Finish().");
  EXPECT_EQ(learning.reference_sample_count(), 1u);
  // Samples appended before Finish can still be popped afterwards.
  EXPECT_TRUE(learning.PopWindow(0).has_value());
}

TEST(JointTrackerStream, AppendReferenceChecksTheWholeReferenceFirst) {
  jt::JointTrackerStream stream(Config(2), false);
  // The mismatched reference is refused before any of its samples are buffered.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { stream.AppendReference(jt::JointTrajectory::FromPositions({{1.0}, {2.0}}, kDt)); }),
            "JointTrajectory joint count must match JointTrackerConfig.");
  EXPECT_EQ(stream.reference_sample_count(), 0u);
  std::vector<jt::JointSample> uneven{Sample({0.0, 0.0}, 0.0), Sample({0.0, 0.0}, 0.05)};
  // Spacing of 0.05 instead of 0.01 is refused; the count staying at 0 shows that a bad reference
  // adds none of its samples.
  EXPECT_THROW(stream.AppendReference(jt::JointTrajectory(uneven)), std::invalid_argument);
  EXPECT_EQ(stream.reference_sample_count(), 0u);
}

// A sample that no window could hold (derivatives given where earlier samples
// had none, or not later in time) is refused when appended, and the stream
// keeps working; accepted, it would make every later pop fail.
struct WedgeCase {
  // Suffix of the test name, taken by the instantiation lambda.
  const char* name;
  // A value of 0.0 keeps the given timestamps, which the time-order cases need.
  double sample_time_s;
  // Accepted first, it sets which derivatives are present and the last time.
  jt::JointSample first;
  // Refused, because it differs from the first in derivative presence or is not later in time.
  jt::JointSample second;
  const char* message;
};

class AppendRefusesWedgingSamples : public ::testing::TestWithParam<WedgeCase> {};

TEST_P(AppendRefusesWedgingSamples, AndTheStreamStaysUsable) {
  const WedgeCase& c = GetParam();
  jt::JointTrackerStream stream(Config(1, c.sample_time_s), false);
  stream.AppendReferenceSample(c.first);
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { stream.AppendReferenceSample(c.second); }), c.message);
  EXPECT_EQ(stream.reference_sample_count(), 1u);
  const auto window = stream.PopWindow(0);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->trajectory.sample_count(), 1u);
  EXPECT_EQ(window->solve_index, 0u);
  // A copy of the first sample one second later matches its derivative presence and comes later in
  // time, so it is accepted under either sample time.
  jt::JointSample next = c.first;
  next.time_s = c.first.time_s + 1.0;
  stream.AppendReferenceSample(next);
  // The stream keeps counting solves: the next pop has solve_index 1.
  EXPECT_EQ(stream.PopWindow(0)->solve_index, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, AppendRefusesWedgingSamples,
    ::testing::Values(
        WedgeCase{"VelocitiesAppear", kDt, {{1.0}, {}, {}, 0.0}, {{1.0}, {0.5}, {}, 0.0},
                  "JointTrackerStream velocity availability must be uniform across samples."},
        WedgeCase{"VelocitiesVanish", kDt, {{1.0}, {0.5}, {}, 0.0}, {{1.0}, {}, {}, 0.0},
                  "JointTrackerStream velocity availability must be uniform across samples."},
        WedgeCase{"AccelerationsAppear", kDt, {{1.0}, {}, {}, 0.0}, {{1.0}, {}, {2.0}, 0.0},
                  "JointTrackerStream acceleration availability must be uniform across samples."},
        WedgeCase{"RepeatedTime", 0.0, {{1.0}, {}, {}, 3.0}, {{1.0}, {}, {}, 3.0},
                  "JointTrackerStream sample timestamps must be strictly increasing."},
        WedgeCase{"EarlierTime", 0.0, {{1.0}, {}, {}, 3.0}, {{1.0}, {}, {}, 2.0},
                  "JointTrackerStream sample timestamps must be strictly increasing."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackerWithModels, PopHoldsTheLastSampleWhenTheReferenceRunsDry) {
  WriteSilentModel();
  jt::JointTrackerStream stream = LoadedTracker(SilentConfig()).CreateStream();
  // One sample where a window applies 5; the unfinished stream fills the rest by holding the last
  // sample.
  stream.AppendReferenceSample(Sample({0.3, -0.2}));
  const auto window = stream.PopWindow(0);
  ASSERT_TRUE(window.has_value());
  // The 5 samples are the appended one plus 4 holds.
  EXPECT_EQ(window->trajectory.sample_count(), 5u);
  EXPECT_EQ(window->n_apply_samples, 5u);
  EXPECT_EQ(window->hold_samples_added, 4u);
  EXPECT_EQ(window->start_index, 0u);
  EXPECT_EQ(window->stop_index, 5u);
  EXPECT_EQ(window->terminal_padding_samples, 7u);  // windows are 5 + 7 = 12 samples
  EXPECT_EQ(stream.hold_samples_added(), 4u);
  // Holds count as reference samples: 1 + 4 = 5.
  EXPECT_EQ(stream.reference_sample_count(), 5u);
  EXPECT_EQ(Times(window->trajectory), (std::vector<double>{0.0, 0.01, 0.02, 0.03, 0.04}));
  // The last hold repeats the -0.2 of the only appended sample.
  EXPECT_EQ(window->trajectory.samples()[4].positions_rad[1], -0.2);

  // The next appended sample comes after the holds on the timeline.
  stream.AppendReferenceSample(Sample({0.3, -0.1}));
  // Asked for 1 sample, the window returns one, while n_apply_samples keeps the common apply
  // length of 5.
  const auto next = stream.PopWindow(1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->trajectory.sample_count(), 1u);
  EXPECT_EQ(next->n_apply_samples, 5u);
  // Index 5 follows the five samples of the first window, holds included.
  EXPECT_EQ(next->start_index, 5u);
  EXPECT_EQ(next->solve_index, 1u);
  EXPECT_EQ(next->hold_samples_added, 0u);
  // 0.05 = 5 * 0.01, just after the holds at 0.01 to 0.04.
  EXPECT_DOUBLE_EQ(next->trajectory.samples()[0].time_s, 0.05);
  EXPECT_EQ(next->trajectory.samples()[0].positions_rad[1], -0.1);
}

TEST_F(TrackerWithModels, FinishedStreamDrainsWithTerminalPadding) {
  WriteSilentModel();
  jt::JointTrackerStream stream = LoadedTracker(SilentConfig()).CreateStream();
  for (int k = 0; k < 3; ++k) stream.AppendReferenceSample(Sample({0.1 * k, 0.0}));
  // A finished stream pads the end of the window instead of adding holds.
  stream.Finish();
  const auto window = stream.PopWindow(0);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->trajectory.sample_count(), 3u);
  // The 9 padding samples fill out the 12-sample window behind the 3 real ones.
  EXPECT_EQ(window->terminal_padding_samples, 12u - 3u);
  EXPECT_EQ(window->hold_samples_added, 0u);
  EXPECT_FALSE(stream.PopWindow(0).has_value());
  EXPECT_EQ(stream.hold_samples_added(), 0u);
}

TEST_F(TrackerWithModels, NothingAppendedMeansNothingPoppedAndNoOptimizerState) {
  WriteSilentModel();
  jt::JointTrackerConfig config = SilentConfig();
  config.optimizer_options.lam_u = -1.0;  // creating the optimiser state would throw
  jt::JointTrackerStream stream = LoadedTracker(config).CreateStream();
  // Pops on an empty stream return nothing before any optimiser state is made, so the invalid
  // lam_u never surfaces.
  EXPECT_FALSE(stream.PopWindow(0).has_value());
  EXPECT_FALSE(stream.PopSample().has_value());
  stream.Finish();
  EXPECT_FALSE(stream.PopWindow(0).has_value());

  jt::JointTrackerStream opened = LoadedTracker(config).CreateStream();
  opened.AppendReferenceSample(Sample({0.0, 0.0}));
  // Once a sample is present, the first pop builds the state and reports the bad weight.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { opened.PopWindow(0); }), "lam_u must be finite and positive.");
}

TEST_F(TrackerWithModels, StreamWithoutSnapshotOrDirectoryIsRefused) {
  // true asks for optimisation, but nullptr supplies no snapshot; construction passes and the
  // first pop fails.
  jt::JointTrackerStream orphan(Config(1), true, nullptr);
  orphan.AppendReferenceSample(Sample({0.0}));
  EXPECT_EQ(ErrorMessage<std::logic_error>([&] { orphan.PopWindow(0); }),
            "JointTrackerStream has no loaded model snapshot.");

  // Without a snapshot argument the stream loads its own, which needs a positive sample time and
  // then a model directory, checked in that order.
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { jt::JointTrackerStream(Config(1, 0.0), true); }),
            "JointTrackerConfig.sample_time_s must be finite and positive before optimizing stream windows.");
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { jt::JointTrackerStream(Config(1), true); }),
            "JointTrackerConfig.model_directory is required before optimizing stream windows.");

  WriteSilentModel();
  jt::JointTrackerConfig config = SilentConfig();
  config.model_directory = directory_.string();
  jt::JointTrackerStream own(config, true);  // loads its own snapshot
  own.AppendReferenceSample(Sample({0.0, 0.0}));
  // 1 appended sample plus 4 holds, as with a snapshot taken from a tracker.
  EXPECT_EQ(own.PopWindow(0)->trajectory.sample_count(), 5u);
}

// Drained window by window after Finish, a stream solves the same QPs as the
// whole-trajectory optimiser as long as no command bound is reached (the
// stream raises its bound as the reference unfolds, the whole-trajectory
// optimiser fixes it up front).
TEST_F(TrackerWithModels, DrainedStreamMatchesWholeTrajectoryOptimization) {
  WriteJointModels();
  const jt::JointTracker tracker = LoadedTracker(JointConfig());
  const jt::JointTrajectory reference = joint_tracker_test::SmoothMove(140, 3, kDt);

  // Loads axes 0 and 2 directly, so the whole-trajectory result is computed without going through
  // the tracker.
  const auto snapshot = jt::detail::LoadJointControllerRuntimeModels(directory_, {0, 2}, true);
  const auto whole = jt::detail::OptimizeFullTrajectory(reference, snapshot, JointConfig().optimizer_options, kDt);
  // The comparison below holds only while no axis reaches its input bound, so this is asserted
  // first.
  for (const auto& report : whole.axis_reports) ASSERT_FALSE(report.input_bound_active) << report.axis;

  jt::JointTrackerStream stream = tracker.CreateStream();
  stream.AppendReference(reference);
  stream.Finish();
  std::vector<jt::JointSample> streamed;
  // Pops until the finished stream is empty and concatenates the applied samples of each window.
  while (const auto window = stream.PopWindow(0)) {
    for (const auto& sample : window->trajectory.samples()) streamed.push_back(sample);
  }
  // Together the windows must cover each reference sample exactly once.
  ASSERT_EQ(streamed.size(), reference.sample_count());
  for (std::size_t k = 0; k < streamed.size(); ++k) {
    for (std::size_t j = 0; j < 3; ++j) {
      // A tolerance of 1e-7 leaves room for the difference between solving in windows and solving
      // the whole trajectory at once.
      EXPECT_NEAR(streamed[k].positions_rad[j], whole.trajectory.samples()[k].positions_rad[j], 1e-7) << k << " " << j;
    }
  }
}

}  // namespace
