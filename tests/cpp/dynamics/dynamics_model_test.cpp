// Loading URDF robots: public joints, links, TCP, limits, payload merge and
// the errors of every failed load.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <console_bridge/console.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "test_robots.hpp"
#include "vantrel/util/dynamics.hpp"
#include "vantrel/util/dynamics_model.hpp"

namespace vantrel::util {
namespace {

using native::ErrorCode;
using testing::ExpectError;
using testing::Load;
using testing::TestUrdf;

constexpr double kTwoPi = 6.283185307179586;

TEST(DynamicsModelTest, Ur5HasSixRevoluteJointsAndToolZeroAsTcp) {
  const Dynamics ur5 = Load(testing::Ur5Urdf());
  EXPECT_EQ(ur5.joint_count(), 6U);
  EXPECT_EQ(ur5.joint_names(),
            (std::vector<std::string>{"shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                      "wrist_1_joint", "wrist_2_joint", "wrist_3_joint"}));
  EXPECT_EQ(ur5.link_names().back(), "tool0");
  EXPECT_EQ(ur5.model().urdf_path(), testing::Ur5Urdf());
  const auto [lower, upper] = ur5.joint_limits();
  EXPECT_EQ(lower[2], -3.14159265359);
  EXPECT_EQ(upper[2], 3.14159265359);

  DynamicsWorkspace workspace(ur5.model());
  const Eigen::VectorXd q = (Eigen::VectorXd(6) << 0.3, -1.1, 0.9, -0.4, 1.2, 0.7).finished();
  EXPECT_EQ(ur5.GetTransformationMatrix(q, workspace),
            ur5.GetTransformationMatrix(q, workspace, std::string("tool0")));
}

TEST(DynamicsModelTest, MixedChainMapsJointKindsAndLimits) {
  const Dynamics robot = Load(TestUrdf("mixed_chain"));
  EXPECT_EQ(robot.joint_names(),
            (std::vector<std::string>{"a_revolute", "b_continuous", "c_prismatic", "z_side"}));
  EXPECT_EQ(robot.link_names(), (std::vector<std::string>{"base_link", "link1", "link2", "link3",
                                                           "tool0", "camera", "side_link"}));
  const auto [lower, upper] = robot.joint_limits();
  // The continuous joint ignores the limits its URDF gives.
  EXPECT_EQ(lower, (Eigen::Vector4d(-2.0, -kTwoPi, -0.1, -1.5)));
  EXPECT_EQ(upper, (Eigen::Vector4d(2.5, kTwoPi, 0.2, 1.5)));

  // tool0 is the TCP although "camera" and the side branch come after it.
  DynamicsWorkspace workspace(robot.model());
  const Eigen::Vector4d q(0.4, -0.8, 0.1, 0.9);
  EXPECT_EQ(robot.GetTransformationMatrix(q, workspace),
            robot.GetTransformationMatrix(q, workspace, std::string("tool0")));
}

TEST(DynamicsModelTest, WithoutToolZeroTheTcpIsTheChildOfTheLastJoint) {
  // Panda: no tool0; the finger joints come last, both prismatic side branches.
  const Dynamics panda = Load(testing::PandaUrdf());
  ASSERT_EQ(panda.joint_count(), 9U);
  EXPECT_EQ(panda.joint_names().back(), "panda_finger_joint2");
  DynamicsWorkspace workspace(panda.model());
  Eigen::VectorXd q(9);
  q << 0.1, -0.3, 0.2, -2.0, 0.4, 1.5, -0.6, 0.01, 0.02;
  EXPECT_EQ(panda.GetTransformationMatrix(q, workspace),
            panda.GetTransformationMatrix(q, workspace, std::string("panda_rightfinger")));
}

TEST(DynamicsModelTest, FixedOnlyRobotWithToolZeroHasNoPublicJoints) {
  const Dynamics robot = Load(TestUrdf("fixed_only_tool0"));
  EXPECT_EQ(robot.joint_count(), 0U);
  EXPECT_EQ(robot.link_names(), (std::vector<std::string>{"base_link", "tool0"}));
  EXPECT_EQ(robot.joint_limits().first.size(), 0);

  DynamicsWorkspace workspace(robot.model());
  const Eigen::VectorXd none(0);
  EXPECT_EQ(robot.GetJacobianMatrix(none, workspace).rows(), 6);
  EXPECT_EQ(robot.GetJacobianMatrix(none, workspace).cols(), 0);
  EXPECT_EQ(robot.GetMassMatrix(none, workspace).size(), 0);
  EXPECT_TRUE(robot.GetPositionVectors(workspace).empty());
  EXPECT_TRUE(robot.GetJointAxes(none, workspace).empty());
  const Eigen::Vector3d tcp = robot.GetForwardKinematics(none, workspace).first;
  EXPECT_EQ(tcp, Eigen::Vector3d(0.1, 0.2, 0.3));
  ExpectError([&] { robot.GetIndividualTransformationMatrix(0, none, workspace); },
              ErrorCode::OutOfRange, "Joint index 0 out of range for 0 transforms", "index");
  ExpectError([&] { robot.GetIndividualRotationMatrix(0, none, workspace); },
              ErrorCode::OutOfRange, "Joint index 0 out of range for 0 transforms", "index");
}

TEST(DynamicsModelTest, RelativePathIsStoredAbsoluteAndNormalised) {
  const std::filesystem::path target = TestUrdf("mixed_chain");
  const std::filesystem::path relative =
      std::filesystem::relative(target.parent_path(), std::filesystem::current_path()) / ".." /
      "dynamics" / "mixed_chain.urdf";
  const DynamicsModel model(relative.string(), std::nullopt, 0.0, Eigen::Vector3d::Zero());
  EXPECT_EQ(model.urdf_path(), target.lexically_normal().string());
}

TEST(DynamicsModelTest, PayloadAccessorsReturnTheValuesGiven) {
  const Eigen::Vector3d com(0.01, -0.02, 0.03);
  const DynamicsModel with(testing::Ur5Urdf(), std::nullopt, 1.5, com);
  EXPECT_EQ(with.tcp_payload_mass_kg(), 1.5);
  EXPECT_EQ(with.tcp_payload_com_m(), com);
  // A zero (or negative zero) payload leaves the inertias alone but is kept.
  const Dynamics zero(testing::Ur5Urdf(), std::nullopt, -0.0, com);
  const Dynamics plain = Load(testing::Ur5Urdf());
  DynamicsWorkspace a(zero.model());
  DynamicsWorkspace b(plain.model());
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(6, 0.3);
  EXPECT_EQ(zero.GetMassMatrix(q, a), plain.GetMassMatrix(q, b));
  EXPECT_EQ(zero.model().tcp_payload_com_m(), com);
}

// Skew-symmetric cross-product matrix.
Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d s;
  s << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return s;
}

// A point payload rigidly carried by the TCP adds m J_p^T J_p to the mass
// matrix and J_p^T m g to the gravity torque, J_p the linear Jacobian of the
// payload point: a physical law, independent of how the inertias are merged.
TEST(DynamicsModelTest, PayloadActsAsAPointMassCarriedByTheTcp) {
  const double mass = 2.5;
  const Eigen::Vector3d com(0.02, -0.03, 0.08);
  const Dynamics plain = Load(testing::Ur5Urdf());
  const Dynamics loaded = Load(testing::Ur5Urdf(), mass, com);
  DynamicsWorkspace plain_ws(plain.model());
  DynamicsWorkspace loaded_ws(loaded.model());
  const Eigen::Vector3d g(0.0, 0.0, -9.81);
  std::mt19937 random(7);
  for (int sample = 0; sample < 5; ++sample) {
    const Eigen::VectorXd q = testing::RandomAngles(plain, random);
    const Dynamics::Matrix jacobian = plain.GetJacobianMatrix(q, plain_ws);
    const Dynamics::Matrix tcp = plain.GetTransformationMatrix(q, plain_ws);
    const Eigen::Vector3d arm = tcp.topLeftCorner<3, 3>() * com;
    const Eigen::MatrixXd point_jacobian =
        jacobian.topRows(3) - Skew(arm) * jacobian.bottomRows(3);
    const Eigen::MatrixXd expected_mass =
        plain.GetMassMatrix(q, plain_ws) + mass * point_jacobian.transpose() * point_jacobian;
    EXPECT_LT((loaded.GetMassMatrix(q, loaded_ws) - expected_mass).cwiseAbs().maxCoeff(), 1e-10);
    const Eigen::VectorXd expected_gravity =
        plain.GetGravityTorque(q, plain_ws, g) + point_jacobian.transpose() * (mass * g);
    EXPECT_LT((loaded.GetGravityTorque(q, loaded_ws, g) - expected_gravity).cwiseAbs().maxCoeff(),
              1e-10);
  }
}

TEST(DynamicsModelTest, PayloadOnAMasslessLinkBecomesItsWholeInertia) {
  // 2 kg at the TCP, 0.5 m from a vertical axis: I = m r^2 about the joint.
  const Dynamics robot = Load(TestUrdf("massless_tip"), 2.0, Eigen::Vector3d::Zero());
  DynamicsWorkspace workspace(robot.model());
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(1, 0.7);
  EXPECT_NEAR(robot.GetMassMatrix(q, workspace)(0, 0), 0.5, 1e-14);
  // Gravity along -y pulls the mass at (0.5 cos q, 0.5 sin q): torque -m g r cos q.
  const Eigen::VectorXd torque =
      robot.GetGravityTorque(q, workspace, Eigen::Vector3d(0.0, -9.81, 0.0));
  EXPECT_NEAR(torque[0], -2.0 * 9.81 * 0.5 * std::cos(0.7), 1e-12);
}

struct LoadFailure {
  std::string name;
  std::string urdf;  // file under tests/data/dynamics, or a literal path
  double payload_kg;
  Eigen::Vector3d payload_com;
  std::optional<Eigen::VectorXd> initial_angles;
  ErrorCode code;
  std::string message;  // "<path>" stands for the stored absolute path
  std::string field;
};

class DynamicsModelFailureTest : public ::testing::TestWithParam<LoadFailure> {};

TEST_P(DynamicsModelFailureTest, ReportsTheErrorOfTheFirstFailingCheck) {
  const LoadFailure& failure = GetParam();
  const std::string path = failure.urdf.find('/') == std::string::npos
                               ? TestUrdf(failure.urdf)
                               : failure.urdf;
  std::string message = failure.message;
  if (const auto at = message.find("<path>"); at != std::string::npos) {
    message.replace(at, 6, path);
  }
  ExpectError(
      [&] {
        DynamicsModel model(path, failure.initial_angles, failure.payload_kg,
                            failure.payload_com);
      },
      failure.code, message, failure.field);
}

using namespace std::string_literals;

const Eigen::Vector3d kZero = Eigen::Vector3d::Zero();
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, DynamicsModelFailureTest,
    ::testing::Values(
        LoadFailure{"NegativePayload", "missing/file.urdf", -1.0, kZero, std::nullopt,
                    ErrorCode::InvalidArgument,
                    "tcp_payload must be a finite value greater than or equal to 0", "tcp_payload"},
        LoadFailure{"NanPayload", "mixed_chain", kNan, kZero, std::nullopt,
                    ErrorCode::InvalidArgument,
                    "tcp_payload must be a finite value greater than or equal to 0", "tcp_payload"},
        LoadFailure{"InfinitePayload", "mixed_chain", kInf, kZero, std::nullopt,
                    ErrorCode::InvalidArgument,
                    "tcp_payload must be a finite value greater than or equal to 0", "tcp_payload"},
        LoadFailure{"NanPayloadCom", "missing/file.urdf", 1.0, Eigen::Vector3d(0, kNan, 0),
                    std::nullopt, ErrorCode::InvalidArgument,
                    "tcp_payload_com must be a finite 3-vector", "tcp_payload_com"},
        LoadFailure{"MissingFile", "missing/../missing/file.urdf", 0.0, kZero, std::nullopt,
                    ErrorCode::NotFound, "URDF file not found at missing/../missing/file.urdf",
                    "urdf_path"},
        // The system would open the file before the NUL; the path as given
        // names no file. The message writes the NUL out, as what() would end
        // there and name the file that exists.
        LoadFailure{"EmbeddedNul", VANTREL_TEST_URDF_DIR "/mixed_chain.urdf\0x"s,
                    0.0, kZero, std::nullopt, ErrorCode::NotFound,
                    "URDF file not found at " VANTREL_TEST_URDF_DIR "/mixed_chain.urdf\\x00x", "urdf_path"},
        // A path is bytes; the message escapes those that are not UTF-8.
        LoadFailure{"MissingPathThatIsNotUtf8", "missing/r\xE9.urdf", 0.0, kZero, std::nullopt,
                    ErrorCode::NotFound, R"(URDF file not found at missing/r\xE9.urdf)", "urdf_path"},
        LoadFailure{"Directory", VANTREL_TEST_URDF_DIR "/", 0.0, kZero, std::nullopt,
                    ErrorCode::NotFound,
                    "URDF file not found at " VANTREL_TEST_URDF_DIR "/: the path is not a regular file",
                    "urdf_path"},
        // The parser's own reason follows the path.
        LoadFailure{"Malformed", "malformed", 0.0, kZero, std::nullopt, ErrorCode::Internal,
                    "Failed to load URDF model at <path>: Error=XML_ERROR_PARSING ErrorID=15 (0xf) "
                    "Line number=3",
                    "urdf_path"},
        LoadFailure{"FloatingJoint", "floating", 0.0, kZero, std::nullopt,
                    ErrorCode::InvalidArgument,
                    "Failed to load URDF model at <path>: joint free is of type \"floating\" "
                    "(JointModelFreeFlyer): only revolute, continuous, prismatic and fixed URDF "
                    "joints are supported",
                    "urdf_path"},
        LoadFailure{"PlanarJoint", "planar", 0.0, kZero, std::nullopt, ErrorCode::InvalidArgument,
                    "Failed to load URDF model at <path>: joint slide is of type \"planar\" "
                    "(JointModelPlanar with nv=3): only revolute, continuous, prismatic and fixed "
                    "URDF joints are supported",
                    "urdf_path"},
        LoadFailure{"UnorderedLimits", "unordered_limits", 0.0, kZero, std::nullopt,
                    ErrorCode::InvalidArgument,
                    "Failed to load URDF model at <path>: URDF public joint limits must be finite "
                    "and ordered; joint backwards has lower 1 and upper -1",
                    "urdf_path"},
        LoadFailure{"FixedOnlyWithoutTool", "fixed_only", 0.0, kZero, std::nullopt,
                    ErrorCode::Internal,
                    "Failed to load URDF model at <path>: Cannot select TCP frame without moving "
                    "links: the robot has no revolute, continuous or prismatic joint and no link "
                    "named tool0",
                    "urdf_path"},
        LoadFailure{"PayloadWithoutJoints", "fixed_only_tool0", 1.0, kZero, std::nullopt,
                    ErrorCode::InvalidArgument, "Cannot apply payload: model has no movable joints",
                    "tcp_payload"},
        LoadFailure{"InitialAnglesLength", "mixed_chain", 0.0, kZero, Eigen::VectorXd::Zero(3),
                    ErrorCode::InvalidArgument, "Expected 4 joint angles, received shape (3,)",
                    "joint_angles"},
        LoadFailure{"InitialAnglesNan", "mixed_chain", 0.0, kZero,
                    Eigen::Vector4d(0.0, kNan, 0.0, 0.0), ErrorCode::InvalidArgument,
                    "joint angles must contain only finite values", "joint_angles"}),
    [](const auto& info) { return info.param.name; });

// A named pipe, a socket, or a link to one, is there but is no file to
// parse: said so, and never opened (a pipe would wait for a writer).
TEST(DynamicsModelTest, PathThatIsNotARegularFileIsSaidSo) {
  const testing::ScratchFolder folder;
  const std::filesystem::path& directory = folder.path();
  const std::filesystem::path pipe = directory / "pipe.urdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::filesystem::path link = directory / "link.urdf";
  std::filesystem::create_symlink(pipe, link);
  const std::filesystem::path socket_path = directory / "socket.urdf";
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  for (const std::filesystem::path& path : {pipe, link, socket_path}) {
    ExpectError([&] { DynamicsModel model(path.string(), std::nullopt, 0.0, Eigen::Vector3d::Zero()); },
                ErrorCode::NotFound,
                "URDF file not found at " + path.string() + ": the path is not a regular file", "urdf_path");
  }
  ::close(socket_fd);
}

TEST(DynamicsModelTest, ParserFailureCarriesTheParserMessageAsDetail) {
  try {
    DynamicsModel model(TestUrdf("malformed"), std::nullopt, 0.0, Eigen::Vector3d::Zero());
    FAIL() << "malformed URDF loaded";
  } catch (const native::Error& error) {
    ASSERT_TRUE(error.detail.has_value());
    EXPECT_FALSE(error.detail->empty());
  }
}

// A two-link arm whose link inertials, joint offsets, axes and limits a case
// replaces, written to a file of its own.
struct ArmValues {
  std::string mass = "1.0";
  std::string ixx = "0.01";
  std::string ixy = "0";
  std::string inertial_origin = R"(<origin xyz="0.1 0 0"/>)";
  std::string joint_origin = "0.3 0 0";  // of both joints
  std::string axis = "0 1 0";  // of the first joint
  std::string second_joint_type = "revolute";
  std::string second_axis = "0 1 0";
  std::string second_upper = "2.5";
  // Replaces the whole inertial when not empty.
  std::string inertial;
};

std::string ArmUrdf(const ArmValues& values) {
  const std::string inertial =
      !values.inertial.empty()
          ? values.inertial
          : "<inertial>" + values.inertial_origin + R"(<mass value=")" + values.mass +
                R"("/><inertia ixx=")" + values.ixx + R"(" ixy=")" + values.ixy +
                R"(" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial>)";
  std::string urdf = R"(<robot name="arm"><link name="base"/>)";
  for (int i = 0; i < 2; ++i) {
    const std::string index = std::to_string(i);
    urdf += "<link name=\"l" + index + "\">" + inertial + "</link>";
    urdf += "<joint name=\"j" + index + "\" type=\"" +
            (i == 0 ? std::string("revolute") : values.second_joint_type) + "\"><parent link=\"" +
            (i == 0 ? "base" : "l0") + "\"/><child link=\"l" + index +
            R"("/><origin xyz=")" + values.joint_origin + R"("/><axis xyz=")" +
            (i == 0 ? values.axis : values.second_axis) + R"("/><limit lower="-2.5" upper=")" +
            (i == 0 ? std::string("2.5") : values.second_upper) +
            R"(" effort="50" velocity="3"/></joint>)";
  }
  return urdf + R"(<link name="tool0"/><joint name="f" type="fixed"><parent link="l1"/>)"
                R"(<child link="tool0"/><origin xyz="0.2 0 0"/></joint></robot>)";
}


// Writes `text` as a URDF file of its own and expects its load refused as a
// file that describes no robot: "Failed to load URDF model at <path>: " and
// `reason`.
void ExpectRefusedSayingWhy(const std::string& text, const std::string& reason) {
  const testing::ScratchFolder folder;
  const std::string path = folder.Write("robot.urdf", text);
  ExpectError([&path] { Load(path); }, ErrorCode::Internal,
              "Failed to load URDF model at " + path + ": " + reason, "urdf_path");
}

struct MalformedArm {
  std::string name;
  ArmValues values;
  std::string reason;  // after "Failed to load URDF model at <path>: "
};

class UrdfValuesTest : public ::testing::TestWithParam<MalformedArm> {};

// The parser drops an inertial it cannot read and loads the link massless;
// it takes a negative mass, a mass whose products overflow and an axis that
// normalises to nothing. Each is a file that describes no robot.
TEST_P(UrdfValuesTest, AFileThatDescribesNoPhysicalRobotFailsToLoadSayingWhy) {
  const MalformedArm& arm = GetParam();
  const testing::ScratchFolder folder;
  const std::string path = folder.Write(arm.name + ".urdf", ArmUrdf(arm.values));
  try {
    DynamicsModel model(path, std::nullopt, 0.0, Eigen::Vector3d::Zero());
    ADD_FAILURE() << "loaded: " << arm.reason;
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, static_cast<std::int32_t>(ErrorCode::Internal));
    EXPECT_EQ(std::string(error.what()), "Failed to load URDF model at " + path + ": " + arm.reason);
    EXPECT_EQ(error.field.value_or("<none>"), "urdf_path");
    EXPECT_EQ(error.detail.value_or("<none>"), arm.reason);
  }
}

ArmValues With(void (*change)(ArmValues&)) {
  ArmValues values;
  change(values);
  return values;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrdfValuesTest,
    ::testing::Values(
        MalformedArm{"MassNan", With([](ArmValues& v) { v.mass = "nan"; }),
                     R"(link l0's inertial mass must be a finite number; received "nan")"},
        MalformedArm{"MassInfinite", With([](ArmValues& v) { v.mass = "inf"; }),
                     R"(link l0's inertial mass must be a finite number; received "inf")"},
        MalformedArm{"MassOverflowingADouble", With([](ArmValues& v) { v.mass = "1e400"; }),
                     R"(link l0's inertial mass must be a finite number; received "1e400")"},
        MalformedArm{"MassWord", With([](ArmValues& v) { v.mass = "heavy"; }),
                     R"(link l0's inertial mass must be a finite number; received "heavy")"},
        // The parser reads no number with text after it.
        MalformedArm{"MassTrailingSpace", With([](ArmValues& v) { v.mass = "2 "; }),
                     R"(link l0's inertial mass must be a finite number; received "2 ")"},
        MalformedArm{"MassNegative", With([](ArmValues& v) { v.mass = "-1.0"; }),
                     R"(link l0's mass must not be negative; received "-1.0")"},
        MalformedArm{"MomentNan", With([](ArmValues& v) { v.ixx = "nan"; }),
                     R"(link l0's inertial ixx must be a finite number; received "nan")"},
        MalformedArm{"MomentNegative", With([](ArmValues& v) { v.ixx = "-1"; }),
                     R"(link l0's ixx must not be negative; received "-1")"},
        MalformedArm{"ProductUnreadable", With([](ArmValues& v) { v.ixy = "0,5"; }),
                     R"(link l0's inertial ixy must be a finite number; received "0,5")"},
        MalformedArm{"OriginNan",
                     With([](ArmValues& v) { v.inertial_origin = R"(<origin xyz="nan 0 0"/>)"; }),
                     R"(link l0's inertial origin xyz must be three finite numbers; received "nan 0 0")"},
        MalformedArm{"OriginTwoNumbers",
                     With([](ArmValues& v) { v.inertial_origin = R"(<origin rpy="0 1"/>)"; }),
                     R"(link l0's inertial origin rpy must be three finite numbers; received "0 1")"},
        MalformedArm{"NoMass",
                     With([](ArmValues& v) {
                       v.inertial = R"(<inertial><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial>)";
                     }),
                     "link l0's inertial must give a mass value; received none"},
        MalformedArm{"NoInertia",
                     With([](ArmValues& v) { v.inertial = R"(<inertial><mass value="2"/></inertial>)"; }),
                     "link l0's inertial must give an inertia; received none"},
        MalformedArm{"NoProduct",
                     With([](ArmValues& v) {
                       v.inertial = R"(<inertial><mass value="2"/><inertia ixx="1" ixz="0" iyy="1" iyz="0" izz="1"/></inertial>)";
                     }),
                     "link l0's inertial inertia must give ixy; received none"},
        // Finite, but pinocchio combines two bodies through their masses'
        // product: 1e155 kg twice overflows it, though each link's own terms
        // stay far from overflowing.
        MalformedArm{"MassesWhoseProductOverflows", With([](ArmValues& v) { v.mass = "1e155"; }),
                     "the inertials must leave the mass matrix finite at every configuration "
                     "within the joint limits; received link l0's mass 1e155, the largest of "
                     "them, on bodies within 0.7 m of the joints"},
        // Plain inertials on bodies so far apart that the squared distance
        // overflows.
        MalformedArm{"JointOffsetWhoseSquareOverflows",
                     With([](ArmValues& v) { v.joint_origin = "1e160 0 0"; }),
                     "the inertials must leave the mass matrix finite at every configuration "
                     "within the joint limits; received link l0's mass 1.0, the largest of "
                     "them, on bodies within 2e+160 m of the joints"},
        // Only far along the prismatic joint's travel: the mass matrix is
        // finite at its zero.
        MalformedArm{"PrismaticTravelWhoseSquareOverflows",
                     With([](ArmValues& v) {
                       v.second_joint_type = "prismatic";
                       v.second_axis = "1 0 0";
                       v.second_upper = "1e160";
                     }),
                     "the inertials must leave the mass matrix finite at every configuration "
                     "within the joint limits; received link l0's mass 1.0, the largest of "
                     "them, on bodies within 1e+160 m of the joints"},
        MalformedArm{"AxisOfNoLength", With([](ArmValues& v) { v.axis = "0 0 0"; }),
                     R"(joint j0's axis must be a direction of finite nonzero length; received "0 0 0")"},
        MalformedArm{"AxisWhoseLengthOverflows", With([](ArmValues& v) { v.axis = "1e300 0 0"; }),
                     R"(joint j0's axis must be a direction of finite nonzero length; received "1e300 0 0")"},
        MalformedArm{"AxisWhoseLengthUnderflows", With([](ArmValues& v) { v.axis = "0 1e-170 0"; }),
                     R"(joint j0's axis must be a direction of finite nonzero length; received "0 1e-170 0")"},
        // Its squared length is subnormal: normalised, it is no unit vector.
        MalformedArm{"AxisTooShortToNormalise", With([](ArmValues& v) { v.axis = "1e-160 0 0"; }),
                     R"(joint j0's axis must be a direction of finite nonzero length; received "1e-160 0 0")"},
        MalformedArm{"PrismaticAxisOfNoLength",
                     With([](ArmValues& v) {
                       v.second_axis = "0 0 0";
                       v.second_joint_type = "prismatic";
                     }),
                     R"(joint j1's axis must be a direction of finite nonzero length; received "0 0 0")"}),
    [](const auto& info) { return info.param.name; });

// What a real file carries loads as the parser reads it: a massless link,
// negative products of inertia, a moment rounded just below zero, an axis of
// any finite nonzero length (normalised), a heavy but representable mass.
TEST(UrdfValuesTest, PhysicalValuesLoadAsWritten) {
  const Eigen::VectorXd q = Eigen::Vector2d(0.4, -0.9);
  const testing::ScratchFolder folder;
  const auto mass_matrix = [&q, &folder](const std::string& name, const ArmValues& values) {
    const Dynamics robot = Load(folder.Write(name + ".urdf", ArmUrdf(values)));
    DynamicsWorkspace workspace(robot.model());
    return Eigen::MatrixXd(robot.GetMassMatrix(q, workspace));
  };
  const Eigen::MatrixXd plain = mass_matrix("Plain", ArmValues{});
  EXPECT_EQ(mass_matrix("LongAxis", With([](ArmValues& v) { v.axis = "0 2.5 0"; })), plain);
  EXPECT_NO_THROW(mass_matrix("Massless", With([](ArmValues& v) { v.mass = "-0"; })));
  EXPECT_NO_THROW(mass_matrix("NegativeProduct", With([](ArmValues& v) { v.ixy = "-0.001"; })));
  // Exported files carry moments of -5e-20 kg m^2 for zero.
  EXPECT_NO_THROW(mass_matrix("RoundedMoment", With([](ArmValues& v) { v.ixx = "-5.4e-20"; })));
  const Eigen::MatrixXd heavy = mass_matrix("Heavy", With([](ArmValues& v) { v.mass = "1e150"; }));
  EXPECT_TRUE(heavy.allFinite());
}

// A robot file with one inertia entry replaced.
struct ReplacedInertia {
  std::string name;
  std::string urdf_path;
  std::string line;         // as the file writes it
  std::string replacement;  // the line with one entry changed
  std::string reason;       // after "Failed to load URDF model at <path>: "
};

class ReplacedInertiaTest : public ::testing::TestWithParam<ReplacedInertia> {};

TEST_P(ReplacedInertiaTest, IsRefusedWhateverTheConfigurationItShowsAt) {
  const ReplacedInertia& inertia = GetParam();
  std::ifstream file(inertia.urdf_path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_NE(text.find(inertia.line), std::string::npos);
  text.replace(text.find(inertia.line), inertia.line.size(), inertia.replacement);
  ExpectRefusedSayingWhy(text, inertia.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Overflowing, ReplacedInertiaTest,
    ::testing::Values(
        // One moment of 1e308 kg m^2, itself a finite double (and with the
        // robot's other values still one), makes the mass matrix infinite at
        // the zero configuration.
        ReplacedInertia{
            "MomentOverflowingAtTheZeroConfiguration", testing::Ur5Urdf(),
            R"(<inertia ixx="0.111172755531" ixy="0.0" ixz="0.0" iyy="0.111172755531" iyz="0.0" izz="0.21942"/>)",
            R"(<inertia ixx="0.111172755531" ixy="0.0" ixz="0.0" iyy="1e308" iyz="0.0" izz="0.21942"/>)",
            "the inertials must leave the mass matrix finite at every configuration within the "
            "joint limits; received link wrist_1_link's iyy 1e308, the largest of them, on bodies "
            "within 1.53 m of the joints"},
        // A product of -1e308 leaves the mass matrix finite at the zero
        // configuration and infinite where the joints turn it into the sum of
        // two products. Joint offsets 0.3 + |(0.1, 0, 0.2)| + 0.4 + 0.2,
        // prismatic travel 0.2, farthest centre of mass |(0.2, 0, 0.01)|.
        ReplacedInertia{
            "ProductOverflowingAwayFromTheZeroConfiguration", TestUrdf("mixed_chain"),
            R"(<inertia ixx="0.001" ixy="0" ixz="0" iyy="0.002" iyz="0" izz="0.002"/>)",
            R"(<inertia ixx="0.001" ixy="-1e308" ixz="0" iyy="0.002" iyz="0" izz="0.002"/>)",
            "the inertials must leave the mass matrix finite at every configuration within the "
            "joint limits; received link link3's ixy -1e308, the largest of them, on bodies "
            "within 1.52 m of the joints"}),
    [](const auto& info) { return info.param.name; });

// UR5 links made indefinite by a product of inertia, the mass matrix
// indefinite only at some configurations: the 16th and the 9th spread
// configurations are the first to show them.
INSTANTIATE_TEST_SUITE_P(
    Indefinite, ReplacedInertiaTest,
    ::testing::Values(
        // The forearm's product makes the mass matrix indefinite only with
        // the elbow off its limits (+-pi) and off 0: with the elbow at one of
        // these, none of 2,000 random configurations shows it.
        ReplacedInertia{
            "ForearmIndefiniteOnlyWithTheElbowOffItsLimits", testing::Ur5Urdf(),
            R"(<inertia ixx="0.049443313556" ixy="0.0" ixz="0.0" iyy="0.049443313556" iyz="0.0" izz="0.004095"/>)",
            R"(<inertia ixx="0.049443313556" ixy="-0.5643" ixz="0.0" iyy="0.049443313556" iyz="0.0" izz="0.004095"/>)",
            R"(link forearm_link's inertia must leave the mass matrix positive semidefinite; received )"
            R"(ixx="0.049443313556" ixy="-0.5643" ixz="0.0" iyy="0.049443313556" iyz="0.0" izz="0.004095", )"
            R"(whose smallest principal moment is -0.515, and the mass matrix at the joint angles )"
            R"([4.76, -0.99, -2.44, 5.47, 4.74, 5.37] has the eigenvalue -0.0381)"},
        ReplacedInertia{
            "UpperArmIndefiniteFromTheNinthConfiguration", testing::Ur5Urdf(),
            R"(<inertia ixx="0.22689067591" ixy="0.0" ixz="0.0" iyy="0.22689067591" iyz="0.0" izz="0.0151074"/>)",
            R"(<inertia ixx="0.22689067591" ixy="-1.177024524736518" ixz="0.0" iyy="0.22689067591" iyz="0.0" izz="0.0151074"/>)",
            R"(link upper_arm_link's inertia must leave the mass matrix positive semidefinite; received )"
            R"(ixx="0.22689067591" ixy="-1.177024524736518" ixz="0.0" iyy="0.22689067591" iyz="0.0" )"
            R"(izz="0.0151074", whose smallest principal moment is -0.95, and the mass matrix at the joint )"
            R"(angles [1.1, 3.37, -2.94, -1.64, 3.45, -3.26] has the eigenvalue -0.00749)"}),
    [](const auto& info) { return info.param.name; });

// A payload too heavy for double arithmetic fails as the payload's error.
TEST(UrdfValuesTest, PayloadOverflowingTheMassMatrixIsRefused) {
  const testing::ScratchFolder folder;
  const std::string path = folder.Write("payload.urdf", ArmUrdf(ArmValues{}));
  ExpectError([&path] { Load(path, 1e308); }, ErrorCode::InvalidArgument,
              "tcp_payload must leave the mass matrix finite; received 1e+308 kg", "tcp_payload");
  // A modest mass far out overflows it too.
  ExpectError([&path] { Load(path, 1.0, Eigen::Vector3d(0.0, -1e155, 0.5)); }, ErrorCode::InvalidArgument,
              "tcp_payload must leave the mass matrix finite; received 1 kg with its centre of mass at "
              "[0, -1e+155, 0.5] m",
              "tcp_payload");
  EXPECT_NO_THROW(Load(path, 1e100));
}


// Two joints side by side on the base, so that the mass matrix is diagonal:
// "heavy" turns about z with 1.01 kg m^2 (1 kg at 1 m and 0.01 about its
// centre), "light" (0.1 kg on its axis) turns with the inertia a case gives
// about `light_axis`. A case may fix a "cover" link to the light one, give
// the base an inertial, or hang the light joint from the heavy link.
struct BranchValues {
  std::string light_inertia = R"(ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
  std::string light_axis = "1 1 0";
  std::string cover_inertia;  // none when empty
  std::string base_inertia;   // none when empty
  bool light_on_heavy = false;
};

std::string Inertial(const std::string& mass, const std::string& origin, const std::string& inertia) {
  return R"(<inertial><origin xyz=")" + origin + R"("/><mass value=")" + mass + R"("/><inertia )" +
         inertia + "/></inertial>";
}

std::string BranchUrdf(const BranchValues& values) {
  const std::string plain = R"(ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
  const std::string limit = R"(<limit lower="-2.5" upper="2.5" effort="50" velocity="3"/>)";
  std::string urdf = R"(<robot name="branches"><link name="base">)" +
                     (values.base_inertia.empty() ? "" : Inertial("1", "0 0 0", values.base_inertia)) +
                     "</link>";
  urdf += R"(<link name="heavy">)" + Inertial("1", "1 0 0", plain) + "</link>";
  urdf += R"(<joint name="heavy_joint" type="revolute"><parent link="base"/><child link="heavy"/>)"
          R"(<axis xyz="0 0 1"/>)" + limit + "</joint>";
  urdf += R"(<link name="light">)" + Inertial("0.1", "0 0 0", values.light_inertia) + "</link>";
  urdf += R"(<joint name="light_joint" type="revolute"><parent link=")" +
          std::string(values.light_on_heavy ? "heavy" : "base") + R"("/><child link="light"/>)" +
          R"(<origin xyz=")" + (values.light_on_heavy ? "0 0 0" : "0 0.5 0") + R"("/><axis xyz=")" +
          values.light_axis + R"("/>)" + limit + "</joint>";
  if (!values.cover_inertia.empty()) {
    urdf += R"(<link name="cover">)" + Inertial("0.1", "0 0 0", values.cover_inertia) + "</link>";
    urdf += R"(<joint name="cover_joint" type="fixed"><parent link="light"/><child link="cover"/></joint>)";
  }
  return urdf + "</robot>";
}

BranchValues Branches(void (*change)(BranchValues&)) {
  BranchValues values;
  change(values);
  return values;
}

struct BranchCase {
  std::string name;
  BranchValues values;
  std::string reason;  // after "Failed to load URDF model at <path>: "; empty: loads
};

class MassMatrixDefinitenessTest : public ::testing::TestWithParam<BranchCase> {};

// About the axis (1, 1, 0) the light link's moment is (ixx + iyy) / 2 + ixy:
// with ixx = iyy = 0.01 and ixy = -(0.01 + d), the mass matrix's eigenvalue
// -d against its largest diagonal entry 1.01. Exported robots carry link
// inertias outside the physical set that leave the mass matrix positive
// semidefinite (on the fixed base, or about axes they never turn about):
// those load; a clearly negative eigenvalue is refused, naming the link.
TEST_P(MassMatrixDefinitenessTest, RefusesAClearlyIndefiniteMassMatrixNamingTheLink) {
  const BranchCase& branch = GetParam();
  if (branch.reason.empty()) {
    const testing::ScratchFolder folder;
    EXPECT_NO_THROW(Load(folder.Write("robot.urdf", BranchUrdf(branch.values))));
    return;
  }
  ExpectRefusedSayingWhy(BranchUrdf(branch.values), branch.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MassMatrixDefinitenessTest,
    ::testing::Values(
        BranchCase{"Physical", BranchValues{}, ""},
        BranchCase{"RoundingBelowZeroLoads", Branches([](BranchValues& v) {
                     v.light_inertia = R"(ixx="0.01" ixy="-0.0100001" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
                   }),
                   ""},
        BranchCase{"JustPastTheToleranceIsRefused", Branches([](BranchValues& v) {
                     v.light_inertia = R"(ixx="0.01" ixy="-0.010002" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
                   }),
                   R"(link light's inertia must leave the mass matrix positive semidefinite; )"
                   R"(received ixx="0.01" ixy="-0.010002" ixz="0" iyy="0.01" iyz="0" izz="0.01", )"
                   R"(whose smallest principal moment is -2e-06, and the mass matrix at the neutral )"
                   R"(configuration has the eigenvalue -2e-06)"},
        BranchCase{"GrosslyIndefiniteLinkIsRefused", Branches([](BranchValues& v) {
                     v.light_inertia = R"(ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
                   }),
                   R"(link light's inertia must leave the mass matrix positive semidefinite; )"
                   R"(received ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01", )"
                   R"(whose smallest principal moment is -0.99, and the mass matrix at the neutral )"
                   R"(configuration has the eigenvalue -0.99)"},
        // The body the joint moves carries both links; the indefinite one is named.
        BranchCase{"LinkFixedToTheMovingOneIsNamed", Branches([](BranchValues& v) {
                     v.cover_inertia = R"(ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
                   }),
                   R"(link cover's inertia must leave the mass matrix positive semidefinite; )"
                   R"(received ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01", )"
                   R"(whose smallest principal moment is -0.99, and the mass matrix at the neutral )"
                   R"(configuration has the eigenvalue -0.98)"},
        BranchCase{"IndefiniteBaseLoads", Branches([](BranchValues& v) {
                     v.base_inertia = R"(ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
                   }),
                   ""},
        BranchCase{"IndefiniteAcrossAnAxisItNeverTurnsAboutLoads", Branches([](BranchValues& v) {
                     v.light_inertia = R"(ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
                     v.light_axis = "0 0 1";
                   }),
                   ""},
        // Hung from the heavy link and turning about x, the light link meets
        // the heavy joint's z axis as (0, sin q, cos q): ixy enters the mass
        // matrix only once q is off 0. The first spread configuration puts
        // the joints at -2.5 + 5 frac(1/2 + 1/p) and -2.5 + 5 frac(1/2 + 1/p^2),
        // p = 1.3247 the root of x^3 = x + 1.
        BranchCase{"IndefiniteOnlyAwayFromTheNeutralConfigurationIsRefused",
                   Branches([](BranchValues& v) {
                     v.light_inertia = R"(ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01")";
                     v.light_axis = "1 0 0";
                     v.light_on_heavy = true;
                   }),
                   R"(link light's inertia must leave the mass matrix positive semidefinite; )"
                   R"(received ixx="0.01" ixy="-1" ixz="0" iyy="0.01" iyz="0" izz="0.01", )"
                   R"(whose smallest principal moment is -0.99, and the mass matrix at the joint )"
                   R"(angles [-1.23, -2.15] has the eigenvalue -0.462)"}),
    [](const auto& info) { return info.param.name; });

// A robot of revolute joints given as (joint, parent link, child link), its
// links declared in the order the joints first name them, "base" first.
struct TreeJoint {
  std::string name;
  std::string parent;
  std::string child;
};

std::string TreeUrdf(const std::vector<TreeJoint>& joints) {
  std::vector<std::string> links{"base"};
  for (const TreeJoint& joint : joints) {
    for (const std::string& link : {joint.parent, joint.child}) {
      if (std::find(links.begin(), links.end(), link) == links.end()) {
        links.push_back(link);
      }
    }
  }
  std::string urdf = R"(<robot name="tree">)";
  for (const std::string& link : links) {
    urdf += "<link name=\"" + link + "\">" +
            Inertial("1", "0.1 0 0", R"(ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01")") +
            "</link>";
  }
  for (const TreeJoint& joint : joints) {
    urdf += "<joint name=\"" + joint.name + R"(" type="revolute"><parent link=")" + joint.parent +
            R"("/><child link=")" + joint.child +
            R"("/><origin xyz="0.3 0 0"/><axis xyz="0 0 1"/>)"
            R"(<limit lower="-2" upper="2" effort="10" velocity="1"/></joint>)";
  }
  return urdf + "</robot>";
}

struct TreeCase {
  std::string name;
  std::vector<TreeJoint> joints;
  std::string reason;  // after "Failed to load URDF model at <path>: "
};

class JointTreeTest : public ::testing::TestWithParam<TreeCase> {};

// pinocchio's parser walks the joints from the root link, once per joint: a
// link with two parents would be built twice, and a loop walked until the
// stack overflows (the process dies). Each is refused before the parser
// sees it, naming the links and joints at fault.
TEST_P(JointTreeTest, JointsThatFormNoTreeAreRefusedNamingTheLink) {
  const TreeCase& tree = GetParam();
  ExpectRefusedSayingWhy(TreeUrdf(tree.joints), tree.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JointTreeTest,
    ::testing::Values(
        // link1 hangs from the base and from link2, its own child.
        TreeCase{"TwoParentsClosingALoop",
                 {{"j0", "base", "link1"}, {"j1", "link1", "link2"}, {"c", "link2", "link1"}},
                 "link link1 is the child of two joints, j0 and c: the joints must form a tree"},
        TreeCase{"TwoParentsWithoutALoop",
                 {{"j0", "base", "a"}, {"j1", "base", "b"}, {"j2", "b", "a"}},
                 "link a is the child of two joints, j0 and j2: the joints must form a tree"},
        TreeCase{"LinkItsOwnChild",
                 {{"j0", "base", "a"}, {"j1", "a", "a"}},
                 "joint j1 has link a as both parent and child: the joints must form a tree"},
        // Beside a tree, a loop that no joint from the root reaches.
        TreeCase{"TwoLinkLoop",
                 {{"j0", "base", "a"}, {"jb", "b", "c"}, {"jc", "c", "b"}},
                 "the joints jc, jb close a loop through the links c, b: the joints must form a tree"},
        TreeCase{"ThreeLinkLoop",
                 {{"j0", "base", "a"}, {"jb", "b", "c"}, {"jc", "c", "d"}, {"jd", "d", "b"}},
                 "the joints jc, jd, jb close a loop through the links c, d, b: the joints must "
                 "form a tree"},
        // The root link closes the loop: no link is left without a parent.
        TreeCase{"LoopThroughTheBase",
                 {{"j0", "base", "a"}, {"j1", "a", "b"}, {"j2", "b", "base"}},
                 "the joints j1, j2, j0 close a loop through the links a, b, base: the joints must "
                 "form a tree"},
        // Joint jd's parent leads up into the loop, not to the root.
        TreeCase{"JointBelowALoop",
                 {{"jd", "b", "d"}, {"j0", "base", "a"}, {"jb", "b", "c"}, {"jc", "c", "b"}},
                 "the joints jb, jc close a loop through the links b, c: the joints must form a tree"}),
    [](const auto& info) { return info.param.name; });

std::string ReplacedEverywhere(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct NameCase {
  std::string name;
  std::string from;  // replaced everywhere in the arm's text
  std::string to;
  std::string reason;
};

class UrdfNamesTest : public ::testing::TestWithParam<NameCase> {};

// Joint and link names become the names callers read as text: one that is
// not UTF-8 would load and then fail every read. The refusal escapes the
// bytes, as every quote of the file's text does.
TEST_P(UrdfNamesTest, TextThatIsNotUtf8IsRefusedWithItsBytesEscaped) {
  const NameCase& name = GetParam();
  ExpectRefusedSayingWhy(ReplacedEverywhere(ArmUrdf(ArmValues{}), name.from, name.to), name.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrdfNamesTest,
    ::testing::Values(
        NameCase{"MovableJoint", R"("j1")", "\"j\xE9\"", R"(joint name must be UTF-8 text; received "j\xE9")"},
        NameCase{"FixedJoint", R"("f")", "\"f\xC3\"", R"(joint name must be UTF-8 text; received "f\xC3")"},
        NameCase{"MovingLink", R"("l1")", "\"l\xFF\"", R"(link name must be UTF-8 text; received "l\xFF")"},
        NameCase{"ToolFrame", R"("tool0")", "\"tool\xED\xA0\x80\"",
                 R"(link name must be UTF-8 text; received "tool\xED\xA0\x80")"},
        NameCase{"MassText", R"(<mass value="1.0"/>)", "<mass value=\"1\xE9\"/>",
                 R"(link l0's inertial mass must be a finite number; received "1\xE9")"}),
    [](const auto& info) { return info.param.name; });

// Names that are UTF-8 load and read back byte for byte.
TEST(UrdfNamesTest, Utf8NamesLoadAsWritten) {
  const testing::ScratchFolder folder;
  std::string text = ReplacedEverywhere(ArmUrdf(ArmValues{}), R"("j1")", "\"\xC3\xA9lbow\"");
  text = ReplacedEverywhere(text, R"("tool0")", "\"\xE5\xB7\xA5\xE5\x85\xB7\"");
  const Dynamics robot = Load(folder.Write("arm.urdf", text));
  EXPECT_EQ(robot.joint_names().back(), "\xC3\xA9lbow");
  EXPECT_EQ(robot.link_names().back(), "\xE5\xB7\xA5\xE5\x85\xB7");
}

// The URDF parser says why it refuses a file through console_bridge's output
// handler, which the program may have replaced with one of its own. A load
// keeps its parser's messages (they make its reason) and writes nothing; every
// other message still reaches the program's handler.
class RecordingHandler : public console_bridge::OutputHandler {
 public:
  void log(const std::string& text, console_bridge::LogLevel, const char*, int) override {
    texts.push_back(text);
  }
  std::vector<std::string> texts;
};

TEST(ParserMessagesTest, ALoadKeepsItsParserMessagesAndPassesOnEveryOther) {
  RecordingHandler handler;
  console_bridge::OutputHandler* const previous = console_bridge::getOutputHandler();
  console_bridge::useOutputHandler(&handler);
  const testing::ScratchFolder folder;
  const std::string path = folder.Write(
      "robot.urdf", ReplacedEverywhere(ArmUrdf(ArmValues{}), R"(<child link="l1"/>)",
                                       R"(<child link="nosuch"/>)"));
  ::testing::internal::CaptureStderr();
  ExpectError([&path] { Load(path); }, ErrorCode::Internal,
              "Failed to load URDF model at " + path +
                  ": Failed to build tree: child link [nosuch] of joint [j1] not found",
              "urdf_path");
  console_bridge::log(__FILE__, __LINE__, console_bridge::CONSOLE_BRIDGE_LOG_ERROR, "after the load");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The program's handler may have been put back behind the one that keeps
  // the messages of loads: it gets what was logged outside the load.
  console_bridge::useOutputHandler(previous);
  EXPECT_EQ(handler.texts, std::vector<std::string>{"after the load"});
}

// The parser descends one call per joint on the calling thread's stack: a
// thread whose stack cannot hold a chain is refused before the parser starts,
// where it overflowed the stack, and loads robots that fit.
TEST(ParserStackTest, AThreadWhoseStackCannotHoldTheChainIsRefused) {
  const testing::ScratchFolder folder;
  std::string chain = R"(<robot name="chain"><link name="c0"/>)";
  for (int k = 1; k <= 300; ++k) {
    chain += "<link name=\"c" + std::to_string(k) + "\"/><joint name=\"q" + std::to_string(k) +
             "\" type=\"fixed\"><parent link=\"c" + std::to_string(k - 1) +
             "\"/><child link=\"c" + std::to_string(k) + "\"/></joint>";
  }
  chain += R"(<link name="tip"/><joint name="qt" type="continuous"><parent link="c300"/>)"
           R"(<child link="tip"/><axis xyz="0 0 1"/></joint></robot>)";
  const std::string deep = folder.Write("deep.urdf", chain);
  struct Outcome {
    std::string deep;
    std::uint64_t ur5_joints = 0;
  } outcome;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 768 * 1024), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    auto& [path, result] = *static_cast<std::pair<std::string, Outcome>*>(argument);
    try {
      Load(path);
    } catch (const native::Error& error) {
      result.deep = error.what();
    }
    result.ur5_joints = Load(testing::Ur5Urdf()).model().joint_count();
    return nullptr;
  };
  std::pair<std::string, Outcome> argument{deep, {}};
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &argument), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  const std::string prefix = "Failed to load URDF model at " + deep +
                             ": link tip lies 301 joints below the root link c0, more than the ";
  EXPECT_EQ(argument.second.deep.rfind(prefix, 0), 0U) << argument.second.deep;
  EXPECT_NE(argument.second.deep.find(" the calling thread's stack holds while the URDF parser "
                                      "descends them"),
            std::string::npos);
  EXPECT_EQ(argument.second.ur5_joints, 6U);
  EXPECT_EQ(Load(deep).model().joint_count(), 1U);
}

// A loop of symbolic links is named as the model files name it.
TEST(DynamicsModelTest, ALoopOfSymbolicLinksIsNamed) {
  const testing::ScratchFolder folder;
  const std::filesystem::path link = folder.path() / "loop.urdf";
  std::filesystem::create_symlink(link, link);
  ExpectError([&link] { Load(link.string()); }, ErrorCode::NotFound,
              "URDF file not found at " + link.string() + ": Too many levels of symbolic links",
              "urdf_path");
}

}  // namespace
}  // namespace vantrel::util
