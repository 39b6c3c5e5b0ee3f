#pragma once

// The throwing checks of the backend; not part of its interface.

#include <cmath>
#include <optional>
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

}  // namespace vantrel::control::shaper::backend::checks
