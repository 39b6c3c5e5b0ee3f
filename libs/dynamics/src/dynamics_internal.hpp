#pragma once

// Internal to the dynamics library: the Impl records behind DynamicsModel and
// DynamicsWorkspace. Only the library's own sources include this header, so
// pinocchio never reaches a dependent target.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody.hpp>

#include "vantrel/native/error.hpp"
#include "vantrel/native/utf8_text.hpp"
#include "vantrel/util/dynamics.hpp"
#include "vantrel/util/dynamics_model.hpp"

namespace vantrel::util {

enum class PublicJointKind : std::int32_t { Revolute = 0, Prismatic = 1 };

// One movable joint of the model, as callers see it: exactly one number.
struct PublicJoint {
  std::uint64_t joint_id = 0;  // pinocchio joint index (>= 1)
  std::int64_t q_index = 0;    // first index in pinocchio's configuration
  std::int32_t nq = 1;         // 2 for a continuous joint (cos, sin)
  std::int32_t nv = 1;
  std::string name;
  PublicJointKind kind = PublicJointKind::Revolute;
};

struct DynamicsModel::Impl {
  pinocchio::Model model;
  std::string urdf_path;
  std::vector<PublicJoint> public_joints;
  std::vector<std::string> joint_names;
  std::vector<std::uint64_t> link_frame_ids;
  std::vector<std::string> link_names;
  std::unordered_map<std::string, std::uint64_t> link_frame_by_name;
  std::vector<std::uint64_t> child_link_frame_ids;
  std::uint64_t tcp_frame_id = 0;
  Eigen::VectorXd lower_joint_limits;
  Eigen::VectorXd upper_joint_limits;
  double tcp_payload_mass_kg = 0.0;
  Eigen::Vector3d tcp_payload_com_m = Eigen::Vector3d::Zero();
};

struct DynamicsWorkspace::Impl {
  explicit Impl(std::shared_ptr<const DynamicsModel::Impl> model_state);

  std::shared_ptr<const DynamicsModel::Impl> model;
  pinocchio::Data data;
  // Private copy of the model whose gravity GetGravityTorque overwrites, and
  // its data. Built by the first gravity call: copying the model costs more
  // than everything else in a workspace, and most callers never need it.
  std::unique_ptr<pinocchio::Model> gravity_model;
  std::unique_ptr<pinocchio::Data> gravity_data;
  Eigen::VectorXd q;
  std::uint64_t batch_capacity = 0;
  bool inverse_kinematics_prepared = false;
};

// The checks that every operation on public angles shares. The messages are
// built only on failure, so the hot paths allocate nothing here.
void ValidateJointAngles(const Eigen::VectorXd& joint_angles, std::uint64_t joint_count);

// Bytes a message quotes (a path, a link name a caller gave), those that are
// not UTF-8 escaped: a message must stay UTF-8 text to reach a Python caller
// as the error it describes, and a path is bytes that need not be UTF-8.
inline std::string MessageText(const std::string& bytes) { return native::Utf8Text(bytes); }

inline void RequireArgument(bool condition, const char* message, const char* field) {
  if (!condition) {
    throw native::InvalidArgumentError(message, field);
  }
}

}  // namespace vantrel::util
