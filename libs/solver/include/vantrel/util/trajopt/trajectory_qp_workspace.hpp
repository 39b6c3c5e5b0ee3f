#pragma once

// Caller-owned scratch of the fixed-grid trajectory QP: one cached conic
// solver, reused while the problems keep their shape, and counters of how
// often it could be reused (reported by the trajectory QP).
//
// Ownership: the workspace owns its cache and solver; a move hands them over
// and leaves the source empty, fit only to be destroyed or assigned to (a
// solve through it throws std::invalid_argument). Threads: mutable and
// unlocked, so one thread at a time; a caller that solves on several threads
// gives each its own workspace. The cache only changes timings and counters,
// never results.

#include <memory>

namespace vantrel::util::trajopt {

namespace detail {
struct TrajectoryQpWorkspaceInternals;
}  // namespace detail

class TrajectoryQpWorkspace {
 public:
  TrajectoryQpWorkspace();
  ~TrajectoryQpWorkspace();
  TrajectoryQpWorkspace(TrajectoryQpWorkspace&& other) noexcept;
  TrajectoryQpWorkspace& operator=(TrajectoryQpWorkspace&& other) noexcept;
  TrajectoryQpWorkspace(const TrajectoryQpWorkspace&) = delete;
  TrajectoryQpWorkspace& operator=(const TrajectoryQpWorkspace&) = delete;

 private:
  friend struct detail::TrajectoryQpWorkspaceInternals;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::util::trajopt
