#pragma once

// The entry object of the joint tracker: a configuration, an immutable
// snapshot of the loaded joint-controller models, whole-trajectory
// optimisation and streams.

#include <cstdint>
#include <memory>
#include <string>

#include "vantrel/joint_tracker/config.hpp"
#include "vantrel/joint_tracker/joint_trajectory.hpp"
#include "vantrel/joint_tracker/stream.hpp"

namespace vantrel::joint_tracker {

// Everything a whole-trajectory optimisation reads from its tracker, copied,
// so that it can run while its tracker is reconfigured, reloaded or
// destroyed (the Python binding runs it without the interpreter lock).
struct TrajectoryOptimization {
  std::uint64_t num_joints = 0;
  double sample_time_s = 0.0;
  bool has_loaded_models = false;
  std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot;
  JointTrackerOptimizerOptions options;

  JointTrajectory Run(const JointTrajectory& reference) const;
};

class JointTracker {
 public:
  explicit JointTracker(JointTrackerConfig config);

  JointTrackerConfig& config() { return config_; }
  const JointTrackerConfig& config() const { return config_; }

  // Replaces the snapshot; streams made before keep theirs. On failure the
  // tracker is unchanged.
  void LoadModels(std::string model_directory);
  bool has_loaded_models() const { return has_loaded_models_; }
  std::uint64_t loaded_model_count() const { return loaded_model_count_; }

  // Without loaded models, a copy of the reference.
  JointTrajectory OptimizeTrajectory(const JointTrajectory& reference) const;
  JointTrajectory OptimizeTrajectory(const JointTrajectory& reference,
                                     const JointTrackerOptimizerOptions& options) const;
  TrajectoryOptimization PrepareTrajectoryOptimization() const;
  TrajectoryOptimization PrepareTrajectoryOptimization(const JointTrackerOptimizerOptions& options) const;

  // Optimises with (and shares) the current snapshot when models are loaded,
  // passes through otherwise.
  JointTrackerStream CreateStream() const;

 private:
  JointTrackerConfig config_;
  bool has_loaded_models_ = false;
  std::uint64_t loaded_model_count_ = 0;
  std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot_;
};

}  // namespace vantrel::joint_tracker
