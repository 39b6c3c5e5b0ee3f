/*
 * Tests ResidualAlignmentOrchestrator: the order of its constructor checks, path values by scope,
 * the smootherstep weight profile, target detection and the window plan. Most detection tests use
 * the synthetic move from MakeMove, whose acceleration is set per sample, so the expected target
 * and start indexes can be counted out by hand from kTs. Margins in seconds become sample counts
 * rounded up, and counts that would go below zero or overflow stop at the first sample. The last
 * suite checks that a moved-from orchestrator refuses each method and works again once something
 * is assigned to it.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "residual_test_support.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"

namespace {

using residual_test::ExpectInvalidArgument;
using residual_test::ExpectMovedFrom;
using vantrel::control::shaper::ResidualAlignmentOrchestrator;
using vantrel::control::shaper::ResidualAlignmentTarget;
using vantrel::control::shaper::ResidualPathScope;
using vantrel::control::shaper::ResidualSwitchLimits;
using vantrel::control::shaper::ResidualSwitchSearchPolicy;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// With a 0.01 s period, a margin of 0.095 s is 9.5 samples, which rounds up to 10.
constexpr double kTs = 0.01;

// Two shaped axes on two joints under ALL_JOINTS. Only the zero-acceleration requirement varies
// between tests.
ResidualAlignmentOrchestrator Orchestrator(bool require_zero_acceleration = false) {
  return ResidualAlignmentOrchestrator(kTs, 2, 2, ResidualPathScope::ALL_JOINTS,
                                       require_zero_acceleration);
}

// A point-to-point move along the direction (0.6, 0.8), given by its
// tangential acceleration per sample: at rest for two samples, accelerating
// to sample 9, cruising to sample 49, a deceleration whose jerk sets in at
// sample 50 and ramps to -1 by sample 54, then at rest from sample 62 on.
struct Move {
  // This is the scalar acceleration along the direction, one entry per sample. The two matrices
  // are that profile split onto the two joints.
  std::vector<double> tangential_acceleration;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
};

Move MakeMove(double creep_before_deceleration = 0.0) {
  // There are 80 samples; rows from 62 on are never written and stay zero.
  std::vector<double> a(80, 0.0);
  // Samples 2 to 9 give 8 × 1.25 × 0.01 = 0.1 rad/s of cruise speed.
  for (int k = 2; k < 10; ++k) a[k] = 1.25;
  // The optional creep sits just before the ramp, on samples 45 to 49.
  for (int k = 45; k < 50; ++k) a[k] = -creep_before_deceleration;
  // The ramp runs from -0.2 at sample 50 to -1.0 at sample 54.
  for (int k = 50; k < 55; ++k) a[k] = -0.2 * (k - 49);
  // Ramp and plateau remove (3.0 + 7 × 1.0) × 0.01 = 0.1 rad/s, which is exactly the cruise speed,
  // so the speed reaches zero at sample 61.
  for (int k = 55; k < 62; ++k) a[k] = -1.0;
  Move move{a, RowMajorMatrix::Zero(80, 2), RowMajorMatrix::Zero(80, 2)};
  double speed = 0.0;
  for (int k = 0; k < 62; ++k) {
    // The speed is a forward sum, so the speed at sample k already includes a[k].
    speed += a[k] * kTs;
    // Keep the speed positive up to the last decelerating sample whatever
    // the creep took away; the detection reads the given values only.
    const double v = std::max(speed, 1e-3);
    // (0.6, 0.8) is a unit vector, so the norm of each row equals v and a[k].
    move.velocities.row(k) << 0.6 * v, 0.8 * v;
    move.accelerations.row(k) << 0.6 * a[k], 0.8 * a[k];
  }
  return move;
}

// Describes one rejected construction. The scope defaults to SHAPED_AXES, which is valid, so only
// cases that set it explicitly reach the scope check.
struct ConstructorCase {
  double sample_time_s;
  std::uint64_t num_axes;
  std::uint64_t num_joints;
  std::string message;
  std::optional<std::string> field;
  ResidualPathScope scope = ResidualPathScope::SHAPED_AXES;
};

class OrchestratorConstructorTest : public ::testing::TestWithParam<ConstructorCase> {};

TEST_P(OrchestratorConstructorTest, Rejects) {
  const ConstructorCase& c = GetParam();
  // The orchestrator is built only for its exception and is discarded.
  ExpectInvalidArgument(
      [&] { ResidualAlignmentOrchestrator(c.sample_time_s, c.num_axes, c.num_joints, c.scope, false); },
      c.message, c.field);
}

const std::string kTimeMessage = "sample_time_s must be finite and positive";
const std::string kCountMessage = "joint counts must satisfy 0 < num_axes <= num_joints";
const std::string kScopeMessage = "residual_path_scope must be SHAPED_AXES or ALL_JOINTS";
// A scope cast from an integer that names no member.
const ResidualPathScope kNoScope = static_cast<ResidualPathScope>(2);
// Each case breaks at least one argument and expects the message of the first check that fails.
// The order is sample time, then joint counts, then scope. The joint-count message names no field.
INSTANTIATE_TEST_SUITE_P(Cases, OrchestratorConstructorTest,
                         ::testing::Values(ConstructorCase{0.0, 1, 2, kTimeMessage, "sample_time_s"},
                                           ConstructorCase{-0.004, 1, 2, kTimeMessage, "sample_time_s"},
                                           ConstructorCase{kNaN, 1, 2, kTimeMessage, "sample_time_s"},
                                           ConstructorCase{kInf, 1, 2, kTimeMessage, "sample_time_s"},
                                           // the sample time is checked first
                                           ConstructorCase{0.0, 0, 2, kTimeMessage, "sample_time_s"},
                                           ConstructorCase{0.004, 0, 2, kCountMessage, std::nullopt},
                                           ConstructorCase{0.004, 3, 2, kCountMessage, std::nullopt},
                                           ConstructorCase{0.004, 1, 2, kScopeMessage,
                                                           "residual_path_scope", kNoScope},
                                           ConstructorCase{0.004, 1, 2, kScopeMessage, "residual_path_scope",
                                                           static_cast<ResidualPathScope>(-1)},
                                           // the joint counts are checked before the scope
                                           ConstructorCase{0.004, 0, 2, kCountMessage, std::nullopt,
                                                           kNoScope}));

TEST(ResidualAlignmentTest, PathValuesFollowTheScope) {
  RowMajorMatrix values = RowMajorMatrix::NullaryExpr(4, 6, [](Eigen::Index r, Eigen::Index c) {
    // Each entry encodes its position, e.g. 23 is row 2, column 3, so a wrong column selection
    // shows up in the comparison.
    return static_cast<double>(10 * r + c);
  });
  const ResidualAlignmentOrchestrator shaped_axes(kTs, 2, 6, ResidualPathScope::SHAPED_AXES, false);
  const ResidualAlignmentOrchestrator all_joints(kTs, 2, 6, ResidualPathScope::ALL_JOINTS, false);
  // SHAPED_AXES keeps the first num_axes columns (2 of 6); ALL_JOINTS keeps every column.
  EXPECT_EQ(shaped_axes.PathValues(values), values.leftCols(2));
  EXPECT_EQ(all_joints.PathValues(values), values);
  // The width is checked against num_joints even under SHAPED_AXES, so 5 columns are refused.
  ExpectInvalidArgument([&] { shaped_axes.PathValues(values.leftCols(5)); },
                        "residual path values must be (N, num_joints)");
}

// The arguments are the count, the target index, the transition start index and the weight.
TEST(ResidualAlignmentTest, WeightProfileRisesAlongSmootherstep) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  // Start 1 and target 3: entries up to the start are 0, entries from the target on are 0.8, and
  // sample 2 lies halfway, where smootherstep gives 0.5 and so 0.4.
  const Eigen::VectorXd ramp = orchestrator.WeightProfile(5, 3, 1, 0.8);
  EXPECT_EQ(ramp, (Eigen::VectorXd(5) << 0.0, 0.0, 0.4, 0.8, 0.8).finished());
  // When the start equals the target, the profile is a step at that index.
  const Eigen::VectorXd step = orchestrator.WeightProfile(5, 2, 2, 0.8);
  EXPECT_EQ(step, (Eigen::VectorXd(5) << 0.0, 0.0, 0.8, 0.8, 0.8).finished());
  // A target of 5 does not fit in 5 entries.
  ExpectInvalidArgument([&] { orchestrator.WeightProfile(5, 5, 1, 0.8); },
                        "residual weight profile indexes are invalid");
  // A start of 3 comes after the target of 2.
  ExpectInvalidArgument([&] { orchestrator.WeightProfile(5, 2, 3, 0.8); },
                        "residual weight profile indexes are invalid");
  // The weight is checked before the indexes.
  ExpectInvalidArgument([&] { orchestrator.WeightProfile(5, 5, 1, 1.5); },
                        "vibration_shaping_weight must be in [0.0, 1.0]");
  // A count no vector can hold fails as an allocation, not as a wrapped size.
  EXPECT_THROW(orchestrator.WeightProfile(std::numeric_limits<std::uint64_t>::max(), 0, 0, 0.8),
               std::bad_alloc);
}

TEST(ResidualAlignmentTest, NoTargetWithoutMotionOrDeceleration) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  // Speeds of 1e-10 on both joints, with matching tiny decelerations, are expected to give no
  // target.
  const RowMajorMatrix still = RowMajorMatrix::Constant(20, 2, 1e-10);
  EXPECT_FALSE(orchestrator.DetectTarget(still, -still, 0.0, std::nullopt, false));
  // Speeding up all the way: never a deceleration.
  RowMajorMatrix velocities(20, 2);
  // The speed rises by 0.01 each sample and the acceleration stays positive, so no deceleration
  // exists to align to.
  for (int k = 0; k < 20; ++k) velocities.row(k) << 0.01 * k, 0.0;
  const RowMajorMatrix accelerations = RowMajorMatrix::Constant(20, 2, 1.0);
  EXPECT_FALSE(orchestrator.DetectTarget(velocities, accelerations, 0.0, std::nullopt, false));
  // An empty path gives no target rather than an error.
  EXPECT_FALSE(orchestrator.DetectTarget(RowMajorMatrix(0, 2), RowMajorMatrix(0, 2), 0.0,
                                         std::nullopt, false));
}

TEST(ResidualAlignmentTest, DetectTargetRejectsBadArguments) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  const Move move = MakeMove();
  // A negative, NaN or infinite margin each fails with the same message.
  for (double margin : {-0.01, kNaN, kInf}) {
    ExpectInvalidArgument(
        [&] { orchestrator.DetectTarget(move.velocities, move.accelerations, margin, std::nullopt, false); },
        "residual_transition_margin_s must be finite and nonnegative");
  }
  // 80 rows of velocity against 79 of acceleration.
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(move.velocities, move.accelerations.topRows(79), 0.0, std::nullopt, false); },
      "path velocities and accelerations must have matching shapes");
}

// A value that is not a number compares false with every tolerance of the
// detection: all-NaN velocities would read as a path that never moves. Such
// paths are refused, naming the argument and the first such value.
TEST(ResidualAlignmentTest, DetectTargetRefusesValuesThatAreNotFinite) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  const Move move = MakeMove();
  // When every entry is bad, the message reports the first one, [0, 0].
  RowMajorMatrix undefined = RowMajorMatrix::Constant(80, 2, kNaN);
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(undefined, move.accelerations, 0.0, std::nullopt, false); },
      "path_velocities_rad_s must be finite; received nan at path_velocities_rad_s[0, 0]",
      "path_velocities_rad_s");
  RowMajorMatrix velocities = move.velocities;
  // The message gives both the row and the column of the entry.
  velocities(57, 1) = kInf;
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(velocities, move.accelerations, 0.0, std::nullopt, false); },
      "path_velocities_rad_s must be finite; received inf at path_velocities_rad_s[57, 1]",
      "path_velocities_rad_s");
  RowMajorMatrix accelerations = move.accelerations;
  // Of the two bad entries, only the earlier one in row order, [3, 0], is reported.
  accelerations(3, 0) = kNaN;
  accelerations(70, 1) = -kInf;
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(move.velocities, accelerations, 0.0, std::nullopt, false); },
      "path_accelerations_rad_s2 must be finite; received nan at path_accelerations_rad_s2[3, 0]",
      "path_accelerations_rad_s2");
}

// The target is the last sample before the deceleration's jerk sets in.
TEST(ResidualAlignmentTest, TargetIsTheLastSampleBeforeTheDeceleration) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  for (double creep : {0.0, 1e-3}) {  // a faint creep before the ramp is no onset
    const Move move = MakeMove(creep);
    const auto target =
        orchestrator.DetectTarget(move.velocities, move.accelerations, 0.095, std::nullopt, false);
    ASSERT_TRUE(target.has_value()) << creep;
    // Sample 49 is the last before the ramp starts at 50, so the creep on 45 to 49 leaves the
    // target where it is.
    EXPECT_EQ(target->target_index, 49u) << creep;
    EXPECT_EQ(target->transition_start_index, 39u) << creep;  // ceil(9.5) samples earlier
    // Without applied limits, no search horizon is set and the earliest switch start stays at
    // sample 0.
    EXPECT_EQ(target->switch_earliest_start_index, 0u) << creep;
  }
}

// A deceleration that is already at its peak on the first moving sample has
// no jerk onset to walk back to.
TEST(ResidualAlignmentTest, DecelerationFromTheFirstSample) {
  // The speed falls from the first sample at a constant -10, so the target and the start are both
  // sample 0.
  RowMajorMatrix velocities(5, 1);
  velocities << 0.5, 0.4, 0.3, 0.2, 0.1;
  const RowMajorMatrix accelerations = RowMajorMatrix::Constant(5, 1, -10.0);
  const ResidualAlignmentOrchestrator orchestrator(kTs, 1, 1, ResidualPathScope::ALL_JOINTS, false);
  const auto target = orchestrator.DetectTarget(velocities, accelerations, 0.0, std::nullopt, false);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->target_index, 0u);
  EXPECT_EQ(target->transition_start_index, 0u);
}

TEST(ResidualAlignmentTest, WindowMarginAndSearchHorizonApplyOnlyWhenAsked) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  const Move move = MakeMove();
  ResidualSwitchLimits limits;
  // 0.045 / 0.01 = 4.5 rounds up to 5 samples, which moves the target from 49 to 44.
  limits.window_target_margin_s = 0.045;  // 5 samples
  limits.max_search_s = 0.195;            // 20 samples
  const auto applied =
      orchestrator.DetectTarget(move.velocities, move.accelerations, 0.095, limits, true);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->target_index, 44u);
  // The 10-sample transition margin then gives 44 − 10 = 34.
  EXPECT_EQ(applied->transition_start_index, 34u);
  // The 20-sample horizon counts back from the target: 44 − 20 = 24.
  EXPECT_EQ(applied->switch_earliest_start_index, 24u);

  // Not applied: neither checked nor used.
  limits.window_target_margin_s = kNaN;
  limits.max_search_s = -1.0;
  const auto ignored =
      orchestrator.DetectTarget(move.velocities, move.accelerations, 0.095, limits, false);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->target_index, 49u);
  EXPECT_EQ(ignored->switch_earliest_start_index, 0u);

  // When applied, the NaN window margin is refused first and its field is named.
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(move.velocities, move.accelerations, 0.095, limits, true); },
      "window_target_margin_s must be finite and nonnegative", "window_target_margin_s");
  limits.window_target_margin_s = 0.0;
  // With the window margin valid again, the negative horizon is refused next.
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(move.velocities, move.accelerations, 0.095, limits, true); },
      "max_search_s must be finite and nonnegative", "max_search_s");
  // A policy cast from an integer outside the enumeration is no policy.
  limits.max_search_s.reset();
  limits.search_policy = static_cast<ResidualSwitchSearchPolicy>(7);
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(move.velocities, move.accelerations, 0.095, limits, true); },
      "search_policy must be FIRST_FEASIBLE, SHORTEST_FEASIBLE or RESIDUAL_OPTIMAL", "search_policy");
}

// Margins far longer than any trajectory (their sample counts exceed every
// unsigned count) act as "before the first sample" instead of wrapping.
TEST(ResidualAlignmentTest, HugeMarginsSaturate) {
  const Move move = MakeMove();
  ResidualSwitchLimits limits;
  limits.window_target_margin_s = 1e300;
  limits.max_search_s = 1e300;
  for (bool zero_acceleration : {false, true}) {
    const ResidualAlignmentOrchestrator orchestrator = Orchestrator(zero_acceleration);
    const auto target =
        orchestrator.DetectTarget(move.velocities, move.accelerations, 0.0, limits, true);
    ASSERT_TRUE(target.has_value());
    // The saturated window margin leaves the target at 1, the smallest value allowed when the
    // margin is applied.
    EXPECT_EQ(target->target_index, 1u);
    EXPECT_EQ(target->switch_earliest_start_index, 0u);
    // With a zero transition margin the start equals the target. Sample 1 has zero acceleration,
    // so the calm requirement keeps it there too.
    EXPECT_EQ(target->transition_start_index, 1u);
  }
  const auto pushed_back = Orchestrator(false).DetectTarget(move.velocities, move.accelerations,
                                                            1e300, std::nullopt, false);
  ASSERT_TRUE(pushed_back.has_value());
  EXPECT_EQ(pushed_back->transition_start_index, 0u);
  // With the calm requirement, the same push past the first sample yields no target at all.
  EXPECT_FALSE(Orchestrator(true).DetectTarget(move.velocities, move.accelerations, 1e300,
                                               std::nullopt, false));
  // A tiny sample period makes even a short margin overflow the count.
  const ResidualAlignmentOrchestrator fine(1e-300, 2, 2, ResidualPathScope::ALL_JOINTS, false);
  const auto fine_target = fine.DetectTarget(move.velocities, move.accelerations, 1.0, std::nullopt, false);
  ASSERT_TRUE(fine_target.has_value());
  EXPECT_EQ(fine_target->transition_start_index, 0u);
}

TEST(ResidualAlignmentTest, MarginBeforeTheFirstSample) {
  const Move move = MakeMove();
  // 0.6 s is 60 samples, more than the 49 before the target, so the start is stopped at 0.
  const auto without = Orchestrator(false).DetectTarget(move.velocities, move.accelerations, 0.6,
                                                        std::nullopt, false);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->target_index, 49u);
  EXPECT_EQ(without->transition_start_index, 0u);
  // With the calm requirement, a start before the first sample gives no target instead.
  EXPECT_FALSE(Orchestrator(true).DetectTarget(move.velocities, move.accelerations, 0.6,
                                               std::nullopt, false));
}

// With the zero-acceleration requirement the transition starts on the latest
// calm sample at or before the nominal one.
TEST(ResidualAlignmentTest, ZeroAccelerationRegionMovesTheStartBack) {
  const Move move = MakeMove();
  // 0.445 s rounds up to 45 samples, and 49 − 45 = 4 falls in the speed-up on samples 2 to 9.
  const double margin = 0.445;  // nominal start 49 - 45 = 4, inside the speed-up
  const auto plain =
      Orchestrator(false).DetectTarget(move.velocities, move.accelerations, margin, std::nullopt, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->transition_start_index, 4u);
  const auto calm =
      Orchestrator(true).DetectTarget(move.velocities, move.accelerations, margin, std::nullopt, false);
  ASSERT_TRUE(calm.has_value());
  // Samples 0 and 1 are the only calm samples at or before 4, and sample 1 is the latest of them.
  EXPECT_EQ(calm->transition_start_index, 1u);
  EXPECT_EQ(calm->target_index, 49u);
  // Nominal start on a calm cruise sample: unchanged.
  const auto cruise =
      Orchestrator(true).DetectTarget(move.velocities, move.accelerations, 0.095, std::nullopt, false);
  ASSERT_TRUE(cruise.has_value());
  // Sample 39 lies in the zero-acceleration cruise on samples 10 to 44.
  EXPECT_EQ(cruise->transition_start_index, 39u);
}

// With the window margin applied the target is at least 1, which a
// one-sample path cannot hold.
TEST(ResidualAlignmentTest, OneSamplePathWithWindowMarginFails) {
  const ResidualAlignmentOrchestrator orchestrator(kTs, 1, 1, ResidualPathScope::ALL_JOINTS, false);
  const RowMajorMatrix velocity = RowMajorMatrix::Constant(1, 1, 1.0);
  const RowMajorMatrix acceleration = RowMajorMatrix::Constant(1, 1, -1.0);
  // Passing limits with the last argument false ignores them, so the target is 0.
  const auto unapplied = orchestrator.DetectTarget(velocity, acceleration, 0.0, ResidualSwitchLimits{}, false);
  ASSERT_TRUE(unapplied.has_value());
  EXPECT_EQ(unapplied->target_index, 0u);
  // Applying the default limits needs a target of at least 1, which one sample cannot hold.
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(velocity, acceleration, 0.0, ResidualSwitchLimits{}, true); },
      "nominal_start_index must be inside path accelerations");
}

TEST(ResidualAlignmentTest, WindowPlanCarriesTheRawCommandAndItsPath) {
  // With one shaped axis out of two joints, the path is read from the first column only.
  const ResidualAlignmentOrchestrator orchestrator(kTs, 1, 2, ResidualPathScope::SHAPED_AXES, false);
  RowMajorMatrix positions(4, 2);
  positions << 0.0, 5.0,  //
      3.0, 6.0,           //
      3.0, 7.0,           //
      -1.0, 8.0;
  // Only positions are given; the plan must hand on the velocities and accelerations the
  // trajectory reports.
  const JointTrajectory raw(positions, std::nullopt, std::nullopt, std::nullopt, kTs);
  // The fields are the target index 2, the transition start 1 and the earliest switch start 0.
  const ResidualAlignmentTarget target{2, 1, 0};
  std::vector<RowMajorMatrix> modes{RowMajorMatrix::Constant(1, 2, 3.0)};
  ResidualSwitchLimits limits;
  limits.max_qp_attempts = 3;
  const auto plan = orchestrator.MakeWindowPlan(raw, target, 0.5, limits, modes);
  EXPECT_EQ(plan.raw_positions_rad, positions);
  EXPECT_EQ(plan.raw_velocities_rad_s, raw.velocities());
  EXPECT_EQ(plan.raw_accelerations_rad_s2, raw.accelerations());
  EXPECT_EQ(plan.time_s, raw.time);
  // The path is the first column only: |3 - 0| + |3 - 3| + |-1 - 3|.
  EXPECT_EQ(plan.raw_path_rad, (Eigen::VectorXd(4) << 0.0, 3.0, 3.0, 7.0).finished());
  // From start 1 to target 2 with weight 0.5, only the entries from the target on are nonzero.
  EXPECT_EQ(plan.weight_profile, (Eigen::VectorXd(4) << 0.0, 0.0, 0.5, 0.5).finished());
  EXPECT_EQ(plan.target_index, 2u);
  EXPECT_EQ(plan.transition_start_index, 1u);
  EXPECT_EQ(plan.shaping_weight, 0.5);
  ASSERT_TRUE(plan.residual_switch_limits.has_value());
  // The limits are carried into the plan, including fields the plan itself does not read.
  EXPECT_EQ(plan.residual_switch_limits->max_qp_attempts, 3u);
  ASSERT_EQ(plan.modal_params_by_axis.size(), 1u);
  EXPECT_EQ(plan.modal_params_by_axis[0], modes[0]);

  const ResidualAlignmentOrchestrator three_joints(kTs, 1, 3, ResidualPathScope::SHAPED_AXES, false);
  // The orchestrator expects 3 joints but the trajectory has 2.
  ExpectInvalidArgument([&] { three_joints.MakeWindowPlan(raw, target, 0.5, std::nullopt, {}); },
                        "raw trajectory joint count does not match the orchestrator");
  // A target of 4 on a 4-sample trajectory fails while the weight profile is being built.
  ExpectInvalidArgument([&] { orchestrator.MakeWindowPlan(raw, ResidualAlignmentTarget{4, 1, 0}, 0.5, std::nullopt, {}); },
                        "residual weight profile indexes are invalid");
}

// What a move leaves behind owns nothing: each method refuses it, whether the
// orchestrator was moved out by construction or by assignment, and assigning
// an orchestrator to it makes it whole again.
struct OrchestratorMethodCase {
  std::string name;
  // A captureless lambda converts to this plain function pointer, and name becomes the test name.
  void (*use)(const ResidualAlignmentOrchestrator&);
};

class MovedFromOrchestratorTest : public ::testing::TestWithParam<OrchestratorMethodCase> {};

TEST_P(MovedFromOrchestratorTest, RefusesEveryMethod) {
  ResidualAlignmentOrchestrator constructed_from = Orchestrator();
  ResidualAlignmentOrchestrator taker(std::move(constructed_from));
  ResidualAlignmentOrchestrator assigned_from = Orchestrator();
  // This covers both ways of moving out: constructed_from by construction and assigned_from by
  // assignment.
  taker = std::move(assigned_from);
  for (const ResidualAlignmentOrchestrator* empty : {&constructed_from, &assigned_from}) {
    ExpectMovedFrom([&] { GetParam().use(*empty); }, "ResidualAlignmentOrchestrator");
  }
  // Assigning a fresh orchestrator to the moved-from object must make every method work again.
  constructed_from = Orchestrator();
  EXPECT_NO_THROW(GetParam().use(constructed_from));
  // The object that received the moved state must still work.
  EXPECT_NO_THROW(GetParam().use(taker));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, MovedFromOrchestratorTest,
    ::testing::Values(
        OrchestratorMethodCase{"DetectTarget",
                               [](const ResidualAlignmentOrchestrator& o) {
                                 const Move move = MakeMove();
                                 o.DetectTarget(move.velocities, move.accelerations, 0.0, std::nullopt, false);
                               }},
        OrchestratorMethodCase{"MakeWindowPlan",
                               [](const ResidualAlignmentOrchestrator& o) {
                                 // Four zero rows of two joints fit target {2, 1, 0}, so this call
                                 // succeeds on a whole orchestrator.
                                 const JointTrajectory raw(RowMajorMatrix::Zero(4, 2), std::nullopt,
                                                           std::nullopt, std::nullopt, kTs);
                                 o.MakeWindowPlan(raw, ResidualAlignmentTarget{2, 1, 0}, 0.5, std::nullopt, {});
                               }},
        OrchestratorMethodCase{"PathValues",
                               [](const ResidualAlignmentOrchestrator& o) { o.PathValues(RowMajorMatrix::Zero(4, 2)); }},
        OrchestratorMethodCase{"WeightProfile",
                               [](const ResidualAlignmentOrchestrator& o) { o.WeightProfile(5, 3, 1, 0.8); }}),
    [](const ::testing::TestParamInfo<OrchestratorMethodCase>& info) { return info.param.name; });

}  // namespace
