#pragma once

// The throwing checks of the runtime library's services; not part of its
// interface. A null field means the error names none.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "vantrel/native/error.hpp"
#include "vantrel/native/received_matrix.hpp"

namespace vantrel::control::runtime::checks {

inline std::optional<std::string> FieldOf(const char* field) {
  return field == nullptr ? std::nullopt : std::optional<std::string>(field);
}

inline void RequireArgument(bool condition, const std::string& message,
                            const char* field = nullptr) {
  if (!condition) {
    throw native::InvalidArgumentError(message, FieldOf(field));
  }
}

// For fixed messages on per-sample paths: the text is only built on failure.
inline void RequireArgument(bool condition, const char* message, const char* field = nullptr) {
  if (!condition) {
    throw native::InvalidArgumentError(message, FieldOf(field));
  }
}

inline void RequireShape(bool condition, const std::string& message,
                         const char* field = nullptr) {
  if (!condition) {
    throw native::InvalidShapeError(message, FieldOf(field), std::nullopt);
  }
}

// Refuses values that are not all finite, naming the first such value. Where
// a computation compares against tolerances, NaN compares false everywhere
// and would pass for "nothing found" instead of bad input.
template <typename Derived>
void RequireFinite(const Eigen::DenseBase<Derived>& values, const char* name) {
  if (!values.allFinite()) {
    throw native::InvalidArgumentError(
        std::string(name) + " must be finite; received " +
            native::ReceivedMatrixText(values, name, true),
        FieldOf(name));
  }
}

// A moved-from object of the library's move-only classes holds no state:
// using it is refused with a clear error instead of reading through a null
// pointer.
template <typename Impl>
Impl& LiveState(const std::unique_ptr<Impl>& impl, const char* class_name) {
  if (impl == nullptr) {
    throw std::logic_error(std::string(class_name) + " has been moved from");
  }
  return *impl;
}

}  // namespace vantrel::control::runtime::checks
