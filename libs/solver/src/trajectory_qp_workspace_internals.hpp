#pragma once

// Library-internal access to a TrajectoryQpWorkspace for the trajectory QP,
// which solves through the workspace's cache itself and reports its counters.

#include <cstdint>
#include <vector>

#include "vantrel/native/solver/conic_qp.hpp"
#include "vantrel/util/trajopt/trajectory_qp_workspace.hpp"

namespace vantrel::util::trajopt::detail {

struct TrajectoryQpWorkspaceInternals {
  // Solves through the workspace's cache and counts the outcome as a hit or a
  // miss. A solve that throws changes neither counter.
  static native::solver::SolveResult Solve(TrajectoryQpWorkspace& workspace, native::solver::SparseMatrix p,
                                           std::vector<double> q, native::solver::SparseMatrix a,
                                           std::vector<double> b, std::vector<native::solver::Cone> cones,
                                           const native::solver::Settings& settings);
  static std::uint64_t CacheHits(const TrajectoryQpWorkspace& workspace);
  static std::uint64_t CacheMisses(const TrajectoryQpWorkspace& workspace);
};

}  // namespace vantrel::util::trajopt::detail
