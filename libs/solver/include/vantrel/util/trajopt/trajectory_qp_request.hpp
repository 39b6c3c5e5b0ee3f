#pragma once

// What the fixed-grid trajectory QP is asked to plan: the grid, boundary
// states, joint-state limits, cost weights, an optional reference to track
// and extra convex costs on the positions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::util::trajopt {

// An extra cost 1/2 p'Qp + l'p + c on the positions p, flattened sample by
// sample: p[k * dof + j] is joint j at sample k, so Q is (N*dof) x (N*dof).
struct TrajectoryQpPositionCost {
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

  SparseMatrix quadratic_matrix;
  Eigen::VectorXd linear_vector;
  double constant_term = 0.0;
  std::string name;  // repeated in the report
};

struct TrajectoryQpRequest {
  timing::JointStateLimits limits;
  // Required states at the first sample (q0, qd0, qdd0) and the last (q1, qd1, qdd1).
  std::optional<Eigen::VectorXd> q0;
  std::optional<Eigen::VectorXd> qd0;
  std::optional<Eigen::VectorXd> qdd0;
  std::optional<Eigen::VectorXd> q1;
  std::optional<Eigen::VectorXd> qd1;
  std::optional<Eigen::VectorXd> qdd1;
  // Sample count and period; both follow qtraj_ref when it is present.
  std::optional<std::uint64_t> N;
  std::optional<double> dt;
  double w_acc = 1.0;
  double w_jerk = 0.01;
  double w_track = 0.0;
  bool feasible_only = false;  // zero cost: any point inside the constraints
  std::optional<timing::JointTrajectory> qtraj_ref;
  std::vector<TrajectoryQpPositionCost> additional_position_costs;
};

}  // namespace vantrel::util::trajopt
