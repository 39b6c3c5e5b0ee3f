#pragma once

#include <cstdint>
#include <filesystem>

#include "json_artifact.hpp"
#include "vantrel/control/model/feature_schema.hpp"

namespace vantrel::control::model::detail {

struct ModelManifest {
  ShaperRuntimeFeatureSchema feature_schema;
  std::int64_t num_axes = 0;
  std::filesystem::path weights_path;
};

// Strict reader of a shaper-network manifest, already parsed with duplicate
// keys rejected. Every error carries the artifact detail.
ModelManifest ReadModelManifest(const Json& document, const std::filesystem::path& path);

}  // namespace vantrel::control::model::detail
