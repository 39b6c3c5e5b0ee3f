// Inverse kinematics: round trips on a real arm, the iteration's edge cases
// and the checks before it starts.

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_robots.hpp"
#include "vantrel/util/dynamics.hpp"

namespace vantrel::util {
namespace {

using native::ErrorCode;
using testing::ExpectError;
using testing::Load;
using Vector = Eigen::VectorXd;

// Builds the 7-element target pose from forward kinematics: position first, then the quaternion in
// x, y, z, w order, the layout built by hand further down this file.
Vector Pose(const Dynamics& robot, const Vector& q, DynamicsWorkspace& workspace) {
  const auto [position, quaternion] = robot.GetForwardKinematics(q, workspace);
  Vector pose(7);
  pose << position, quaternion;
  return pose;
}

class InverseKinematicsTest : public ::testing::Test {
 protected:
  // `ur5` is declared before `workspace`, so it is initialized first and its model exists when the
  // workspace is built from it. Reordering the fields would break this.
  InverseKinematicsTest() : ur5(Load(testing::Ur5Urdf())), workspace(ur5.model()) {}

  // Shortens the solver call with defaults: a step limit of 0.1, damping of 1e-3, and no caller
  // limits, so the model's limits apply. The argument order differs from `GetInverseKinematics`,
  // which takes the limits before the iteration cap.
  InverseKinematicsResult Solve(const Vector& pose, const Vector& seed, std::uint64_t max_iters,
                                double tol, double step_limit = 0.1, double damping = 1e-3,
                                const std::optional<Dynamics::JointLimits>& limits = std::nullopt) {
    return ur5.GetInverseKinematics(pose, seed, workspace, limits, max_iters, tol, step_limit,
                                    damping);
  }

  Dynamics ur5;
  DynamicsWorkspace workspace;
  // A fixed configuration that most tests use both to make the target pose and as the seed, or a
  // base for the seed.
  const Vector q0 = (Vector(6) << 0.3, -1.1, 0.9, -0.4, 1.2, 0.7).finished();
};

// One solver setting per test instance. `name` becomes the test-name suffix, and `damping` is
// passed straight to the solver.
struct Method {
  const char* name;
  double damping;
};

class InverseKinematicsRoundTrip : public InverseKinematicsTest,
                                   public ::testing::WithParamInterface<Method> {};

// Seeding the generator with 21 makes every run draw the same ten targets and perturbations. The
// 0.05 rad spread keeps each seed near its target, so the local iteration should converge within
// the 200-step cap.
TEST_P(InverseKinematicsRoundTrip, RecoversReachablePosesFromNearbySeeds) {
  std::mt19937 random(21);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (int sample = 0; sample < 10; ++sample) {
    const Vector target_q = testing::RandomAngles(ur5, random);
    const Vector pose = Pose(ur5, target_q, workspace);
    Vector seed = target_q;
    for (Eigen::Index j = 0; j < seed.size(); ++j) {
      seed[j] += noise(random);
    }
    const auto result = Solve(pose, seed, 200, 1e-10, 0.1, GetParam().damping);
    ASSERT_TRUE(result.report.converged) << "sample " << sample;
    // A count strictly below the cap shows the solver stopped because it converged, not because it
    // ran out of steps.
    EXPECT_LT(result.report.num_iterations, 200U);
    const Vector reached = Pose(ur5, result.joint_angles, workspace);
    EXPECT_LT((reached.head<3>() - pose.head<3>()).norm(), 1e-10);
    // q and -q give the same rotation, so the absolute dot product is compared with 1 instead of
    // comparing components.
    EXPECT_NEAR(std::abs(reached.tail<4>().dot(pose.tail<4>())), 1.0, 1e-12);
    // Merges both error magnitudes into one Euclidean value, which must also stay under the 1e-10
    // tolerance passed to the solver.
    const double error = std::hypot(result.report.position_error_mag,
                                    result.report.rotation_error_mag);
    EXPECT_LT(error, 1e-10);
    // The reported magnitudes must equal the norms of the reported error vectors, not merely come
    // close.
    EXPECT_DOUBLE_EQ(result.report.position_error_mag, result.report.position_error.norm());
    EXPECT_DOUBLE_EQ(result.report.rotation_error_mag, result.report.rotation_error.norm());
  }
}

// The lambda names each instance after `Method::name`, giving test suffixes such as Damped and
// PseudoInverse.
INSTANTIATE_TEST_SUITE_P(Methods, InverseKinematicsRoundTrip,
                         ::testing::Values(Method{"Damped", 1e-3}, Method{"PseudoInverse", 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a cap of zero, no step is taken and the seed comes back unchanged. The report stays
// unconverged even though the seed is exact, but the error is still computed, here about 1e-15.
TEST_F(InverseKinematicsTest, ZeroIterationsReportTheSeed) {
  const Vector pose = Pose(ur5, q0, workspace);
  const auto result = Solve(pose, q0, 0, 1e-8);
  EXPECT_EQ(result.joint_angles, q0);
  EXPECT_FALSE(result.report.converged);
  EXPECT_EQ(result.report.num_iterations, 0U);
  EXPECT_LT(result.report.position_error_mag, 1e-15);
}

// When iterations are allowed, an exact seed passes the convergence check before the first step,
// so the count is 0 and the angles are untouched.
TEST_F(InverseKinematicsTest, SeedOnTargetConvergesWithoutASteps) {
  const Vector pose = Pose(ur5, q0, workspace);
  const auto result = Solve(pose, q0, 50, 1e-8);
  EXPECT_TRUE(result.report.converged);
  EXPECT_EQ(result.report.num_iterations, 0U);
  EXPECT_EQ(result.joint_angles, q0);
}

// A tolerance of zero is never met, so the solver uses all 7 iterations. An unconverged run
// reports the cap as its count.
TEST_F(InverseKinematicsTest, ZeroToleranceNeverConverges) {
  const Vector pose = Pose(ur5, q0, workspace);
  const auto result = Solve(pose, q0 + Vector::Constant(6, 0.01), 7, 0.0);
  EXPECT_FALSE(result.report.converged);
  EXPECT_EQ(result.report.num_iterations, 7U);
}

// With a zero step limit, no step changes the angles. The only change is that joint 2's 4.0 is
// clamped to the model's upper limit, and every other joint keeps its seed value.
TEST_F(InverseKinematicsTest, ZeroStepLimitOnlyClampsTheSeedIntoTheLimits) {
  const Vector pose = Pose(ur5, q0, workspace);
  Vector seed = q0;
  seed[2] = 4.0;  // the elbow is limited to +-pi
  const auto result = Solve(pose, seed, 3, 1e-8, 0.0);
  Vector expected = seed;
  expected[2] = ur5.joint_limits().second[2];
  EXPECT_EQ(result.joint_angles, expected);
  EXPECT_FALSE(result.report.converged);
}

// 3.5 lies outside the model limits, but the seed's pose is the target itself. It converges before
// any clamping and is returned as given, unlike the clamped seed above.
TEST_F(InverseKinematicsTest, SeedMeetingTheTargetIsReturnedEvenOutsideTheLimits) {
  Vector seed = q0;
  seed[2] = 3.5;
  const Vector pose = Pose(ur5, seed, workspace);
  const auto result = Solve(pose, seed, 10, 1e-8);
  EXPECT_TRUE(result.report.converged);
  EXPECT_EQ(result.joint_angles, seed);
}

// A box of ±0.01 around q0, with the seed at zero far outside it. Every returned joint must lie in
// the box, allowing 1e-15 for rounding, so these limits replace the model's. Convergence is not
// checked.
TEST_F(InverseKinematicsTest, CallerLimitsReplaceTheModelLimits) {
  const Vector pose = Pose(ur5, q0, workspace);
  const Dynamics::JointLimits tight{q0 - Vector::Constant(6, 0.01), q0 + Vector::Constant(6, 0.01)};
  const auto result = Solve(pose, Vector::Zero(6), 100, 1e-8, 0.1, 1e-3, tight);
  EXPECT_TRUE(((result.joint_angles - q0).cwiseAbs().array() <= 0.01 + 1e-15).all());
}

// Multiplying the quaternion by -3 flips its sign and scales it by 3. Both solves must land on the
// same joints within 1e-9, so the target is used independent of sign and scale.
TEST_F(InverseKinematicsTest, QuaternionSignAndScaleDoNotChangeTheTarget) {
  const Vector pose = Pose(ur5, q0, workspace);
  const Vector seed = q0 + Vector::Constant(6, 0.05);
  Vector flipped = pose;
  flipped.tail<4>() *= -3.0;
  const auto a = Solve(pose, seed, 100, 1e-10);
  const auto b = Solve(flipped, seed, 100, 1e-10);
  EXPECT_TRUE(a.report.converged);
  EXPECT_TRUE(b.report.converged);
  EXPECT_LT((a.joint_angles - b.joint_angles).norm(), 1e-9);
}

TEST_F(InverseKinematicsTest, SingularConfigurationStillGivesFiniteSteps) {
  // Stretched-out arm: the elbow at 0 makes the Jacobian lose rank.
  const Vector singular = Vector::Zero(6);
  Vector target_q = singular;
  target_q[1] = -0.2;
  const Vector pose = Pose(ur5, target_q, workspace);
  // 1e-200: a damping whose square vanishes, so J J^T + lambda^2 I stays singular.
  for (const double damping : {0.0, 1e-3, 1e-200}) {
    // Only five steps from the singular seed toward a nearby target. The test checks that the
    // results stay finite, not that the solve converges.
    const auto result = Solve(pose, singular, 5, 1e-12, 0.1, damping);
    EXPECT_TRUE(result.joint_angles.allFinite()) << damping;
    EXPECT_TRUE(std::isfinite(result.report.position_error_mag));
  }
}

// A model with no movable joints takes an empty joint vector. The solver still runs to its cap of
// 3 and reports the leftover pose error.
TEST(InverseKinematicsWithoutJointsTest, EndsUnconvergedWithTheToolError) {
  const Dynamics fixed = Load(testing::TestUrdf("fixed_only_tool0"));
  DynamicsWorkspace workspace(fixed.model());
  Vector pose(7);
  // A target at x = 1.0 with the identity quaternion, 0.9 m from the tool along x and with no
  // rotation error.
  pose << 1.0, 0.2, 0.3, 0.0, 0.0, 0.0, 1.0;
  for (const double damping : {0.0, 1e-3}) {
    const auto result = fixed.GetInverseKinematics(pose, Vector(0), workspace, std::nullopt, 3,
                                                   1e-8, 0.1, damping);
    EXPECT_EQ(result.joint_angles.size(), 0) << damping;
    EXPECT_FALSE(result.report.converged);
    EXPECT_EQ(result.report.num_iterations, 3U);
    // tool0 sits at (0.1, 0.2, 0.3), aligned with the world.
    EXPECT_NEAR(result.report.position_error_mag, 0.9, 1e-15);
    EXPECT_EQ(result.report.rotation_error_mag, 0.0);
  }
}

// The solver runs all 40 iterations, and more than 1.5 m of position error is left over. That is a
// loose lower bound on how far the target stays out of reach.
TEST_F(InverseKinematicsTest, UnreachableTargetEndsUnconvergedWithTheRemainingError) {
  Vector pose = Pose(ur5, q0, workspace);
  pose.head<3>() << 3.0, 0.0, 0.5;  // far outside the 0.9 m reach
  const auto result = Solve(pose, q0, 40, 1e-8);
  EXPECT_FALSE(result.report.converged);
  EXPECT_EQ(result.report.num_iterations, 40U);
  EXPECT_GT(result.report.position_error_mag, 1.5);
}

TEST_F(InverseKinematicsTest, NamedLinkIsPlacedInsteadOfTheTcp) {
  const auto [position, quaternion] = ur5.GetForwardKinematics(q0, workspace);
  (void)position;
  // Reads the full 4x4 transform of the named link at q0, which the IK target is built from.
  const Dynamics::Matrix forearm = ur5.GetTransformationMatrix(q0, workspace, std::string("forearm_link"));
  Vector pose(7);
  // The zero quaternion is only a placeholder. The next lines overwrite it with the link's
  // rotation.
  pose << forearm.topRightCorner<3, 1>(), Eigen::Vector4d::Zero();
  const Eigen::Quaterniond rotation(Eigen::Matrix3d(forearm.topLeftCorner<3, 3>()));
  pose.tail<4>() << rotation.x(), rotation.y(), rotation.z(), rotation.w();
  Vector seed = q0 + Vector::Constant(6, 0.05);
  // The trailing link name makes the solver place this link at the target pose instead of the
  // default tool.
  const auto result = ur5.GetInverseKinematics(pose, seed, workspace, std::nullopt, 200, 1e-10,
                                               0.1, 1e-3, std::string("forearm_link"));
  EXPECT_TRUE(result.report.converged);
  const Dynamics::Matrix reached =
      ur5.GetTransformationMatrix(result.joint_angles, workspace, std::string("forearm_link"));
  // Comparing whole transforms elementwise checks position and rotation together, with no
  // quaternion sign ambiguity.
  EXPECT_LT((reached - forearm).cwiseAbs().maxCoeff(), 1e-9);
}

// Each call breaks several rules at once, so the error that comes back shows which check runs
// first.
TEST_F(InverseKinematicsTest, ChecksRunInOrderBeforeTheIteration) {
  const Vector pose = Pose(ur5, q0, workspace);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Dynamics other = Load(testing::Ur5Urdf());
  const std::string pose_message = "Target position must be a finite shape (7,) vector";
  // The pose has 6 elements, the joint vector has 2, and the tolerance is negative. The pose error
  // is reported, so the pose is checked first.
  ExpectError([&] { Solve(Vector::Zero(6), Vector::Zero(2), 1, -1.0); }, ErrorCode::InvalidArgument,
              pose_message, "target_pose");
  Vector nan_pose = pose;
  // A NaN in a quaternion component triggers the same pose message as a wrong shape.
  nan_pose[5] = nan;
  ExpectError([&] { Solve(nan_pose, q0, 1, 1e-8); }, ErrorCode::InvalidArgument, pose_message,
              "target_pose");
  // A negative tolerance is also given here, but the joint-count error wins, so joint count is
  // checked before the numeric parameters.
  ExpectError([&] { Solve(pose, Vector::Zero(5), 1, -1.0); }, ErrorCode::InvalidArgument,
              "Expected 6 joint angles, received shape (5,)", "joint_angles");
  const std::string tolerance_message =
      "IK tolerance, step_limit, and damping must be finite and nonnegative";
  ExpectError([&] { Solve(pose, q0, 1, -1.0); }, ErrorCode::InvalidArgument, tolerance_message,
              "inverse_kinematics");
  ExpectError([&] { Solve(pose, q0, 1, 1e-8, nan); }, ErrorCode::InvalidArgument,
              tolerance_message, "inverse_kinematics");
  ExpectError([&] { Solve(pose, q0, 1, 1e-8, 0.1, -1e-3); }, ErrorCode::InvalidArgument,
              tolerance_message, "inverse_kinematics");
  // The shape is valid, but the quaternion is rejected because it has no usable norm.
  Vector zero_quaternion = pose;
  zero_quaternion.tail<4>().setZero();
  ExpectError([&] { Solve(zero_quaternion, q0, 1, 1e-8); }, ErrorCode::InvalidArgument,
              "target quaternion must have nonzero finite norm", "target_pose");
  Vector huge_quaternion = pose;
  // Very large components are rejected with the same message as a zero quaternion.
  huge_quaternion.tail<4>().setConstant(1e300);
  ExpectError([&] { Solve(huge_quaternion, q0, 1, 1e-8); }, ErrorCode::InvalidArgument,
              "target quaternion must have nonzero finite norm", "target_pose");
  ExpectError(
      [&] {
        // The limits here are mismatched too, but NotFound is raised, so the link lookup comes
        // before the limits check.
        ur5.GetInverseKinematics(pose, q0, workspace, Dynamics::JointLimits{Vector(6), Vector(5)},
                                 1, 1e-8, 0.1, 1e-3, std::string("missing_link"));
      },
      ErrorCode::NotFound, "URDF link 'missing_link' not found in " + ur5.model().urdf_path(),
      "link_name");
  const std::string limits_message =
      "joint_limits must provide one finite ordered (lower, upper) pair per public joint";
  ExpectError(
      [&] { Solve(pose, q0, 1, 1e-8, 0.1, 1e-3, Dynamics::JointLimits{Vector::Zero(6), Vector::Zero(5)}); },
      ErrorCode::InvalidArgument, limits_message, "joint_limits");
  ExpectError(
      [&] {
        // A lower bound of 1 above an upper bound of 0 breaks the ordering rule, even though both
        // sizes are right.
        Solve(pose, q0, 1, 1e-8, 0.1, 1e-3,
              Dynamics::JointLimits{Vector::Constant(6, 1.0), Vector::Constant(6, 0.0)});
      },
      ErrorCode::InvalidArgument, limits_message, "joint_limits");
  // The other model is loaded from the same URDF, yet its workspace is still refused. The check is
  // on which model the workspace belongs to, not on its contents.
  DynamicsWorkspace foreign(other.model());
  ExpectError(
      [&] { ur5.GetInverseKinematics(pose, q0, foreign, std::nullopt, 1, 1e-8, 0.1, 1e-3); },
      ErrorCode::InvalidArgument, "DynamicsWorkspace belongs to a different DynamicsModel",
      "workspace");
}

}  // namespace
}  // namespace vantrel::util
