/*
 * Checks the settings of a ResidualSwitchModalConfig when it is built and works out the rate at
 * which the modal optimization runs, and maps each ModalInferenceStrategy to its lower-case name.
 * The constructor throws std::invalid_argument for the first value that fails a check.
 * ResolveOptimizationFrequencyHz then returns the configured frequency, or, when none is set, the
 * smaller of the native sample rate and kDefaultModalOptimizationFrequencyHz.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/control/shaper/modal_inference_strategy.hpp"
#include "vantrel/control/shaper/residual_switch_modal_config.hpp"

namespace vantrel::control::shaper {
namespace {

bool FiniteNonnegative(double value) { return std::isfinite(value) && value >= 0.0; }
bool FinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

// An empty per-axis vector passes, because std::all_of over no elements is true.
bool AllFiniteNonnegative(const TerminalResidualBound& bound) {
  if (const double* scalar = std::get_if<double>(&bound)) {
    return FiniteNonnegative(*scalar);
  }
  const std::vector<double>& per_axis = std::get<std::vector<double>>(bound);
  return std::all_of(per_axis.begin(), per_axis.end(), FiniteNonnegative);
}

}  // namespace

std::string_view ToString(ModalInferenceStrategy strategy) {
  switch (strategy) {
    case ModalInferenceStrategy::FIXED:
      return "fixed";
    case ModalInferenceStrategy::ADAPTIVE:
      return "adaptive";
  }
  // Reached only for a value that is not one of the named enumerators, such as one cast from an
  // integer.
  return "unknown";
}

ResidualSwitchModalConfig::ResidualSwitchModalConfig(
    double objective_weight, double terminal_horizon_s,
    std::optional<double> optimization_frequency_hz,
    std::optional<TerminalResidualBound> max_terminal_residual_rad)
    : objective_weight(objective_weight),
      terminal_horizon_s(terminal_horizon_s),
      optimization_frequency_hz(optimization_frequency_hz),
      max_terminal_residual_rad(std::move(max_terminal_residual_rad)) {
  // NaN and infinity fail std::isfinite; a weight of zero is accepted, while a horizon or
  // frequency of zero is refused.
  if (!FiniteNonnegative(objective_weight)) {
    throw std::invalid_argument("objective_weight must be finite and nonnegative");
  }
  if (!FinitePositive(terminal_horizon_s)) {
    throw std::invalid_argument("terminal_horizon_s must be finite and positive");
  }
  if (optimization_frequency_hz.has_value() && !FinitePositive(*optimization_frequency_hz)) {
    throw std::invalid_argument("optimization_frequency_hz must be finite and positive");
  }
  // Reads the member, because the parameter of the same name was moved into it in the initializer
  // list.
  if (this->max_terminal_residual_rad.has_value() &&
      !AllFiniteNonnegative(*this->max_terminal_residual_rad)) {
    throw std::invalid_argument("max_terminal_residual_rad must contain finite nonnegative values");
  }
}

double ResidualSwitchModalConfig::ResolveOptimizationFrequencyHz(double sample_time_s) const {
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw std::invalid_argument("sample_time_s must be finite and positive");
  }
  if (optimization_frequency_hz.has_value()) {
    const double frequency_hz = *optimization_frequency_hz;
    if (!std::isfinite(frequency_hz) || frequency_hz <= 0.0) {
      throw std::invalid_argument("optimization_frequency_hz must be finite and positive");
    }
    return frequency_hz;
  }
  // For example, sample_time_s 0.01 gives a native rate of 100 Hz, which is returned when it is
  // below the default; otherwise the default caps the rate.
  const double native_rate_hz = 1.0 / sample_time_s;
  return native_rate_hz < kDefaultModalOptimizationFrequencyHz
             ? native_rate_hz
             : kDefaultModalOptimizationFrequencyHz;
}

}  // namespace vantrel::control::shaper
