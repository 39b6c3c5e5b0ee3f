#pragma once

// The residual-switch search behind the aligned tail of whole commands.

#include <optional>

#include "vantrel/control/shaper/residual_switch.hpp"

namespace vantrel::control::shaper::backend {

class SwitchPlanner {
 public:
  explicit SwitchPlanner(double sample_time_s);

  // Throws the standard runtime error (the error family included) when no
  // switch can be planned.
  ResidualSwitchPlanResult Plan(const ResidualSwitchRequest& request);
  // Diagnostics of the latest search that got under way.
  const std::optional<ResidualSwitchSearchDiagnostics>& latest_diagnostics() const;

 private:
  double sample_time_s_;
  std::optional<ResidualSwitchSearchDiagnostics> latest_diagnostics_;
};

}  // namespace vantrel::control::shaper::backend
