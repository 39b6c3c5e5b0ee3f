/*
 * Turns robot states into the per-axis inputs of a modal network. For each state, the joint angles
 * give a mass-matrix diagonal and a TCP position. The TCP is moved into a training frame where the
 * base joints sit at reference angles, then becomes an elevation angle and a distance from a point
 * fixed by side_length_m and base_height_m. Build fills one float matrix per state: three fixed
 * columns for a legacy schema, otherwise one column per schema-named feature. Every forward
 * kinematics and mass-matrix call shares one dynamics workspace held by pointer, along with the
 * schema and dynamics, so these must outlive the service.
 */
#include "vantrel/control/runtime/modal_feature_service.hpp"

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "runtime_checks.hpp"

namespace vantrel::control::runtime {
namespace {

using checks::RequireArgument;
using checks::RequireShape;

// Used only for the radian-to-degree conversion: multiplying by 180 / kPi turns 0.675 rad into
// about 38.7 deg.
constexpr double kPi = 3.141592653589793;

// Copies the values into an owned Eigen vector through a map over the vector's buffer; an empty
// vector gives a zero-length result.
Eigen::VectorXd ToVector(const std::vector<double>& values) {
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// joint_angles with its leading entries replaced by base_angles. Longer base
// angles would write past the joint vector: refused.
Eigen::VectorXd WithBaseAngles(const Eigen::VectorXd& joint_angles,
                               const Eigen::VectorXd& base_angles) {
  RequireShape(base_angles.size() <= joint_angles.size(),
               "base_angles must not be longer than joint_angles", "base_angles");
  // Works on a copy, so the caller's vector is untouched; base_angles of length 2 on a 6-joint
  // vector change joints 0 and 1 and leave 2 to 5 as they were.
  Eigen::VectorXd moved = joint_angles;
  moved.head(base_angles.size()) = base_angles;
  return moved;
}

// The TCP position in the training frame: it keeps its offset from the model
// TCP while the base joints take the training angles.
Eigen::VectorXd TrainingFrameTcp(const Eigen::VectorXd& tcp_position,
                                 const Eigen::VectorXd& reference_tcp,
                                 const Eigen::VectorXd& model_tcp) {
  // Worked: tcp_position (0.52, 0.10, 0.90), model_tcp (0.50, 0.10, 0.90) and reference_tcp (0.30,
  // 0.40, 0.90) give (0.32, 0.40, 0.90); when tcp_position equals model_tcp the result is exactly
  // reference_tcp.
  return tcp_position + (reference_tcp - model_tcp);
}

}  // namespace

// For a legacy schema the caller's train_base_angles_rad become the default base angles; otherwise
// that argument is dropped for the schema's base_joint_reference_angles, so a non-legacy schema
// with no reference angles fails the nonempty check below.
ModalFeatureService::ModalFeatureService(std::string name, const model::ModelBundle& bundle,
                                         const util::Dynamics& dynamics,
                                         util::DynamicsWorkspace& workspace,
                                         std::uint64_t num_axes, std::uint64_t num_joints,
                                         double side_length_m, double base_height_m,
                                         Eigen::VectorXd train_base_angles_rad,
                                         std::optional<Eigen::VectorXd> feature_frame_translation_m)
    : name_(std::move(name)),
      schema_(&bundle.feature_schema()),
      dynamics_(&dynamics),
      workspace_(&workspace),
      num_axes_(num_axes),
      num_joints_(num_joints),
      side_length_m_(side_length_m),
      base_height_m_(base_height_m),
      train_base_angles_rad_(schema_->is_legacy()
                                 ? std::move(train_base_angles_rad)
                                 : ToVector(schema_->base_joint_reference_angles)),
      feature_frame_translation_m_(std::move(feature_frame_translation_m)) {
  RequireArgument(num_axes_ > 0 && num_joints_ > 0 && num_axes_ <= num_joints_,
                  "num_axes and num_joints are inconsistent");
  // axis_count is signed: a negative value is refused before the cast, so it cannot wrap into a
  // huge unsigned count.
  RequireShape(bundle.axis_count() >= 0 &&
                   static_cast<std::uint64_t>(bundle.axis_count()) == num_axes_,
               "model axis count must match num_axes", "num_axes");
  RequireShape(dynamics_->joint_count() == num_joints_, "dynamics joint count must match num_joints",
               "num_joints");
  const std::int64_t base_joint_count = schema_->base_joint_count;
  // A base_joint_count of zero or below passes; a positive count must fit both the joint vector
  // and the axis rows, since Build takes that many leading joints and treats that many leading
  // rows as base axes.
  RequireShape(base_joint_count <= 0 || (static_cast<std::uint64_t>(base_joint_count) <= num_joints_ &&
                                         static_cast<std::uint64_t>(base_joint_count) <= num_axes_),
               "model base_joint_count exceeds runtime dimensions");
  RequireArgument(std::isfinite(side_length_m_) && std::isfinite(base_height_m_),
                  "feature geometry must be finite");
  // The default base angles overwrite a leading run of joints in WithBaseAngles, so they may not
  // outnumber the joints.
  RequireShape(train_base_angles_rad_.size() > 0 &&
                   static_cast<std::uint64_t>(train_base_angles_rad_.size()) <= num_joints_ &&
                   train_base_angles_rad_.allFinite(),
               "train_base_angles_rad must be a finite nonempty joint prefix");
  RequireShape(!feature_frame_translation_m_.has_value() ||
                   (feature_frame_translation_m_->size() == 3 &&
                    feature_frame_translation_m_->allFinite()),
               "feature_frame_translation_m must have shape (3,)");
}

// The first element of the dynamics result is used as the TCP position; CartesianToPolar later
// insists it has three entries.
Eigen::VectorXd ModalFeatureService::ComputeForwardKinematics(const Eigen::VectorXd& joint_angles) {
  RequireShape(static_cast<std::uint64_t>(joint_angles.size()) == num_joints_,
               "joint_angles length mismatch", "joint_angles");
  return dynamics_->GetForwardKinematics(joint_angles, *workspace_).first;
}

// No length check here: each caller runs ValidateRobotState first. Build reads the first num_axes
// entries of the diagonal.
Eigen::VectorXd ModalFeatureService::ComputeInertia(const Eigen::VectorXd& joint_angles) {
  return dynamics_->GetMassMatrix(joint_angles, *workspace_).diagonal();
}

std::pair<double, double> ModalFeatureService::CartesianToPolar(const Eigen::VectorXd& xyz) const {
  RequireShape(xyz.size() == 3 && xyz.allFinite(), "xyz must have shape (3,)", "xyz");
  // rho is the distance in the x-y plane from the point (0, side_length_m), height the rise above
  // base_height_m; the result is (elevation angle, straight-line distance). Worked: xyz (0.3, 0.1,
  // 0.9) with both lengths 0.5 gives rho 0.5, height 0.4, angle atan2(0.4, 0.5) ≈ 0.675 rad and
  // distance ≈ 0.640 m. As rho is never negative, the angle stays within ±π/2.
  const double rho = std::hypot(xyz[0], side_length_m_ - xyz[1]);
  const double height = xyz[2] - base_height_m_;
  return {std::atan2(height, rho), std::hypot(rho, height)};
}

// Called before any dynamics work, so a short or non-finite joint vector, or a malformed TCP, is
// refused before it reaches the shared workspace.
void ModalFeatureService::ValidateRobotState(const RobotState& state) const {
  RequireShape(static_cast<std::uint64_t>(state.joint_angles.size()) == num_joints_,
               "state joint_angles length mismatch", "state.joint_angles");
  RequireArgument(state.joint_angles.allFinite(), "state joint_angles must be finite",
                  "state.joint_angles");
  RequireShape(!state.tcp_position.has_value() ||
                   (state.tcp_position->size() == 3 && state.tcp_position->allFinite()),
               "TCP position must have shape (3,) and be finite", "state.tcp_position");
}

// Checks the angles that WithBaseAngles will write over the state's leading joints; an empty
// prefix is refused too.
void ModalFeatureService::RequireBaseAnglesFor(const RobotState& state,
                                               const Eigen::VectorXd& base_angles) const {
  RequireShape(base_angles.size() > 0 && base_angles.size() <= state.joint_angles.size() &&
                   base_angles.allFinite(),
               "train_base_angles_rad must be a finite joint prefix");
}

NnInputs ModalFeatureService::InputsFromTrainingTcp(Eigen::VectorXd inertia,
                                                    Eigen::VectorXd training_tcp) const {
  // training_tcp is a by-value copy, so the optional feature-frame shift changes only it; the
  // shift comes before the polar conversion and so moves the point the angle and distance are
  // measured to.
  if (feature_frame_translation_m_.has_value()) {
    training_tcp += *feature_frame_translation_m_;
  }
  NnInputs inputs;
  inputs.inertia = std::move(inertia);
  std::tie(inputs.v_rad, inputs.r_m) = CartesianToPolar(training_tcp);
  return inputs;
}

// An explicit train_base_angles_rad overrides the stored default for this call only. Without a
// measured TCP the forward-kinematics TCP is used, and the training-frame TCP then equals the
// reference TCP.
NnInputs ModalFeatureService::ComputeNnInputs(
    const RobotState& state, const std::optional<Eigen::VectorXd>& train_base_angles_rad) {
  ValidateRobotState(state);
  Eigen::VectorXd inertia = ComputeInertia(state.joint_angles);
  const Eigen::VectorXd tcp = state.tcp_position.has_value()
                                  ? *state.tcp_position
                                  : ComputeForwardKinematics(state.joint_angles);
  const Eigen::VectorXd& base =
      train_base_angles_rad.has_value() ? *train_base_angles_rad : train_base_angles_rad_;
  RequireBaseAnglesFor(state, base);
  return InputsFromTrainingTcp(std::move(inertia),
                               TransformToTrainingFrame(state.joint_angles, tcp, base));
}

// Two forward-kinematics runs, one with the base joints moved to base_angles and one as given;
// their difference shifts the supplied TCP so any offset it has from the model TCP is kept.
Eigen::VectorXd ModalFeatureService::TransformToTrainingFrame(const Eigen::VectorXd& joint_angles,
                                                              const Eigen::VectorXd& tcp_position,
                                                              const Eigen::VectorXd& base_angles) {
  RequireShape(tcp_position.size() == 3, "tcp_position must have shape (3,)", "tcp_position");
  const Eigen::VectorXd reference_tcp =
      ComputeForwardKinematics(WithBaseAngles(joint_angles, base_angles));
  const Eigen::VectorXd model_tcp = ComputeForwardKinematics(joint_angles);
  return TrainingFrameTcp(tcp_position, reference_tcp, model_tcp);
}

RobotState ModalFeatureService::ReferenceBaseState(const RobotState& state,
                                                   const Eigen::VectorXd& base_angles) const {
  // The reference state carries no TCP, so feature code given it falls back to forward kinematics
  // of the moved joints.
  return RobotState{WithBaseAngles(state.joint_angles, base_angles), std::nullopt};
}

double ModalFeatureService::RuntimeFeatureValue(const std::string& feature,
                                                const Eigen::VectorXd& base_angles, double v_deg,
                                                double r_mm, double inertia) const {
  // Names of the form j<digits>_rad pick a base angle, the number used directly as a zero-based
  // index: j0_rad reads base_angles[0], and j3_rad with only two base angles is refused.
  if (const auto index = BaseFeatureIndex(feature); index.has_value()) {
    RequireShape(*index < static_cast<std::size_t>(base_angles.size()),
                 "base-angle feature exceeds available angles", feature.c_str());
    return base_angles[static_cast<Eigen::Index>(*index)];
  }
  if (feature == "inertia") {
    return inertia;
  }
  if (feature == "v_deg") {
    return v_deg;
  }
  if (feature == "r_mm") {
    return r_mm;
  }
  // Any other name is an error rather than a zero column.
  throw native::InvalidArgumentError("unsupported shaper runtime feature", feature);
}

std::optional<std::size_t> ModalFeatureService::BaseFeatureIndex(const std::string& feature) {
  // Accepts 'j', one or more decimal digits, then "_rad"; the size floor of 6 rules out "j_rad"
  // with no digits. Worked: "j12_rad" gives digits "12" and index 12, "j01_rad" gives 1, while
  // "jx_rad" and "j1_deg" give nullopt.
  constexpr std::string_view kSuffix = "_rad";
  if (feature.size() < 6 || feature.front() != 'j' ||
      feature.compare(feature.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  const std::string digits = feature.substr(1, feature.size() - 1 - kSuffix.size());
  for (const char character : digits) {
    if (character < '0' || character > '9') {
      return std::nullopt;
    }
  }
  // Throws std::out_of_range for a run beyond 64 bits.
  return static_cast<std::size_t>(std::stoull(digits, nullptr, 10));
}

std::vector<ModalFeatureService::FeatureMatrix> ModalFeatureService::Build(
    const std::vector<RobotState>& states) {
  std::vector<FeatureMatrix> features;
  features.reserve(states.size());
  // The schema's base count and reference list must agree, since one marks the base-axis rows and
  // the other supplies the reference angles for the rest.
  RequireShape(schema_->base_joint_count >= 0 &&
                   static_cast<std::size_t>(schema_->base_joint_count) ==
                       schema_->base_joint_reference_angles.size(),
               "feature schema base reference count mismatch");
  const Eigen::VectorXd references = ToVector(schema_->base_joint_reference_angles);
  const auto base_count = static_cast<Eigen::Index>(schema_->base_joint_count);
  const auto axes = static_cast<Eigen::Index>(num_axes_);
  const bool legacy = schema_->is_legacy();
  const std::vector<std::string>& names = schema_->feature_names;
  const auto columns = static_cast<Eigen::Index>(schema_->input_feature_count);

  for (const RobotState& state : states) {
    ValidateRobotState(state);
    // Zero-filled, so in the legacy branch every column past the third stays zero.
    FeatureMatrix matrix = FeatureMatrix::Zero(axes, columns);
    if (legacy) {
      const NnInputs inputs = ComputeNnInputs(state, std::nullopt);
      // Worked: v_rad 0.675 gives about 38.7 deg and r_m 0.640 gives 640 mm; both are narrowed to
      // float once and copied into every axis row.
      const auto v_deg = static_cast<float>(inputs.v_rad * 180.0 / kPi);
      const auto r_mm = static_cast<float>(inputs.r_m * 1000.0);
      for (Eigen::Index axis = 0; axis < axes; ++axis) {
        matrix(axis, 0) = v_deg;
        matrix(axis, 1) = r_mm;
        matrix(axis, 2) = static_cast<float>(inputs.inertia[axis]);
      }
    } else {
      // ComputeNnInputs of the state and of its reference base state, which
      // differs from it in the base joints only: the row needs the forward
      // kinematics of two joint vectors and one mass matrix (the reference's
      // inertia is never read), each computed once.
      RequireBaseAnglesFor(state, references);
      const Eigen::VectorXd reference_angles = WithBaseAngles(state.joint_angles, references);
      Eigen::VectorXd inertia = ComputeInertia(state.joint_angles);
      const Eigen::VectorXd model_tcp = ComputeForwardKinematics(state.joint_angles);
      const Eigen::VectorXd reference_tcp = ComputeForwardKinematics(reference_angles);
      const Eigen::VectorXd& tcp =
          state.tcp_position.has_value() ? *state.tcp_position : model_tcp;
      const NnInputs actual = InputsFromTrainingTcp(
          std::move(inertia), TrainingFrameTcp(tcp, reference_tcp, model_tcp));
      const NnInputs reference = InputsFromTrainingTcp(
          Eigen::VectorXd(), TrainingFrameTcp(reference_tcp, reference_tcp, reference_tcp));
      // The state's own base joint values, read by base axes through j<n>_rad features.
      const Eigen::VectorXd own_base_angles = state.joint_angles.head(base_count);
      const double actual_v_deg = actual.v_rad * 180.0 / kPi;
      const double actual_r_mm = actual.r_m * 1000.0;
      const double reference_v_deg = reference.v_rad * 180.0 / kPi;
      const double reference_r_mm = reference.r_m * 1000.0;
      for (Eigen::Index axis = 0; axis < axes; ++axis) {
        // Base axes see the robot as it stands; the others see it with the
        // base joints at their training angles.
        const bool base_axis = axis < base_count;
        const Eigen::VectorXd& angles = base_axis ? own_base_angles : references;
        const double v_deg = base_axis ? actual_v_deg : reference_v_deg;
        const double r_mm = base_axis ? actual_r_mm : reference_r_mm;
        // Each column is resolved by its schema name for each axis; inertia always comes from the
        // actual state, on non-base axes too.
        for (Eigen::Index feature = 0; feature < columns; ++feature) {
          matrix(axis, feature) = static_cast<float>(RuntimeFeatureValue(
              names[static_cast<std::size_t>(feature)], angles, v_deg, r_mm, actual.inertia[axis]));
        }
      }
    }
    features.push_back(std::move(matrix));
  }
  return features;
}

}  // namespace vantrel::control::runtime
