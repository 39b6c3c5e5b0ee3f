#pragma once

// The residual-switch planner: a budgeted search over switch durations (in
// samples) for the constrained hand-over from the raw command onto the
// aligned shaped branch. Each tried duration is solved once, as a modal-aware
// switch or as a command-space trajectory QP, and judged against the
// request's limits and thresholds at the native sample rate.

#include <memory>
#include <optional>

#include "vantrel/control/shaper/residual_switch.hpp"

namespace vantrel::control::shaper {

// Owns one trajectory-QP and one modal-switch workspace for its whole life,
// so later solves (of one search and of later searches) reuse cached
// solvers. Move-only; use one planner from one thread at a time. A moved-from
// planner holds no state: it may be destroyed or assigned to, and any other
// call throws std::logic_error.
class ResidualSwitchPlanner {
 public:
  // `sample_time_s`: the native sample period of the trajectories to plan.
  explicit ResidualSwitchPlanner(double sample_time_s);
  ~ResidualSwitchPlanner();
  ResidualSwitchPlanner(ResidualSwitchPlanner&& other) noexcept;
  ResidualSwitchPlanner& operator=(ResidualSwitchPlanner&& other) noexcept;
  ResidualSwitchPlanner(const ResidualSwitchPlanner&) = delete;
  ResidualSwitchPlanner& operator=(const ResidualSwitchPlanner&) = delete;

  // Forgets the latest diagnostics; the workspaces and their solvers stay.
  void Reset();

  // Searches a switch for `request`. Throws InvalidArgumentError for an
  // invalid request, and std::runtime_error when the search cannot start or
  // ends without a usable candidate; in the latter case the search's
  // diagnostics are kept as the latest diagnostics, as they are on success.
  ResidualSwitchPlanResult Plan(const ResidualSwitchRequest& request);

  // The diagnostics of the latest search that ran to its end; replaced by
  // the next one and emptied by Reset.
  const std::optional<ResidualSwitchSearchDiagnostics>& latest_diagnostics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::shaper
