/*
 * Checks and reads the JSON weights file of the shaper networks, and throws errors that carry the
 * file path text and a JSON pointer to the faulty field. CheckWeightsRoot checks the root object:
 * its key set, the schema, version and numeric encoding, and agreement with the manifest.
 * ReadAxisNetwork turns one entry of "axes" into a ShaperNet by chaining body layers: each layer's
 * in_features must equal the previous output width, starting from input_feature_count, and both
 * heads take the last width. Every weight and bias passes through ReadFloat32Value, which refuses
 * non-numbers and values that overflow float32. Unsupported schema, version, encoding, operators
 * or order constants raise UnsupportedError; shape and consistency faults raise ArtifactError.
 */
#include "shaper_weights.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "shaper_net_impl.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::model::detail {
namespace {

namespace fs = std::filesystem;

// A double rounds to an infinite float32 from 2^128 - 2^103 upwards (halfway
// between the largest float and 2^128, ties to even).
constexpr double kFloat32OverflowThreshold = 0x1.ffffffp127;

// The member names of each object of the weights file, in ascending order.
constexpr std::array<std::string_view, 8> kRootKeys = {
    "axes", "feature_names", "feature_units", "input_feature_count", "layout", "scalar", "schema", "version"};
constexpr std::array<std::string_view, 4> kAxisKeys = {"axis", "layers", "mode_head", "order_head"};
constexpr std::array<std::string_view, 5> kLinearKeys = {"bias", "in_features", "kind", "out_features", "weight"};
constexpr std::array<std::string_view, 8> kOrderHeadKeys = {"bias",         "clamp_max", "clamp_min",
                                                            "in_features",  "kind",      "nan_replacement",
                                                            "out_features", "weight"};
// The key arrays must stay in ascending order, so adding a key out of place fails the build here.
static_assert(std::ranges::is_sorted(kRootKeys) && std::ranges::is_sorted(kAxisKeys) &&
              std::ranges::is_sorted(kLinearKeys) && std::ranges::is_sorted(kOrderHeadKeys));

// The message is the path text followed by the suffix, and field is the JSON pointer of the
// offending value.
[[noreturn]] void ThrowArtifact(const fs::path& path, const std::string& suffix,
                                std::string field, std::optional<std::string> detail) {
  throw native::ArtifactError(detail::PathText(path) + suffix, std::move(field), std::move(detail));
}

// Same message layout as ThrowArtifact, but for content the reader does not support rather than
// content that is malformed.
[[noreturn]] void ThrowUnsupported(const fs::path& path, const std::string& suffix,
                                   std::string field, std::optional<std::string> detail) {
  throw native::UnsupportedError(detail::PathText(path) + suffix, std::move(field), std::move(detail));
}

// weight has one row per output and one column per input (outputs by width); bias has one entry
// per output.
struct LinearWeights {
  RowMajorMatrixF weight;
  VectorF bias;
};

// Weight rows and bias of a linear map of `width` inputs and `outputs`
// outputs. Values are collected as they are read, so memory follows what the
// file actually holds, whatever widths it declares.
LinearWeights ReadLinearWeights(const Json& object, const fs::path& path,
                                const std::string& pointer, std::int64_t width,
                                std::int64_t outputs) {
  // Callers run CheckObjectKeys on the object first, so "weight" and "bias" are present when at()
  // is called.
  const auto& weight = object.at("weight");
  if (!weight.is_array() || static_cast<std::int64_t>(weight.size()) != outputs) {
    ThrowArtifact(path, " head weight row count is invalid", pointer + "/weight",
                  ArtifactDetail(path));
  }
  // Filled row after row, so the buffer ends up in row-major order, the order the Map below reads.
  std::vector<float> values;
  for (std::size_t r = 0; r < weight.size(); ++r) {
    const auto& row = weight[r];
    const auto row_pointer = pointer + "/weight/" + std::to_string(r);
    if (!row.is_array() || static_cast<std::int64_t>(row.size()) != width) {
      ThrowArtifact(path, " head weight column count is invalid", row_pointer,
                    ArtifactDetail(path));
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      values.push_back(ReadFloat32Value(row[c], path, row_pointer + "/" + std::to_string(c)));
    }
  }
  const auto& bias = object.at("bias");
  if (!bias.is_array() || static_cast<std::int64_t>(bias.size()) != outputs) {
    ThrowArtifact(path, " head bias width is invalid", pointer + "/bias", ArtifactDetail(path));
  }
  LinearWeights result;
  // Every row was checked to hold width values, so values holds outputs * width floats. For
  // example, outputs 2 and width 3 give [w00, w01, w02, w10, w11, w12], mapped to a 2x3 matrix and
  // copied into result.weight.
  result.weight = Eigen::Map<const RowMajorMatrixF>(values.data(), outputs, width);
  result.bias.resize(outputs);
  // The bias is checked and read only after all weights, so a bad weight is reported before a bad
  // bias.
  for (std::size_t k = 0; k < bias.size(); ++k) {
    result.bias[static_cast<Eigen::Index>(k)] =
        ReadFloat32Value(bias[k], path, pointer + "/bias/" + std::to_string(k));
  }
  return result;
}

// An unsigned JSON number is compared as uint64, which is exact for the non-negative indices
// passed in. A float such as 1.0 is neither unsigned nor an integer, so it never matches.
bool IsIntegerEqualTo(const Json& value, std::int64_t expected) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  }
  return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

}  // namespace

void CheckWeightsRoot(const Json& document, const fs::path& path, const ModelManifest& manifest) {
  RequireRootObject(document, path);
  CheckObjectKeys(document, kRootKeys, kRootKeys, path, "");

  if (ReadNonEmptyString(document, "schema", path, "") != "vantrel_shaper_weights") {
    ThrowUnsupported(path, " uses unsupported artifact schema", "/schema", std::nullopt);
  }
  // Only version 1 passes; any other positive integer is reported as unsupported rather than
  // malformed.
  if (ReadPositiveInteger(document, "version", path, "") != 1) {
    ThrowUnsupported(path, " uses unsupported artifact version", "/version", std::nullopt);
  }
  // A wrong scalar type hides every fault of the layout.
  if (ReadNonEmptyString(document, "scalar", path, "") != "float32" ||
      ReadNonEmptyString(document, "layout", path, "") != "out_features_by_in_features") {
    // A bad scalar and a bad layout both report the "/scalar" pointer.
    ThrowUnsupported(path, " uses unsupported numeric encoding", "/scalar", std::nullopt);
  }

  const auto& schema = manifest.feature_schema;
  // A mismatch in any of the three fields is reported at "/feature_names". The names must also be
  // unique within the file.
  if (ReadUniqueNonEmptyStringArray(document, "feature_names", path, "") !=
          schema.feature_names ||
      ReadNonEmptyStringArray(document, "feature_units", path, "") != schema.feature_units ||
      ReadPositiveInteger(document, "input_feature_count", path, "") !=
          schema.input_feature_count) {
    ThrowArtifact(path, " feature metadata disagrees with manifest", "/feature_names",
                  std::nullopt);
  }

  const auto& axes = document.at("axes");
  // Only the array and its length are checked here; each entry is checked by ReadAxisNetwork.
  if (!axes.is_array() || static_cast<std::int64_t>(axes.size()) != manifest.num_axes) {
    ThrowArtifact(path, " axis count disagrees with manifest", "/axes", std::nullopt);
  }
}

ShaperNet ReadAxisNetwork(const Json& axis, const fs::path& path, std::int64_t index,
                          std::int64_t input_feature_count) {
  // For example, index 2 gives "/axes/2", the prefix of every pointer reported for this axis.
  const auto pointer = "/axes/" + std::to_string(index);
  CheckObjectKeys(axis, kAxisKeys, kAxisKeys, path, pointer);

  // Entry i must carry "axis": i. A float, a string, or a value such as 3 at index 2 is rejected.
  if (!IsIntegerEqualTo(axis.at("axis"), index)) {
    ThrowArtifact(path, " axes must be contiguous and ordered", pointer + "/axis",
                  ArtifactDetail(path) + ";axis=" + std::to_string(index));
  }
  const auto& layers = axis.at("layers");
  if (!layers.is_array()) {
    ThrowArtifact(path, " layers must be an array", pointer + "/layers", ArtifactDetail(path));
  }

  // width is the current activation width. With 12 inputs and layers 12->64 and 64->32, both heads
  // must declare in_features 32. An empty layers array connects the heads straight to the inputs.
  std::int64_t width = input_feature_count;
  std::vector<ShaperDenseLayer> body_layers;
  body_layers.reserve(layers.size());
  for (std::size_t j = 0; j < layers.size(); ++j) {
    const auto& layer = layers[j];
    const auto layer_pointer = pointer + "/layers/" + std::to_string(j);
    CheckObjectKeys(layer, kLinearKeys, kLinearKeys, path, layer_pointer);
    const auto kind = ReadNonEmptyString(layer, "kind", path, layer_pointer);
    if (kind != "linear_relu") {
      ThrowUnsupported(path, " unsupported body operator " + kind, layer_pointer + "/kind",
                       ArtifactDetail(path) + ";axis=" + std::to_string(index) +
                           ";layer=" + std::to_string(j) + ";operator=" + kind);
    }
    const auto in_features = ReadPositiveInteger(layer, "in_features", path, layer_pointer);
    const auto out_features = ReadPositiveInteger(layer, "out_features", path, layer_pointer);
    // Each layer must consume exactly the previous layer's output width; out_features becomes the
    // next expected width.
    if (in_features != width) {
      ThrowArtifact(path, " body layer is disconnected", layer_pointer + "/in_features",
                    ArtifactDetail(path));
    }
    // Read as a plain linear map: faults of the weight and bias carry the
    // head messages with the layer's pointer.
    auto weights = ReadLinearWeights(layer, path, layer_pointer, width, out_features);
    body_layers.push_back(
        ShaperDenseLayer{ShaperLayerKind::LINEAR_RELU, std::move(weights.weight),
                         std::move(weights.bias)});
    width = out_features;
  }

  auto order_head = ReadLinearHead(axis.at("order_head"), path, pointer + "/order_head", width,
                                   true);
  auto mode_head = ReadLinearHead(axis.at("mode_head"), path, pointer + "/mode_head", width,
                                  false);
  return ShaperNet(input_feature_count, std::move(body_layers), std::move(order_head),
                   std::move(mode_head));
}

ShaperLinearHead ReadLinearHead(const Json& object, const fs::path& path,
                                const std::string& pointer, std::int64_t expected_width,
                                bool order_head) {
  // The order head carries three more keys, its post-processing constants, than a plain linear
  // head does.
  const KeySet keys = order_head ? KeySet(kOrderHeadKeys) : KeySet(kLinearKeys);
  CheckObjectKeys(object, keys, keys, path, pointer);
  const auto kind = ReadNonEmptyString(object, "kind", path, pointer);
  if (kind != (order_head ? "linear_sigmoid_nan_to_num_clamp" : "linear")) {
    ThrowUnsupported(path, " unsupported head operator " + kind, pointer + "/kind",
                     ArtifactDetail(path) + ";operator=" + kind);
  }
  const auto in_features = ReadPositiveInteger(object, "in_features", path, pointer);
  const auto out_features = ReadPositiveInteger(object, "out_features", path, pointer);
  // expected_width is the output width of the last body layer, or the input count when there are
  // no layers.
  if (in_features != expected_width) {
    ThrowArtifact(path, " head input width is disconnected", pointer + "/in_features",
                  ArtifactDetail(path));
  }
  auto weights = ReadLinearWeights(object, path, pointer, expected_width, out_features);

  if (order_head) {
    // The forward pass applies its own constants; the file must agree.
    const float nan_replacement =
        ReadFloat32Value(object.at("nan_replacement"), path, pointer + "/nan_replacement");
    const float clamp_min = ReadFloat32Value(object.at("clamp_min"), path, pointer + "/clamp_min");
    const float clamp_max = ReadFloat32Value(object.at("clamp_max"), path, pointer + "/clamp_max");
    // The comparison is exact, made after rounding to float32. A file value written as 1e-6 rounds
    // to the same float as kOrderClampMin and passes; 1.1e-6 is refused.
    if (nan_replacement != kOrderNanReplacement || clamp_min != kOrderClampMin ||
        clamp_max != kOrderClampMax) {
      ThrowUnsupported(path, " unsupported order postprocessing constants", pointer,
                       ArtifactDetail(path) + ";operator=" + kind);
    }
  }
  return ShaperLinearHead{std::move(weights.weight), std::move(weights.bias)};
}

float ReadFloat32Value(const Json& value, const fs::path& path, const std::string& pointer) {
  if (!value.is_number()) {
    ThrowArtifact(path, " value must be numeric", pointer, ArtifactDetail(path));
  }
  const double number = value.get<double>();
  // NaN and infinities are refused, and so is any magnitude that would round to an infinite float.
  // FLT_MAX (about 3.4028235e38) passes; 3.5e38 fails.
  if (!std::isfinite(number) || std::fabs(number) >= kFloat32OverflowThreshold) {
    ThrowArtifact(path, " value must be finite float32", pointer, ArtifactDetail(path));
  }
  // The cast rounds to the nearest float. There is no lower bound, so a very small magnitude
  // becomes subnormal or zero instead of being refused.
  return static_cast<float>(number);
}

}  // namespace vantrel::control::model::detail
