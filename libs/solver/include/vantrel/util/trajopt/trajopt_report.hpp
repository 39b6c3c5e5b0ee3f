#pragma once

// The outcome of one fixed-grid trajectory QP: solver status and timings,
// cache counters, the problem's size and weights, and a posteriori checks of
// the planned trajectory against its constraints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::util::trajopt {

struct TrajOptReport {
  std::string status;
  std::string solver_name;
  bool is_optimal = false;
  bool is_optimal_inaccurate = false;
  std::optional<double> objective_value;  // constant terms of the cost included
  double solve_call_time_s = 0.0;
  std::optional<double> setup_time_s;
  std::optional<double> solve_time_s;
  std::optional<std::uint64_t> num_iters;
  bool solver_cache_hit = false;
  double solver_update_time_s = 0.0;
  std::uint64_t solver_cache_hits = 0;
  std::uint64_t solver_cache_misses = 0;
  std::uint64_t solver_cache_entry_count = 0;
  std::uint64_t solver_cache_estimated_bytes = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t dof = 0;
  double sample_period_s = 0.0;
  double acceleration_weight = 1.0;
  double jerk_weight = 0.01;
  double tracking_weight = 0.0;
  bool feasible_only = false;
  double max_constraint_violation = 0.0;
  double l2_constraint_violation = 0.0;
  bool all_constraints_satisfied = false;
  double max_position_limit_violation_rad = 0.0;
  double max_velocity_limit_violation_rad_s = 0.0;
  double max_acceleration_limit_violation_rad_s2 = 0.0;
  double max_jerk_limit_violation_rad_s3 = 0.0;
  double max_position_dynamics_residual_rad = 0.0;
  double max_velocity_dynamics_residual_rad_s = 0.0;
  double max_boundary_residual = 0.0;
  std::vector<std::string> additional_position_cost_names;
};

}  // namespace vantrel::util::trajopt
