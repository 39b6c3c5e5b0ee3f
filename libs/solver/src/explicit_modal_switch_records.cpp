/*
 * Decides whether the native-rate result keeps its limits: the largest of its box and
 * terminal-residual violations, and of how far any continuous jerk margin falls below zero, must
 * be at most 1e-7.
 */
#include <algorithm>

#include "vantrel/control/shaper/explicit_modal_switch_records.hpp"

namespace vantrel::control::shaper {

bool ResampledExplicitModalSwitchOptimizationResult::NativeConstraintsSatisfied() const {
  double worst = std::max({max_position_limit_violation_rad, max_velocity_limit_violation_rad_per_s,
                           max_acceleration_limit_violation_rad_per_s2, max_jerk_limit_violation_rad_per_s3,
                           max_terminal_residual_bound_violation_rad});
  if (continuous_jerk_limit_margin_rad_per_s3 && !continuous_jerk_limit_margin_rad_per_s3->empty()) {
    const double least = *std::min_element(continuous_jerk_limit_margin_rad_per_s3->begin(),
                                           continuous_jerk_limit_margin_rad_per_s3->end());
    // A negative margin counts as a violation of its size; a positive one leaves worst unchanged.
    worst = std::max(worst, std::max(0.0, -least));
  }
  return worst <= 1e-7;
}

}  // namespace vantrel::control::shaper
