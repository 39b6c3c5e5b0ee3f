// The fixed-grid trajectory QP: check, assemble, solve (through a workspace's
// cached solver or one-shot), accept, and report how well the planned
// trajectory meets its constraints.

#include "vantrel/util/trajopt/trajectory_qp.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "solver_report_support.hpp"
#include "trajectory_qp_problem.hpp"
#include "trajectory_qp_workspace_internals.hpp"
#include "vantrel/conisol/conisol.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::util::trajopt {
namespace {

using detail::TrajectoryQpGrid;
using detail::TrajectoryQpProblem;
using solver_internal::BoxViolation;
using solver_internal::Clock;
using solver_internal::SecondsBetween;
using timing::RowMajorMatrix;

// The upper triangle without exact zeros: what the solver receives as P.
native::solver::SparseMatrix UpperTriangle(native::solver::SparseMatrix quadratic) {
  // Keeps entries with row <= column and a nonzero value, so each symmetric pair, such as the two
  // off-diagonal jerk entries, survives once and the lower half of the extra costs' matrices is
  // dropped.
  quadratic.prune([](Eigen::Index row, Eigen::Index column, double value) { return row <= column && value != 0.0; });
  quadratic.makeCompressed();
  return quadratic;
}

// Copies block 0, 1 or 2 of x into an N by dof row-major matrix, whose storage order matches the
// sample-by-sample variable order; with N = 3 and dof = 2, block 1 is x[6] to x[11], and x[9]
// lands at sample 1, joint 1.
RowMajorMatrix Block(const std::vector<double>& x, int block, const TrajectoryQpGrid& grid) {
  RowMajorMatrix values(grid.sample_count, grid.dof);
  std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(block) * grid.position_count, grid.position_count,
              values.data());
  return values;
}

// Evaluates each two-sided row at the solution against its own bounds, not the split conic rows
// the solver saw; an infinite or NaN bound is skipped, as ToConic skips it.
void CheckRows(const detail::TwoSidedRows& rows, const std::vector<double>& x, TrajOptReport& report) {
  double largest = 0.0;
  double squares = 0.0;
  for (int r = 0; r < rows.size(); ++r) {
    double value = 0.0;
    for (int e = rows.row_start[r]; e < rows.row_start[r + 1]; ++e) {
      value += rows.coefficients[e] * x[rows.columns[e]];
    }
    double violation = 0.0;
    if (std::isfinite(rows.lower[r])) violation = std::max(violation, rows.lower[r] - value);
    if (std::isfinite(rows.upper[r])) violation = std::max(violation, value - rows.upper[r]);
    largest = std::max(largest, violation);
    squares += violation * violation;
  }
  report.max_constraint_violation = largest;
  report.l2_constraint_violation = std::sqrt(squares);
  // A fixed absolute tolerance, independent of the size of the problem's data.
  report.all_constraints_satisfied = largest <= 1e-6;
}

// Largest |value[k] - (value[k-1] + dt/2 (rate[k-1] + rate[k]))|.
double IntegrationResidual(const RowMajorMatrix& value, const RowMajorMatrix& rate, double dt) {
  double largest = 0.0;
  // Starts at k = 1 because each sample is compared with the one before it; a single-sample matrix
  // gives 0.
  for (Eigen::Index k = 1; k < value.rows(); ++k) {
    for (Eigen::Index j = 0; j < value.cols(); ++j) {
      // The same trapezoidal rule as the assembled dynamics rows, so a solution meeting those rows
      // exactly gives 0 here.
      const double predicted = value(k - 1, j) + (dt / 2.0) * (rate(k - 1, j) + rate(k, j));
      largest = std::max(largest, std::abs(value(k, j) - predicted));
    }
  }
  return largest;
}

double BoundaryResidual(const std::optional<Eigen::VectorXd>& target, const RowMajorMatrix& values,
                        Eigen::Index row) {
  // An absent or empty target imposes nothing and reports 0, which also keeps maxCoeff away from
  // an empty vector.
  if (!target || target->size() == 0) {
    return 0.0;
  }
  return (values.row(row).transpose() - *target).cwiseAbs().maxCoeff();
}

}  // namespace

std::pair<timing::JointTrajectory, TrajOptReport> PlanTrajectoryQp(const TrajectoryQpRequest& request,
                                                                   TrajectoryQpWorkspace* workspace) {
  // The request is checked before any assembly, so an invalid request throws std::invalid_argument
  // with nothing solved.
  const TrajectoryQpGrid grid = detail::CheckTrajectoryQpRequest(request);
  TrajectoryQpProblem problem = detail::AssembleTrajectoryQp(request, grid);

  // The timed span covers the conversion of P and the solver call, but not the checks or the
  // assembly.
  const Clock::time_point start = Clock::now();
  native::solver::SparseMatrix upper = UpperTriangle(std::move(problem.quadratic));
  // Default settings on both paths, so a workspace's cached solver is handed the same settings on
  // every call.
  const native::solver::Settings settings;
  // With a workspace the problem goes to its cached solver and is counted there; without one, a
  // solver is used for this call only.
  native::solver::SolveResult result =
      workspace != nullptr
          ? detail::TrajectoryQpWorkspaceInternals::Solve(*workspace, std::move(upper), std::move(problem.linear),
                                                          std::move(problem.conic_matrix),
                                                          std::move(problem.conic_bound),
                                                          std::move(problem.cones), settings)
          : native::solver::SolveQp(std::move(upper), std::move(problem.linear), std::move(problem.conic_matrix),
                                    std::move(problem.conic_bound), std::move(problem.cones), settings);
  const double solve_call_time_s = SecondsBetween(start, Clock::now());

  // Fully and inaccurately optimal results are both accepted; any other status throws, with the
  // jerk hint added only when jerk limits were given.
  if (!result.is_optimal && !result.is_optimal_inaccurate) {
    throw std::runtime_error("Trajectory optimization failed with status: " + result.status +
                             "\n Try increasing N, increasing dt, or relaxing constraints" +
                             (request.limits.qddd ? ", including jerk limits." : "."));
  }
  // The primal vector must hold all three blocks, 3 * N * dof values, before Block reads them.
  if (result.x.size() != 3 * static_cast<std::size_t>(grid.position_count)) {
    throw std::runtime_error("Conisol returned no usable primal solution: " + result.status);
  }

  RowMajorMatrix positions = Block(result.x, 0, grid);
  RowMajorMatrix velocities = Block(result.x, 1, grid);
  RowMajorMatrix accelerations = Block(result.x, 2, grid);
  // Jerks are not solver variables; they are derived after the solve from the solved accelerations
  // and dt.
  RowMajorMatrix jerks = timing::SampleAlignedFirstDifference(accelerations, grid.dt);
  timing::JointTrajectory trajectory(std::move(positions), std::move(velocities), std::move(accelerations),
                                     std::nullopt, grid.dt, std::move(jerks));

  TrajOptReport report;
  report.status = result.status;
  report.solver_name = "CONISOL_DIRECT";
  report.is_optimal = result.is_optimal;
  report.is_optimal_inaccurate = result.is_optimal_inaccurate;
  // The solver's objective leaves out the constants that assembly gathered in problem.constant;
  // adding them back gives the full cost, e.g. w_track = 2 with a single reference value of 0.5
  // adds 2 * 0.25 = 0.5.
  if (result.objective_value) {
    report.objective_value = *result.objective_value + problem.constant;
  }
  report.solve_call_time_s = solve_call_time_s;
  report.solve_time_s = result.solve_time_s;
  report.num_iters = result.num_iters;
  report.solver_cache_hit = result.solver_cache_hit;
  report.solver_update_time_s = result.solver_update_time_s;
  // Hits and misses are read after the solve, so they include this one; the byte estimate is the
  // one the solve result gives.
  solver_internal::FillSolverCacheCounters<detail::TrajectoryQpWorkspaceInternals>(
      report, workspace, result.solver_cache_estimated_bytes);
  // Sizes come from the checked grid, so with qtraj_ref the reported period is the reference's,
  // even when a slightly different dt was given.
  report.sample_count = static_cast<std::uint64_t>(grid.sample_count);
  report.dof = static_cast<std::uint64_t>(grid.dof);
  report.sample_period_s = grid.dt;
  report.acceleration_weight = request.w_acc;
  report.jerk_weight = request.w_jerk;
  report.tracking_weight = request.w_track;
  report.feasible_only = request.feasible_only;

  // Must run before the status check below, which depends on all_constraints_satisfied.
  CheckRows(problem.rows, result.x, report);
  // The solver judges its residuals relative to the data, the largest bound
  // included: beside a velocity box of 1e6 rad/s, an end velocity 2e-5 rad/s
  // off its required 0 is within its tolerance. A plan whose rows this
  // report finds violated beyond its own tolerance is not reported solved,
  // but solved to reduced accuracy, with the violation above.
  if (report.is_optimal && !report.all_constraints_satisfied) {
    report.status = conisol::StatusName(conisol::Status::kAlmostSolved);
    report.is_optimal = false;
    report.is_optimal_inaccurate = true;
  }
  // An absent box reports 0; these are measured on the returned trajectory rather than on the
  // rows.
  report.max_position_limit_violation_rad = BoxViolation(request.limits.q, trajectory.positions);
  report.max_velocity_limit_violation_rad_s = BoxViolation(request.limits.qd, trajectory.velocities());
  report.max_acceleration_limit_violation_rad_s2 = BoxViolation(request.limits.qdd, trajectory.accelerations());
  report.max_jerk_limit_violation_rad_s3 = BoxViolation(request.limits.qddd, trajectory.jerks());
  report.max_position_dynamics_residual_rad =
      IntegrationResidual(trajectory.positions, trajectory.velocities(), grid.dt);
  report.max_velocity_dynamics_residual_rad_s =
      IntegrationResidual(trajectory.velocities(), trajectory.accelerations(), grid.dt);
  // Index of the final sample, where q1, qd1 and qdd1 apply; q0, qd0 and qdd0 apply at sample 0.
  const Eigen::Index last = grid.sample_count - 1;
  report.max_boundary_residual = std::max({BoundaryResidual(request.q0, trajectory.positions, 0),
                                           BoundaryResidual(request.qd0, trajectory.velocities(), 0),
                                           BoundaryResidual(request.qdd0, trajectory.accelerations(), 0),
                                           BoundaryResidual(request.q1, trajectory.positions, last),
                                           BoundaryResidual(request.qd1, trajectory.velocities(), last),
                                           BoundaryResidual(request.qdd1, trajectory.accelerations(), last)});
  // Names are reported in the request's order.
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    report.additional_position_cost_names.push_back(cost.name);
  }
  return {std::move(trajectory), std::move(report)};
}

}  // namespace vantrel::util::trajopt
