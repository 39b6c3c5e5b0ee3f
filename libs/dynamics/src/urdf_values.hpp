#pragma once

// Internal to the dynamics library: the checks of a URDF text's physical
// values that the URDF parser does not make.

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::util {

// A link's rotational inertia about its centre of mass as the file writes it.
struct LinkInertia {
  // ixx, ixy, ixz, iyy, iyz, izz.
  std::array<double, 6> values{};
  // The six attributes as written, for a message: ixx="..." ixy="..." ...
  std::string text;
};

// What the URDF text says about the bodies and the movable joints, beyond
// what the parser's model records: the parser drops an inertial it cannot
// read (the link then loads massless), and takes an axis of any length and
// names that are not UTF-8 text.
struct UrdfValues {
  // Why the text describes no physical robot: a link or joint name that is
  // not UTF-8 text, an inertial that the parser would drop, a negative mass
  // or moment of inertia. Empty when none. Quotes the file's text with the
  // bytes that are not UTF-8 escaped.
  std::optional<std::string> refusal;
  // The axis attribute of each movable joint, as written (escaped as the
  // refusal), by joint name.
  std::unordered_map<std::string, std::string> axis_text_by_joint;
  // The inertia of each link that has an inertial, by link name.
  std::unordered_map<std::string, LinkInertia> inertia_by_link;
  // The inertial value of largest magnitude, as "link <name>'s <what> <text>",
  // named when the inertials overflow the mass matrix.
  std::string largest_inertial_value;
};

// Reads the inertials of the links and the axes of the movable joints of
// `text` as the URDF parser reads them. Text that is no URDF document yields
// no refusal: the parser reports it.
UrdfValues ReadUrdfValues(const std::string& text);

}  // namespace vantrel::util
