#pragma once

// The dynamics facade and its per-caller workspace. `Dynamics` is immutable
// and only reads the shared robot model; every operation writes its scratch
// into the DynamicsWorkspace passed in, so one facade serves several threads
// as long as each brings a workspace of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "vantrel/util/dynamics_model.hpp"
#include "vantrel/util/inverse_kinematics.hpp"

namespace vantrel::util {

class DynamicsWorkspace {
 public:
  // Defined in the library's internal header: pinocchio data and buffers.
  struct Impl;

  explicit DynamicsWorkspace(const DynamicsModel& model);
  DynamicsWorkspace(DynamicsWorkspace&& other) noexcept;
  DynamicsWorkspace& operator=(DynamicsWorkspace&& other) noexcept;
  DynamicsWorkspace(const DynamicsWorkspace&) = delete;
  DynamicsWorkspace& operator=(const DynamicsWorkspace&) = delete;
  ~DynamicsWorkspace();

  // The scratch, if this workspace was made for this very model; otherwise
  // (another model, even one loaded from the same file, or a moved-from
  // workspace) throws InvalidArgumentError with field "workspace".
  Impl& CheckedImpl(const DynamicsModel& model);

  // Bookkeeping only: record the largest batch and that IK will run.
  void PrepareBatch(std::uint64_t count);
  void PrepareInverseKinematics();

 private:
  struct ImplDeleter {
    void operator()(Impl* impl) const noexcept;
  };
  std::unique_ptr<Impl, ImplDeleter> impl_;
};

class Dynamics {
 public:
  using Vector = Eigen::VectorXd;
  using Vector3 = Eigen::Vector3d;
  using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using JointLimits = std::pair<Vector, Vector>;

  Dynamics(std::string urdf_path, std::optional<Vector> initial_angles, double tcp_payload_mass_kg,
           Vector3 tcp_payload_com_m);
  explicit Dynamics(std::shared_ptr<const DynamicsModel> model);

  const DynamicsModel& model() const { return *model_; }
  std::uint64_t joint_count() const;
  const std::vector<std::string>& joint_names() const;
  const std::vector<std::string>& link_names() const;
  // Copies of the model's (lower, upper) limits.
  JointLimits joint_limits() const;
  void ComputeParams() const {}
  void InitializeModel() const {}

  // Joint-space mass matrix, N x N.
  Matrix GetMassMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace) const;
  std::vector<Matrix> GetMassMatricesBatch(const Matrix& joint_angles_batch,
                                           DynamicsWorkspace& workspace) const;

  // 6 x N frame Jacobian, LOCAL_WORLD_ALIGNED: rows 0-2 the linear velocity of
  // the frame origin, rows 3-5 the angular velocity, both in world axes.
  Matrix GetJacobianMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace,
                           const std::optional<std::string>& link_name = std::nullopt) const;
  std::vector<Matrix> GetJacobianMatricesBatch(const Matrix& joint_angles_batch,
                                               DynamicsWorkspace& workspace) const;

  // 4 x 4 homogeneous world transform of the named link or the TCP.
  Matrix GetTransformationMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace,
                                 const std::optional<std::string>& link_name = std::nullopt) const;
  std::vector<Matrix> GetTransformationMatricesBatch(const Matrix& joint_angles_batch,
                                                     DynamicsWorkspace& workspace) const;
  // Transform of the link moved by public joint `index`; the last index gives
  // the TCP frame.
  Matrix GetIndividualTransformationMatrix(std::uint64_t index, const Vector& joint_angles,
                                           DynamicsWorkspace& workspace) const;

  Matrix GetRotationMatrix(const Vector& joint_angles, DynamicsWorkspace& workspace) const;
  std::vector<Matrix> GetRotationMatricesBatch(const Matrix& joint_angles_batch,
                                               DynamicsWorkspace& workspace) const;
  Matrix GetIndividualRotationMatrix(std::uint64_t index, const Vector& joint_angles,
                                     DynamicsWorkspace& workspace) const;

  // World position of each public joint's origin; all-zero angles when absent.
  std::vector<Vector3> GetPositionVectors(
      DynamicsWorkspace& workspace, const std::optional<Vector>& joint_angles = std::nullopt) const;

  // TCP position and quaternion (x, y, z, w).
  std::pair<Vector, Vector> GetForwardKinematics(const Vector& joint_angles,
                                                 DynamicsWorkspace& workspace) const;
  // S x 3 positions and S x 4 quaternions.
  std::pair<Matrix, Matrix> GetForwardKinematicsBatch(const Matrix& joint_angles_batch,
                                                      DynamicsWorkspace& workspace) const;

  // One transform per link, in link_names() order.
  std::vector<Matrix> GetLinkTransforms(const Vector& joint_angles,
                                        DynamicsWorkspace& workspace) const;
  std::vector<std::pair<std::string, Matrix>> GetLinkTransformEntries(
      const Vector& joint_angles, DynamicsWorkspace& workspace) const;

  InverseKinematicsResult GetInverseKinematics(
      const Vector& target_pose, const Vector& initial_angles, DynamicsWorkspace& workspace,
      const std::optional<JointLimits>& joint_limits, std::uint64_t max_iters, double tol,
      double step_limit, double damping,
      const std::optional<std::string>& link_name = std::nullopt) const;

  // Generalised force that the gravity field `g_world` (m/s^2, world frame)
  // exerts on the joints: the negative of the torque that holds the arm.
  Vector GetGravityTorque(const Vector& joint_angles, DynamicsWorkspace& workspace,
                          const Vector3& g_world) const;
  // S x N, row i for sample i.
  Matrix GetGravityTorquesBatch(const Matrix& joint_angles_batch, DynamicsWorkspace& workspace,
                                const Vector3& g_world) const;

  // World axis (revolute) or direction (prismatic) of each public joint, read
  // from the TCP Jacobian: zero for joints that do not move the TCP.
  std::vector<Vector3> GetJointAxes(const Vector& joint_angles, DynamicsWorkspace& workspace) const;

 private:
  std::shared_ptr<const DynamicsModel> model_;
};

}  // namespace vantrel::util
