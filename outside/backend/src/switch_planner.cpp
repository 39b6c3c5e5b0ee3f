/*
 * SwitchPlanner refuses every plan: Plan always throws UnsupportedError naming
 * residual_switch_limits, and latest_diagnostics stays empty because nothing assigns it.
 */
#include "switch_planner.hpp"

#include "vantrel/native/error.hpp"

namespace vantrel::control::shaper::backend {

SwitchPlanner::SwitchPlanner(double sample_time_s) : sample_time_s_(sample_time_s) {}

ResidualSwitchPlanResult SwitchPlanner::Plan(const ResidualSwitchRequest& /*request*/) {
  throw native::UnsupportedError("residual switch planning is not available in this build",
                                 std::string("residual_switch_limits"), std::nullopt);
}

const std::optional<ResidualSwitchSearchDiagnostics>& SwitchPlanner::latest_diagnostics() const {
  return latest_diagnostics_;
}

}  // namespace vantrel::control::shaper::backend
