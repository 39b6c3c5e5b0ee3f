#pragma once

// Internal to the dynamics library: the checks of a URDF text's physical
// values that the URDF parser does not make.

#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::util {

// What the URDF text says about the bodies and the movable joints, beyond
// what the parser's model records: the parser drops an inertial it cannot
// read (the link then loads massless), and takes an axis of any length.
struct UrdfValues {
  // Why the text describes no physical robot: an inertial that the parser
  // would drop, a negative mass or moment of inertia. Empty when none.
  std::optional<std::string> refusal;
  // The axis attribute of each movable joint, as written, by joint name.
  std::unordered_map<std::string, std::string> axis_text_by_joint;
  // The inertial value of largest magnitude, as "link <name>'s <what> <text>",
  // named when the inertials overflow the mass matrix.
  std::string largest_inertial_value;
};

// Reads the inertials of the links and the axes of the movable joints of
// `text` as the URDF parser reads them. Text that is no URDF document yields
// no refusal: the parser reports it.
UrdfValues ReadUrdfValues(const std::string& text);

}  // namespace vantrel::util
