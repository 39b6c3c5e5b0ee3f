#pragma once

// How a shared-axis shaper reduces the modal parameters of all axes to the one
// set of modes it convolves every axis with.

#include <cstdint>
#include <string_view>

namespace vantrel::control::runtime {

enum class SharedImpulsePolicy : std::int32_t {
  PER_AXIS = 0,           // "per_axis": no sharing
  AXIS0 = 1,              // "axis0": the modes of axis 0
  MAX_DELAY_AXIS = 2,     // "max_delay_axis": the axis with the largest shaping delay
  COMBINE_ALL_MODES = 3,  // "combine_all_modes": the operational modes of all axes
};

// The text of the policy (static storage); empty for a value outside the enumeration.
std::string_view ToString(SharedImpulsePolicy policy);

// Exact, case-sensitive inverse of ToString; throws InvalidArgumentError
// (field "shared_impulse_policy") for any other text.
SharedImpulsePolicy ParseSharedImpulsePolicy(std::string_view text);

}  // namespace vantrel::control::runtime
