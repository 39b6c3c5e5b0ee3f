/*
 * Turns task-space targets into joint angles. BuiltInTaskSpaceIkSolver wraps a dynamics model and
 * a shared workspace. Its Solve checks a 3-vector position target or a 7-vector
 * position-plus-xyzw-quaternion target, along with a seed. It widens a position-only target with
 * the tool orientation at the seed and passes the pose to the model's inverse kinematics with the
 * stored options. SolveTaskSpaceIkPath checks a whole command of N positions and optional unit
 * quaternions, then solves it sample by sample with any TaskSpaceIkSolver, seeding each solve with
 * the previous sample's answer.
 */
#include "vantrel/control/runtime/task_space_ik.hpp"

#include <cmath>
#include <string>

#include "runtime_checks.hpp"

namespace vantrel::control::runtime {
namespace {

using checks::RequireArgument;

// Absolute tolerance on the quaternion's norm, so a quaternion must already be normalised almost
// to double precision: a norm of 1 + 1e-9 is rejected.
constexpr double kUnitNormTolerance = 1e-12;

}  // namespace

// Dynamics and workspace are held by reference, so both must outlive the solver; every Solve call
// reuses the one workspace for forward and inverse kinematics.
BuiltInTaskSpaceIkSolver::BuiltInTaskSpaceIkSolver(const util::Dynamics& dynamics,
                                                   util::DynamicsWorkspace& workspace,
                                                   TaskSpaceIkOptions options)
    : dynamics_(dynamics), workspace_(workspace), options_(std::move(options)) {}

std::uint64_t BuiltInTaskSpaceIkSolver::JointCount() const { return dynamics_.joint_count(); }

TaskSpaceIkResult BuiltInTaskSpaceIkSolver::Solve(const Eigen::VectorXd& target,
                                                  const Eigen::VectorXd& seed_joint_positions_rad) {
  // Size 3 is a position only; size 7 is a position followed by a quaternion in x, y, z, w order.
  // The quaternion's norm is not checked here.
  RequireArgument((target.size() == 3 || target.size() == 7) && target.allFinite(),
                  "task-space IK target must be a finite 3- or 7-vector", "target");
  RequireArgument(static_cast<std::uint64_t>(seed_joint_positions_rad.size()) ==
                          dynamics_.joint_count() &&
                      seed_joint_positions_rad.allFinite(),
                  "task-space IK seed length or values are invalid", "seed_joint_positions_rad");
  // Layout is [x, y, z, qx, qy, qz, qw], whichever target size came in.
  Eigen::VectorXd pose(7);
  if (target.size() == 7) {
    pose = target;
  } else {
    // Position only: keep the orientation the tool has at the seed.
    const auto [position, quaternion_xyzw] =
        dynamics_.GetForwardKinematics(seed_joint_positions_rad, workspace_);
    // The seed's forward-kinematics position is discarded; only its orientation is kept.
    pose.head<3>() = target;
    pose.tail<4>() = quaternion_xyzw;
  }
  // Convergence is not judged here: the model's report is handed back unchanged for the caller to
  // inspect.
  util::InverseKinematicsResult solved = dynamics_.GetInverseKinematics(
      pose, seed_joint_positions_rad, workspace_, options_.joint_limits, options_.max_iterations,
      options_.tolerance, options_.step_limit, options_.damping, options_.link_name);
  return TaskSpaceIkResult{std::move(solved.joint_angles), solved.report};
}

// Each sample's solution seeds the next sample, so the order of rows matters. With
// require_convergence set, the first sample whose report says not converged throws NotConverged. A
// solver that returns no report is never treated as failing.
TaskSpaceIkPath SolveTaskSpaceIkPath(const TaskSpaceCommand& command,
                                     const Eigen::VectorXd& initial_joint_positions_rad,
                                     TaskSpaceIkSolver& ik_solver, bool require_convergence) {
  const RowMajorMatrix& positions = command.positions_m;
  RequireArgument(positions.rows() > 0 && positions.cols() == 3 && positions.allFinite(),
                  "command.positions_m must be a nonempty finite matrix shaped (N, 3)",
                  "command.positions_m");
  if (command.orientations_xyzw.has_value()) {
    const RowMajorMatrix& orientations = *command.orientations_xyzw;
    RequireArgument(orientations.rows() == positions.rows() && orientations.cols() == 4 &&
                        orientations.allFinite(),
                    "command orientations must be finite and shaped (N, 4)",
                    "command.orientations_xyzw");
    for (Eigen::Index row = 0; row < orientations.rows(); ++row) {
      const double x = orientations(row, 0);
      const double y = orientations(row, 1);
      const double z = orientations(row, 2);
      const double w = orientations(row, 3);
      // Non-finite values were already rejected above, so the norm here is finite. For example,
      // (0, 0, 0, 1) passes and (0, 0, 0, 2) throws.
      RequireArgument(!(std::abs(std::sqrt(x * x + y * y + z * z + w * w) - 1.0) >
                        kUnitNormTolerance),
                      "command orientations must be normalized", "command.orientations_xyzw");
    }
  }
  // The joint count comes from the solver, not from the command, and a solver with zero joints is
  // rejected.
  const std::uint64_t joint_count = ik_solver.JointCount();
  RequireArgument(joint_count != 0 &&
                      static_cast<std::uint64_t>(initial_joint_positions_rad.size()) ==
                          joint_count &&
                      initial_joint_positions_rad.allFinite(),
                  "initial joint seed length or values are invalid", "initial_joint_positions_rad");

  const Eigen::Index samples = positions.rows();
  const bool with_orientation = command.orientations_xyzw.has_value();
  TaskSpaceIkPath path;
  // One output row per command sample, one column per joint.
  path.joint_positions_rad.resize(samples, static_cast<Eigen::Index>(joint_count));
  path.reports.reserve(static_cast<std::size_t>(samples));
  Eigen::VectorXd seed = initial_joint_positions_rad;
  // Sized once; later samples only overwrite its entries.
  Eigen::VectorXd target(with_orientation ? 7 : 3);
  for (Eigen::Index sample = 0; sample < samples; ++sample) {
    target.head<3>() = positions.row(sample).transpose();
    if (with_orientation) {
      target.tail<4>() = command.orientations_xyzw->row(sample).transpose();
    }
    TaskSpaceIkResult solved = ik_solver.Solve(target, seed);
    // Any solver may be passed in, so its output shape and finiteness are checked before being
    // stored or reused as a seed.
    RequireArgument(solved.joint_positions_rad.size() == seed.size(),
                    "ik_solver returned joint vector with wrong shape", "ik_solver");
    RequireArgument(solved.joint_positions_rad.allFinite(),
                    "ik_solver returned non-finite joint angles", "ik_solver");
    if (require_convergence && solved.report.has_value() && !solved.report->converged) {
      throw native::Error(native::ErrorCode::NotConverged,
                          "task-space IK did not converge at sample " + std::to_string(sample),
                          std::string("ik_solver"), std::nullopt);
    }
    // The row is copied before the move on the next line empties the solved vector.
    path.joint_positions_rad.row(sample) = solved.joint_positions_rad.transpose();
    seed = std::move(solved.joint_positions_rad);
    path.reports.push_back(std::move(solved.report));
  }
  return path;
}

}  // namespace vantrel::control::runtime
