/*
 * Checks a tracker configuration and derives its list of modeled axes. ValidateTrackerConfig
 * refuses a non-finite or negative sample time, a joint count above kMaxJoints, and modeled axes
 * that are out of range or repeated; ResolveModeledAxes turns an empty axis list into every joint
 * in order.
 */
#include "vantrel/joint_tracker/config.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vantrel::joint_tracker {

// An empty list stands for all joints, so num_joints 3 gives 0, 1, 2; a non-empty list is returned
// as given, without checks here.
std::vector<std::int32_t> ResolveModeledAxes(const JointTrackerConfig& config) {
  if (!config.modeled_axis_indices.empty()) return config.modeled_axis_indices;
  std::vector<std::int32_t> axes;
  axes.reserve(config.num_joints);
  for (std::uint64_t axis = 0; axis < config.num_joints; ++axis) {
    axes.push_back(static_cast<std::int32_t>(axis));
  }
  return axes;
}

void RequireJointCountWithinLimit(std::uint64_t num_joints) {
  if (num_joints > kMaxJoints) {
    throw std::invalid_argument("JointTrackerConfig.num_joints must be at most " + std::to_string(kMaxJoints) + ".");
  }
}

void ValidateTrackerConfig(const JointTrackerConfig& config) {
  if (!std::isfinite(config.sample_time_s) || config.sample_time_s < 0.0) {
    throw std::invalid_argument("JointTrackerConfig.sample_time_s must be finite and non-negative.");
  }
  RequireJointCountWithinLimit(config.num_joints);
  const auto& axes = config.modeled_axis_indices;
  // With num_joints 0 every axis would be out of range, so a non-empty list gets its own message
  // below instead.
  if (config.num_joints != 0) {
    // Entries inside the range are below kMaxJoints, so one flag per joint
    // finds a repeat in a single pass, in entry order.
    std::vector<bool> seen(config.num_joints, false);
    for (std::size_t i = 0; i < axes.size(); ++i) {
      if (axes[i] < 0 || static_cast<std::uint64_t>(axes[i]) >= config.num_joints) {
        throw std::invalid_argument("JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints).");
      }
      if (seen[static_cast<std::size_t>(axes[i])]) {
        throw std::invalid_argument("JointTrackerConfig.modeled_axis_indices must not contain duplicate axes.");
      }
      seen[static_cast<std::size_t>(axes[i])] = true;
    }
  } else if (!axes.empty()) {
    throw std::invalid_argument("JointTrackerConfig.num_joints is required when modeled axes are specified.");
  }
}

}  // namespace vantrel::joint_tracker
