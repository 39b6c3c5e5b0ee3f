/*
 * Exposes the tracker: JointTracker keeps a validated configuration and, once LoadModels succeeds,
 * a snapshot of per-axis controller models. Optimizations and streams are built from the
 * configuration, load flag and snapshot as they are when prepared, and a prepared optimization
 * runs the full-trajectory optimizer. Without loaded models a run only checks the reference and
 * returns it unchanged.
 */
#include "vantrel/joint_tracker/tracker.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.hpp"
#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"

namespace vantrel::joint_tracker {

JointTrajectory TrajectoryOptimization::Run(const JointTrajectory& reference) const {
  // The reference is checked against the configuration even when no models are loaded.
  detail::CheckReferenceAgainstConfig(num_joints, reference, sample_time_s);
  if (!has_loaded_models) return reference;
  // The sample time is only required to be usable once models will actually be applied.
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw std::invalid_argument(
        "JointTrackerConfig.sample_time_s must be finite and positive before optimizing with loaded models.");
  }
  // A load flag set without a snapshot is an internal inconsistency, not bad input.
  if (!model_snapshot) throw std::logic_error("JointTracker has no loaded model snapshot.");
  return detail::OptimizeFullTrajectory(reference, model_snapshot->axis_models, options, sample_time_s).trajectory;
}

JointTracker::JointTracker(JointTrackerConfig config) : config_(std::move(config)) { ValidateTrackerConfig(config_); }

void JointTracker::LoadModels(std::string model_directory) {
  if (model_directory.empty()) throw std::invalid_argument("model_directory must not be empty.");
  if (config_.num_joints == 0) {
    throw std::invalid_argument("JointTrackerConfig.num_joints is required before loading joint-controller models.");
  }
  // The configuration is writable after construction; the request below
  // holds one index per joint.
  RequireJointCountWithinLimit(config_.num_joints);
  // The snapshot is filled before any member changes, so a failing load leaves the earlier models,
  // count and directory in place.
  auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
  snapshot->axis_models = detail::LoadJointControllerRuntimeModels(model_directory, ResolveModeledAxes(config_), true);
  loaded_model_count_ = snapshot->axis_models.size();
  config_.model_directory = std::move(model_directory);
  // Optimizations and streams prepared earlier keep the snapshot they were given.
  model_snapshot_ = std::move(snapshot);
  has_loaded_models_ = true;
}

JointTrajectory JointTracker::OptimizeTrajectory(const JointTrajectory& reference) const {
  return PrepareTrajectoryOptimization().Run(reference);
}

JointTrajectory JointTracker::OptimizeTrajectory(const JointTrajectory& reference,
                                                 const JointTrackerOptimizerOptions& options) const {
  return PrepareTrajectoryOptimization(options).Run(reference);
}

TrajectoryOptimization JointTracker::PrepareTrajectoryOptimization() const {
  return PrepareTrajectoryOptimization(config_.optimizer_options);
}

TrajectoryOptimization JointTracker::PrepareTrajectoryOptimization(const JointTrackerOptimizerOptions& options) const {
  // Captures the load flag and snapshot now; a later LoadModels does not change this object.
  return TrajectoryOptimization{config_.num_joints, config_.sample_time_s, has_loaded_models_, model_snapshot_, options};
}

JointTrackerStream JointTracker::CreateStream() const {
  return JointTrackerStream(config_, has_loaded_models_, model_snapshot_);
}

}  // namespace vantrel::joint_tracker
