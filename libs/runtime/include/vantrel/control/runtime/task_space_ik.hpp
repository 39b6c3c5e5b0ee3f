#pragma once

// Task-space commands to joint paths through an exchangeable inverse-kinematics
// solver, and the built-in solver over the dynamics facade.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/runtime/task_space.hpp"
#include "vantrel/util/dynamics.hpp"
#include "vantrel/util/inverse_kinematics.hpp"

namespace vantrel::control::runtime {

struct TaskSpaceIkResult {
  Eigen::VectorXd joint_positions_rad;
  // Set by solvers that can tell whether they converged.
  std::optional<util::InverseKinematicsReport> report;
};

class TaskSpaceIkSolver {
 public:
  virtual ~TaskSpaceIkSolver() = default;
  // Number of joint angles Solve returns.
  virtual std::uint64_t JointCount() const = 0;
  // target: 3 values (x, y, z in m) or 7 (followed by qx, qy, qz, qw).
  virtual TaskSpaceIkResult Solve(const Eigen::VectorXd& target,
                                  const Eigen::VectorXd& seed_joint_positions_rad) = 0;
};

// Passed unchanged to Dynamics::GetInverseKinematics, which checks it.
struct TaskSpaceIkOptions {
  std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>> joint_limits;
  std::uint64_t max_iterations = 0;
  double tolerance = 0.0;
  double step_limit = 0.0;
  double damping = 0.0;
  std::optional<std::string> link_name;
};

// Borrows the facade and the workspace: the caller keeps both alive (and the
// workspace unmoved) for the solver's lifetime. One thread at a time.
class BuiltInTaskSpaceIkSolver final : public TaskSpaceIkSolver {
 public:
  BuiltInTaskSpaceIkSolver(const util::Dynamics& dynamics, util::DynamicsWorkspace& workspace,
                           TaskSpaceIkOptions options);

  std::uint64_t JointCount() const override;
  // A 3-value target keeps the tool orientation that the seed has.
  TaskSpaceIkResult Solve(const Eigen::VectorXd& target,
                          const Eigen::VectorXd& seed_joint_positions_rad) override;

 private:
  const util::Dynamics& dynamics_;
  util::DynamicsWorkspace& workspace_;
  TaskSpaceIkOptions options_;
};

struct TaskSpaceIkPath {
  RowMajorMatrix joint_positions_rad;  // N x JointCount()
  std::vector<std::optional<util::InverseKinematicsReport>> reports;
};

// Solves the command sample by sample, each solve seeded with the previous
// solution. With require_convergence, a solve whose report says it did not
// converge fails the whole path (code NotConverged, field "ik_solver").
TaskSpaceIkPath SolveTaskSpaceIkPath(const TaskSpaceCommand& command,
                                     const Eigen::VectorXd& initial_joint_positions_rad,
                                     TaskSpaceIkSolver& ik_solver, bool require_convergence);

}  // namespace vantrel::control::runtime
