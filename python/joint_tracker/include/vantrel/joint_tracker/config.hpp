#pragma once

// Configuration of a tracker and its streams, and the options of the two
// optimisers. The records hold any values; ValidateTrackerConfig runs where a
// tracker or a stream is built, and the optimisers check the options.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::joint_tracker {

struct JointTrackerOptimizerOptions {
  double lam_u = 0.01;                // input regularisation on the lifted Hessian's diagonal
  double input_bound_scale = 2.0;     // command bound = scale x largest reference deviation
  double n_apply_scale = 0.75;        // apply length = n_apply_scale x (n_apply_horizon_scale x horizon)
  double n_apply_horizon_scale = 1.0;
  bool is_command_window_overlap_enabled = false;
  double window_overlap_scale = 0.5;  // blend length as a fraction of the apply length
  std::int32_t output_du_smoothing_window_samples = 0;  // whole-trajectory only; below 2: off
  std::int32_t moving_avg_window_samples = 25;
  double zero_tol_ratio = 1e-5;
  std::int32_t settle_consecutive_samples = 20;
  std::int32_t max_impulse_samples = 5000;
  std::string basis_mode = "identity";  // "identity" or "truncated_svd"
  double basis_target_je = 0.1;
  bool basis_max_jc_enabled = false;
  double basis_max_jc = 0.0;
  std::int32_t basis_min_count = 1;
  std::int32_t basis_max_count = 0;  // 0: no limit
  double basis_lam_c = 1e-6;
  double basis_lam_du = 0.0;
  double basis_lam_ddu = 0.0;
};

// A value that is not given is 0 or empty.
struct JointTrackerConfig {
  std::uint64_t num_joints = 0;
  std::vector<std::int32_t> modeled_axis_indices;  // empty: every joint
  double sample_time_s = 0.0;
  std::string model_directory;
  JointTrackerOptimizerOptions optimizer_options;
};

// The most joints a configuration may name. Loading models requests one per
// joint (as 32-bit indices) and names every missing one in its error, so a
// count far beyond any robot's would take gigabytes before failing.
inline constexpr std::uint64_t kMaxJoints = 65536;

// The joints whose models are loaded, in load order.
std::vector<std::int32_t> ResolveModeledAxes(const JointTrackerConfig& config);

// Throws std::invalid_argument for a num_joints above kMaxJoints.
void RequireJointCountWithinLimit(std::uint64_t num_joints);

// Throws std::invalid_argument on the first fault (num_joints above
// kMaxJoints among them).
void ValidateTrackerConfig(const JointTrackerConfig& config);

}  // namespace vantrel::joint_tracker
