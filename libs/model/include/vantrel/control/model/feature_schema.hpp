#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/control/model/export.hpp"

namespace vantrel::control::model {

// Which input features the shaper network of a model takes, in input order,
// with their units, and which leading features are joint angles ("j<k>_rad")
// together with the reference angle of each of those joints.
struct VANTREL_MODEL_API ShaperRuntimeFeatureSchema {
  std::vector<std::string> feature_names;
  std::vector<std::string> feature_units;
  std::int64_t input_feature_count = 0;
  std::int64_t base_joint_count = 0;
  std::vector<double> base_joint_reference_angles;
  std::int64_t calibration_schema_version = 1;

  // True exactly when the feature names are "v_deg", "r_mm", "inertia", in
  // this order; nothing else is compared.
  bool is_legacy() const noexcept;

  // The fixed three-feature schema of models that predate named features.
  static ShaperRuntimeFeatureSchema Legacy();
};

// The feature schema of a model directory, read leniently from its manifest:
// the legacy schema when there is no manifest, when the manifest describes a
// joint-controller model, or when it names no features.
VANTREL_MODEL_API ShaperRuntimeFeatureSchema
LoadShaperRuntimeFeatureSchema(const std::filesystem::path& directory);

}  // namespace vantrel::control::model
