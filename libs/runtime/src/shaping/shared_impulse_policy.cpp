/*
 * Converts SharedImpulsePolicy values to and from their text names, using each name's position in
 * one fixed table as the enum value.
 */
#include "vantrel/control/runtime/shared_impulse_policy.hpp"

#include <array>
#include <string>

#include "runtime_checks.hpp"

namespace vantrel::control::runtime {
namespace {

// Position is the enum value in both directions, so reordering these names changes which policy
// each name parses to.
constexpr std::array<std::string_view, 4> kPolicyTexts = {"per_axis", "axis0", "max_delay_axis",
                                                          "combine_all_modes"};

}  // namespace

std::string_view ToString(SharedImpulsePolicy policy) {
  const auto index = static_cast<std::int32_t>(policy);
  // A value outside the table, such as 4, yields an empty view instead of throwing.
  if (index < 0 || index >= static_cast<std::int32_t>(kPolicyTexts.size())) {
    return {};
  }
  return kPolicyTexts[static_cast<std::size_t>(index)];
}

SharedImpulsePolicy ParseSharedImpulsePolicy(std::string_view text) {
  for (std::size_t index = 0; index < kPolicyTexts.size(); ++index) {
    if (kPolicyTexts[index] == text) {
      return static_cast<SharedImpulsePolicy>(index);
    }
  }
  // Matching is exact, so "Axis0" or " axis0" ends here.
  throw native::InvalidArgumentError("unsupported shared impulse policy",
                                     std::string("shared_impulse_policy"));
}

}  // namespace vantrel::control::runtime
