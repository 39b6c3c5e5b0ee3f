#pragma once

// Internal to the dynamics library: the checks of a URDF text that the URDF
// parser does not make, run before the parser sees the text.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::util {

// The largest robots loaded. Each bound keeps a cost of loading or of the
// model's data within what a robot of that size needs:
// - pinocchio's data of a model (every workspace holds one) carries tensors
//   of second-order derivatives of nv^3 entries each, 32 nv^3 bytes in all:
//   67 MB at 128 movable joints, 2 GB at 400. The largest robot of
//   example-robot-data (TIAGo with two arms) has 101.
// - The parser looks up every frame by name among those it made before, so
//   its time grows with the square of the links (about 1 s for 10,000 on
//   this project's machines). The largest robot of example-robot-data has
//   130 links.
// - The parser descends one call per joint from the root link, on the
//   calling thread's stack: 1,000 joints in a row take about 2.2 MB of it.
//   The deepest robot of example-robot-data has 21.
inline constexpr std::size_t kMaxMovableJoints = 128;
inline constexpr std::size_t kMaxLinks = 10000;
inline constexpr std::size_t kMaxJoints = 10000;
inline constexpr std::size_t kMaxJointDepth = 1000;
// The stack the parser takes per joint it descends, and besides, with room
// to spare: a thread of 124 KiB loads a chain of 50 joints, one of 452 KiB
// 200 joints, one of 884 KiB 400 joints (2.2 KiB per joint).
inline constexpr std::size_t kParserStackPerJoint = 4096;
inline constexpr std::size_t kParserStackReserve = 64 * 1024;

// A link's rotational inertia about its centre of mass as the file writes it.
struct LinkInertia {
  // ixx, ixy, ixz, iyy, iyz, izz.
  std::array<double, 6> values{};
  // The six attributes as written, for a message: ixx="..." ixy="..." ...
  std::string text;
};

// What the URDF text says about the bodies and the movable joints, beyond
// what the parser's model records: the parser drops an inertial it cannot
// read (the link then loads massless), and takes an axis of any length, names
// that are not UTF-8 text or that a NUL character reference cuts short, and
// trees deeper than the stack holds.
struct UrdfValues {
  // Why the text is refused before the parser reads it: a NUL byte or a
  // character reference to NUL, a link or joint name that is not UTF-8 text,
  // joints that form no tree, more links, joints or movable joints or a
  // deeper tree than the bounds above, an inertial that the parser would
  // drop, a negative mass or moment of inertia. Empty when none. Quotes the
  // file's text with the bytes that are not UTF-8 escaped.
  std::optional<std::string> refusal;
  // The most joints between a link and the root link above it, that link and
  // that root: the depth to which the parser descends.
  std::size_t joint_depth = 0;
  std::string deepest_link;
  std::string root_link;
  // The type attribute of each joint, as written (escaped as the refusal), by
  // joint name.
  std::unordered_map<std::string, std::string> type_by_joint;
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
// `text` as the URDF parser reads them, and checks the names, the tree and
// its size. Text that is no URDF document yields no refusal (unless it holds
// a NUL byte): the parser reports it.
UrdfValues ReadUrdfValues(const std::string& text);

}  // namespace vantrel::util
