/*
 * Builds the runtime feature schema of a shaper model from its directory's manifest. It falls back
 * to the three-feature legacy schema when the manifest is missing, declares the joint-controller
 * type, or yields no feature names. Names and units come from the lenient string-list reader, with
 * units derived from the names when none are listed. The feature count, the base-joint count and
 * the reference angles are then cross-checked against the names. Inconsistencies raise
 * ArtifactError with a JSON pointer as field, while oversized joint indices or defaulted lengths
 * raise standard exceptions.
 */
#include "vantrel/control/model/feature_schema.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "json_artifact.hpp"
#include "vantrel/control/model/model_type.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/native/regular_file.hpp"

namespace vantrel::control::model {
namespace {

namespace fs = std::filesystem;
using detail::Json;

// The lenient loader's errors carry no detail.
[[noreturn]] void ThrowSchemaError(const fs::path& manifest, const std::string& suffix,
                                   std::string field) {
  // Unlike detail::ThrowArtifact, no "artifact=" detail is attached; only the message carries the
  // path text.
  throw native::ArtifactError(detail::PathText(manifest) + suffix, std::move(field), std::nullopt);
}

// Used only when the manifest lists no units; a name outside these four forms gives no unit, which
// the loader reports as an unsupported feature.
std::optional<std::string> DerivedUnit(const std::string& name) {
  if (detail::IsJointAngleFeatureName(name)) {
    return "rad";
  }
  if (name == "v_deg") {
    return "deg";
  }
  if (name == "r_mm") {
    return "mm";
  }
  if (name == "inertia") {
    return "kg_m2";
  }
  return std::nullopt;
}

// Joint index k of a name "j<k>_rad" (leading zeros allowed). An index whose
// successor does not fit 64 bits is out of range like digits beyond it: the
// minimum base-joint count k + 1 could not be represented.
std::int64_t JointIndexOf(const std::string& name) {
  // Called only on names that IsJointAngleFeatureName accepted, so the range between the leading
  // 'j' and the "_rad" suffix holds one or more digits and nothing else; "j03_rad" gives 3.
  const char* first = name.data() + 1;
  const char* last = name.data() + name.size() - 4;
  std::int64_t index = 0;
  const auto [end, error] = std::from_chars(first, last, index);
  // On overflow from_chars leaves index untouched and reports result_out_of_range; the maximum
  // value itself is refused too, because the caller adds one to it.
  if (error == std::errc::result_out_of_range ||
      index == std::numeric_limits<std::int64_t>::max()) {
    throw std::out_of_range("joint index of feature " + name + " is out of range");
  }
  (void)end;
  return index;
}

constexpr std::int64_t kMaxDefaultedBaseJoints = std::int64_t{1} << 20;

bool IsAngleSeparatorBlank(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

// Splits at ';', skips the blank leading characters of each piece and drops pieces that are empty
// or blank, so "0.5; ;1;" gives {0.5, 1} and empty text gives no angles; std::stod throws
// std::invalid_argument for a piece that does not begin with a number.
std::vector<double> ParseAngleList(const std::string& text) {
  std::vector<double> angles;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto stop = text.find(';', start);
    if (stop == std::string::npos) {
      stop = text.size();
    }
    std::size_t first = start;
    while (first < stop && IsAngleSeparatorBlank(text[first])) {
      ++first;
    }
    if (first < stop) {
      // The standard conversion reads the longest leading number and ignores
      // what follows it.
      angles.push_back(std::stod(text.substr(first, stop - first)));
    }
    if (stop == text.size()) {
      break;
    }
    start = stop + 1;
  }
  return angles;
}

}  // namespace

bool ShaperRuntimeFeatureSchema::is_legacy() const noexcept {
  return feature_names.size() == 3 && feature_names[0] == "v_deg" && feature_names[1] == "r_mm" &&
         feature_names[2] == "inertia";
}

ShaperRuntimeFeatureSchema ShaperRuntimeFeatureSchema::Legacy() {
  ShaperRuntimeFeatureSchema schema;
  schema.feature_names = {"v_deg", "r_mm", "inertia"};
  schema.feature_units = {"deg", "mm", "kg_m2"};
  schema.input_feature_count = 3;
  schema.base_joint_count = 0;
  schema.calibration_schema_version = 1;
  return schema;
}

ShaperRuntimeFeatureSchema LoadShaperRuntimeFeatureSchema(const fs::path& directory) {
  const auto manifest = directory / detail::kManifestFilename;
  if (native::NamesNothing(manifest)) {
    return ShaperRuntimeFeatureSchema::Legacy();
  }
  const Json root = detail::ReadJson(manifest, false);
  detail::RequireRootObject(root, manifest);

  // A missing model type reads as empty text and is treated as a shaper manifest.
  if (root.value("model_type", std::string()) == ToString(ModelType::JOINT_CONTROLLER)) {
    return ShaperRuntimeFeatureSchema::Legacy();
  }
  if (!root.contains("feature_names")) {
    return ShaperRuntimeFeatureSchema::Legacy();
  }
  // A "feature_names" value that is neither an array nor a string gives an empty list, so it also
  // leads to the legacy schema.
  auto names = detail::ReadLenientStringList(root.at("feature_names"));
  if (names.empty()) {
    return ShaperRuntimeFeatureSchema::Legacy();
  }

  std::vector<std::string> units;
  if (root.contains("feature_units")) {
    units = detail::ReadLenientStringList(root.at("feature_units"));
  }
  // Units are derived when "feature_units" is absent or lists nothing after trimming; an explicit
  // list is kept as written, and only its length is compared.
  if (units.empty()) {
    for (const auto& name : names) {
      auto unit = DerivedUnit(name);
      if (!unit) {
        ThrowSchemaError(manifest, " unsupported feature " + name, "/feature_names");
      }
      units.push_back(std::move(*unit));
    }
  }
  if (names.size() != units.size()) {
    ThrowSchemaError(manifest, " feature name/unit count differs", "/feature_units");
  }

  const auto name_count = static_cast<std::int64_t>(names.size());
  // Optional; when present, a float is truncated toward zero, and the result must still equal the
  // number of names.
  const auto count = root.contains("input_feature_count")
                         ? detail::JsonToInt64(root.at("input_feature_count"), "input_feature_count")
                         : name_count;
  if (count != name_count) {
    ThrowSchemaError(manifest, " input feature count differs", "/input_feature_count");
  }

  // One past the highest joint index among the names, whether or not the lower indices appear:
  // "j0_rad" and "j2_rad" give 3.
  std::int64_t minimum_base = 0;
  for (const auto& name : names) {
    if (detail::IsJointAngleFeatureName(name)) {
      minimum_base = std::max(minimum_base, JointIndexOf(name) + 1);
    }
  }
  const auto base = root.contains("base_joint_count")
                        ? detail::JsonToInt64(root.at("base_joint_count"), "base_joint_count")
                        : minimum_base;
  // A larger explicit count is accepted, even though its extra joints have no named feature.
  if (base < minimum_base) {
    ThrowSchemaError(manifest, " base joint count is inconsistent", "/base_joint_count");
  }

  std::vector<double> angles;
  const auto angles_member = root.find("base_joint_reference_angles");
  // Array elements must be numbers, or get<double> throws the library's type error; a member of
  // any other type, null included, falls through to the zero default.
  if (angles_member != root.end() && angles_member->is_array()) {
    angles.reserve(angles_member->size());
    for (const auto& element : *angles_member) {
      angles.push_back(element.get<double>());
    }
  } else if (angles_member != root.end() && angles_member->is_string()) {
    angles = ParseAngleList(angles_member->get_ref<const std::string&>());
  } else {
    // The only list whose length the file does not spell out: a name such as
    // "j2000000000_rad" would otherwise ask for gigabytes of zeros. No arm
    // comes anywhere near this many joints.
    if (base > kMaxDefaultedBaseJoints) {
      throw std::length_error("base_joint_count " + std::to_string(base) +
                              " is too large for default reference angles");
    }
    angles.assign(static_cast<std::size_t>(base), 0.0);
  }
  bool angles_finite = true;
  for (const double angle : angles) {
    angles_finite = angles_finite && std::isfinite(angle);
  }
  // Any list must hold exactly base_joint_count finite values; this refuses, for example, "nan" or
  // "inf" given in the string form.
  if (static_cast<std::int64_t>(angles.size()) != base || !angles_finite) {
    ThrowSchemaError(manifest, " base reference angles are inconsistent",
                     "/base_joint_reference_angles");
  }

  // Converted as a 32-bit integer and widened for storage; a float outside the 32-bit range throws
  // std::out_of_range.
  const std::int64_t version =
      root.contains("calibration_schema_version")
          ? detail::JsonToInt32(root.at("calibration_schema_version"), "calibration_schema_version")
          : 1;

  ShaperRuntimeFeatureSchema schema;
  schema.feature_names = std::move(names);
  schema.feature_units = std::move(units);
  schema.input_feature_count = count;
  schema.base_joint_count = base;
  schema.base_joint_reference_angles = std::move(angles);
  schema.calibration_schema_version = version;
  return schema;
}

}  // namespace vantrel::control::model
