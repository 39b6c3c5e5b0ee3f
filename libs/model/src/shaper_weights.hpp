#pragma once

// Strict reader of the network-weights file "shaper_models.native.json".

#include <cstdint>
#include <filesystem>
#include <string>

#include "json_artifact.hpp"
#include "model_manifest.hpp"
#include "vantrel/control/model/shaper_net.hpp"

namespace vantrel::control::model::detail {

// The root checks: key set, schema, version, numeric encoding, agreement of
// the feature metadata and of the axis count with the manifest.
void CheckWeightsRoot(const Json& document, const std::filesystem::path& path,
                      const ModelManifest& manifest);

// Axis i of the "axes" array, as a network taking input_feature_count inputs.
ShaperNet ReadAxisNetwork(const Json& axis, const std::filesystem::path& path, std::int64_t index,
                          std::int64_t input_feature_count);

ShaperLinearHead ReadLinearHead(const Json& object, const std::filesystem::path& path,
                                const std::string& pointer, std::int64_t expected_width,
                                bool order_head);

float ReadFloat32Value(const Json& value, const std::filesystem::path& path,
                       const std::string& pointer);

}  // namespace vantrel::control::model::detail
