#pragma once

// The robot model of the dynamics library: a URDF robot loaded once, with its
// public scalar joints, links, tool frame, joint limits and an optional point
// payload merged into the last moving link. Immutable once constructed and
// shared by every Dynamics facade and DynamicsWorkspace made for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace vantrel::util {

class DynamicsModel {
 public:
  // Defined in the library's internal header; holds the pinocchio model.
  struct Impl;

  // Loads `urdf_path` (fixed base). `initial_angles`, when given, must hold one
  // finite value per public joint; it is checked and otherwise unused.
  // Throws the error family on every failure; a constructed model is complete.
  DynamicsModel(std::string urdf_path, std::optional<Eigen::VectorXd> initial_angles,
                double tcp_payload_mass_kg, Eigen::Vector3d tcp_payload_com_m);

  DynamicsModel(DynamicsModel&& other) noexcept;
  DynamicsModel& operator=(DynamicsModel&& other) noexcept;
  DynamicsModel(const DynamicsModel&) = delete;
  DynamicsModel& operator=(const DynamicsModel&) = delete;
  ~DynamicsModel();

  // Absolute, lexically normalised path of the URDF file.
  const std::string& urdf_path() const;
  std::uint64_t joint_count() const;
  const std::vector<std::string>& joint_names() const;
  // One name per link (pinocchio BODY frame), in model order.
  const std::vector<std::string>& link_names() const;
  const Eigen::VectorXd& lower_joint_limits() const;
  const Eigen::VectorXd& upper_joint_limits() const;
  double tcp_payload_mass_kg() const;
  const Eigen::Vector3d& tcp_payload_com_m() const;

 private:
  friend class Dynamics;
  friend class DynamicsWorkspace;

  std::shared_ptr<const Impl> impl_;
};

}  // namespace vantrel::util
