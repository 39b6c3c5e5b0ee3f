// Kinematics, Jacobians, mass matrix, gravity torque and inverse kinematics
// over pinocchio. The only translation unit that compiles pinocchio's
// algorithms.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/spatial.hpp>

#include "dynamics_internal.hpp"

namespace vantrel::util {
namespace {

using Vector = Dynamics::Vector;
using Vector3 = Dynamics::Vector3;
using Matrix = Dynamics::Matrix;
using ModelImpl = DynamicsModel::Impl;
using WorkspaceImpl = DynamicsWorkspace::Impl;

// pinocchio ships its algorithms compiled for configurations passed as
// Eigen::Ref; calling them with that type links against those instances
// instead of compiling the templates again here.
using ConfigRef = Eigen::Ref<const Eigen::VectorXd>;

// Shared message for every workspace check in this file: a null workspace state, a model with no
// state, or a workspace built for another model all raise this same text.
constexpr const char* kWorkspaceMismatch = "DynamicsWorkspace belongs to a different DynamicsModel";

// Accepts zero rows; only the column count and finiteness are checked. Example: with 6 joints, a
// 10x5 batch fails with the message reporting shape (10, 5).
void ValidateJointAngleBatch(const Matrix& batch, std::uint64_t joint_count) {
  if (static_cast<std::uint64_t>(batch.cols()) != joint_count) {
    throw native::InvalidArgumentError(
        "Expected joint angle batch shape (num_samples, " + std::to_string(joint_count) +
            "), received shape (" + std::to_string(batch.rows()) + ", " +
            std::to_string(batch.cols()) + ")",
        "joint_angles_batch");
  }
  if (!batch.allFinite()) {
    throw native::InvalidArgumentError("joint angle batch must contain only finite values",
                                       "joint_angles_batch");
  }
}

// Public angles to pinocchio's configuration: a continuous joint is stored as
// (cos, sin) of its angle.
void FillConfiguration(const Vector& angles, WorkspaceImpl& workspace) {
  const ModelImpl& model = *workspace.model;
  // setZero sizes q to the pinocchio configuration length nq, which can exceed the public joint
  // count because each two-slot joint takes two entries.
  workspace.q.setZero(model.model.nq);
  for (std::size_t j = 0; j < model.public_joints.size(); ++j) {
    const PublicJoint& joint = model.public_joints[j];
    const double theta = angles[static_cast<Eigen::Index>(j)];
    // A one-slot joint gets its angle or offset as is. Any other joint takes two slots. Example:
    // theta = pi/2 on a two-slot joint writes (0, 1) at q_index and q_index + 1.
    if (joint.nq == 1) {
      workspace.q[joint.q_index] = theta;
    } else {
      workspace.q[joint.q_index] = std::cos(theta);
      workspace.q[joint.q_index + 1] = std::sin(theta);
    }
  }
}

// World placement of one frame from the joint placements of the last
// kinematic pass. Operations place only the frames they read: the result is
// the same as placing every frame, at a fraction of the cost on robots with
// many fixed links.
const pinocchio::SE3& PlaceFrame(WorkspaceImpl& workspace, std::uint64_t frame_id) {
  // Composes the joint placement oMi with the frame's fixed offset, so oMi must already hold the
  // current configuration; a stale pass gives a stale frame.
  const auto& frame = workspace.model->model.frames[frame_id];
  // The result lives in the workspace's oMf slot, so the returned reference is overwritten by the
  // next placement of the same frame on this workspace. Callers use it at once.
  pinocchio::SE3& placement = workspace.data.oMf[frame_id];
  placement = workspace.data.oMi[frame.parentJoint] * frame.placement;
  return placement;
}

// Validates the angles and runs the kinematic pass (joint placements oMi).
void ComputeJointPlacements(const Vector& angles, WorkspaceImpl& workspace) {
  // Order matters: validation before filling q, and q before the pass, because forwardKinematics
  // reads workspace.q rather than the public angles.
  ValidateJointAngles(angles, workspace.model->public_joints.size());
  FillConfiguration(angles, workspace);
  pinocchio::forwardKinematics(workspace.model->model, workspace.data, ConfigRef(workspace.q));
}

// An absent name selects the tool frame. A given name must match a link frame exactly, otherwise
// NotFound names both the link and the URDF path.
std::uint64_t ResolveLinkFrame(const ModelImpl& model, const std::optional<std::string>& link_name) {
  if (!link_name) {
    return model.tcp_frame_id;
  }
  const auto found = model.link_frame_by_name.find(*link_name);
  if (found == model.link_frame_by_name.end()) {
    throw native::Error(native::ErrorCode::NotFound,
                        "URDF link '" + MessageText(*link_name) + "' not found in " +
                            MessageText(model.urdf_path),
                        "link_name", std::nullopt);
  }
  return found->second;
}

Matrix PlacementToHomogeneous(const pinocchio::SE3& placement) {
  // Builds [R t; 0 0 0 1], so a point p in the frame maps to R p + t in the world.
  Matrix transform(4, 4);
  transform.topLeftCorner<3, 3>() = placement.rotation();
  transform.topRightCorner<3, 1>() = placement.translation();
  transform.row(3) << 0.0, 0.0, 0.0, 1.0;
  return transform;
}

// Rotation matrix to quaternion (x, y, z, w) by the largest-diagonal branch;
// neither renormalised nor sign-normalised.
Eigen::Vector4d RotationToQuaternion(const Eigen::Matrix3d& r) {
  // The branch is picked from the trace, or else from the largest diagonal entry, so the square
  // root and the divisor s stay well away from zero. Example: identity gives trace 3, s = 4, w =
  // 1, x = y = z = 0.
  const double trace = r(0, 0) + r(1, 1) + r(2, 2);
  double x, y, z, w;
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    x = (r(2, 1) - r(1, 2)) / s;
    y = (r(0, 2) - r(2, 0)) / s;
    z = (r(1, 0) - r(0, 1)) / s;
    w = s / 4.0;
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2));
    x = s / 4.0;
    y = (r(0, 1) + r(1, 0)) / s;
    z = (r(0, 2) + r(2, 0)) / s;
    w = (r(2, 1) - r(1, 2)) / s;
  } else if (r(1, 1) > r(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2));
    x = (r(0, 1) + r(1, 0)) / s;
    y = s / 4.0;
    z = (r(1, 2) + r(2, 1)) / s;
    w = (r(0, 2) - r(2, 0)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1));
    x = (r(0, 2) + r(2, 0)) / s;
    y = (r(1, 2) + r(2, 1)) / s;
    z = s / 4.0;
    w = (r(1, 0) - r(0, 1)) / s;
  }
  return Eigen::Vector4d(x, y, z, w);
}

// The frame Jacobian of `frame_id` at the configuration already validated and
// filled in by the caller; pinocchio's joint Jacobians also refresh oMi. The
// frame Jacobian composes the frame's placement itself, so no frame needs
// placing here. pinocchio writes only the columns of the frame's supporting
// joints: the others stay zero.
Matrix FrameJacobian(WorkspaceImpl& workspace, std::uint64_t frame_id) {
  const pinocchio::Model& model = workspace.model->model;
  // Also rewrites oMi from workspace.q, so callers only need q filled, not a prior
  // forwardKinematics pass.
  pinocchio::computeJointJacobians(model, workspace.data, ConfigRef(workspace.q));
  Matrix jacobian = Matrix::Zero(6, model.nv);
  // A frame on the fixed base (the universe joint) never moves; pinocchio's
  // frame Jacobian does not expect such a frame and reads out of bounds.
  if (model.frames[frame_id].parentJoint != 0) {
    // In LOCAL_WORLD_ALIGNED, rows 0 to 2 give the linear velocity of the frame origin and rows 3
    // to 5 the angular velocity, both in world axes. GetJointAxes relies on this row layout.
    pinocchio::getFrameJacobian(model, workspace.data, frame_id, pinocchio::LOCAL_WORLD_ALIGNED,
                                jacobian);
  }
  return jacobian;
}

// The joint-space mass matrix at the configuration already validated and
// filled in by the caller, written into `mass` (resized to N x N). crba fills
// the upper triangle only: mirror it and symmetrise, (M + M^T) / 2, in one
// pass.
void MassMatrixInto(WorkspaceImpl& workspace, Matrix& mass) {
  // crba reads workspace.q, so FillConfiguration must run first on the same workspace.
  pinocchio::crba(workspace.model->model, workspace.data, ConfigRef(workspace.q),
                  pinocchio::Convention::LOCAL);
  const Eigen::MatrixXd& upper = workspace.data.M;
  const Eigen::Index n = upper.rows();
  mass.resize(n, n);
  // j starts at i, so only the upper triangle written by crba is read, and each value is stored at
  // both (i, j) and (j, i).
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = i; j < n; ++j) {
      const double value = (upper(i, j) + upper(i, j)) / 2.0;
      mass(i, j) = value;
      mass(j, i) = value;
    }
  }
}

// The last index maps to the tool frame instead of its child link frame. Example: with 6 entries,
// index 5 gives tcp_frame_id and index 2 gives child_link_frame_ids[2].
std::uint64_t IndividualFrame(const ModelImpl& model, std::uint64_t index) {
  return index + 1 == model.child_link_frame_ids.size() ? model.tcp_frame_id
                                                        : model.child_link_frame_ids[index];
}

void RequireJointIndex(const ModelImpl& model, std::uint64_t index) {
  const std::uint64_t count = model.child_link_frame_ids.size();
  // The check uses the child-link table size, so valid indices run from 0 to size - 1. It runs
  // before any workspace check in its callers.
  if (index >= count) {
    throw native::Error(native::ErrorCode::OutOfRange,
                        "Joint index " + std::to_string(index) + " out of range for " +
                            std::to_string(count) + " transforms",
                        "index", std::nullopt);
  }
}

void RequireFiniteGravity(const Vector3& g_world) {
  RequireArgument(g_world.allFinite(), "gravity vector must be a finite shape (3,) vector",
                  "g_world");
}

// Runs `single` on every row of a validated batch, reusing one row buffer.
template <typename Single>
void ForEachRow(const Matrix& batch, Single&& single) {
  // One buffer is reused for every row, so `single` must not keep a reference to `row` past its
  // call.
  Vector row(batch.cols());
  for (Eigen::Index i = 0; i < batch.rows(); ++i) {
    row = batch.row(i).transpose();
    single(i, row);
  }
}

// Target rotation from a quaternion (x, y, z, w) of any positive finite norm.
Eigen::Matrix3d TargetRotationFromQuaternion(const Vector& pose) {
  // Components 3 to 6 of the pose are x, y, z, w. They are divided by their norm, so any positive
  // scale works. Example: (0, 0, 0, 2) has norm 2, giving w = 1 and the identity rotation.
  const double norm =
      std::sqrt(pose[3] * pose[3] + pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
  // A zero quaternion fails here, as does one whose squares overflow to an infinite norm.
  RequireArgument(norm > 0.0 && std::isfinite(norm),
                  "target quaternion must have nonzero finite norm", "target_pose");
  const double x = pose[3] / norm;
  const double y = pose[4] / norm;
  const double z = pose[5] / norm;
  const double w = pose[6] / norm;
  Eigen::Matrix3d rotation;
  rotation << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - z * w), 2.0 * (x * z + y * w),
      2.0 * (x * y + z * w), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - x * w),
      2.0 * (x * z - y * w), 2.0 * (y * z + x * w), 1.0 - 2.0 * (x * x + y * y);
  return rotation;
}

// Six-component pose error: position difference, then log3(R_t R^T).
Eigen::Matrix<double, 6, 1> PoseError(const Eigen::Vector3d& target_position,
                                      const Eigen::Matrix3d& target_rotation,
                                      const pinocchio::SE3& placement) {
  Eigen::Matrix<double, 6, 1> error;
  // The position error points from the reached frame to the target. The rotation error is the
  // rotation still needed, expressed in world axes; both feed the IK step directly.
  error.head<3>() = target_position - placement.translation();
  const Eigen::Matrix3d relative = target_rotation * placement.rotation().transpose();
  error.tail<3>() = pinocchio::log3(relative);
  return error;
}

}  // namespace

// ---------------------------------------------------------------- workspace

DynamicsWorkspace::Impl::Impl(std::shared_ptr<const DynamicsModel::Impl> model_state)
    : model(std::move(model_state)),
      data(model->model),
      q(Eigen::VectorXd::Zero(model->model.nq)) {}

// Each workspace holds its own pinocchio Data and q for one model. Sharing one workspace across
// threads would share that scratch.
DynamicsWorkspace::DynamicsWorkspace(const DynamicsModel& model) {
  // A moved-from model has no state to build scratch for.
  RequireArgument(model.impl_ != nullptr, "DynamicsWorkspace requires a loaded DynamicsModel",
                  "model");
  impl_.reset(new Impl(model.impl_));
}

DynamicsWorkspace::DynamicsWorkspace(DynamicsWorkspace&& other) noexcept = default;
DynamicsWorkspace& DynamicsWorkspace::operator=(DynamicsWorkspace&& other) noexcept = default;
DynamicsWorkspace::~DynamicsWorkspace() = default;

void DynamicsWorkspace::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

DynamicsWorkspace::Impl& DynamicsWorkspace::CheckedImpl(const DynamicsModel& model) {
  // Matches by identity of the model state, not by content: two models loaded from the same URDF
  // still count as different.
  if (impl_ == nullptr || model.impl_ == nullptr || impl_->model.get() != model.impl_.get()) {
    throw native::InvalidArgumentError(kWorkspaceMismatch, "workspace");
  }
  return *impl_;
}

void DynamicsWorkspace::PrepareBatch(std::uint64_t count) {
  RequireArgument(impl_ != nullptr, kWorkspaceMismatch, "workspace");
  // Capacity only grows; a smaller or zero count leaves it unchanged.
  impl_->batch_capacity = std::max(impl_->batch_capacity, count);
}

void DynamicsWorkspace::PrepareInverseKinematics() {
  RequireArgument(impl_ != nullptr, kWorkspaceMismatch, "workspace");
  impl_->inverse_kinematics_prepared = true;
}

// ------------------------------------------------------------------ facade

Dynamics::Dynamics(std::string urdf_path, std::optional<Vector> initial_angles,
                   double tcp_payload_mass_kg, Vector3 tcp_payload_com_m)
    : model_(std::make_shared<const DynamicsModel>(std::move(urdf_path), std::move(initial_angles),
                                                   tcp_payload_mass_kg, tcp_payload_com_m)) {}

// Several facades may share one model; the model itself is never modified through them.
Dynamics::Dynamics(std::shared_ptr<const DynamicsModel> model) : model_(std::move(model)) {
  RequireArgument(model_ != nullptr, "Dynamics requires a non-null model", "model");
}

std::uint64_t Dynamics::joint_count() const { return model_->joint_count(); }
const std::vector<std::string>& Dynamics::joint_names() const { return model_->joint_names(); }
const std::vector<std::string>& Dynamics::link_names() const { return model_->link_names(); }

Dynamics::JointLimits Dynamics::joint_limits() const {
  return {model_->lower_joint_limits(), model_->upper_joint_limits()};
}

// Each single-sample method validates the angles and fills q on the caller's workspace before any
// pinocchio call; the workspace's previous contents are overwritten.
Matrix Dynamics::GetMassMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace) const {
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ValidateJointAngles(joint_angles, impl.model->public_joints.size());
  FillConfiguration(joint_angles, impl);
  Matrix mass;
  MassMatrixInto(impl, mass);
  return mass;
}

std::vector<Matrix> Dynamics::GetMassMatricesBatch(const Matrix& joint_angles_batch,
                                                   DynamicsWorkspace& workspace) const {
  // Validating the whole batch first means a bad row fails before any result is computed, not
  // partway through.
  ValidateJointAngleBatch(joint_angles_batch, joint_count());
  // Each matrix is computed straight into its place in the result. The batch
  // check above already covers every row's length and finiteness.
  std::vector<Matrix> results(static_cast<std::size_t>(joint_angles_batch.rows()));
  // The workspace is checked inside the loop, once per row.
  ForEachRow(joint_angles_batch, [&](Eigen::Index i, const Vector& row) {
    WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
    FillConfiguration(row, impl);
    MassMatrixInto(impl, results[static_cast<std::size_t>(i)]);
  });
  return results;
}

Matrix Dynamics::GetJacobianMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace,
                                   const std::optional<std::string>& link_name) const {
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ValidateJointAngles(joint_angles, impl.model->public_joints.size());
  FillConfiguration(joint_angles, impl);
  // The frame is resolved after q is filled; an unknown link still throws before any Jacobian
  // work.
  const std::uint64_t frame_id = ResolveLinkFrame(*impl.model, link_name);
  return FrameJacobian(impl, frame_id);
}

std::vector<Matrix> Dynamics::GetJacobianMatricesBatch(const Matrix& joint_angles_batch,
                                                       DynamicsWorkspace& workspace) const {
  ValidateJointAngleBatch(joint_angles_batch, joint_count());
  std::vector<Matrix> results;
  results.reserve(static_cast<std::size_t>(joint_angles_batch.rows()));
  ForEachRow(joint_angles_batch, [&](Eigen::Index, const Vector& row) {
    // Each row goes through the single-sample method, so it is validated again and uses the tool
    // frame, since no link name is passed.
    results.push_back(GetJacobianMatrix(row, workspace));
  });
  return results;
}

Matrix Dynamics::GetTransformationMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace,
                                         const std::optional<std::string>& link_name) const {
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  // Only joint placements are computed; PlaceFrame then places just the one frame that is read.
  ComputeJointPlacements(joint_angles, impl);
  const std::uint64_t frame_id = ResolveLinkFrame(*impl.model, link_name);
  return PlacementToHomogeneous(PlaceFrame(impl, frame_id));
}

std::vector<Matrix> Dynamics::GetTransformationMatricesBatch(const Matrix& joint_angles_batch,
                                                             DynamicsWorkspace& workspace) const {
  ValidateJointAngleBatch(joint_angles_batch, joint_count());
  std::vector<Matrix> results;
  results.reserve(static_cast<std::size_t>(joint_angles_batch.rows()));
  ForEachRow(joint_angles_batch, [&](Eigen::Index, const Vector& row) {
    results.push_back(GetTransformationMatrix(row, workspace));
  });
  return results;
}

Matrix Dynamics::GetIndividualTransformationMatrix(std::uint64_t index, const Vector& joint_angles,
                                                   DynamicsWorkspace& workspace) const {
  // The index is checked against the model behind the facade before the workspace is checked.
  RequireJointIndex(*model_->impl_, index);
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ComputeJointPlacements(joint_angles, impl);
  return PlacementToHomogeneous(PlaceFrame(impl, IndividualFrame(*impl.model, index)));
}

Matrix Dynamics::GetRotationMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace) const {
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ComputeJointPlacements(joint_angles, impl);
  // Returns the 3x3 world rotation of the tool frame, with no translation.
  Matrix rotation = PlaceFrame(impl, impl.model->tcp_frame_id).rotation();
  return rotation;
}

std::vector<Matrix> Dynamics::GetRotationMatricesBatch(const Matrix& joint_angles_batch,
                                                       DynamicsWorkspace& workspace) const {
  ValidateJointAngleBatch(joint_angles_batch, joint_count());
  std::vector<Matrix> results;
  results.reserve(static_cast<std::size_t>(joint_angles_batch.rows()));
  ForEachRow(joint_angles_batch, [&](Eigen::Index, const Vector& row) {
    results.push_back(GetRotationMatrix(row, workspace));
  });
  return results;
}

Matrix Dynamics::GetIndividualRotationMatrix(std::uint64_t index, const Vector& joint_angles,
                                             DynamicsWorkspace& workspace) const {
  RequireJointIndex(*model_->impl_, index);
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ComputeJointPlacements(joint_angles, impl);
  Matrix rotation = PlaceFrame(impl, IndividualFrame(*impl.model, index)).rotation();
  return rotation;
}

std::vector<Vector3> Dynamics::GetPositionVectors(DynamicsWorkspace& workspace,
                                                  const std::optional<Vector>& joint_angles) const {
  // With no angles given, the zero configuration is used, which must still pass validation against
  // the joint count.
  const Vector angles =
      joint_angles ? *joint_angles : Vector::Zero(static_cast<Eigen::Index>(joint_count()));
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ComputeJointPlacements(angles, impl);
  std::vector<Vector3> positions;
  positions.reserve(impl.model->public_joints.size());
  for (const PublicJoint& joint : impl.model->public_joints) {
    // These are joint origins (oMi), not link frames, which is why no frame placement is needed
    // here.
    positions.push_back(impl.data.oMi[joint.joint_id].translation());
  }
  return positions;
}

std::pair<Vector, Vector> Dynamics::GetForwardKinematics(const Vector& joint_angles,
                                                         DynamicsWorkspace& workspace) const {
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ComputeJointPlacements(joint_angles, impl);
  const pinocchio::SE3& tcp = PlaceFrame(impl, impl.model->tcp_frame_id);
  // The position comes first, then the quaternion in (x, y, z, w) order with no sign
  // normalisation.
  return {tcp.translation(), RotationToQuaternion(tcp.rotation())};
}

std::pair<Matrix, Matrix> Dynamics::GetForwardKinematicsBatch(const Matrix& joint_angles_batch,
                                                              DynamicsWorkspace& workspace) const {
  ValidateJointAngleBatch(joint_angles_batch, joint_count());
  // Row i of the first matrix holds the position (N x 3); row i of the second holds the quaternion
  // (N x 4).
  std::pair<Matrix, Matrix> results{Matrix(joint_angles_batch.rows(), 3),
                                    Matrix(joint_angles_batch.rows(), 4)};
  ForEachRow(joint_angles_batch, [&](Eigen::Index i, const Vector& row) {
    const auto [position, quaternion] = GetForwardKinematics(row, workspace);
    results.first.row(i) = position.transpose();
    results.second.row(i) = quaternion.transpose();
  });
  return results;
}

std::vector<Matrix> Dynamics::GetLinkTransforms(const Vector& joint_angles,
                                                DynamicsWorkspace& workspace) const {
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ComputeJointPlacements(joint_angles, impl);
  std::vector<Matrix> transforms;
  transforms.reserve(impl.model->link_frame_ids.size());
  // The output order follows link_frame_ids, which GetLinkTransformEntries pairs by index with
  // link_names.
  for (const std::uint64_t frame_id : impl.model->link_frame_ids) {
    transforms.push_back(PlacementToHomogeneous(PlaceFrame(impl, frame_id)));
  }
  return transforms;
}

std::vector<std::pair<std::string, Matrix>> Dynamics::GetLinkTransformEntries(
    const Vector& joint_angles, DynamicsWorkspace& workspace) const {
  std::vector<Matrix> transforms = GetLinkTransforms(joint_angles, workspace);
  const std::vector<std::string>& names = link_names();
  std::vector<std::pair<std::string, Matrix>> entries;
  entries.reserve(transforms.size());
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    // Pairs by index, so transforms[i] is labelled names[i].
    entries.emplace_back(names[i], std::move(transforms[i]));
  }
  return entries;
}

Vector Dynamics::GetGravityTorque(const Vector& joint_angles, DynamicsWorkspace& workspace,
                                  const Vector3& g_world) const {
  // Gravity is checked before the workspace and the angles, so a non-finite field fails first.
  RequireFiniteGravity(g_world);
  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  ValidateJointAngles(joint_angles, impl.model->public_joints.size());
  FillConfiguration(joint_angles, impl);
  // pinocchio's generalised gravity is the torque that holds the arm against
  // model.gravity; with the field reversed it is the force the field exerts.
  if (impl.gravity_model == nullptr) {
    // A private copy of the pinocchio model is made once per workspace and reused on later calls.
    // The shared model is held as const, so its gravity cannot be set.
    impl.gravity_model = std::make_unique<pinocchio::Model>(impl.model->model);
    impl.gravity_data = std::make_unique<pinocchio::Data>(*impl.gravity_model);
  }
  // The field is rewritten on every call, so each call uses only its own g_world. The angular part
  // is zeroed so the field is purely linear.
  impl.gravity_model->gravity.linear(-g_world);
  impl.gravity_model->gravity.angular().setZero();
  Vector torque = pinocchio::computeGeneralizedGravity(*impl.gravity_model, *impl.gravity_data,
                                                       ConfigRef(impl.q));
  return torque;
}

Matrix Dynamics::GetGravityTorquesBatch(const Matrix& joint_angles_batch,
                                        DynamicsWorkspace& workspace, const Vector3& g_world) const {
  ValidateJointAngleBatch(joint_angles_batch, joint_count());
  // The output has one row per sample and one column per public joint.
  Matrix torques(joint_angles_batch.rows(), joint_angles_batch.cols());
  ForEachRow(joint_angles_batch, [&](Eigen::Index i, const Vector& row) {
    torques.row(i) = GetGravityTorque(row, workspace, g_world).transpose();
  });
  return torques;
}

std::vector<Vector3> Dynamics::GetJointAxes(const Vector& joint_angles,
                                            DynamicsWorkspace& workspace) const {
  // The axes come from the tool-frame Jacobian, so column j is read for public joint j.
  const Matrix jacobian = GetJacobianMatrix(joint_angles, workspace);
  const std::vector<PublicJoint>& joints = model_->impl_->public_joints;
  std::vector<Vector3> axes;
  axes.reserve(joints.size());
  for (std::size_t j = 0; j < joints.size(); ++j) {
    const auto column = static_cast<Eigen::Index>(j);
    // A prismatic joint moves the frame along its axis, which shows in the linear rows. Every
    // other joint kind shows its axis in the angular rows 3 to 5.
    const Eigen::Index first_row = joints[j].kind == PublicJointKind::Prismatic ? 0 : 3;
    axes.push_back(jacobian.block<3, 1>(first_row, column));
  }
  return axes;
}

// ------------------------------------------------------- inverse kinematics

InverseKinematicsResult Dynamics::GetInverseKinematics(
    const Vector& target_pose, const Vector& initial_angles, DynamicsWorkspace& workspace,
    const std::optional<JointLimits>& joint_limits, std::uint64_t max_iters, double tol,
    double step_limit, double damping, const std::optional<std::string>& link_name) const {
  const ModelImpl& model = *model_->impl_;
  // This local joint_count hides the member function of the same name for the rest of this method.
  const auto joint_count = static_cast<Eigen::Index>(model.public_joints.size());

  RequireArgument(target_pose.size() == 7 && target_pose.allFinite(),
                  "Target position must be a finite shape (7,) vector", "target_pose");
  ValidateJointAngles(initial_angles, model.public_joints.size());
  // tol = 0 can never be met by the strict comparison below, so the loop runs all max_iters.
  // step_limit = 0 scales every nonzero step to zero.
  RequireArgument(std::isfinite(tol) && tol >= 0.0 && std::isfinite(step_limit) &&
                      step_limit >= 0.0 && std::isfinite(damping) && damping >= 0.0,
                  "IK tolerance, step_limit, and damping must be finite and nonnegative",
                  "inverse_kinematics");
  const Eigen::Matrix3d target_rotation = TargetRotationFromQuaternion(target_pose);
  const Eigen::Vector3d target_position = target_pose.head<3>();
  const std::uint64_t frame_id = ResolveLinkFrame(model, link_name);

  Vector lower = model.lower_joint_limits;
  Vector upper = model.upper_joint_limits;
  // Limits passed by the caller replace both model bounds together; neither side is merged.
  if (joint_limits) {
    lower = joint_limits->first;
    upper = joint_limits->second;
  }
  RequireArgument(lower.size() == joint_count && upper.size() == joint_count &&
                      lower.allFinite() && upper.allFinite() && (upper.array() >= lower.array()).all(),
                  "joint_limits must provide one finite ordered (lower, upper) pair per public joint",
                  "joint_limits");

  WorkspaceImpl& impl = workspace.CheckedImpl(*model_);
  // The starting angles are not clamped; the first step's clamp brings them into range.
  Vector q = initial_angles;

  // Each call runs a full kinematic pass at `angles` and returns the frame placement held in the
  // workspace. The reference is consumed by PoseError at once.
  const auto place = [&](const Vector& angles) -> const pinocchio::SE3& {
    ComputeJointPlacements(angles, impl);
    return PlaceFrame(impl, frame_id);
  };

  InverseKinematicsReport report;
  std::uint64_t iteration = 0;
  // With max_iters = 0 the loop is skipped and the report holds the error at the starting angles,
  // with converged false.
  for (; iteration < max_iters; ++iteration) {
    const Eigen::Matrix<double, 6, 1> error =
        PoseError(target_position, target_rotation, place(q));
    // Position metres and rotation radians are mixed into one norm, so tol bounds both together.
    if (error.norm() < tol) {
      report.converged = true;
      // The break skips the increment, so convergence on the first check reports 0 iterations.
      break;
    }
    // The Jacobian at q: the configuration was filled in by the pass above.
    const Matrix jacobian = FrameJacobian(impl, frame_id);
    Vector step;
    if (joint_count == 0) {
      // Nothing to move; Eigen's SVD must not see an empty matrix.
      step.resize(0);
    } else if (damping > 0.0) {
      // Damped least squares: step = J^T (J J^T + d^2 I)^-1 e, solving a 6x6 system whatever the
      // joint count. Example: d = 0.1 adds 0.01 to each diagonal entry.
      Eigen::Matrix<double, 6, 6> damped = jacobian * jacobian.transpose();
      damped.diagonal().array() += damping * damping;
      const Eigen::Matrix<double, 6, 1> solved = damped.partialPivLu().solve(error);
      step = jacobian.transpose() * solved;
    } else {
      // Without damping the step is the pseudo-inverse solution, computed from a thin SVD.
      const Eigen::MatrixXd dense = jacobian;
      Eigen::JacobiSVD<Eigen::MatrixXd> svd(dense, Eigen::ComputeThinU | Eigen::ComputeThinV);
      const Eigen::VectorXd& singular = svd.singularValues();
      const double largest = singular.size() > 0 ? singular[0] : 0.0;
      // 0x1p-52 is double machine epsilon. Singular values at or below max(6, n) * eps * largest
      // are treated as zero. Example: n = 6 and largest = 2 give a threshold near 2.7e-15.
      const double threshold =
          static_cast<double>(std::max<Eigen::Index>(6, joint_count)) * 0x1p-52 * largest;
      Eigen::VectorXd inverted(singular.size());
      for (Eigen::Index i = 0; i < singular.size(); ++i) {
        inverted[i] = singular[i] > threshold ? 1.0 / singular[i] : 0.0;
      }
      step = svd.matrixV() * (inverted.asDiagonal() * (svd.matrixU().transpose() * error));
    }
    // A damping so small that its square vanishes next to J J^T leaves the
    // system singular wherever J loses rank, and the solve returns inf/NaN.
    // Such a step goes nowhere: drop it rather than carry NaN into the angles.
    if (!step.allFinite()) {
      step.setZero();
    }
    const double length = step.norm();
    // Only a step longer than the limit is scaled. Example: length 0.5 with limit 0.2 is scaled by
    // 0.4 to length 0.2; a zero step is left alone.
    if (length > step_limit && length > 0.0) {
      step *= step_limit / length;
    }
    // Each component is raised to its lower bound first and then capped at its upper bound.
    // Example: with bounds -1 and 1, a value of 1.3 becomes 1.
    q = (q + step).cwiseMax(lower).cwiseMin(upper);
  }
  report.num_iterations = iteration;

  // The error is recomputed at the final angles, so after a max_iters exit it reflects the last
  // step taken.
  const Eigen::Matrix<double, 6, 1> error = PoseError(target_position, target_rotation, place(q));
  report.position_error = error.head<3>();
  report.rotation_error = error.tail<3>();
  report.position_error_mag = report.position_error.norm();
  report.rotation_error_mag = report.rotation_error.norm();
  return InverseKinematicsResult{std::move(q), report};
}

}  // namespace vantrel::util
