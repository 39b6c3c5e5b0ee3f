#pragma once

#include <cstdint>

namespace vantrel::control::shaper {

// How the end of a shaped command is handed over: ALIGNED_TAIL emits the raw
// command for most of the move and blends in the shaped command, shifted
// earlier by its lag, around the final deceleration.
enum class ResidualShapingStrategy : std::int32_t {
  ALIGNED_TAIL = 0,
};

}  // namespace vantrel::control::shaper
