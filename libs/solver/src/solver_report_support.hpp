#pragma once

// What the trajectory QP and the explicit modal switch measure and report
// alike: elapsed seconds, the worst violation of a joint-state box, and the
// cache counters of the workspace a solve went through.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::solver_internal {

using Clock = std::chrono::steady_clock;

inline double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

// The largest amount by which any entry lies outside its joint's bounds; 0
// without a box or when every entry is inside.
inline double BoxViolation(const std::optional<util::timing::JointStateBox>& box,
                           const util::timing::RowMajorMatrix& values) {
  if (!box) {
    return 0.0;
  }
  double largest = 0.0;
  for (Eigen::Index k = 0; k < values.rows(); ++k) {
    for (Eigen::Index j = 0; j < values.cols(); ++j) {
      largest = std::max({largest, box->lower[j] - values(k, j), values(k, j) - box->upper[j]});
    }
  }
  return largest;
}

// A solve through a workspace reports the workspace's counters and its one
// cached solver; a one-shot solve counts as a single miss with nothing kept.
// `Access` reads the counters of a `Workspace`.
template <typename Access, typename Report, typename Workspace>
void FillSolverCacheCounters(Report& report, const Workspace* workspace, std::uint64_t estimated_bytes) {
  if (workspace != nullptr) {
    report.solver_cache_hits = Access::CacheHits(*workspace);
    report.solver_cache_misses = Access::CacheMisses(*workspace);
    report.solver_cache_entry_count = 1;
    report.solver_cache_estimated_bytes = estimated_bytes;
  } else {
    report.solver_cache_hits = 0;
    report.solver_cache_misses = 1;
    report.solver_cache_entry_count = 0;
    report.solver_cache_estimated_bytes = 0;
  }
}

}  // namespace vantrel::solver_internal
