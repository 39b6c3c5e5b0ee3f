#pragma once

// Result records of Dynamics::GetInverseKinematics.

#include <cstdint>

#include <Eigen/Core>

namespace vantrel::util {

struct InverseKinematicsReport {
  // Target position minus reached frame position (world frame, m).
  Eigen::Vector3d position_error = Eigen::Vector3d::Zero();
  // log3(R_target * R_reached^T): rotation vector in the world frame (rad).
  Eigen::Vector3d rotation_error = Eigen::Vector3d::Zero();
  double position_error_mag = 0.0;
  double rotation_error_mag = 0.0;
  std::uint64_t num_iterations = 0;
  // True when the iteration stopped because the error fell below the tolerance.
  bool converged = false;
};

struct InverseKinematicsResult {
  Eigen::VectorXd joint_angles;
  InverseKinematicsReport report;
};

}  // namespace vantrel::util
