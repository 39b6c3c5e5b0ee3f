#pragma once

// Caller-owned scratch of the explicit modal-switch optimisation: one cached
// conic solver, reused while the problems keep their shape, and counters of
// how often it could be reused.
//
// Ownership: the workspace owns its cache and solver; a move hands them over
// and leaves the source empty, fit only to be destroyed or assigned to (a
// solve or counter read on it throws std::invalid_argument). Threads: mutable
// and unlocked, so one thread at a time; a caller that solves on several
// threads gives each its own workspace. The cache only changes timings and
// counters, never results.

#include <cstdint>
#include <memory>
#include <vector>

#include "vantrel/native/solver/conic_qp.hpp"

namespace vantrel::control::shaper {

class ModalSwitchWorkspace {
 public:
  ModalSwitchWorkspace();
  ~ModalSwitchWorkspace();
  ModalSwitchWorkspace(ModalSwitchWorkspace&& other) noexcept;
  ModalSwitchWorkspace& operator=(ModalSwitchWorkspace&& other) noexcept;
  ModalSwitchWorkspace(const ModalSwitchWorkspace&) = delete;
  ModalSwitchWorkspace& operator=(const ModalSwitchWorkspace&) = delete;

 private:
  friend struct ModalSwitchWorkspaceAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The modal-switch code's way into a workspace's cache and counters.
struct ModalSwitchWorkspaceAccess {
  // Solves through the workspace's cache and counts the outcome as a hit or a
  // miss. A solve that throws changes neither counter.
  static native::solver::SolveResult Solve(ModalSwitchWorkspace& workspace, native::solver::SparseMatrix p,
                                           std::vector<double> q, native::solver::SparseMatrix a,
                                           std::vector<double> b, std::vector<native::solver::Cone> cones,
                                           const native::solver::Settings& settings);
  static std::uint64_t CacheHits(const ModalSwitchWorkspace& workspace);
  static std::uint64_t CacheMisses(const ModalSwitchWorkspace& workspace);
};

}  // namespace vantrel::control::shaper
