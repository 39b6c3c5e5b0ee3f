#pragma once

// Whole sample counts from durations. The quotient of a duration by a sample
// period is a double that may exceed every unsigned 64-bit count (a tiny
// period, a huge or infinite duration); converting such a value is undefined,
// so the counts saturate at the largest count instead. Callers clamp the
// result to their own ranges, where a saturated count means "longer than
// anything the trajectory holds".

#include <cmath>
#include <cstdint>
#include <limits>

namespace vantrel::control::shaper::detail {

// 2^64: the first double that an unsigned 64-bit count cannot hold.
inline constexpr double kUnrepresentableSampleCount = 18446744073709551616.0;

// ceil(quotient) as a count: 0 for a quotient that is not positive (or NaN),
// the largest count for one at or beyond 2^64 (infinity included).
inline std::uint64_t CeilSampleCount(double quotient) {
  if (!(quotient > 0.0)) {
    return 0;
  }
  const double rounded = std::ceil(quotient);
  if (rounded >= kUnrepresentableSampleCount) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rounded);
}

// round(quotient), halves away from zero, as a count of at least 1: window
// lengths and search steps never drop to 0 samples. A quotient at or beyond
// 2^64 (infinity included) gives the largest count; NaN gives 1.
inline std::uint64_t RoundedSampleCountAtLeastOne(double quotient) {
  if (!(quotient >= 1.5)) {
    return 1;
  }
  const double rounded = std::round(quotient);
  if (rounded >= kUnrepresentableSampleCount) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rounded);
}

// a + b without wrapping past the largest count.
inline std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace vantrel::control::shaper::detail
