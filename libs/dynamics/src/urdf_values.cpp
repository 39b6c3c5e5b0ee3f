// Reads a URDF text's names, inertials and joint axes with the URDF parser's
// own XML reader and number conversion, so that a value is refused here
// exactly when the parser could not read it, and any value the parser reads
// is seen here as the parser sees it.

#include "urdf_values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tinyxml2.h>
#include <urdf_model/pose.h>
#include <urdf_model/utils.h>

#include "vantrel/native/utf8_text.hpp"

namespace vantrel::util {
namespace {

// A moment of inertia below zero by less than this fraction of the file's
// largest moment is rounding around a zero moment, as exported files carry
// (-5e-20 kg m^2 beside moments of 0.1 kg m^2).
constexpr double kNegativeMomentTolerance = 1e-9;

constexpr std::array<const char*, 6> kInertiaAttributes = {"ixx", "ixy", "ixz",
                                                           "iyy", "iyz", "izz"};

// The file's text in a message: a message must stay UTF-8 text to reach a
// Python caller as the error it describes.
std::string Quoted(const char* text) {
  std::string quoted = "\"";
  quoted += native::Utf8Text(text);
  quoted += '"';
  return quoted;
}

// The links' and joints' names become the model's joint and link names,
// which callers read as text: a name that is not UTF-8 would load and then
// fail every read of the names. Returns why a name is refused.
std::optional<std::string> CheckNames(const tinyxml2::XMLElement& robot) {
  for (const char* kind : {"link", "joint"}) {
    for (const tinyxml2::XMLElement* element = robot.FirstChildElement(kind); element != nullptr;
         element = element->NextSiblingElement(kind)) {
      const char* name = element->Attribute("name");
      if (name != nullptr && native::Utf8Text(name) != name) {
        return std::string(kind) + " name must be UTF-8 text; received " + Quoted(name);
      }
    }
  }
  return std::nullopt;
}

// The names of a list, comma-separated; of a long list the first few and how
// many more, so that a message stays short whatever the file holds.
std::string Listed(const std::vector<std::string>& names) {
  constexpr std::size_t kListed = 8;
  std::string text;
  for (std::size_t k = 0; k < names.size() && k < kListed; ++k) {
    text += (k == 0 ? "" : ", ") + names[k];
  }
  if (names.size() > kListed) {
    text += " and " + std::to_string(names.size() - kListed) + " more";
  }
  return text;
}

// pinocchio's parser builds the model by walking from the root link through
// each link's child joints, one recursion per joint: a link with two parent
// joints is built twice, and a loop is walked until the stack overflows. A
// link or joint that is no tree's (one with no parent link, a second element
// of one name, a link no joint names) is left to the parser, which refuses
// it. Returns why the joints form no tree; of a tree, records in `values` how
// deep the parser descends.
std::optional<std::string> CheckJointTree(const tinyxml2::XMLElement& robot, UrdfValues& values) {
  constexpr const char* kTree = ": the joints must form a tree";
  struct ParentJoint {
    std::string joint;
    std::string parent_link;
  };
  std::unordered_map<std::string, ParentJoint> parent_of;  // by child link
  std::vector<std::string> children;                         // in file order
  std::unordered_set<std::string> joints;
  for (const tinyxml2::XMLElement* joint = robot.FirstChildElement("joint"); joint != nullptr;
       joint = joint->NextSiblingElement("joint")) {
    const auto link_of = [joint](const char* kind) -> const char* {
      const tinyxml2::XMLElement* element = joint->FirstChildElement(kind);
      return element != nullptr ? element->Attribute("link") : nullptr;
    };
    const char* name = joint->Attribute("name");
    const char* parent = link_of("parent");
    const char* child = link_of("child");
    if (name == nullptr || parent == nullptr || child == nullptr || !joints.insert(name).second) {
      continue;
    }
    if (std::string_view(parent) == child) {
      return "joint " + std::string(name) + " has link " + child + " as both parent and child" + kTree;
    }
    const auto [found, first] = parent_of.emplace(child, ParentJoint{name, parent});
    if (!first) {
      return "link " + std::string(child) + " is the child of two joints, " + found->second.joint +
             " and " + name + kTree;
    }
    children.emplace_back(child);
  }
  // With one parent joint each, a link's chain of parents ends at a root link
  // unless it comes back to a link it passed: a loop, which no link on it or
  // below it leads out of. A chain that ends at a root gives each link on it
  // its depth, the joints between it and that root. Each link is walked once.
  struct Reached {
    std::size_t depth;  // 0 while the walk that reached the link goes on
    const std::string* root;
  };
  std::unordered_map<std::string, Reached> reached;  // by child link
  for (const std::string& start : children) {
    std::vector<const std::string*> path;
    const std::string* link = &start;
    Reached end{0, nullptr};
    while (true) {
      const auto state = reached.find(*link);
      if (state != reached.end() && state->second.depth != 0) {
        end = state->second;
        break;
      }
      const auto parent = parent_of.find(*link);
      if (parent == parent_of.end()) {
        end = Reached{0, link};
        break;
      }
      if (state != reached.end()) {
        // Back at a link of this walk: the links from it on close the loop,
        // listed from the parent down.
        const auto begin = std::find_if(path.begin(), path.end(),
                                        [link](const std::string* on) { return *on == *link; });
        std::vector<std::string> links;
        std::vector<std::string> loop_joints;
        for (auto on = path.rbegin(); on != std::make_reverse_iterator(begin); ++on) {
          links.push_back(parent_of.at(**on).parent_link);
          loop_joints.push_back(parent_of.at(**on).joint);
        }
        return "the joints " + Listed(loop_joints) + " close a loop through the links " +
               Listed(links) + kTree;
      }
      reached.emplace(*link, Reached{0, nullptr});
      path.push_back(link);
      link = &parent->second.parent_link;
    }
    std::size_t depth = end.depth;
    for (auto on = path.rbegin(); on != path.rend(); ++on) {
      reached[**on] = Reached{++depth, end.root};
    }
    if (depth > values.joint_depth) {
      values.joint_depth = depth;
      values.deepest_link = start;
      values.root_link = *end.root;
    }
  }
  return std::nullopt;
}

// The first character reference in `text` (an attribute value or a text as
// written, before the XML reader replaces its references) that the reader
// turns into a NUL character, or nothing. XML allows no NUL, and the parser
// reads each value as a C string, which the NUL would end: a joint named
// "sh&#0;oulder" would load as "sh". The reader's own decoding of a
// reference decides, quirks included ("&#;" is a NUL to it too).
std::optional<std::string> NulReference(const char* text) {
  for (const char* p = std::strchr(text, '&'); p != nullptr; p = std::strchr(p + 1, '&')) {
    if (p[1] != '#') {
      continue;
    }
    std::array<char, 16> decoded{};
    int length = 0;
    const char* after = tinyxml2::XMLUtil::GetCharacterRef(p, decoded.data(), &length);
    if (after != nullptr && length == 1 && decoded[0] == '\0') {
      return std::string(p, after);
    }
  }
  return std::nullopt;
}

// Character references to NUL in the attribute values and texts of the
// document as written, where the reader would replace them. Returns why the
// first one is refused, naming its element.
std::optional<std::string> CheckNulReferences(const tinyxml2::XMLDocument& written) {
  std::vector<const tinyxml2::XMLNode*> pending{&written};
  while (!pending.empty()) {
    const tinyxml2::XMLNode* node = pending.back();
    pending.pop_back();
    // Children in reverse, so that the file's order is kept.
    for (const tinyxml2::XMLNode* child = node->LastChild(); child != nullptr;
         child = child->PreviousSibling()) {
      pending.push_back(child);
    }
    const tinyxml2::XMLElement* element = node->ToElement();
    const tinyxml2::XMLText* text = node->ToText();
    std::string where;
    std::optional<std::string> reference;
    if (element != nullptr) {
      for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute();
           attribute != nullptr && !reference; attribute = attribute->Next()) {
        reference = NulReference(attribute->Value());
        where = "the attribute " + native::Utf8Text(attribute->Name()) + "=" +
                Quoted(attribute->Value()) + " of a <" + native::Utf8Text(element->Name()) +
                "> element";
      }
    } else if (text != nullptr && !text->CData()) {
      reference = NulReference(text->Value());
      const tinyxml2::XMLElement* parent = text->Parent()->ToElement();
      where = "the text of a <" + native::Utf8Text(parent != nullptr ? parent->Name() : "") +
              "> element";
    }
    if (reference) {
      return where + " on line " + std::to_string(node->GetLineNum()) +
             " holds the character reference " + Quoted(reference->c_str()) +
             " to NUL, a character that XML does not allow";
    }
  }
  return std::nullopt;
}

// The number of child elements of `robot` named `kind`.
std::size_t CountElements(const tinyxml2::XMLElement& robot, const char* kind) {
  std::size_t count = 0;
  for (const tinyxml2::XMLElement* element = robot.FirstChildElement(kind); element != nullptr;
       element = element->NextSiblingElement(kind)) {
    ++count;
  }
  return count;
}

bool IsMovableJointType(const char* type) {
  const std::string kind = type != nullptr ? type : "";
  return kind == "revolute" || kind == "continuous" || kind == "prismatic";
}

// A movable joint's effort and velocity limits and its dry friction bound
// what acts on it in either direction, from minus the value to the value:
// pinocchio refuses a negative one as a range whose lower end lies above its
// upper end, without naming the joint. Returns why, naming it. A value the
// parser cannot read is left to the parser, which refuses it naming the joint.
std::optional<std::string> CheckJointBounds(const char* name, const tinyxml2::XMLElement& joint) {
  constexpr std::array<std::pair<const char*, const char*>, 3> kBounds = {
      {{"limit", "effort"}, {"limit", "velocity"}, {"dynamics", "friction"}}};
  for (const auto& [element_name, attribute] : kBounds) {
    const tinyxml2::XMLElement* element = joint.FirstChildElement(element_name);
    const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
    if (text == nullptr) {
      continue;
    }
    double value = 0.0;
    try {
      value = urdf::strToDouble(text);
    } catch (const std::exception&) {
      continue;
    }
    if (value < 0.0) {
      return "joint " + std::string(name) + "'s " + element_name + " " + attribute +
             " must not be negative; received " + Quoted(text);
    }
  }
  return std::nullopt;
}

// Why the file holds more of an element than a robot may have, or nothing.
std::optional<std::string> CheckCounts(const tinyxml2::XMLElement& robot) {
  const auto beyond = [](std::size_t count, std::size_t bound, const char* what) {
    return "the file holds " + std::to_string(count) + " " + what + ", more than the " +
           std::to_string(bound) + " a robot may have";
  };
  if (const std::size_t links = CountElements(robot, "link"); links > kMaxLinks) {
    return beyond(links, kMaxLinks, "links");
  }
  if (const std::size_t joints = CountElements(robot, "joint"); joints > kMaxJoints) {
    return beyond(joints, kMaxJoints, "joints");
  }
  // Each joint of any type but fixed moves: floating and planar ones are
  // refused after the parse, by their type.
  std::size_t movable = 0;
  for (const tinyxml2::XMLElement* joint = robot.FirstChildElement("joint"); joint != nullptr;
       joint = joint->NextSiblingElement("joint")) {
    const char* type = joint->Attribute("type");
    movable += IsMovableJointType(type) || (type != nullptr && (std::string_view(type) == "floating" ||
                                                                std::string_view(type) == "planar"));
  }
  if (movable > kMaxMovableJoints) {
    return beyond(movable, kMaxMovableJoints, "movable joints");
  }
  return std::nullopt;
}

// A product of inertia may take either sign; a mass or a moment may not.
enum class InertialKind { kMass, kMoment, kProduct };

struct InertialValue {
  std::string owner;  // "link <name>'s <what>"
  const char* text;
  double value;
  InertialKind kind;
};

// The inertial of one link, read in the parser's order: the origin, the mass,
// then the six inertia attributes. Returns why the parser would drop it.
std::optional<std::string> ReadInertial(const std::string& link, const tinyxml2::XMLElement& inertial,
                                        std::vector<InertialValue>& values,
                                        LinkInertia& link_inertia) {
  const std::string of_link = "link " + link + "'s inertial ";
  if (const tinyxml2::XMLElement* origin = inertial.FirstChildElement("origin")) {
    for (const char* attribute : {"xyz", "rpy"}) {
      if (const char* text = origin->Attribute(attribute)) {
        try {
          urdf::Vector3().init(text);
        } catch (const std::exception&) {
          return of_link + "origin " + attribute + " must be three finite numbers; received " +
                 Quoted(text);
        }
      }
    }
  }
  const tinyxml2::XMLElement* mass = inertial.FirstChildElement("mass");
  const char* mass_text = mass != nullptr ? mass->Attribute("value") : nullptr;
  if (mass_text == nullptr) {
    return of_link + "must give a mass value; received none";
  }
  try {
    values.push_back({"link " + link + "'s mass", mass_text, urdf::strToDouble(mass_text),
                      InertialKind::kMass});
  } catch (const std::exception&) {
    return of_link + "mass must be a finite number; received " + Quoted(mass_text);
  }
  const tinyxml2::XMLElement* inertia = inertial.FirstChildElement("inertia");
  if (inertia == nullptr) {
    return of_link + "must give an inertia; received none";
  }
  for (std::size_t k = 0; k < kInertiaAttributes.size(); ++k) {
    const char* attribute = kInertiaAttributes[k];
    const char* text = inertia->Attribute(attribute);
    if (text == nullptr) {
      return of_link + "inertia must give " + attribute + "; received none";
    }
    try {
      // ixx, iyy, izz are moments; ixy, ixz, iyz products.
      const InertialKind kind =
          attribute[1] == attribute[2] ? InertialKind::kMoment : InertialKind::kProduct;
      values.push_back({"link " + link + "'s " + attribute, text, urdf::strToDouble(text), kind});
      link_inertia.values[k] = values.back().value;
      link_inertia.text += k == 0 ? "" : " ";
      link_inertia.text += attribute;
      link_inertia.text += "=";
      link_inertia.text += Quoted(text);
    } catch (const std::exception&) {
      return of_link + attribute + " must be a finite number; received " + Quoted(text);
    }
  }
  return std::nullopt;
}

}  // namespace

UrdfValues ReadUrdfValues(const std::string& text) {
  UrdfValues result;
  // The parser reads the text up to its first NUL, as a C string, and would
  // take what lies before it for the whole file.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    result.refusal = "byte " + std::to_string(nul) + " is a NUL, which XML text never holds";
    return result;
  }
  tinyxml2::XMLDocument document;
  document.Parse(text.c_str(), text.size());
  const tinyxml2::XMLElement* robot =
      document.Error() ? nullptr : document.FirstChildElement("robot");
  if (robot == nullptr) {
    return result;
  }
  if (auto refusal = CheckNames(*robot)) {
    result.refusal = std::move(refusal);
    return result;
  }
  if (text.find("&#") != std::string::npos) {
    // The document as written, its character references kept as they are.
    tinyxml2::XMLDocument written(/*processEntities=*/false);
    written.Parse(text.c_str(), text.size());
    if (auto refusal = CheckNulReferences(written)) {
      result.refusal = std::move(refusal);
      return result;
    }
  }
  if (auto refusal = CheckCounts(*robot)) {
    result.refusal = std::move(refusal);
    return result;
  }
  if (auto refusal = CheckJointTree(*robot, result)) {
    result.refusal = std::move(refusal);
    return result;
  }
  if (result.joint_depth > kMaxJointDepth) {
    result.refusal = "link " + result.deepest_link + " lies " + std::to_string(result.joint_depth) +
                     " joints below the root link " + result.root_link + ", more than the " +
                     std::to_string(kMaxJointDepth) + " a robot may chain";
    return result;
  }

  std::vector<InertialValue> values;
  for (const tinyxml2::XMLElement* link = robot->FirstChildElement("link"); link != nullptr;
       link = link->NextSiblingElement("link")) {
    const tinyxml2::XMLElement* inertial = link->FirstChildElement("inertial");
    if (inertial == nullptr) {
      continue;  // a link without an inertial is massless, as the file says
    }
    const std::string name = link->Attribute("name") != nullptr ? link->Attribute("name") : "";
    LinkInertia link_inertia;
    if (auto refusal = ReadInertial(name, *inertial, values, link_inertia)) {
      result.refusal = std::move(refusal);
      return result;
    }
    result.inertia_by_link.emplace(name, std::move(link_inertia));
  }

  double largest_moment = 0.0;
  const InertialValue* largest = nullptr;
  for (const InertialValue& value : values) {
    if (value.kind == InertialKind::kMoment) {
      largest_moment = std::max(largest_moment, std::abs(value.value));
    }
    if (largest == nullptr || std::abs(value.value) > std::abs(largest->value)) {
      largest = &value;
    }
  }
  for (const InertialValue& value : values) {
    // A zero mass is a massless link; -0 is zero.
    const bool negative =
        (value.kind == InertialKind::kMass && value.value < 0.0) ||
        (value.kind == InertialKind::kMoment &&
         value.value < -kNegativeMomentTolerance * largest_moment);
    if (negative) {
      result.refusal = value.owner + " must not be negative; received " + Quoted(value.text);
      return result;
    }
  }
  if (largest != nullptr) {
    result.largest_inertial_value = largest->owner + " " + native::Utf8Text(largest->text);
  }

  for (const tinyxml2::XMLElement* joint = robot->FirstChildElement("joint"); joint != nullptr;
       joint = joint->NextSiblingElement("joint")) {
    const char* name = joint->Attribute("name");
    if (name == nullptr) {
      continue;
    }
    const char* type = joint->Attribute("type");
    result.type_by_joint.emplace(name, native::Utf8Text(type != nullptr ? type : ""));
    if (!IsMovableJointType(type)) {
      continue;
    }
    if (auto refusal = CheckJointBounds(name, *joint)) {
      result.refusal = std::move(refusal);
      return result;
    }
    const tinyxml2::XMLElement* axis = joint->FirstChildElement("axis");
    const char* axis_text = axis != nullptr ? axis->Attribute("xyz") : nullptr;
    // Without an axis the parser takes the x axis.
    result.axis_text_by_joint.emplace(name,
                                      native::Utf8Text(axis_text != nullptr ? axis_text : "1 0 0"));
  }
  return result;
}

}  // namespace vantrel::util
