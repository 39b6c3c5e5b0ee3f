#pragma once

// The trajectory library's one throwing helper: every rejected input becomes an
// InvalidArgumentError with the given message (and, for Smootherstep alone, a
// field). The throwing half stays out of line, away from the hot loops.

#include <string>

namespace vantrel::trajectory_detail {

[[noreturn]] void Reject(std::string message);
[[noreturn]] void Reject(std::string message, std::string field);

inline void Require(bool condition, const char* message) {
  if (!condition) {
    Reject(message);
  }
}

}  // namespace vantrel::trajectory_detail
