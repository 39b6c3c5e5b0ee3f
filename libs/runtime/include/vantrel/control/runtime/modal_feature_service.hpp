#pragma once

// Network input features from robot states: for each state one float32 matrix
// [num_axes, input features] laid out as the model bundle's runtime feature
// schema prescribes, built from forward kinematics, the joint-space mass
// matrix and polar coordinates of the tool centre point (TCP).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/model/feature_schema.hpp"
#include "vantrel/control/model/model_bundle.hpp"
#include "vantrel/util/dynamics.hpp"

namespace vantrel::control::runtime {

struct RobotState {
  Eigen::VectorXd joint_angles;                // rad, one per joint
  std::optional<Eigen::VectorXd> tcp_position;  // measured TCP (m); absent: from kinematics
};

struct NnInputs {
  double v_rad = 0.0;       // elevation of the TCP seen from the polar origin
  double r_m = 0.0;         // distance of the TCP from the polar origin
  Eigen::VectorXd inertia;  // diagonal of the joint-space mass matrix
};

// Borrows the bundle's feature schema, the dynamics facade and the dynamics
// workspace: the caller keeps all three alive and unmoved while the service is
// used. Every kinematics query writes the workspace, so one service serves one
// thread at a time.
class ModalFeatureService {
 public:
  using FeatureMatrix = model::RowMajorMatrixF;

  ModalFeatureService(std::string name, const model::ModelBundle& bundle,
                      const util::Dynamics& dynamics, util::DynamicsWorkspace& workspace,
                      std::uint64_t num_axes, std::uint64_t num_joints, double side_length_m,
                      double base_height_m, Eigen::VectorXd train_base_angles_rad,
                      std::optional<Eigen::VectorXd> feature_frame_translation_m);

  std::uint64_t num_axes() const { return num_axes_; }
  std::uint64_t num_joints() const { return num_joints_; }

  // TCP position (m) from forward kinematics; the orientation is dropped.
  Eigen::VectorXd ComputeForwardKinematics(const Eigen::VectorXd& joint_angles);
  // Diagonal of the joint-space mass matrix.
  Eigen::VectorXd ComputeInertia(const Eigen::VectorXd& joint_angles);
  // (elevation v in rad, distance r in m) of xyz seen from (0, side_length_m, base_height_m).
  std::pair<double, double> CartesianToPolar(const Eigen::VectorXd& xyz) const;
  // Absent train_base_angles_rad: the stored ones.
  NnInputs ComputeNnInputs(const RobotState& state,
                           const std::optional<Eigen::VectorXd>& train_base_angles_rad);
  // The TCP position with the leading joints moved to base_angles: the TCP
  // keeps its offset from the model while the base joints take the angles.
  // base_angles may not be longer than joint_angles, tcp_position has 3 values.
  Eigen::VectorXd TransformToTrainingFrame(const Eigen::VectorXd& joint_angles,
                                           const Eigen::VectorXd& tcp_position,
                                           const Eigen::VectorXd& base_angles);
  std::vector<FeatureMatrix> Build(const std::vector<RobotState>& states);

  // The state's joint angles with the leading entries replaced by base_angles
  // (no longer than the joint angles), without TCP position.
  RobotState ReferenceBaseState(const RobotState& state, const Eigen::VectorXd& base_angles) const;
  double RuntimeFeatureValue(const std::string& feature, const Eigen::VectorXd& base_angles,
                             double v_deg, double r_mm, double inertia) const;
  // The joint index of a base-angle feature "j<digits>_rad".
  static std::optional<std::size_t> BaseFeatureIndex(const std::string& feature);

 private:
  void ValidateRobotState(const RobotState& state) const;
  void RequireBaseAnglesFor(const RobotState& state, const Eigen::VectorXd& base_angles) const;
  // The network inputs of a TCP position in the training frame and the
  // inertia that goes with it.
  NnInputs InputsFromTrainingTcp(Eigen::VectorXd inertia, Eigen::VectorXd training_tcp) const;

  std::string name_;
  const model::ShaperRuntimeFeatureSchema* schema_;
  const util::Dynamics* dynamics_;
  util::DynamicsWorkspace* workspace_;
  std::uint64_t num_axes_;
  std::uint64_t num_joints_;
  double side_length_m_;
  double base_height_m_;
  Eigen::VectorXd train_base_angles_rad_;
  std::optional<Eigen::VectorXd> feature_frame_translation_m_;
};

}  // namespace vantrel::control::runtime
