/*
 * Validates a parsed shaper manifest and turns it into the feature schema, the axis count and the
 * weights file path. The checks run in a fixed order and the first failure throws: first the key
 * set, then the schema versions and model type, then the axis count. Next come fields that are
 * only type-checked and then discarded, followed by the native filename. After that it checks the
 * feature name, unit and count agreement, the joint-angle prefix, the reference angles and finally
 * the calibration version.
 */
#include "model_manifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "vantrel/control/model/model_type.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::model::detail {
namespace {

namespace fs = std::filesystem;

// The manifest's member names, in ascending order; "metadata" is the one
// optional member.
constexpr std::array<std::string_view, 13> kRequiredManifestKeys = {
    "artifact_filenames", "base_joint_count", "base_joint_reference_angles", "calibration_schema_version",
    "feature_names", "feature_units", "input_feature_count", "model_type", "native_artifact_filename",
    "native_artifact_schema_version", "num_axes", "output_sensor", "schema_version"};
constexpr std::array<std::string_view, 14> kAllowedManifestKeys = {
    "artifact_filenames", "base_joint_count", "base_joint_reference_angles", "calibration_schema_version",
    "feature_names", "feature_units", "input_feature_count", "metadata", "model_type", "native_artifact_filename",
    "native_artifact_schema_version", "num_axes", "output_sensor", "schema_version"};
// CheckObjectKeys walks these tables in ascending order, and every required key must also be
// allowed; the compiler enforces both.
static_assert(std::ranges::is_sorted(kRequiredManifestKeys) && std::ranges::is_sorted(kAllowedManifestKeys) &&
              std::ranges::includes(kAllowedManifestKeys, kRequiredManifestKeys));

// Used for values that are well formed but not supported, unlike ThrowArtifact, which is used for
// malformed ones.
[[noreturn]] void ThrowUnsupported(const fs::path& path, const std::string& suffix,
                                   std::string field) {
  throw native::UnsupportedError(detail::PathText(path) + suffix, std::move(field), ArtifactDetail(path));
}

}  // namespace

ModelManifest ReadModelManifest(const Json& document, const fs::path& path) {
  RequireRootObject(document, path);
  CheckObjectKeys(document, kRequiredManifestKeys, kAllowedManifestKeys, path, "");

  // Both versions must be exactly 1, and an unsupported native_artifact_schema_version is also
  // reported at "/schema_version".
  const auto schema_version = ReadPositiveInteger(document, "schema_version", path, "");
  if (schema_version != 1 ||
      ReadPositiveInteger(document, "native_artifact_schema_version", path, "") != 1) {
    ThrowUnsupported(path, " uses an unsupported schema version", "/schema_version");
  }

  const auto model_type = ReadNonEmptyString(document, "model_type", path, "");
  if (model_type != ToString(ModelType::SHAPER)) {
    ThrowUnsupported(path, " uses unsupported model type " + model_type, "/model_type");
  }

  ModelManifest manifest;
  manifest.num_axes = ReadPositiveInteger(document, "num_axes", path, "");
  // These two results are discarded; the fields are read only so that a malformed value rejects
  // the manifest.
  ReadNonEmptyString(document, "output_sensor", path, "");
  ReadUniqueNonEmptyStringArray(document, "artifact_filenames", path, "");

  const auto native_filename = ReadNonEmptyString(document, "native_artifact_filename", path, "");
  // Only the exact name shaper_models.native.json is accepted.
  if (native_filename != kShaperArtifactFilename ||
      fs::path(native_filename).filename().string() != native_filename) {
    ThrowUnsupported(path, " selects an unsupported native artifact", "/native_artifact_filename");
  }

  auto& schema = manifest.feature_schema;
  schema.feature_names = ReadUniqueNonEmptyStringArray(document, "feature_names", path, "");
  schema.feature_units = ReadNonEmptyStringArray(document, "feature_units", path, "");
  schema.input_feature_count = ReadPositiveInteger(document, "input_feature_count", path, "");
  // For example, 12 names, 12 units and input_feature_count 12 pass, while 12 names with 11 units
  // throw at "/feature_names".
  const auto name_count = static_cast<std::int64_t>(schema.feature_names.size());
  if (name_count != static_cast<std::int64_t>(schema.feature_units.size()) ||
      name_count != schema.input_feature_count) {
    ThrowArtifact(path, " feature metadata lengths disagree", "/feature_names");
  }

  const auto& base_value = document.at("base_joint_count");
  // The value must be a JSON integer, so 2.0 is rejected even though it is whole.
  if (!base_value.is_number_integer() || base_value.get<std::int64_t>() < 0) {
    ThrowArtifact(path, " base_joint_count must be nonnegative", "/base_joint_count");
  }
  schema.base_joint_count = base_value.get<std::int64_t>();

  // Joint-angle features form a consecutive prefix j0_rad, j1_rad, ...
  for (std::int64_t index = 0; index < schema.base_joint_count; ++index) {
    std::string expected = "j";
    expected.append(std::to_string(index)).append("_rad");
    // For example, base_joint_count 3 requires names[0..2] to be j0_rad, j1_rad and j2_rad. If the
    // count exceeds the number of names, the check fails at index name_count.
    if (index >= name_count || schema.feature_names[static_cast<std::size_t>(index)] != expected) {
      ThrowArtifact(path, " base-joint features must be a consecutive prefix",
                    "/feature_names/" + std::to_string(index));
    }
  }
  for (std::int64_t index = schema.base_joint_count; index < name_count; ++index) {
    // For example, with base_joint_count 3, a name j7_rad at index 5 throws at "/feature_names/5".
    if (IsJointAngleFeatureName(schema.feature_names[static_cast<std::size_t>(index)])) {
      ThrowArtifact(path, " contains an out-of-prefix base feature",
                    "/feature_names/" + std::to_string(index));
    }
  }

  const auto& angles = document.at("base_joint_reference_angles");
  // The length must equal base_joint_count, so a count of 0 requires an empty array.
  if (!angles.is_array() ||
      static_cast<std::int64_t>(angles.size()) != schema.base_joint_count) {
    ThrowArtifact(path, " base reference-angle count disagrees", "/base_joint_reference_angles");
  }
  schema.base_joint_reference_angles.reserve(angles.size());
  for (std::size_t index = 0; index < angles.size(); ++index) {
    const auto pointer = "/base_joint_reference_angles/" + std::to_string(index);
    if (!angles[index].is_number()) {
      ThrowArtifact(path, " base reference angles must be numeric", pointer);
    }
    // Integer entries are accepted and converted to double.
    const auto angle = angles[index].get<double>();
    if (!std::isfinite(angle)) {
      ThrowArtifact(path, " base reference angles must be finite", pointer);
    }
    schema.base_joint_reference_angles.push_back(angle);
  }

  schema.calibration_schema_version =
      ReadPositiveInteger(document, "calibration_schema_version", path, "");
  // The weights file is resolved in the same directory as the manifest.
  manifest.weights_path = path.parent_path() / native_filename;
  return manifest;
}

}  // namespace vantrel::control::model::detail
