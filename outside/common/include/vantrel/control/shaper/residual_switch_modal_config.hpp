#pragma once

#include <optional>
#include <variant>
#include <vector>

namespace vantrel::control::shaper {

// One bound for every modelled axis, or one bound per modelled axis.
using TerminalResidualBound = std::variant<double, std::vector<double>>;

struct ResidualSwitchModalConfig {
  // Refuses, with std::invalid_argument naming the field, a value the switch
  // solve would refuse only once a switch is planned: a negative or
  // non-finite objective weight or terminal residual bound, and a terminal
  // horizon or optimisation frequency that is not finite and positive. A zero
  // weight (no residual cost) and a zero bound (residual pinned) are kept.
  ResidualSwitchModalConfig(double objective_weight = 100000.0, double terminal_horizon_s = 0.5,
                            std::optional<double> optimization_frequency_hz = std::nullopt,
                            std::optional<TerminalResidualBound> max_terminal_residual_rad =
                                std::nullopt);

  // The explicit optimisation frequency when one is configured; otherwise the
  // default rate, capped at the native sample rate so that the coarse grid is
  // never finer than the trajectory it is resampled from.
  double ResolveOptimizationFrequencyHz(double sample_time_s) const;

  double objective_weight;
  double terminal_horizon_s;
  std::optional<double> optimization_frequency_hz;
  std::optional<TerminalResidualBound> max_terminal_residual_rad;
};

inline constexpr double kDefaultModalOptimizationFrequencyHz = 250.0;

}  // namespace vantrel::control::shaper
