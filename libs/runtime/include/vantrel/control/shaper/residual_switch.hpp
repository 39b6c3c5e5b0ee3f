#pragma once

// The value records of residual switching: what a caller asks the planner for
// (a request, or the user-facing limits it is built from), what the planner
// learns about each candidate switch duration and about the whole search, and
// the switch it returns. Plain structures without behaviour; indexes name raw
// samples (rows), counts are in samples.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/control/shaper/residual_switch_modal_config.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

// How a candidate was computed: a trajectory QP in command space, or a
// modal-aware switch solve.
enum class ResidualSwitchCandidateSource : std::int32_t {
  COMMAND_SPACE = 0,
  MODAL_AWARE = 1,
};

// Which feasible duration the search returns.
enum class ResidualSwitchSearchPolicy : std::int32_t {
  FIRST_FEASIBLE = 0,
  SHORTEST_FEASIBLE = 1,
  RESIDUAL_OPTIMAL = 2,
};

// Whether `policy` is one of the members above. A value cast from any other
// integer is none of them, and is refused wherever a record takes a policy
// instead of being searched as if it were one.
constexpr bool IsResidualSwitchSearchPolicy(ResidualSwitchSearchPolicy policy) {
  switch (policy) {
    case ResidualSwitchSearchPolicy::FIRST_FEASIBLE:
    case ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE:
    case ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL:
      return true;
  }
  return false;
}

// The joint columns that residual alignment treats as the path: the first
// num_axes columns, or every joint.
enum class ResidualPathScope : std::int32_t {
  SHAPED_AXES = 0,
  ALL_JOINTS = 1,
};

// Whether `scope` is one of the members above; like a policy, a scope cast
// from any other integer is refused where it is taken.
constexpr bool IsResidualPathScope(ResidualPathScope scope) {
  return scope == ResidualPathScope::SHAPED_AXES || scope == ResidualPathScope::ALL_JOINTS;
}

// The modal configuration that requests built from default limits carry:
// modal-aware candidates, unless a caller clears it.
inline ResidualSwitchModalConfig DefaultResidualSwitchModalConfig() {
  return ResidualSwitchModalConfig(100000.0, 0.5, std::nullopt, std::nullopt);
}

// User-facing switch settings from which a caller builds a request. The
// planner never reads this record; the Python constructor checks the values
// and native code trusts them.
struct ResidualSwitchLimits {
  std::optional<std::vector<double>> max_velocity_rad_s;
  std::optional<std::vector<double>> max_acceleration_rad_s2;
  std::optional<std::vector<double>> max_jerk_rad_s3;
  // Largest lengthening of the command, as a fraction of its raw duration.
  std::optional<double> max_extra_duration_fraction;
  // (lower, upper) per joint.
  std::optional<std::pair<std::vector<double>, std::vector<double>>> position_bounds_rad;
  // Search horizon before the alignment target.
  std::optional<double> max_search_s;
  std::optional<double> initial_duration_fraction;
  double window_target_margin_s = 0.0;
  double search_resolution_s = 0.1;
  std::uint64_t max_qp_attempts = 10;
  double tracking_weight = 1.0;
  double acceleration_weight = 1.0;
  double jerk_weight = 0.01;
  // Absent: command-space candidates only.
  std::optional<ResidualSwitchModalConfig> modal_config = DefaultResidualSwitchModalConfig();
  ResidualSwitchSearchPolicy search_policy = ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
};

// One planning problem: leave the raw command at a start sample no earlier
// than earliest_start_index and no later than latest_start_index, and join the
// aligned blend of raw and shaped command at attach_index.
struct ResidualSwitchRequest {
  util::timing::JointTrajectory raw_trajectory;
  // Runs advance_s ahead of the raw time axis: raw time t is shaped time
  // t + advance_s.
  util::timing::JointTrajectory shaped_trajectory;
  std::uint64_t attach_index = 0;
  std::uint64_t latest_start_index = 0;
  std::uint64_t earliest_start_index = 0;
  double advance_s = 0.0;
  // Weight of the shaped branch in the aligned blend, in [0, 1].
  double shaping_weight = 1.0;
  // One entry per joint in every present box.
  util::timing::JointStateLimits state_limits{};
  // First step of the upward search.
  std::uint64_t search_resolution_samples = 1;
  std::uint64_t max_qp_attempts = 10;
  double tracking_weight = 1.0;
  double acceleration_weight = 1.0;
  double jerk_weight = 0.01;
  std::optional<double> max_extra_duration_fraction{};
  std::optional<double> raw_command_duration_s{};
  // End (exclusive) of the assembled output; absent means attach_index + 1.
  std::optional<std::uint64_t> output_stop_index{};
  // One [natural frequency rad/s, damping ratio] matrix per modelled axis.
  std::vector<util::timing::RowMajorMatrix> modal_params_by_axis{};
  // Present: modal-aware candidates; absent: command-space candidates.
  std::optional<ResidualSwitchModalConfig> modal_config{};
  // Absent: the planner estimates a seed duration.
  std::optional<std::uint64_t> initial_duration_samples{};
  ResidualSwitchSearchPolicy search_policy = ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
};

// What the planner learned about one candidate duration. Per-joint lists have
// one entry per joint; fields a kind of candidate does not fill stay absent.
struct ResidualSwitchCandidateDiagnostics {
  std::uint64_t duration_samples = 0;
  // attach_index - duration_samples + 1.
  std::uint64_t switch_start_index = 0;
  std::vector<double> peak_jerk_rad_s3;
  std::vector<double> switch_start_acceleration_jump_rad_s2;
  std::vector<double> attach_acceleration_jump_rad_s2;
  std::optional<std::vector<double>> acceleration_limit_margin_rad_s2;
  std::optional<std::vector<double>> velocity_limit_margin_rad_s;
  std::optional<double> extra_duration_fraction;
  std::optional<double> normalized_terminal_residual_energy;
  std::optional<std::map<std::uint64_t, double>> terminal_rms_residual_by_axis_rad;
  std::optional<std::map<std::uint64_t, double>> terminal_peak_residual_by_axis_rad;
  // Why a candidate with a switch trajectory was rejected; absent: accepted.
  std::optional<std::string> smoothness_rejection_reason;
  ResidualSwitchCandidateSource source = ResidualSwitchCandidateSource::COMMAND_SPACE;
  std::optional<std::uint64_t> optimization_sample_count;
  std::optional<std::uint64_t> qp_variable_count;
  std::optional<std::uint64_t> qp_constraint_count;
  std::optional<std::uint64_t> qp_matrix_storage_bytes;
  std::optional<std::uint64_t> native_sample_count;
  std::optional<double> planning_time_s;
  std::optional<double> preparation_time_s;
  std::optional<double> assembly_time_s;
  std::optional<double> conic_conversion_time_s;
  std::optional<double> solve_time_s;
  std::optional<double> solver_setup_time_s;
  std::optional<double> solver_iteration_time_s;
  std::optional<bool> solver_cache_hit;
  std::optional<double> solver_update_time_s;
  std::optional<std::uint64_t> solver_cache_hits;
  std::optional<std::uint64_t> solver_cache_misses;
  std::optional<std::uint64_t> solver_cache_entry_count;
  std::optional<std::uint64_t> solver_cache_estimated_bytes;
  std::optional<double> reconstruction_and_validation_time_s;
  std::optional<std::vector<double>> position_limit_margin_rad;
  std::optional<std::vector<double>> jerk_limit_margin_rad_s3;
  std::optional<std::vector<double>> continuous_jerk_limit_margin_rad_s3;
};

// The record of one search. The four window_ fields are filled by the window
// generation, never by the planner.
struct ResidualSwitchSearchDiagnostics {
  std::uint64_t attempts = 0;
  std::uint64_t seed_duration_samples = 0;
  std::optional<ResidualSwitchCandidateDiagnostics> selected_candidate;
  // Every evaluated candidate that produced a switch trajectory, by ascending
  // duration.
  std::vector<ResidualSwitchCandidateDiagnostics> candidates;
  // One entry per candidate without a switch trajectory, and the exhaustion
  // entry of a failed search.
  std::vector<std::string> fallback_reasons;
  // Durations in evaluation order, and "feasible" or the reason for each.
  std::vector<std::uint64_t> attempted_duration_samples;
  std::vector<std::string> attempt_outcomes;
  std::optional<double> window_solve_time_s;
  std::optional<double> window_deadline_s;
  std::optional<double> window_deadline_margin_s;
  std::optional<bool> window_timing_qualified;
};

// The switch trajectory alone: its rows stand for raw samples start_index to
// attach_index inclusive.
struct ResidualSwitchSolution {
  std::uint64_t start_index = 0;
  util::timing::JointTrajectory trajectory;
};

struct ResidualSwitchPlanResult {
  ResidualSwitchSolution solution;
  ResidualSwitchSearchDiagnostics diagnostics;
};

}  // namespace vantrel::control::shaper
