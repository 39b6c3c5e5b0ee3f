#pragma once

// The time-out rule of the blocking window-buffer calls, kept free of Python
// types so that it can be checked on its own.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace vantrel::python {

// None means no time-out. Seconds become nanoseconds by the double product
// timeout_s * 1e9, truncated toward zero; a product beyond the signed 64-bit
// range saturates at the largest count instead of wrapping into the past.
inline std::optional<std::chrono::nanoseconds> TimeoutFromSeconds(
    std::optional<double> timeout_s) {
  if (!timeout_s) {
    return std::nullopt;
  }
  const double seconds = *timeout_s;
  if (!std::isfinite(seconds) || seconds < 0.0) {
    throw std::invalid_argument("timeout_s must be finite and non-negative when provided.");
  }
  const double nanoseconds = seconds * 1e9;
  constexpr double kFirstOutOfRange = 9223372036854775808.0;  // 2^63
  if (nanoseconds >= kFirstOutOfRange) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

}  // namespace vantrel::python
