#pragma once

// The throwing checks of the runtime library's services; not part of its
// interface. A null field means the error names none.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vantrel/native/error.hpp"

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
