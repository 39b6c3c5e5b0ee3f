// Tests of the joint tracker's records: sample and trajectory checks, the
// configuration check and the axis selection.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/config.hpp"
#include "vantrel/joint_tracker/joint_trajectory.hpp"

namespace jt = vantrel::joint_tracker;
using jt::JointSample;
using jt::JointTrajectory;
using joint_tracker_test::InvalidArgumentMessage;

namespace {

// Non-finite values placed in positions, derivatives and time stamps to reach the finiteness
// checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the time stamp second so that the cases read as positions, then time. An empty velocity or
// acceleration list means that derivative is absent, and the uniform-availability cases below
// depend on this.
JointSample Sample(std::vector<double> positions, double time_s, std::vector<double> velocities = {},
                   std::vector<double> accelerations = {}) {
  return JointSample{std::move(positions), std::move(velocities), std::move(accelerations), time_s};
}

// One constructor input that must be refused, with its exact expected message; name becomes the
// test's suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P.
struct TrajectoryCase {
  const char* name;
  std::vector<JointSample> samples;
  const char* message;
};

class RejectedTrajectory : public ::testing::TestWithParam<TrajectoryCase> {};

TEST_P(RejectedTrajectory, ReportsTheFirstFault) {
  // The constructor must throw invalid_argument with exactly this text, so rewording any message
  // breaks these cases.
  EXPECT_EQ(InvalidArgumentMessage([] { JointTrajectory trajectory(GetParam().samples); }), GetParam().message);
}

// Each case holds a single fault. Where a case holds two, it shows which check runs first, as the
// NaN time stamp on a too-wide sample does.
INSTANTIATE_TEST_SUITE_P(
    Records, RejectedTrajectory,
    ::testing::Values(
        TrajectoryCase{"FirstSampleWithoutPositions",
                       {Sample({}, 0.0), Sample({1.0}, 1.0)},
                       "JointTrajectory samples must contain at least one joint."},
        TrajectoryCase{"WiderSecondSample",
                       {Sample({1.0}, 0.0), Sample({1.0, 2.0}, 1.0)},
                       "JointTrajectory sample must match the joint count."},
        // The time stamp is checked before the width of the same sample.
        TrajectoryCase{"NaNTimeBeforeWidth",
                       {Sample({1.0}, 0.0), Sample({1.0, 2.0}, kNaN)},
                       "JointTrajectory sample must contain only finite values."},
        TrajectoryCase{"InfinitePosition",
                       {Sample({1.0, kInf}, 0.0)},
                       "JointTrajectory sample must contain only finite values."},
        TrajectoryCase{"ShortVelocities",
                       {Sample({1.0, 2.0}, 0.0, {0.1})},
                       "JointTrajectory sample must match the joint count."},
        TrajectoryCase{"NaNAcceleration",
                       {Sample({1.0}, 0.0, {}, {kNaN})},
                       "JointTrajectory sample must contain only finite values."},
        TrajectoryCase{"VelocitiesOnFirstOnly",
                       {Sample({1.0}, 0.0, {0.1}), Sample({1.0}, 1.0)},
                       "JointTrajectory velocity availability must be uniform across samples."},
        TrajectoryCase{"VelocitiesOnLaterOnly",
                       {Sample({1.0}, 0.0), Sample({1.0}, 1.0, {0.1})},
                       "JointTrajectory velocity availability must be uniform across samples."},
        TrajectoryCase{"AccelerationsOnLaterOnly",
                       {Sample({1.0}, 0.0), Sample({1.0}, 1.0, {}, {0.2})},
                       "JointTrajectory acceleration availability must be uniform across samples."},
        TrajectoryCase{"EqualTimeStamps",
                       {Sample({1.0}, 0.0), Sample({1.0}, 0.5), Sample({1.0}, 0.5)},
                       "JointTrajectory sample timestamps must be strictly increasing."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JointTrajectoryRecord, AcceptsEmptyUnevenAndDerivativeCarryingSamples) {
  const JointTrajectory empty(std::vector<JointSample>{});
  EXPECT_EQ(empty.sample_count(), 0u);
  EXPECT_EQ(empty.joint_count(), 0u);

  const JointTrajectory uneven({Sample({1.0, 2.0}, 0.0, {0.1, 0.2}, {1.0, 2.0}),
                                Sample({1.5, 2.5}, 0.01, {0.1, 0.2}, {1.0, 2.0}),
                                Sample({1.7, 2.7}, 0.5, {0.3, 0.4}, {0.0, 0.0})});
  EXPECT_EQ(uneven.sample_count(), 3u);
  EXPECT_EQ(uneven.joint_count(), 2u);
  EXPECT_DOUBLE_EQ(uneven.samples()[2].time_s, 0.5);
}

TEST(JointTrajectoryRecord, FromPositionsStampsSamplesByIndex) {
  // Sample k gets time k * 0.01, so the three rows land at 0, 0.01 and 0.02 and carry no
  // derivatives.
  const JointTrajectory trajectory = JointTrajectory::FromPositions({{1.0}, {2.0}, {3.0}}, 0.01);
  ASSERT_EQ(trajectory.sample_count(), 3u);
  EXPECT_EQ(trajectory.samples()[0].time_s, 0.0);
  EXPECT_EQ(trajectory.samples()[1].time_s, 0.01);
  EXPECT_EQ(trajectory.samples()[2].time_s, 0.02);
  EXPECT_TRUE(trajectory.samples()[2].velocities_rad_s.empty());

  EXPECT_EQ(JointTrajectory::FromPositions({}, 0.5).sample_count(), 0u);
  // Zero, negative, NaN and infinite periods all give the same message.
  for (const double bad : {0.0, -0.01, kNaN, kInf}) {
    EXPECT_EQ(InvalidArgumentMessage([bad] { JointTrajectory::FromPositions({{1.0}}, bad); }),
              "JointTrajectory sample_time_s must be finite and positive.");
  }
  // The constructor's checks apply to the rows.
  EXPECT_EQ(InvalidArgumentMessage([] { JointTrajectory::FromPositions({{1.0}, {1.0, 2.0}}, 0.1); }),
            "JointTrajectory sample must match the joint count.");
}

TEST(JointSampleCheck, StreamLabelReportsAMissingWidth) {
  // The label passed in becomes the message's prefix, so the stream reports faults under its own
  // name.
  EXPECT_EQ(InvalidArgumentMessage([] { jt::ValidateJointSample(Sample({}, 0.0), 0, "JointTrackerStream sample"); }),
            "JointTrackerStream sample must contain at least one joint.");
}

// One configuration check: num_joints, axes and sample_time_s are copied onto a default
// JointTrackerConfig before validation.
struct ConfigCase {
  const char* name;
  std::uint64_t num_joints;
  std::vector<std::int32_t> axes;
  double sample_time_s;
  const char* message;  // empty: accepted
};

class TrackerConfigCheck : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(TrackerConfigCheck, ReportsTheFirstFault) {
  jt::JointTrackerConfig config;
  config.num_joints = GetParam().num_joints;
  config.modeled_axis_indices = GetParam().axes;
  config.sample_time_s = GetParam().sample_time_s;
  const std::string expected = GetParam().message;
  // Selects the must-pass branch when the case carries no expected message.
  if (expected.empty()) {
    EXPECT_NO_THROW(jt::ValidateTrackerConfig(config));
  } else {
    EXPECT_EQ(InvalidArgumentMessage([&] { jt::ValidateTrackerConfig(config); }), expected);
  }
}

// The cases fix the order of the checks. A bad sample time is reported first, even alongside axis
// 7 of 6 or 2^40 joints. Axes without a joint count come next, then the axis range ahead of
// duplicates, so {-1, -1} reports the range. 65536 joints with axis 65535 is accepted at the
// limit, and the all-zero configuration passes because a sample time of 0 counts as non-negative.
INSTANTIATE_TEST_SUITE_P(
    Records, TrackerConfigCheck,
    ::testing::Values(
        ConfigCase{"AxisAtJointCount", 6, {0, 6}, 0.01,
                   "JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints)."},
        ConfigCase{"DuplicateAxis", 6, {2, 2}, 0.01,
                   "JointTrackerConfig.modeled_axis_indices must not contain duplicate axes."},
        ConfigCase{"RangeBeforeDuplicates", 6, {-1, -1}, 0.01,
                   "JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints)."},
        ConfigCase{"AxesWithoutJointCount", 0, {0}, 0.01,
                   "JointTrackerConfig.num_joints is required when modeled axes are specified."},
        ConfigCase{"NegativeSampleTime", 2, {}, -0.01,
                   "JointTrackerConfig.sample_time_s must be finite and non-negative."},
        ConfigCase{"NaNSampleTimeFirst", 6, {7}, kNaN,
                   "JointTrackerConfig.sample_time_s must be finite and non-negative."},
        ConfigCase{"JointsAtTheirLimit", 65536, {65535, 0}, 0.01, ""},
        // More joints than any robot has: loading would request (and name as
        // missing) every one of them.
        ConfigCase{"JointsAboveTheirLimit", 65537, {}, 0.01, "JointTrackerConfig.num_joints must be at most 65536."},
        ConfigCase{"SampleTimeBeforeJointLimit", 1ULL << 40, {}, -1.0,
                   "JointTrackerConfig.sample_time_s must be finite and non-negative."},
        ConfigCase{"NothingGiven", 0, {}, 0.0, ""},
        ConfigCase{"ValidAxes", 3, {2, 0}, 0.004, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no joint count and no axes the list is empty. A joint count alone lists 0 to n-1, and given
// axes come back in their given order, {2, 0} unsorted.
TEST(ResolveModeledAxes, ListsEveryJointOrTheGivenAxes) {
  jt::JointTrackerConfig config;
  EXPECT_TRUE(jt::ResolveModeledAxes(config).empty());
  config.num_joints = 3;
  EXPECT_EQ(jt::ResolveModeledAxes(config), (std::vector<std::int32_t>{0, 1, 2}));
  config.modeled_axis_indices = {2, 0};
  EXPECT_EQ(jt::ResolveModeledAxes(config), (std::vector<std::int32_t>{2, 0}));
}

}  // namespace
