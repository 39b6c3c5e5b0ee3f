#pragma once

// The trajectory library's one throwing helper: every rejected input becomes an
// InvalidArgumentError with the given message (and, rarely, a field).

#include <optional>
#include <string>

#include "vantrel/native/error.hpp"

namespace vantrel::trajectory_detail {

inline void Require(bool condition, const char* message,
                    std::optional<std::string> field = std::nullopt) {
  if (!condition) {
    throw native::InvalidArgumentError(message, std::move(field));
  }
}

[[noreturn]] inline void Reject(std::string message) {
  throw native::InvalidArgumentError(std::move(message), std::nullopt);
}

}  // namespace vantrel::trajectory_detail
