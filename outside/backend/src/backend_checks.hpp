#pragma once

// The throwing checks of the backend; not part of its interface.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <Eigen/Core>

#include "vantrel/native/error.hpp"

namespace vantrel::control::shaper::backend::checks {

inline void Require(bool condition, const char* message, const char* field = nullptr) {
  if (!condition) {
    throw native::InvalidArgumentError(
        message, field == nullptr ? std::nullopt : std::optional<std::string>(field));
  }
}

inline void RequireShape(bool condition, const char* message, const char* field = nullptr) {
  if (!condition) {
    throw native::InvalidShapeError(
        message, field == nullptr ? std::nullopt : std::optional<std::string>(field),
        std::nullopt);
  }
}

inline bool FiniteNonnegative(double value) { return std::isfinite(value) && value >= 0.0; }
inline bool FinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

// Whether the step from `earlier` to `later` is one period: within 1e-8 s plus
// 1e-5 of the period, as the solver library matches instants, widened by the
// rounding of the two instants themselves (one ulp of the larger). An exactly
// uniform grid t0 + k Ts therefore passes for any t0 from 0 to epoch times,
// where the instants alone are rounded to about 2.4e-7 s.
inline bool StepIsOnePeriod(double earlier, double later, double period_s) {
  const double largest = std::max(std::abs(earlier), std::abs(later));
  const double rounding =
      std::nextafter(largest, std::numeric_limits<double>::infinity()) - largest;
  return std::abs((later - earlier) - period_s) <= 1e-8 + 1e-5 * std::abs(period_s) + rounding;
}

// The shaping runs on the configured sample grid: a time vector that labels
// its samples with another spacing would bend the impulses' delays (built for
// sample_time_s) to a different time base.
inline void RequireSampleSpacing(const Eigen::VectorXd& time, double sample_time_s,
                                 const char* field = "time_vector") {
  for (Eigen::Index k = 1; k < time.size(); ++k) {
    if (!StepIsOnePeriod(time[k - 1], time[k], sample_time_s)) {
      std::ostringstream message;
      message.precision(12);
      message << field << " must advance by sample_time_s (" << sample_time_s
              << " s) from sample to sample, but samples " << k - 1 << " and " << k << " are "
              << time[k] - time[k - 1] << " s apart";
      throw native::InvalidArgumentError(message.str(), std::string(field));
    }
  }
}

}  // namespace vantrel::control::shaper::backend::checks
