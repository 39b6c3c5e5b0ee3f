// Task-space commands to joint paths: the walk over a command with a scripted
// solver, and the built-in solver on real arms, whose forward kinematics must
// reproduce the commanded poses.

#include <cmath>
#include <deque>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "../modal_test_support.hpp"
#include "vantrel/control/runtime/task_space.hpp"
#include "vantrel/control/runtime/task_space_ik.hpp"

namespace vantrel::control::runtime::testing {
namespace {

using native::ErrorCode;

// Returns queued answers and records every call.
class ScriptedSolver : public TaskSpaceIkSolver {
 public:
  explicit ScriptedSolver(std::uint64_t joints) : joints_(joints) {}

  std::uint64_t JointCount() const override { return joints_; }
  // Records the target and seed of every call before answering, so tests can read back what the
  // walk passed. With no queued answer it returns the seed plus the target's x and no report: seed
  // (1, 2) and x 0.1 give (1.1, 2.1).
  TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd& seed) override {
    targets.push_back(target);
    seeds.push_back(seed);
    if (answers.empty()) {
      // Default: move every joint by the sample's x.
      return TaskSpaceIkResult{seed.array() + target[0], std::nullopt};
    }
    // A queued answer is used once, in queue order; its report exists only when converged was set,
    // so nullopt models a solver that gives no report.
    TaskSpaceIkResult answer;
    answer.joint_positions_rad = answers.front().angles;
    if (answers.front().converged.has_value()) {
      answer.report.emplace();
      answer.report->converged = *answers.front().converged;
    }
    answers.pop_front();
    return answer;
  }

  // Joint angles and, when set, a report with this convergence flag.
  struct Answer {
    Eigen::VectorXd angles;
    std::optional<bool> converged;
  };
  // Consumed front first, one answer per Solve call.
  std::deque<Answer> answers;
  // Every target and seed received, in call order.
  std::vector<Eigen::VectorXd> targets;
  std::vector<Eigen::VectorXd> seeds;

 private:
  std::uint64_t joints_;
};

// N samples of position only: x = 0.1, 0.2, … metres, y = z = 0, and no orientations.
TaskSpaceCommand PositionCommand(Eigen::Index samples) {
  TaskSpaceCommand command;
  command.positions_m = RowMajorMatrix::Zero(samples, 3);
  for (Eigen::Index i = 0; i < samples; ++i) {
    command.positions_m(i, 0) = 0.1 * static_cast<double>(i + 1);
  }
  return command;
}

TEST(SolveTaskSpaceIkPath, SeedsEachSampleWithThePreviousSolution) {
  ScriptedSolver solver(2);
  auto command = PositionCommand(3);
  command.orientations_xyzw = Rows({{0, 0, 0, 1}, {0, 0, 1, 0}, {1, 0, 0, 0}});
  // The given seed feeds only the first sample, and convergence is required.
  const auto path = SolveTaskSpaceIkPath(command, Eigen::Vector2d(1.0, 2.0), solver, true);
  ASSERT_EQ(solver.seeds.size(), 3U);
  EXPECT_EQ(solver.seeds[0], Eigen::Vector2d(1.0, 2.0));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(solver.targets[i].size(), 7);
    // With orientations each target is a 7-vector: the position followed by the (x, y, z, w)
    // quaternion row.
    EXPECT_EQ(solver.targets[i].head<3>(), command.positions_m.row(static_cast<Eigen::Index>(i)).transpose());
    EXPECT_EQ(solver.targets[i].tail<4>(),
              command.orientations_xyzw->row(static_cast<Eigen::Index>(i)).transpose());
    if (i > 0) {
      EXPECT_EQ(solver.seeds[i], path.joint_positions_rad.row(static_cast<Eigen::Index>(i - 1)).transpose());
    }
  }
  // Each sample adds its x to the previous solution: 1 + 0.1 = 1.1, then 1.1 + 0.2 = 1.3, then 1.3
  // + 0.3 = 1.6, and likewise for the second joint starting from 2.
  EXPECT_TRUE(path.joint_positions_rad.isApprox(Rows({{1.1, 2.1}, {1.3, 2.3}, {1.6, 2.6}})));
  ASSERT_EQ(path.reports.size(), 3U);
  // A solver without reports is accepted even when convergence is required.
  EXPECT_FALSE(path.reports[0].has_value());

  ScriptedSolver position_only(1);
  SolveTaskSpaceIkPath(PositionCommand(2), Eigen::VectorXd::Zero(1), position_only, true);
  // Without orientations each target holds only the three position coordinates.
  EXPECT_EQ(position_only.targets[1].size(), 3);
}

TEST(SolveTaskSpaceIkPath, ConvergenceIsJudgedOnlyWhenRequired) {
  // Builds a fresh queue each time, since each solver consumes its own.
  const auto answers = [] {
    return std::deque<ScriptedSolver::Answer>{{Eigen::Vector2d(1, 1), true},
                                              {Eigen::Vector2d(2, 2), false},
                                              {Eigen::Vector2d(3, 3), true}};
  };
  ScriptedSolver lenient(2);
  lenient.answers = answers();
  // When convergence is not required, the unconverged report and its angles (2, 2) are kept in the
  // path.
  const auto path = SolveTaskSpaceIkPath(PositionCommand(3), Eigen::Vector2d::Zero(), lenient, false);
  ASSERT_EQ(path.reports.size(), 3U);
  ASSERT_TRUE(path.reports[1].has_value());
  EXPECT_FALSE(path.reports[1]->converged);
  EXPECT_EQ(path.joint_positions_rad.row(1), Eigen::RowVector2d(2, 2));

  ScriptedSolver strict(2);
  strict.answers = answers();
  // Requiring convergence turns the unconverged report into a NotConverged error that names the
  // sample, counted from 0.
  ExpectError([&] { SolveTaskSpaceIkPath(PositionCommand(3), Eigen::Vector2d::Zero(), strict, true); },
              ErrorCode::NotConverged, "task-space IK did not converge at sample 1", "ik_solver");
  // The walk ends at the failing sample.
  EXPECT_EQ(strict.seeds.size(), 2U);
}

TEST(SolveTaskSpaceIkPath, RejectsBadCommandsSeedsAndAnswers) {
  ScriptedSolver solver(2);
  const Eigen::Vector2d seed(0, 0);
  TaskSpaceCommand empty;
  // A (0, 3) matrix fails even though its width is right.
  empty.positions_m = RowMajorMatrix(0, 3);
  ExpectError([&] { SolveTaskSpaceIkPath(empty, seed, solver, true); }, ErrorCode::InvalidArgument,
              "command.positions_m must be a nonempty finite matrix shaped (N, 3)",
              "command.positions_m");

  auto command = PositionCommand(2);
  // One orientation row for two positions fails the row-count match.
  command.orientations_xyzw = Rows({{0, 0, 0, 1}});
  ExpectError([&] { SolveTaskSpaceIkPath(command, seed, solver, true); },
              ErrorCode::InvalidArgument, "command orientations must be finite and shaped (N, 4)",
              "command.orientations_xyzw");

  // Off unit length by 1e-9: rejected; normalised: accepted.
  command.orientations_xyzw = Rows({{0, 0, 0, 1 + 1e-9}, {0, 0.6, 0, 0.8}});
  // A norm off by 1e-9 is already outside the accepted tolerance.
  ExpectError([&] { SolveTaskSpaceIkPath(command, seed, solver, true); },
              ErrorCode::InvalidArgument, "command orientations must be normalized",
              "command.orientations_xyzw");
  // NormalizeQuaternionSequence's output passes the unit-length check.
  command.orientations_xyzw = NormalizeQuaternionSequence(*command.orientations_xyzw);
  EXPECT_NO_THROW(SolveTaskSpaceIkPath(command, seed, solver, true));

  const std::string seed_message = "initial joint seed length or values are invalid";
  // A solver with zero joints rejects even an empty seed; other seeds fail on wrong length or NaN.
  ScriptedSolver no_joints(0);
  ExpectError([&] { SolveTaskSpaceIkPath(PositionCommand(1), Eigen::VectorXd(0), no_joints, true); },
              ErrorCode::InvalidArgument, seed_message, "initial_joint_positions_rad");
  ExpectError([&] { SolveTaskSpaceIkPath(PositionCommand(1), Eigen::Vector3d::Zero(), solver, true); },
              ErrorCode::InvalidArgument, seed_message, "initial_joint_positions_rad");
  ExpectError([&] { SolveTaskSpaceIkPath(PositionCommand(1), Eigen::Vector2d(0, NAN), solver, true); },
              ErrorCode::InvalidArgument, seed_message, "initial_joint_positions_rad");

  ScriptedSolver wrong_shape(2);
  // A 3-vector answer from a 2-joint solver is rejected as the wrong shape.
  wrong_shape.answers.push_back({Eigen::Vector3d::Zero(), std::nullopt});
  ExpectError([&] { SolveTaskSpaceIkPath(PositionCommand(1), seed, wrong_shape, true); },
              ErrorCode::InvalidArgument, "ik_solver returned joint vector with wrong shape",
              "ik_solver");
  ScriptedSolver non_finite(2);
  non_finite.answers.push_back({Eigen::Vector2d(0, INFINITY), std::nullopt});
  ExpectError([&] { SolveTaskSpaceIkPath(PositionCommand(1), seed, non_finite, true); },
              ErrorCode::InvalidArgument, "ik_solver returned non-finite joint angles", "ik_solver");
}

// --- the built-in solver on real arms ---

struct ArmCase {
  std::string name;
  std::string urdf;
  std::vector<double> seed;
};

// The 1e-9 tolerance matches the 1e-9 bounds that the path checks apply to position and angle.
TaskSpaceIkOptions PreciseOptions() {
  TaskSpaceIkOptions options;
  options.max_iterations = 500;
  options.tolerance = 1e-9;
  options.step_limit = 0.2;
  options.damping = 1e-4;
  return options;
}

Eigen::VectorXd ToVector(const std::vector<double>& values) {
  // Maps the vector's storage and copies it into the returned VectorXd.
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// Angle between two rotations given as (x, y, z, w) quaternions.
double RotationAngle(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  // The absolute value treats q and −q as the same rotation, and min clamps a dot product rounded
  // above 1 so acos stays in its domain; the result lies in [0, π].
  const double dot = std::min(1.0, std::abs(a.normalized().dot(b.normalized())));
  return 2.0 * std::acos(dot);
}

class BuiltInSolverOnArm : public ::testing::TestWithParam<ArmCase> {
 protected:
  // dynamics_ is declared before workspace_, and members are built in declaration order, so the
  // workspace is built from an already loaded model.
  BuiltInSolverOnArm()
      : dynamics_(GetParam().urdf, std::nullopt, 0.0, Eigen::Vector3d::Zero()),
        workspace_(dynamics_.model()),
        seed_(ToVector(GetParam().seed)) {}

  // FK of every row of the path reproduces the command's poses within the
  // IK tolerance (the solver converged at every sample).
  void ExpectPathReproducesCommand(const TaskSpaceCommand& command) {
    BuiltInTaskSpaceIkSolver solver(dynamics_, workspace_, PreciseOptions());
    const auto path = SolveTaskSpaceIkPath(command, seed_, solver, true);
    ASSERT_EQ(path.joint_positions_rad.rows(), command.positions_m.rows());
    // A separate workspace keeps the FK checks off the scratch space the solver was given.
    util::DynamicsWorkspace check(dynamics_.model());
    for (Eigen::Index i = 0; i < command.positions_m.rows(); ++i) {
      // Every sample must carry a report that says it converged.
      ASSERT_TRUE(path.reports[static_cast<std::size_t>(i)]->converged);
      const auto [position, quaternion] =
          dynamics_.GetForwardKinematics(path.joint_positions_rad.row(i).transpose(), check);
      EXPECT_LT((position - command.positions_m.row(i).transpose()).norm(), 1e-9) << i;
      if (command.orientations_xyzw) {
        EXPECT_LT(RotationAngle(quaternion, command.orientations_xyzw->row(i).transpose()), 1e-9)
            << i;
      }
    }
  }

  util::Dynamics dynamics_;
  util::DynamicsWorkspace workspace_;
  Eigen::VectorXd seed_;
};

TEST_P(BuiltInSolverOnArm, LineWithTurningToolBecomesAMatchingJointPath) {
  const auto [start, start_quaternion] = dynamics_.GetForwardKinematics(seed_, workspace_);
  const Eigen::Quaterniond start_rotation(start_quaternion[3], start_quaternion[0],
                                          start_quaternion[1], start_quaternion[2]);
  const Eigen::Quaterniond end_rotation =
      start_rotation * Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.3, -0.5, 0.8).normalized());
  const Eigen::Index samples = 25;
  RowMajorMatrix raw(samples, 7);
  for (Eigen::Index i = 0; i < samples; ++i) {
    // s runs from 0 to 1 over 25 samples. The first sample is the seed's pose, and the last is
    // offset by (0.08, −0.05, 0.06), about 0.112 m.
    const double s = static_cast<double>(i) / static_cast<double>(samples - 1);
    raw.block<1, 3>(i, 0) = (start + s * Eigen::Vector3d(0.08, -0.05, 0.06)).transpose();
    raw.block<1, 4>(i, 3) =
        SlerpQuaternionPair(start_quaternion, end_rotation.coeffs(), s).transpose();
  }
  ExpectPathReproducesCommand(NormalizeTaskSpaceCommand(raw));
}

TEST_P(BuiltInSolverOnArm, ArcWithFixedOrientationBecomesAMatchingJointPath) {
  const auto [start, quaternion] = dynamics_.GetForwardKinematics(seed_, workspace_);
  const double radius = 0.05;
  const Eigen::Index samples = 30;
  RowMajorMatrix raw(samples, 7);
  for (Eigen::Index i = 0; i < samples; ++i) {
    // The angle sweeps 0 to 1.5π, three quarters of a circle; at angle 0 the offset is zero, so
    // the arc starts at the seed's pose.
    const double angle = 1.5 * M_PI * static_cast<double>(i) / static_cast<double>(samples - 1);
    // A circle through the start point in a tilted plane.
    const Eigen::Vector3d offset(radius * (std::cos(angle) - 1.0), radius * std::sin(angle),
                                 0.5 * radius * std::sin(angle));
    raw.block<1, 3>(i, 0) = (start + offset).transpose();
    raw.block<1, 4>(i, 3) = quaternion.transpose();
  }
  ExpectPathReproducesCommand(NormalizeTaskSpaceCommand(raw));
}

TEST_P(BuiltInSolverOnArm, PositionOnlyTargetKeepsTheSeedOrientation) {
  const auto [start, quaternion] = dynamics_.GetForwardKinematics(seed_, workspace_);
  BuiltInTaskSpaceIkSolver solver(dynamics_, workspace_, PreciseOptions());
  // The solver's joint count is the model's.
  EXPECT_EQ(solver.JointCount(), dynamics_.joint_count());
  const Eigen::Vector3d target = start + Eigen::Vector3d(0.03, 0.02, -0.04);
  // A 3-vector target constrains position only.
  const auto solved = solver.Solve(target, seed_);
  ASSERT_TRUE(solved.report.has_value());
  EXPECT_TRUE(solved.report->converged);
  const auto [position, reached] = dynamics_.GetForwardKinematics(solved.joint_positions_rad, workspace_);
  EXPECT_LT((position - target).norm(), 1e-9);
  // The orientation stays that of the seed within 1e-9 rad.
  EXPECT_LT(RotationAngle(reached, quaternion), 1e-9);
}

TEST_P(BuiltInSolverOnArm, ReportsWhatItCouldNotReach) {
  TaskSpaceIkOptions options = PreciseOptions();
  // Three iterations toward a point 5 m out on each axis cannot converge. The lenient walk keeps
  // the unconverged report, and the strict one raises at sample 0.
  options.max_iterations = 3;
  BuiltInTaskSpaceIkSolver solver(dynamics_, workspace_, options);
  TaskSpaceCommand command;
  command.positions_m = Rows({{5.0, 5.0, 5.0}});  // far out of reach
  const auto path = SolveTaskSpaceIkPath(command, seed_, solver, false);
  ASSERT_TRUE(path.reports[0].has_value());
  EXPECT_FALSE(path.reports[0]->converged);
  ExpectError([&] { SolveTaskSpaceIkPath(command, seed_, solver, true); }, ErrorCode::NotConverged,
              "task-space IK did not converge at sample 0", "ik_solver");
}

// Each seed holds one value per joint of its model, 6 and 9, since the seed check rejects any
// other length.
INSTANTIATE_TEST_SUITE_P(
    Arms, BuiltInSolverOnArm,
    ::testing::Values(ArmCase{"Ur5", Ur5Urdf(), {0.3, -1.2, 1.5, -1.8, -1.5, 0.4}},
                      ArmCase{"Panda", PandaUrdf(), {0.1, -0.5, 0.2, -2.0, 0.1, 1.6, 0.8, 0.02, 0.02}}),
    [](const auto& info) { return info.param.name; });

TEST(BuiltInTaskSpaceIkSolver, ChecksTargetBeforeSeedAndPassesDynamicsErrorsOn) {
  const util::Dynamics dynamics(Ur5Urdf(), std::nullopt, 0.0, Eigen::Vector3d::Zero());
  util::DynamicsWorkspace workspace(dynamics.model());
  BuiltInTaskSpaceIkSolver solver(dynamics, workspace, PreciseOptions());
  const Eigen::VectorXd seed = Eigen::VectorXd::Zero(6);
  const std::string target_message = "task-space IK target must be a finite 3- or 7-vector";
  // Both the 4-vector target and the 2-long seed are invalid; the target error is the one
  // reported, so the target is checked first.
  ExpectError([&] { solver.Solve(Eigen::Vector4d(0, 0, 0, 1), Eigen::VectorXd(2)); },
              ErrorCode::InvalidArgument, target_message, "target");
  ExpectError([&] { solver.Solve(Eigen::Vector3d(0, NAN, 0), seed); }, ErrorCode::InvalidArgument,
              target_message, "target");
  ExpectError([&] { solver.Solve(Eigen::Vector3d(0.3, 0, 0.3), Eigen::VectorXd::Zero(5)); },
              ErrorCode::InvalidArgument, "task-space IK seed length or values are invalid",
              "seed_joint_positions_rad");
  TaskSpaceIkOptions negative = PreciseOptions();
  negative.tolerance = -1.0;
  // A negative tolerance is accepted at construction and rejected only when Solve runs, under the
  // inverse_kinematics field.
  BuiltInTaskSpaceIkSolver misconfigured(dynamics, workspace, negative);
  ExpectError([&] { misconfigured.Solve(Eigen::Vector3d(0.3, 0, 0.3), seed); },
              ErrorCode::InvalidArgument,
              "IK tolerance, step_limit, and damping must be finite and nonnegative",
              "inverse_kinematics");
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
