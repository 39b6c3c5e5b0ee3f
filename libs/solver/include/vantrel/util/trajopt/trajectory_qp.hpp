#pragma once

// Fixed-grid trajectory optimisation: positions, velocities and accelerations
// of every joint at N samples dt apart, tied by trapezoidal integration, with
// squared acceleration, jerk and tracking costs, boundary states and
// position-to-jerk boxes, solved as one convex QP.

#include <utility>

#include "vantrel/util/timing/joint_trajectory.hpp"
#include "vantrel/util/trajopt/trajectory_qp_request.hpp"
#include "vantrel/util/trajopt/trajectory_qp_workspace.hpp"
#include "vantrel/util/trajopt/trajopt_report.hpp"

namespace vantrel::util::trajopt {

// Solves through the workspace's cached solver when `workspace` is not null
// (its counters advance by one), otherwise through a solver built for this
// call alone. The planned trajectory's time runs k * dt from 0.
//
// Throws std::invalid_argument for an invalid request and std::runtime_error
// when the solver ends without an accepted solution.
std::pair<timing::JointTrajectory, TrajOptReport> PlanTrajectoryQp(const TrajectoryQpRequest& request,
                                                                   TrajectoryQpWorkspace* workspace);

}  // namespace vantrel::util::trajopt
