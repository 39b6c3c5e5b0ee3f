// Kinematics and dynamics operations: Jacobians against finite differences,
// transforms, quaternions, gravity symmetries, batches and workspace rules.

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "test_robots.hpp"
#include "vantrel/util/dynamics.hpp"

namespace vantrel::util {
namespace {

using Matrix = Dynamics::Matrix;
using native::ErrorCode;
using testing::ExpectError;
using testing::Load;
using testing::TestUrdf;

// Largest absolute entry, or 0 for a matrix with no entries, since Eigen's maxCoeff needs at least
// one coefficient; this lets the tests compare differences of any shape against a tolerance.
double MaxAbs(const Eigen::MatrixXd& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

// Angle times unit axis of a rotation. At the identity the angle is 0, so the result is the zero
// vector whatever axis Eigen picks. The angle lies in [0, pi], so this is only meaningful for
// small relative rotations such as those from the finite differences below.
Eigen::Vector3d RotationVector(const Eigen::Matrix3d& rotation) {
  const Eigen::AngleAxisd angle_axis(rotation);
  return angle_axis.angle() * angle_axis.axis();
}

// One Jacobian case. name becomes the test-name suffix through the lambda of the instantiation, so
// it must be unique and made only of letters, digits and underscores.
struct RobotCase {
  std::string name;
  std::string path;
  std::optional<std::string> link;  // frame to differentiate; TCP when absent
};

class JacobianTest : public ::testing::TestWithParam<RobotCase> {};

// Column j of the Jacobian is the velocity of the frame for a unit rate of
// public joint j: compare with central differences of the frame transform.
TEST_P(JacobianTest, MatchesCentralDifferencesOfTheFramePose) {
  // Each case loads its own robot and builds a workspace from that robot's model, which every call
  // below must be given.
  const Dynamics robot = Load(GetParam().path);
  const auto& link = GetParam().link;
  DynamicsWorkspace workspace(robot.model());
  // Fixed seed, so the four sampled configurations are the same on every run.
  std::mt19937 random(11);
  // Step size: the central-difference truncation error is of order h^2 = 1e-12, and rounding adds
  // about 2.2e-16 / 1e-6 ≈ 2e-10 per unit of pose, both well under the 1e-8 tolerance.
  const double h = 1e-6;
  for (int sample = 0; sample < 4; ++sample) {
    const Eigen::VectorXd q = testing::RandomAngles(robot, random);
    // Six rows: 0 to 2 are compared with the linear velocity, 3 to 5 with the angular velocity.
    // There is one column per entry of q.
    const Matrix jacobian = robot.GetJacobianMatrix(q, workspace, link);
    ASSERT_EQ(jacobian.rows(), 6);
    ASSERT_EQ(jacobian.cols(), q.size());
    for (Eigen::Index j = 0; j < q.size(); ++j) {
      Eigen::VectorXd plus = q, minus = q;
      plus[j] += h;
      minus[j] -= h;
      const Matrix t_plus = robot.GetTransformationMatrix(plus, workspace, link);
      const Matrix t_minus = robot.GetTransformationMatrix(minus, workspace, link);
      const Eigen::Vector3d linear =
          (t_plus.topRightCorner<3, 1>() - t_minus.topRightCorner<3, 1>()) / (2 * h);
      const Eigen::Matrix3d r_plus = t_plus.topLeftCorner<3, 3>();
      const Eigen::Matrix3d r_minus = t_minus.topLeftCorner<3, 3>();
      // r_plus * r_minus^T is the rotation from the minus pose to the plus pose in world axes. Its
      // rotation vector is about 2h times the angular velocity, so dividing by 2h gives the
      // world-frame rate that rows 3 to 5 must match.
      const Eigen::Vector3d angular = RotationVector(r_plus * r_minus.transpose()) / (2 * h);
      EXPECT_LT((jacobian.block<3, 1>(0, j) - linear).norm(), 1e-8) << "joint " << j;
      EXPECT_LT((jacobian.block<3, 1>(3, j) - angular).norm(), 1e-8) << "joint " << j;
    }
  }
}

// Each case runs the whole test above. The lambda names each instance after its RobotCase name,
// e.g. JacobianTest.MatchesCentralDifferencesOfTheFramePose/Ur5BaseLink.
INSTANTIATE_TEST_SUITE_P(
    Robots, JacobianTest,
    ::testing::Values(RobotCase{"Ur5Tcp", testing::Ur5Urdf(), std::nullopt},
                      RobotCase{"Ur5ForearmLink", testing::Ur5Urdf(), "forearm_link"},
                      // On the fixed base: a zero Jacobian, never a read out of bounds.
                      RobotCase{"Ur5BaseLink", testing::Ur5Urdf(), "base_link"},
                      RobotCase{"PandaTcp", testing::PandaUrdf(), std::nullopt},
                      RobotCase{"MixedChainTcp", TestUrdf("mixed_chain"), std::nullopt},
                      RobotCase{"MixedChainSideLink", TestUrdf("mixed_chain"), "side_link"}),
    [](const auto& info) { return info.param.name; });

// In mixed_chain the fourth public joint is expected to sit off the path to the TCP. Its Jacobian
// column must be exactly zero, not merely small.
TEST(DynamicsKinematicsTest, SideBranchJointDoesNotMoveTheTcp) {
  const Dynamics robot = Load(TestUrdf("mixed_chain"));
  DynamicsWorkspace workspace(robot.model());
  const Eigen::Vector4d q(0.3, 1.2, 0.05, -0.7);
  const Matrix jacobian = robot.GetJacobianMatrix(q, workspace);
  EXPECT_EQ(jacobian.col(3).norm(), 0.0);
  // One axis per public joint. The fourth is the zero vector, like its Jacobian column.
  const auto axes = robot.GetJointAxes(q, workspace);
  ASSERT_EQ(axes.size(), 4U);
  EXPECT_EQ(axes[3].norm(), 0.0);
  // Revolute axes come from the angular rows, the prismatic one from the linear rows.
  EXPECT_LT((axes[0] - Eigen::Vector3d::UnitZ()).norm(), 1e-15);
  // Exact equality: the axis is the very column of the Jacobian, not a separately computed vector.
  EXPECT_EQ(axes[1], Eigen::Vector3d(jacobian.block<3, 1>(3, 1)));
  EXPECT_EQ(axes[2], Eigen::Vector3d(jacobian.block<3, 1>(0, 2)));
  EXPECT_NEAR(axes[2].norm(), 1.0, 1e-15);
}

// Adding 2*pi to the second angle gives the same pose only up to rounding. The tolerances widen
// from 1e-14 for the transform to 1e-13 for the mass matrix and 1e-12 for the gravity torque.
TEST(DynamicsKinematicsTest, ContinuousJointRepeatsEveryFullTurn) {
  const Dynamics robot = Load(TestUrdf("mixed_chain"));
  DynamicsWorkspace workspace(robot.model());
  const Eigen::Vector4d q(0.3, 1.2, 0.05, -0.7);
  Eigen::Vector4d turned = q;
  turned[1] += 2 * M_PI;
  EXPECT_LT(MaxAbs(robot.GetTransformationMatrix(q, workspace) -
                   robot.GetTransformationMatrix(turned, workspace)),
            1e-14);
  EXPECT_LT(MaxAbs(robot.GetMassMatrix(q, workspace) - robot.GetMassMatrix(turned, workspace)),
            1e-13);
  // World-frame gravity, 9.81 downward along z.
  const Eigen::Vector3d g(0, 0, -9.81);
  EXPECT_LT(MaxAbs(robot.GetGravityTorque(q, workspace, g) -
                   robot.GetGravityTorque(turned, workspace, g)),
            1e-12);
}

TEST(DynamicsKinematicsTest, QuaternionDescribesTheTcpRotation) {
  const Dynamics ur5 = Load(testing::Ur5Urdf());
  DynamicsWorkspace workspace(ur5.model());
  // Seed 3, with twenty sampled configurations of the UR5.
  std::mt19937 random(3);
  for (int sample = 0; sample < 20; ++sample) {
    const Eigen::VectorXd q = testing::RandomAngles(ur5, random);
    // Returns the TCP position and a unit quaternion ordered (x, y, z, w), checked against the
    // full transform below.
    const auto [position, xyzw] = ur5.GetForwardKinematics(q, workspace);
    const Matrix transform = ur5.GetTransformationMatrix(q, workspace);
    EXPECT_EQ(position, Eigen::Vector3d(transform.topRightCorner<3, 1>()));
    EXPECT_NEAR(xyzw.norm(), 1.0, 1e-14);
    // Eigen's Quaterniond constructor takes w first, so the stored (x, y, z, w) is reordered here.
    const Eigen::Quaterniond quaternion(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
    EXPECT_LT(MaxAbs(quaternion.toRotationMatrix() - transform.topLeftCorner<3, 3>()), 1e-14);
    EXPECT_EQ(ur5.GetRotationMatrix(q, workspace), Matrix(transform.topLeftCorner<3, 3>()));
    // The bottom row of the homogeneous transform is exactly (0, 0, 0, 1), not just close.
    EXPECT_EQ(transform.row(3), (Eigen::RowVector4d(0, 0, 0, 1)));
  }
  // A TCP aligned with the world gives exactly (0, 0, 0, 1).
  const Dynamics chain = Load(TestUrdf("mixed_chain"));
  DynamicsWorkspace chain_ws(chain.model());
  // With all angles zero the TCP of mixed_chain is aligned with the world, and the quaternion is
  // exactly the identity in (x, y, z, w) order.
  EXPECT_EQ(chain.GetForwardKinematics(Eigen::Vector4d::Zero(), chain_ws).second,
            Eigen::Vector4d(0, 0, 0, 1));
}

// The UR5 has six individual transforms. The first five equal the world transforms of the child
// links named below, and the sixth is the TCP.
TEST(DynamicsKinematicsTest, IndividualTransformsFollowTheChildLinksAndEndAtTheTcp) {
  const Dynamics ur5 = Load(testing::Ur5Urdf());
  DynamicsWorkspace workspace(ur5.model());
  const Eigen::VectorXd q = (Eigen::VectorXd(6) << 0.3, -1.1, 0.9, -0.4, 1.2, 0.7).finished();
  const char* child_links[] = {"shoulder_link", "upper_arm_link", "forearm_link",
                               "wrist_1_link",  "wrist_2_link"};
  // Only the first five indices have a child link in the list; index 5 is checked separately.
  for (std::uint64_t j = 0; j < 5; ++j) {
    EXPECT_EQ(ur5.GetIndividualTransformationMatrix(j, q, workspace),
              ur5.GetTransformationMatrix(q, workspace, std::string(child_links[j])));
  }
  const Matrix last = ur5.GetIndividualTransformationMatrix(5, q, workspace);
  EXPECT_EQ(last, ur5.GetTransformationMatrix(q, workspace));
  // The TCP differs from the wrist_3_link frame by more than 0.1 in some entry, so index 5 is not
  // simply the last child link.
  EXPECT_GT(MaxAbs(last - ur5.GetTransformationMatrix(q, workspace, std::string("wrist_3_link"))),
            0.1);
  EXPECT_EQ(ur5.GetIndividualRotationMatrix(5, q, workspace), Matrix(last.topLeftCorner<3, 3>()));

  // Joint origins coincide with their child link frames in a URDF.
  const auto positions = ur5.GetPositionVectors(workspace, q);
  // One position per joint, six for the UR5.
  ASSERT_EQ(positions.size(), 6U);
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_LT((positions[j] - ur5.GetIndividualTransformationMatrix(j, q, workspace)
                                  .topRightCorner<3, 1>())
                  .norm(),
              1e-15);
  }
  // Without angles, positions are taken at the zero configuration, which must give the same
  // vectors as an explicit zero vector.
  const auto at_zero = ur5.GetPositionVectors(workspace);
  const auto explicit_zero = ur5.GetPositionVectors(workspace, Eigen::VectorXd::Zero(6));
  EXPECT_EQ(at_zero, explicit_zero);
}

// Both lists follow the order of link_names(). Each entry pairs a name with exactly the matrix
// that the named-frame transform call returns.
TEST(DynamicsKinematicsTest, LinkTransformsFollowLinkNames) {
  const Dynamics robot = Load(TestUrdf("mixed_chain"));
  DynamicsWorkspace workspace(robot.model());
  const Eigen::Vector4d q(0.3, 1.2, 0.05, -0.7);
  const auto transforms = robot.GetLinkTransforms(q, workspace);
  const auto entries = robot.GetLinkTransformEntries(q, workspace);
  ASSERT_EQ(transforms.size(), robot.link_names().size());
  ASSERT_EQ(entries.size(), robot.link_names().size());
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    EXPECT_EQ(entries[i].first, robot.link_names()[i]);
    EXPECT_EQ(entries[i].second, transforms[i]);
    EXPECT_EQ(transforms[i], robot.GetTransformationMatrix(q, workspace, robot.link_names()[i]));
  }
}

TEST(DynamicsKinematicsTest, GravityTorqueFollowsTheGravityVector) {
  const Dynamics ur5 = Load(testing::Ur5Urdf());
  DynamicsWorkspace workspace(ur5.model());
  const Eigen::VectorXd q = (Eigen::VectorXd(6) << 0.3, -1.1, 0.9, -0.4, 1.2, 0.7).finished();
  const Eigen::Vector3d g(0.0, 0.0, -9.81);
  // Reference torques for gravity along negative z at a fixed configuration.
  const Eigen::VectorXd down = ur5.GetGravityTorque(q, workspace, g);
  // Zero gravity must give exactly zero torque on all six joints.
  EXPECT_EQ(ur5.GetGravityTorque(q, workspace, Eigen::Vector3d::Zero()), Eigen::VectorXd::Zero(6));
  // Reversing g must negate every torque within 1e-12.
  EXPECT_LT(MaxAbs(ur5.GetGravityTorque(q, workspace, -g) + down), 1e-12);
  // The base joint turns about the gravity direction: no torque.
  EXPECT_LT(std::abs(down[0]), 1e-12);
  // The shoulder torque exceeds 1 in magnitude, so the near-zero base torque above is not just a
  // near-zero result everywhere.
  EXPECT_GT(std::abs(down[1]), 1.0);
  // Linear in g.
  EXPECT_LT(MaxAbs(ur5.GetGravityTorque(q, workspace, 2.0 * g) - 2.0 * down), 1e-12);
}

// Symmetry is checked bitwise. A successful Cholesky (LLT) factorisation shows that the matrix is
// positive definite numerically.
TEST(DynamicsKinematicsTest, MassMatrixIsSymmetricPositiveDefinite) {
  const Dynamics panda = Load(testing::PandaUrdf());
  DynamicsWorkspace workspace(panda.model());
  std::mt19937 random(5);
  for (int sample = 0; sample < 5; ++sample) {
    const Matrix mass = panda.GetMassMatrix(testing::RandomAngles(panda, random), workspace);
    EXPECT_EQ(mass, Matrix(mass.transpose()));
    EXPECT_EQ(Eigen::LLT<Eigen::MatrixXd>(mass).info(), Eigen::Success);
  }
}

TEST(DynamicsKinematicsTest, BatchRowsEqualSingleConfigurations) {
  const Dynamics robot = Load(TestUrdf("mixed_chain"));
  DynamicsWorkspace workspace(robot.model());
  Matrix batch(3, 4);
  // The comma initializer fills row by row: (0.3, 1.2, 0.05, -0.7), then (-1, 4, -0.05, 0.2), then
  // all zeros.
  batch << 0.3, 1.2, 0.05, -0.7, -1.0, 4.0, -0.05, 0.2, 0.0, 0.0, 0.0, 0.0;
  const Eigen::Vector3d g(0.5, 0.0, -9.81);
  // Per-sample results: vectors of matrices, one per batch row. Positions and quaternions come
  // back as 3- and 4-column matrices, and torques as one row of 4 per sample.
  const auto masses = robot.GetMassMatricesBatch(batch, workspace);
  const auto jacobians = robot.GetJacobianMatricesBatch(batch, workspace);
  const auto transforms = robot.GetTransformationMatricesBatch(batch, workspace);
  const auto rotations = robot.GetRotationMatricesBatch(batch, workspace);
  const auto [positions, quaternions] = robot.GetForwardKinematicsBatch(batch, workspace);
  const Matrix torques = robot.GetGravityTorquesBatch(batch, workspace, g);
  ASSERT_EQ(masses.size(), 3U);
  for (Eigen::Index i = 0; i < batch.rows(); ++i) {
    const Eigen::VectorXd row = batch.row(i).transpose();
    const auto k = static_cast<std::size_t>(i);
    // Batch results must equal the single-configuration calls bitwise, not just within a
    // tolerance.
    EXPECT_EQ(masses[k], robot.GetMassMatrix(row, workspace));
    EXPECT_EQ(jacobians[k], robot.GetJacobianMatrix(row, workspace));
    EXPECT_EQ(transforms[k], robot.GetTransformationMatrix(row, workspace));
    EXPECT_EQ(rotations[k], robot.GetRotationMatrix(row, workspace));
    const auto [position, quaternion] = robot.GetForwardKinematics(row, workspace);
    EXPECT_EQ(Eigen::VectorXd(positions.row(i).transpose()), position);
    EXPECT_EQ(Eigen::VectorXd(quaternions.row(i).transpose()), quaternion);
    EXPECT_EQ(Eigen::VectorXd(torques.row(i).transpose()),
              robot.GetGravityTorque(row, workspace, g));
  }

  // An empty batch with the right width is accepted. It yields empty lists and zero-row matrices
  // that keep their widths of 3, 4 and 4.
  const Matrix empty(0, 4);
  EXPECT_TRUE(robot.GetMassMatricesBatch(empty, workspace).empty());
  const auto [no_positions, no_quaternions] = robot.GetForwardKinematicsBatch(empty, workspace);
  EXPECT_EQ(no_positions.rows(), 0);
  EXPECT_EQ(no_positions.cols(), 3);
  EXPECT_EQ(no_quaternions.cols(), 4);
  const Matrix no_torques = robot.GetGravityTorquesBatch(empty, workspace, g);
  EXPECT_EQ(no_torques.rows(), 0);
  EXPECT_EQ(no_torques.cols(), 4);
}

TEST(DynamicsKinematicsTest, InvalidAnglesAndBatchesAreRejected) {
  const Dynamics robot = Load(TestUrdf("mixed_chain"));
  DynamicsWorkspace workspace(robot.model());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each expectation checks the error code, the exact message and the name of the offending
  // argument.
  ExpectError([&] { robot.GetMassMatrix(Eigen::VectorXd::Zero(3), workspace); },
              ErrorCode::InvalidArgument, "Expected 4 joint angles, received shape (3,)",
              "joint_angles");
  ExpectError([&] { robot.GetForwardKinematics(Eigen::Vector4d(0, 0, nan, 0), workspace); },
              ErrorCode::InvalidArgument, "joint angles must contain only finite values",
              "joint_angles");
  // The angles are checked before the link name is resolved.
  ExpectError(
      [&] {
        // Two angles and an unknown link: the length error is reported, so angles are validated
        // first.
        robot.GetTransformationMatrix(Eigen::VectorXd::Zero(2), workspace, std::string("nope"));
      },
      ErrorCode::InvalidArgument, "Expected 4 joint angles, received shape (2,)", "joint_angles");
  // With valid angles, the unknown link gives NotFound, and the message names the loaded URDF
  // path.
  ExpectError(
      [&] { robot.GetJacobianMatrix(Eigen::Vector4d::Zero(), workspace, std::string("nope")); },
      ErrorCode::NotFound,
      "URDF link 'nope' not found in " + robot.model().urdf_path(), "link_name");
  // A batch needs one column per public joint; 3 columns for a 4-joint robot is refused with its
  // shape.
  ExpectError([&] { robot.GetMassMatricesBatch(Matrix::Zero(2, 3), workspace); },
              ErrorCode::InvalidArgument,
              "Expected joint angle batch shape (num_samples, 4), received shape (2, 3)",
              "joint_angles_batch");
  Matrix bad = Matrix::Zero(2, 4);
  bad(1, 2) = nan;
  ExpectError([&] { robot.GetForwardKinematicsBatch(bad, workspace); }, ErrorCode::InvalidArgument,
              "joint angle batch must contain only finite values", "joint_angles_batch");
  ExpectError(
      [&] {
        robot.GetGravityTorque(Eigen::Vector4d::Zero(), workspace, Eigen::Vector3d(0, nan, 0));
      },
      ErrorCode::InvalidArgument, "gravity vector must be a finite shape (3,) vector", "g_world");
  // Valid indices run from 0 to 3 for the four transforms of mixed_chain.
  ExpectError([&] { robot.GetIndividualTransformationMatrix(4, Eigen::Vector4d::Zero(), workspace); },
              ErrorCode::OutOfRange, "Joint index 4 out of range for 4 transforms", "index");
  // The workspace is still usable after a failed call.
  EXPECT_EQ(robot.GetMassMatrix(Eigen::Vector4d::Zero(), workspace).rows(), 4);
}

// A workspace is tied to one model object, not to a URDF file. same_file loads the same file but
// still refuses a workspace built from first.
TEST(DynamicsKinematicsTest, WorkspaceBelongsToOneModel) {
  auto first = std::make_shared<DynamicsModel>(TestUrdf("mixed_chain"), std::nullopt, 0.0,
                                               Eigen::Vector3d::Zero());
  const Dynamics same_file = Load(TestUrdf("mixed_chain"));
  DynamicsWorkspace workspace(*first);
  const Eigen::Vector4d q = Eigen::Vector4d::Zero();
  const std::string mismatch = "DynamicsWorkspace belongs to a different DynamicsModel";
  ExpectError([&] { same_file.GetMassMatrix(q, workspace); }, ErrorCode::InvalidArgument,
              mismatch, "workspace");
  // Index and gravity checks come before the workspace check.
  ExpectError([&] { same_file.GetIndividualRotationMatrix(9, q, workspace); },
              ErrorCode::OutOfRange, "Joint index 9 out of range for 4 transforms", "index");
  ExpectError(
      [&] {
        same_file.GetGravityTorque(q, workspace,
                                   Eigen::Vector3d(std::numeric_limits<double>::infinity(), 0, 0));
      },
      ErrorCode::InvalidArgument, "gravity vector must be a finite shape (3,) vector", "g_world");

  // Moving the model keeps its identity: the workspace still matches.
  auto moved = std::make_shared<DynamicsModel>(std::move(*first));
  // The facade owns the model moved out of first. The old workspace is still accepted, so the
  // model's identity moves with its contents.
  const Dynamics facade{std::shared_ptr<const DynamicsModel>(moved)};
  EXPECT_EQ(facade.GetMassMatrix(q, workspace).rows(), 4);
  // The moved-from model has nothing to build scratch for.
  ExpectError([&] { DynamicsWorkspace orphan(*first); }, ErrorCode::InvalidArgument,
              "DynamicsWorkspace requires a loaded DynamicsModel", "model");

  // A moved-from workspace is refused like a foreign one.
  DynamicsWorkspace taken(std::move(workspace));
  // After its contents move to taken, the old workspace gets the same mismatch error as one from a
  // different model.
  ExpectError([&] { facade.GetMassMatrix(q, workspace); }, ErrorCode::InvalidArgument, mismatch,
              "workspace");
  EXPECT_EQ(facade.GetMassMatrix(q, taken).rows(), 4);
  // PrepareBatch applies the same ownership check as the dynamics calls.
  ExpectError([&] { workspace.PrepareBatch(3); }, ErrorCode::InvalidArgument, mismatch,
              "workspace");
  // The workspace that received the move keeps its model, so both preparations succeed on it.
  taken.PrepareBatch(3);
  taken.PrepareInverseKinematics();

  // A Dynamics built from a null model pointer is refused at construction.
  ExpectError([] { Dynamics facade_without_model(std::shared_ptr<const DynamicsModel>{}); },
              ErrorCode::InvalidArgument, "Dynamics requires a non-null model", "model");
}

}  // namespace
}  // namespace vantrel::util
