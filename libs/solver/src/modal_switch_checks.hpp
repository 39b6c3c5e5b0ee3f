#pragma once

// The modal-switch code's throwing check: the solver library reports rejected
// input as std::invalid_argument with a plain message.

#include <stdexcept>
#include <string>

namespace vantrel::control::shaper::detail {

inline void Require(bool condition, const char* message) {
  if (!condition) {
    throw std::invalid_argument(message);
  }
}

inline void Require(bool condition, const std::string& message) {
  if (!condition) {
    throw std::invalid_argument(message);
  }
}

}  // namespace vantrel::control::shaper::detail
