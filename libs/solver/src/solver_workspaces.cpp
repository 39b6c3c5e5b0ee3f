// The two solver workspaces: identical records of one cached solver and two
// counters, one class per problem family.

#include <memory>
#include <stdexcept>
#include <string>

#include "trajectory_qp_workspace_internals.hpp"
#include "vantrel/control/shaper/modal_switch_workspace.hpp"

namespace vantrel {

namespace {

using native::solver::SolveResult;
using native::solver::SolverCache;

// One solver cache, created with the record, plus counts of the solves through it that reused the
// cached solver (hits) and those that did not (misses); every solve that returns moves exactly one
// of them.
struct WorkspaceRecord {
  std::unique_ptr<SolverCache> cache = std::make_unique<SolverCache>();
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

// A moved-from workspace holds no record; it is refused instead of read
// through a null pointer.
template <typename Record>
Record& LiveRecord(const std::unique_ptr<Record>& record, const char* class_name) {
  if (record == nullptr) {
    throw std::invalid_argument(std::string(class_name) + " has been moved from");
  }
  return *record;
}

// Solves on the record's own cache and counts the call by the result's solver_cache_hit flag; a
// solve that throws leaves both counters unchanged.
SolveResult SolveCounted(WorkspaceRecord& record, native::solver::SparseMatrix p, std::vector<double> q,
                         native::solver::SparseMatrix a, std::vector<double> b,
                         std::vector<native::solver::Cone> cones, const native::solver::Settings& settings) {
  SolveResult result = native::solver::SolveWithCache(*record.cache, std::move(p), std::move(q), std::move(a),
                                                      std::move(b), std::move(cones), settings);
  if (result.solver_cache_hit) {
    ++record.hits;
  } else {
    ++record.misses;
  }
  return result;
}

}  // namespace

namespace control::shaper {

// Both workspace classes reuse the record's layout through their own Impl types, so one
// workspace's cache and counters never mix with another's.
struct ModalSwitchWorkspace::Impl : WorkspaceRecord {};

// A new workspace starts with an empty cache and both counters at zero.
ModalSwitchWorkspace::ModalSwitchWorkspace() : impl_(std::make_unique<Impl>()) {}
// The destructor and moves are defaulted here, where Impl is a complete type, as std::unique_ptr
// of Impl needs; a move leaves the source with a null impl_, which LiveRecord then refuses.
ModalSwitchWorkspace::~ModalSwitchWorkspace() = default;
ModalSwitchWorkspace::ModalSwitchWorkspace(ModalSwitchWorkspace&& other) noexcept = default;
ModalSwitchWorkspace& ModalSwitchWorkspace::operator=(ModalSwitchWorkspace&& other) noexcept = default;

// A moved-from workspace throws std::invalid_argument before any of the problem data is handed to
// the solver.
SolveResult ModalSwitchWorkspaceAccess::Solve(ModalSwitchWorkspace& workspace, native::solver::SparseMatrix p,
                                              std::vector<double> q, native::solver::SparseMatrix a,
                                              std::vector<double> b, std::vector<native::solver::Cone> cones,
                                              const native::solver::Settings& settings) {
  return SolveCounted(LiveRecord(workspace.impl_, "ModalSwitchWorkspace"), std::move(p), std::move(q),
                      std::move(a), std::move(b), std::move(cones), settings);
}

// Counters are read, never reset; read after a solve, they already include that solve.
std::uint64_t ModalSwitchWorkspaceAccess::CacheHits(const ModalSwitchWorkspace& workspace) {
  return LiveRecord(workspace.impl_, "ModalSwitchWorkspace").hits;
}

std::uint64_t ModalSwitchWorkspaceAccess::CacheMisses(const ModalSwitchWorkspace& workspace) {
  return LiveRecord(workspace.impl_, "ModalSwitchWorkspace").misses;
}

}  // namespace control::shaper

namespace util::trajopt {

// The same record as ModalSwitchWorkspace::Impl, kept under its own type for this class.
struct TrajectoryQpWorkspace::Impl : WorkspaceRecord {};

TrajectoryQpWorkspace::TrajectoryQpWorkspace() : impl_(std::make_unique<Impl>()) {}
TrajectoryQpWorkspace::~TrajectoryQpWorkspace() = default;
TrajectoryQpWorkspace::TrajectoryQpWorkspace(TrajectoryQpWorkspace&& other) noexcept = default;
TrajectoryQpWorkspace& TrajectoryQpWorkspace::operator=(TrajectoryQpWorkspace&& other) noexcept = default;

namespace detail {

// Reached from PlanTrajectoryQp when the caller passes a workspace; each call adds one hit or one
// miss to that workspace.
SolveResult TrajectoryQpWorkspaceInternals::Solve(TrajectoryQpWorkspace& workspace, native::solver::SparseMatrix p,
                                                  std::vector<double> q, native::solver::SparseMatrix a,
                                                  std::vector<double> b, std::vector<native::solver::Cone> cones,
                                                  const native::solver::Settings& settings) {
  return SolveCounted(LiveRecord(workspace.impl_, "TrajectoryQpWorkspace"), std::move(p), std::move(q),
                      std::move(a), std::move(b), std::move(cones), settings);
}

std::uint64_t TrajectoryQpWorkspaceInternals::CacheHits(const TrajectoryQpWorkspace& workspace) {
  return LiveRecord(workspace.impl_, "TrajectoryQpWorkspace").hits;
}

std::uint64_t TrajectoryQpWorkspaceInternals::CacheMisses(const TrajectoryQpWorkspace& workspace) {
  return LiveRecord(workspace.impl_, "TrajectoryQpWorkspace").misses;
}

}  // namespace detail
}  // namespace util::trajopt
}  // namespace vantrel
