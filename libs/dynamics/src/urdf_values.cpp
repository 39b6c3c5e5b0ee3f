// Reads a URDF text's names, inertials and joint axes with the URDF parser's
// own XML reader and number conversion, so that a value is refused here
// exactly when the parser could not read it, and any value the parser reads
// is seen here as the parser sees it.

#include "urdf_values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The names of a list, comma-separated.
std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// pinocchio's parser builds the model by walking from the root link through
// each link's child joints, one recursion per joint: a link with two parent
// joints is built twice, and a loop is walked until the stack overflows. A
// link or joint that is no tree's (one with no parent link, a second element
// of one name, a link no joint names) is left to the parser, which refuses
// it. Returns why the joints form no tree.
std::optional<std::string> CheckJointTree(const tinyxml2::XMLElement& robot) {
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
  // With one parent joint each, a link's chain of parents ends at the root
  // link unless it comes back to a link it passed: a loop, which no link on
  // it or below it leads out of. Each link is walked once.
  enum class Walk { kOnPath, kReachesRoot };
  std::unordered_map<std::string, Walk> walked;
  for (const std::string& start : children) {
    std::vector<const std::string*> path;
    const std::string* link = &start;
    while (true) {
      const auto state = walked.find(*link);
      const auto parent = parent_of.find(*link);
      if ((state != walked.end() && state->second == Walk::kReachesRoot) || parent == parent_of.end()) {
        break;
      }
      if (state != walked.end()) {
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
      walked.emplace(*link, Walk::kOnPath);
      path.push_back(link);
      link = &parent->second.parent_link;
    }
    for (const std::string* on : path) {
      walked[*on] = Walk::kReachesRoot;
    }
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

bool IsMovableJointType(const char* type) {
  const std::string kind = type != nullptr ? type : "";
  return kind == "revolute" || kind == "continuous" || kind == "prismatic";
}

}  // namespace

UrdfValues ReadUrdfValues(const std::string& text) {
  UrdfValues result;
  tinyxml2::XMLDocument document;
  // The parser reads the text up to its first NUL, as a C string.
  document.Parse(text.c_str());
  const tinyxml2::XMLElement* robot =
      document.Error() ? nullptr : document.FirstChildElement("robot");
  if (robot == nullptr) {
    return result;
  }
  if (auto refusal = CheckNames(*robot)) {
    result.refusal = std::move(refusal);
    return result;
  }
  if (auto refusal = CheckJointTree(*robot)) {
    result.refusal = std::move(refusal);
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
    if (name == nullptr || !IsMovableJointType(joint->Attribute("type"))) {
      continue;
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
