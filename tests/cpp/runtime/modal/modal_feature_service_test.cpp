// Network features of a real arm (UR5) against an independent computation
// from the Dynamics outputs and the feature schema; construction checks and
// the feature-name rules.

#include <cmath>

#include <gtest/gtest.h>

#include "../modal_test_support.hpp"
#include "vantrel/control/runtime/modal_feature_service.hpp"

namespace vantrel::control::runtime::testing {
namespace {

using native::ErrorCode;

// The polar origin used by the features lies at (0, kSide, kHeight). PolarDegMm below uses the
// same constants, so the reference stays in step with every service built here.
constexpr double kSide = 0.35;
constexpr double kHeight = 0.12;

// A default BundleLayout is the legacy schema. Each of its six axes gets three features: v_deg,
// r_mm and inertia.
BundleLayout LegacySpec() { return BundleLayout{}; }

// A named schema whose two base joints come first as angle features. Its reference angles (0.3,
// -1.1) are the same values the tests pass as `references`.
BundleLayout NamedSpec() {
  BundleLayout layout;
  layout.feature_names = {"j0_rad", "j1_rad", "v_deg", "r_mm", "inertia"};
  layout.feature_units = {"rad", "rad", "deg", "mm", "kg_m2"};
  layout.base_joint_count = 2;
  layout.reference_angles = {0.3, -1.1};
  return layout;
}

class FeatureServiceTest : public ::testing::Test {
 protected:
  // The URDF model and its workspace are shared by every service the fixture makes.
  FeatureServiceTest()
      : dynamics_(Ur5Urdf(), std::nullopt, 0.0, Eigen::Vector3d::Zero()),
        workspace_(dynamics_.model()) {}

  model::ModelBundle LoadBundle(const BundleLayout& layout) {
    // Each load gets its own numbered subdirectory, so several bundles in one test do not
    // overwrite each other.
    const auto directory = directory_.path() / std::to_string(bundle_counter_++);
    fixtures::fs::create_directories(directory);
    WriteBundle(directory, layout);
    return model::ModelBundle::Load(directory);
  }

  ModalFeatureService MakeService(const model::ModelBundle& bundle, std::uint64_t axes = 6,
                                  std::uint64_t joints = 6,
                                  Eigen::VectorXd train = Eigen::Vector3d(0.2, -0.9, 1.1),
                                  std::optional<Eigen::VectorXd> translation = std::nullopt) {
    // The defaults use six axes and six joints. The training base angles form a three-joint
    // prefix, (0.2, -0.9, 1.1), and there is no frame translation.
    return ModalFeatureService("ur5", bundle, dynamics_, workspace_, axes, joints, kSide, kHeight,
                               std::move(train), std::move(translation));
  }

  // --- independent reference: Dynamics outputs and the schema ---
  Eigen::Vector3d Fk(const Eigen::VectorXd& q) {
    // A fresh scratch workspace keeps the reference computation apart from the service's
    // workspace_.
    util::DynamicsWorkspace scratch(dynamics_.model());
    return dynamics_.GetForwardKinematics(q, scratch).first;
  }
  Eigen::VectorXd InertiaDiagonal(const Eigen::VectorXd& q) {
    util::DynamicsWorkspace scratch(dynamics_.model());
    return dynamics_.GetMassMatrix(q, scratch).diagonal();
  }
  static Eigen::VectorXd WithPrefix(Eigen::VectorXd q, const Eigen::VectorXd& prefix) {
    // Overwrites only the leading joints. For example, q = (0.4, -1.3, 1.7, ...) with prefix (0.3,
    // -1.1) becomes (0.3, -1.1, 1.7, ...).
    q.head(prefix.size()) = prefix;
    return q;
  }
  // (v_deg, r_mm) of a training-frame TCP.
  static std::pair<double, double> PolarDegMm(const Eigen::Vector3d& p) {
    // Horizontal distance is taken from (0, kSide) in the xy plane, and height is measured from
    // kHeight. v is the elevation angle in degrees and r is the distance in millimetres. For
    // example, (0, kSide, kHeight + 1) gives v = 90 and r = 1000.
    const double horizontal = std::sqrt(p.x() * p.x() + (kSide - p.y()) * (kSide - p.y()));
    const double vertical = p.z() - kHeight;
    return {std::atan2(vertical, horizontal) * 180.0 / M_PI,
            std::sqrt(horizontal * horizontal + vertical * vertical) * 1000.0};
  }
  Eigen::Vector3d TrainingTcp(const RobotState& state, const Eigen::VectorXd& base,
                              const std::optional<Eigen::VectorXd>& translation) {
    // A measured TCP takes precedence, and forward kinematics is used only when none is given.
    const Eigen::Vector3d tcp = state.tcp_position ? Eigen::Vector3d(*state.tcp_position)
                                                   : Fk(state.joint_angles);
    // Moves the TCP by how far forward kinematics shifts when the base joints are set to the
    // training angles. For base angles equal to the state's own, the shift is zero. The optional
    // translation is then added.
    Eigen::Vector3d moved = tcp + Fk(WithPrefix(state.joint_angles, base)) - Fk(state.joint_angles);
    if (translation) {
      moved += *translation;
    }
    return moved;
  }

  util::Dynamics dynamics_;
  util::DynamicsWorkspace workspace_;
  TemporaryDirectory directory_;
  int bundle_counter_ = 0;
};

std::vector<RobotState> SomeStates() {
  // The three states cover a computed TCP, a measured TCP and the all-zero home pose.
  RobotState moving{(Eigen::VectorXd(6) << 0.4, -1.3, 1.7, -0.9, 1.2, -0.3).finished(), std::nullopt};
  RobotState measured{(Eigen::VectorXd(6) << -0.7, -0.8, 1.1, -1.6, -1.4, 0.9).finished(),
                      Eigen::Vector3d(0.31, -0.22, 0.45)};
  RobotState home{Eigen::VectorXd::Zero(6), std::nullopt};
  return {moving, measured, home};
}

void ExpectFeature(float actual, double expected, const std::string& what) {
  // Features are floats, so the tolerance is relative, with a floor of 1. An expected 500 mm
  // allows 1e-3, and any value up to 1 allows 2e-6.
  EXPECT_NEAR(actual, expected, 2e-6 * std::max(1.0, std::abs(expected))) << what;
}

TEST_F(FeatureServiceTest, LegacyFeaturesMatchKinematicsAndMassMatrix) {
  const auto bundle = LoadBundle(LegacySpec());
  const Eigen::VectorXd train = Eigen::Vector3d(0.2, -0.9, 1.1);
  const Eigen::VectorXd translation = Eigen::Vector3d(0.01, -0.02, 0.03);
  // The same checks run without a translation and with one, so both branches of TrainingTcp are
  // compared.
  for (const auto& shift : {std::optional<Eigen::VectorXd>(), std::optional(translation)}) {
    auto service = MakeService(bundle, 6, 6, train, shift);
    const auto states = SomeStates();
    const auto features = service.Build(states);
    ASSERT_EQ(features.size(), states.size());
    for (std::size_t s = 0; s < states.size(); ++s) {
      ASSERT_EQ(features[s].rows(), 6);
      ASSERT_EQ(features[s].cols(), 3);
      // Legacy rows share one TCP, so every axis must carry the same v_deg and r_mm. Only the
      // inertia column differs per axis.
      const auto [v_deg, r_mm] = PolarDegMm(TrainingTcp(states[s], train, shift));
      const Eigen::VectorXd inertia = InertiaDiagonal(states[s].joint_angles);
      for (Eigen::Index axis = 0; axis < 6; ++axis) {
        const std::string at = "state " + std::to_string(s) + " axis " + std::to_string(axis);
        ExpectFeature(features[s](axis, 0), v_deg, "v_deg " + at);
        ExpectFeature(features[s](axis, 1), r_mm, "r_mm " + at);
        ExpectFeature(features[s](axis, 2), inertia[axis], "inertia " + at);
      }
    }
  }
}

TEST_F(FeatureServiceTest, NamedFeaturesSplitBaseAxesFromTheOthers) {
  const auto bundle = LoadBundle(NamedSpec());
  // The train angles argument is ignored for named schemas: empty is fine.
  auto service = MakeService(bundle, 6, 6, Eigen::VectorXd(0));
  const Eigen::VectorXd references = Eigen::Vector2d(0.3, -1.1);
  const auto states = SomeStates();
  const auto features = service.Build(states);
  for (std::size_t s = 0; s < states.size(); ++s) {
    ASSERT_EQ(features[s].cols(), 5);
    const RobotState& state = states[s];
    // Base axes see the state's TCP moved by the reference angles.
    const auto [actual_v, actual_r] = PolarDegMm(TrainingTcp(state, references, std::nullopt));
    // The reference state: base joints at the training angles, TCP from kinematics.
    const auto [reference_v, reference_r] =
        PolarDegMm(Fk(WithPrefix(state.joint_angles, references)));
    // Inertia always comes from the actual joint angles, on base and non-base axes alike.
    const Eigen::VectorXd inertia = InertiaDiagonal(state.joint_angles);
    for (Eigen::Index axis = 0; axis < 6; ++axis) {
      const bool base_axis = axis < 2;
      const std::string at = "state " + std::to_string(s) + " axis " + std::to_string(axis);
      ExpectFeature(features[s](axis, 0), base_axis ? state.joint_angles[0] : references[0], "j0 " + at);
      ExpectFeature(features[s](axis, 1), base_axis ? state.joint_angles[1] : references[1], "j1 " + at);
      ExpectFeature(features[s](axis, 2), base_axis ? actual_v : reference_v, "v " + at);
      ExpectFeature(features[s](axis, 3), base_axis ? actual_r : reference_r, "r " + at);
      ExpectFeature(features[s](axis, 4), inertia[axis], "inertia " + at);
    }
  }
  // An empty state list yields an empty feature list without error.
  EXPECT_TRUE(service.Build({}).empty());
}

// A named schema's row holds, bit for bit, the network inputs ComputeNnInputs
// gives the state (base axes) and its reference base state (the others).
TEST_F(FeatureServiceTest, NamedFeaturesAreTheNnInputsOfStateAndReferenceExactly) {
  const auto bundle = LoadBundle(NamedSpec());
  const Eigen::VectorXd references = Eigen::Vector2d(0.3, -1.1);
  const Eigen::VectorXd translation = Eigen::Vector3d(0.01, -0.02, 0.03);
  for (const auto& shift : {std::optional<Eigen::VectorXd>(), std::optional(translation)}) {
    auto service = MakeService(bundle, 6, 6, Eigen::VectorXd(0), shift);
    const auto states = SomeStates();
    const auto features = service.Build(states);
    for (std::size_t s = 0; s < states.size(); ++s) {
      // Base axes are compared with the inputs computed from the state itself. The other axes are
      // compared with the inputs of its reference base state.
      const NnInputs actual = service.ComputeNnInputs(states[s], references);
      const NnInputs reference =
          service.ComputeNnInputs(service.ReferenceBaseState(states[s], references), references);
      for (Eigen::Index axis = 0; axis < 6; ++axis) {
        const NnInputs& seen = axis < 2 ? actual : reference;
        // Exact equality: the feature is the float of v_rad converted to degrees, and likewise r_m
        // converted to millimetres below.
        EXPECT_EQ(features[s](axis, 2), static_cast<float>(seen.v_rad * 180.0 / M_PI))
            << s << "," << axis;
        EXPECT_EQ(features[s](axis, 3), static_cast<float>(seen.r_m * 1000.0)) << s << "," << axis;
        EXPECT_EQ(features[s](axis, 4), static_cast<float>(actual.inertia[axis])) << s << "," << axis;
      }
    }
  }
}

TEST_F(FeatureServiceTest, NnInputsAndTransformPieces) {
  const auto bundle = LoadBundle(LegacySpec());
  auto service = MakeService(bundle);
  EXPECT_EQ(service.num_axes(), 6U);
  EXPECT_EQ(service.num_joints(), 6U);

  // The point lies straight above the origin, so the horizontal distance is 0. That gives v = π/2
  // and r = 1 m.
  const auto [v, r] = service.CartesianToPolar(Eigen::Vector3d(0.0, kSide, kHeight + 1.0));
  EXPECT_DOUBLE_EQ(v, M_PI / 2);
  EXPECT_DOUBLE_EQ(r, 1.0);
  ExpectError([&] { service.CartesianToPolar(Eigen::Vector2d(0, 0)); }, ErrorCode::InvalidShape,
              "xyz must have shape (3,)", "xyz");

  const RobotState state = SomeStates()[0];
  const Eigen::Vector3d tcp(0.1, 0.2, 0.3);
  // Base angles equal to the state's own: the TCP is unchanged.
  EXPECT_TRUE(service.TransformToTrainingFrame(state.joint_angles, tcp, state.joint_angles.head(2))
                  .isApprox(tcp, 1e-12));
  EXPECT_TRUE(service.ComputeForwardKinematics(state.joint_angles).isApprox(Fk(state.joint_angles)));
  EXPECT_TRUE(service.ComputeInertia(state.joint_angles).isApprox(InertiaDiagonal(state.joint_angles)));
  ExpectError([&] { service.ComputeForwardKinematics(Eigen::VectorXd::Zero(5)); },
              ErrorCode::InvalidShape, "joint_angles length mismatch", "joint_angles");

  // The measured TCP passed in here is dropped from the reference state, so that state's TCP comes
  // from kinematics.
  const auto reference = service.ReferenceBaseState(RobotState{state.joint_angles, tcp},
                                                    Eigen::Vector2d(9, 8));
  EXPECT_EQ(reference.joint_angles.head(2), Eigen::Vector2d(9, 8));
  EXPECT_EQ(reference.joint_angles.tail(4), state.joint_angles.tail(4));
  EXPECT_FALSE(reference.tcp_position.has_value());

  // Misuse that would otherwise write past the vectors is refused.
  ExpectError([&] { service.ReferenceBaseState(state, Eigen::VectorXd::Zero(7)); },
              ErrorCode::InvalidShape, "base_angles must not be longer than joint_angles",
              "base_angles");
  ExpectError([&] { service.TransformToTrainingFrame(state.joint_angles, Eigen::Vector2d(0, 0), Eigen::Vector2d(0, 0)); },
              ErrorCode::InvalidShape, "tcp_position must have shape (3,)", "tcp_position");

  // Only the two named base angles form the prefix here. The fixture's three-element train vector
  // plays no role in this call.
  const NnInputs inputs = service.ComputeNnInputs(state, Eigen::VectorXd(Eigen::Vector2d(0.3, -1.1)));
  const auto [v_deg, r_mm] = PolarDegMm(TrainingTcp(state, Eigen::Vector2d(0.3, -1.1), std::nullopt));
  EXPECT_NEAR(inputs.v_rad * 180.0 / M_PI, v_deg, 1e-9);
  EXPECT_NEAR(inputs.r_m * 1000.0, r_mm, 1e-9);
  const std::string prefix = "train_base_angles_rad must be a finite joint prefix";
  // The prefix must be nonempty, no longer than the joint vector and finite.
  ExpectError([&] { service.ComputeNnInputs(state, Eigen::VectorXd(0)); }, ErrorCode::InvalidShape,
              prefix);
  ExpectError([&] { service.ComputeNnInputs(state, Eigen::VectorXd::Zero(7)); },
              ErrorCode::InvalidShape, prefix);
  ExpectError([&] { service.ComputeNnInputs(state, Eigen::VectorXd(Eigen::Vector2d(0, NAN))); },
              ErrorCode::InvalidShape, prefix);
}

TEST_F(FeatureServiceTest, StateChecks) {
  const auto bundle = LoadBundle(LegacySpec());
  auto service = MakeService(bundle);
  const RobotState good = SomeStates()[0];
  const auto build = [&](RobotState state) {
    // The lambda captures the state by value, so each error check runs Build on its own copy.
    return [&service, state] { service.Build({state}); };
  };
  // Checks cover joint count, finite joint angles, and a measured TCP that must have three entries
  // and be finite.
  ExpectError(build(RobotState{Eigen::VectorXd::Zero(5), std::nullopt}), ErrorCode::InvalidShape,
              "state joint_angles length mismatch", "state.joint_angles");
  ExpectError(build(RobotState{Eigen::VectorXd::Constant(6, NAN), std::nullopt}),
              ErrorCode::InvalidArgument, "state joint_angles must be finite", "state.joint_angles");
  ExpectError(build(RobotState{good.joint_angles, Eigen::Vector2d(0, 0)}), ErrorCode::InvalidShape,
              "TCP position must have shape (3,) and be finite", "state.tcp_position");
  ExpectError(build(RobotState{good.joint_angles, Eigen::Vector3d(0, INFINITY, 0)}),
              ErrorCode::InvalidShape, "TCP position must have shape (3,) and be finite",
              "state.tcp_position");
  // A bad state anywhere fails the whole list.
  ExpectError([&] { service.Build({good, RobotState{Eigen::VectorXd::Zero(2), std::nullopt}}); },
              ErrorCode::InvalidShape, "state joint_angles length mismatch", "state.joint_angles");
}

TEST_F(FeatureServiceTest, ConstructionChecksInOrder) {
  const auto legacy = LoadBundle(LegacySpec());
  const std::string inconsistent = "num_axes and num_joints are inconsistent";
  // Judged before the bundle (6 axes) or the dynamics (6 joints) are compared.
  ExpectError([&] { MakeService(legacy, 0, 6); }, ErrorCode::InvalidArgument, inconsistent);
  ExpectError([&] { MakeService(legacy, 3, 0); }, ErrorCode::InvalidArgument, inconsistent);
  ExpectError([&] { MakeService(legacy, 7, 6); }, ErrorCode::InvalidArgument, inconsistent);
  // Five axes are consistent with six joints, so the next check, against the bundle's six axes, is
  // the one that fails.
  ExpectError([&] { MakeService(legacy, 5, 6); }, ErrorCode::InvalidShape,
              "model axis count must match num_axes", "num_axes");
  // This configuration passes the axis checks and is stopped by the dynamics, which has six
  // joints.
  ExpectError([&] { MakeService(legacy, 6, 7); }, ErrorCode::InvalidShape,
              "dynamics joint count must match num_joints", "num_joints");

  BundleLayout wide_base = NamedSpec();
  wide_base.axes = 2;
  wide_base.feature_names = {"j0_rad", "j1_rad", "j2_rad", "v_deg"};
  wide_base.feature_units = {"rad", "rad", "rad", "deg"};
  wide_base.base_joint_count = 3;
  wide_base.reference_angles = {0.1, 0.2, 0.3};
  const auto wide = LoadBundle(wide_base);
  // Three base joints do not fit a two-axis runtime, even though there are six joints.
  ExpectError([&] { MakeService(wide, 2, 6); }, ErrorCode::InvalidShape,
              "model base_joint_count exceeds runtime dimensions");

  ExpectError(
      [&] {
        // A NaN side length is refused.
        ModalFeatureService("x", legacy, dynamics_, workspace_, 6, 6, NAN, 0.0,
                            Eigen::Vector2d(0, 0), std::nullopt);
      },
      ErrorCode::InvalidArgument, "feature geometry must be finite");
  const std::string prefix = "train_base_angles_rad must be a finite nonempty joint prefix";
  // For the legacy schema, the train prefix must be nonempty, at most six joints long and finite.
  ExpectError([&] { MakeService(legacy, 6, 6, Eigen::VectorXd(0)); }, ErrorCode::InvalidShape, prefix);
  ExpectError([&] { MakeService(legacy, 6, 6, Eigen::VectorXd::Zero(7)); }, ErrorCode::InvalidShape,
              prefix);
  ExpectError([&] { MakeService(legacy, 6, 6, Eigen::VectorXd(Eigen::Vector2d(0, INFINITY))); },
              ErrorCode::InvalidShape, prefix);
  // A named schema without base joints has no reference angles to train with.
  BundleLayout no_base;
  no_base.feature_names = {"r_mm", "v_deg", "inertia"};
  no_base.feature_units = {"mm", "deg", "kg_m2"};
  const auto unnamed_base = LoadBundle(no_base);
  // A named schema without base joints is refused even with a valid three-angle train vector.
  ExpectError([&] { MakeService(unnamed_base, 6, 6, Eigen::Vector3d(1, 2, 3)); },
              ErrorCode::InvalidShape, prefix);
  const std::string translation = "feature_frame_translation_m must have shape (3,)";
  // The frame translation, when given, must have three entries, and the NaN case below must be
  // finite as well.
  ExpectError([&] { MakeService(legacy, 6, 6, Eigen::Vector2d(0, 0), Eigen::Vector2d(0, 0)); },
              ErrorCode::InvalidShape, translation);
  ExpectError([&] { MakeService(legacy, 6, 6, Eigen::Vector2d(0, 0), Eigen::Vector3d(0, NAN, 0)); },
              ErrorCode::InvalidShape, translation);
}

TEST(ModalFeatureNames, BaseFeatureIndex) {
  // Names match j<digits>_rad exactly and case-sensitively. Leading zeros are allowed, so j07_rad
  // is 7. A sign, no digits, another suffix or a missing underscore gives an empty result.
  EXPECT_EQ(ModalFeatureService::BaseFeatureIndex("j0_rad"), 0U);
  EXPECT_EQ(ModalFeatureService::BaseFeatureIndex("j07_rad"), 7U);
  EXPECT_EQ(ModalFeatureService::BaseFeatureIndex("j12_rad"), 12U);
  for (const char* name : {"J0_rad", "j_rad", "jx_rad", "j0_deg", "j0rad", "j-1_rad", "v_deg", ""}) {
    EXPECT_FALSE(ModalFeatureService::BaseFeatureIndex(name).has_value()) << name;
  }
  // A number too large to parse is not treated as a non-match. It surfaces as std::out_of_range.
  EXPECT_THROW(ModalFeatureService::BaseFeatureIndex("j99999999999999999999999_rad"),
               std::out_of_range);
}

TEST_F(FeatureServiceTest, RuntimeFeatureValue) {
  const auto bundle = LoadBundle(LegacySpec());
  auto service = MakeService(bundle);
  const Eigen::VectorXd base = Eigen::Vector2d(0.5, -0.25);
  // jN_rad selects base[N], so j1_rad gives -0.25. v_deg, r_mm and inertia return the three
  // trailing arguments, in that order.
  EXPECT_EQ(service.RuntimeFeatureValue("j1_rad", base, 1, 2, 3), -0.25);
  EXPECT_EQ(service.RuntimeFeatureValue("v_deg", base, 1, 2, 3), 1);
  EXPECT_EQ(service.RuntimeFeatureValue("r_mm", base, 1, 2, 3), 2);
  EXPECT_EQ(service.RuntimeFeatureValue("inertia", base, 1, 2, 3), 3);
  // With only two base angles, index 3 is refused as a shape error naming the feature.
  ExpectError([&] { service.RuntimeFeatureValue("j3_rad", base, 1, 2, 3); },
              ErrorCode::InvalidShape, "base-angle feature exceeds available angles", "j3_rad");
  // Names that are malformed or have the wrong case are refused as unsupported, naming the
  // feature.
  for (const char* name : {"J0_rad", "j_rad", "jx_rad", "Inertia"}) {
    ExpectError([&] { service.RuntimeFeatureValue(name, base, 1, 2, 3); },
                ErrorCode::InvalidArgument, "unsupported shaper runtime feature", name);
  }
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
