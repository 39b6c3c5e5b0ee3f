/*
 * Gives the task-space and modal tests their shared helpers: paths to the UR5 and Panda example
 * URDFs under VANTREL_EXAMPLE_ROBOTS_DIR, an error check keyed by native::ErrorCode, a builder for
 * small row-major matrices, and a writer for model directories. BundleLayout holds the schema
 * choices, and WriteBundle turns them into a manifest and a weights file in one directory. The
 * weights come from a generator seeded by the layout, so the same layout always writes the same
 * numbers.
 */
#pragma once

// Helpers of the task-space and modal tests: error checks, the UR5 arm and
// model directories with a chosen feature schema.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../model/model_fixtures.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::runtime::testing {

namespace fixtures = model::testing;
using fixtures::Json;
using fixtures::TemporaryDirectory;

inline std::string Ur5Urdf() {
  return std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
}
inline std::string PandaUrdf() {
  return std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/panda_description/urdf/panda.urdf";
}

// Expects an error of the family with this code, message and field (no detail).
inline void ExpectError(const std::function<void()>& action, native::ErrorCode code,
                        const std::string& message,
                        const std::optional<std::string>& field = std::nullopt) {
  // The fixture compares raw integer codes, so the enum is cast to std::int32_t before it is
  // passed on.
  fixtures::ExpectNativeError(action, static_cast<std::int32_t>(code), message, field,
                              std::nullopt);
}

inline RowMajorMatrix Rows(std::initializer_list<std::initializer_list<double>> rows) {
  // The column count comes from the first row alone, so every row must be as long as the first. An
  // empty list yields a 0 by 0 matrix.
  const auto cols = rows.size() == 0 ? 0 : static_cast<Eigen::Index>(rows.begin()->size());
  RowMajorMatrix matrix(static_cast<Eigen::Index>(rows.size()), cols);
  Eigen::Index r = 0;
  for (const auto& row : rows) {
    Eigen::Index c = 0;
    for (const double value : row) {
      // Entries are filled row by row in list order, so Rows({{1, 2}, {3, 4}}) puts 3 at (1, 0).
      matrix(r, c++) = value;
    }
    ++r;
  }
  return matrix;
}

// With the defaults this is six axes, three input features, one hidden layer of width 8 and seed
// 7.
struct BundleLayout {
  std::int64_t axes = 6;
  std::vector<std::string> feature_names = {"v_deg", "r_mm", "inertia"};
  std::vector<std::string> feature_units = {"deg", "mm", "kg_m2"};
  std::int64_t base_joint_count = 0;
  std::vector<double> reference_angles;
  // This gives the widths of the hidden layers in order. Each axis gets one dense layer for each
  // entry.
  std::vector<std::int64_t> hidden = {8};
  // This scales only the hidden-layer matrices. The order head is drawn at scale 1.0 and the mode
  // head at 0.1, whatever this value is.
  double weight_scale = 1.0;
  std::uint32_t seed = 7;
};

// Writes "model_bundle.json" and "shaper_models.native.json" for the layout.
inline void WriteBundle(const fixtures::fs::path& directory, const BundleLayout& layout) {
  Json manifest = fixtures::ValidManifest(layout.axes);
  manifest["feature_names"] = layout.feature_names;
  manifest["feature_units"] = layout.feature_units;
  // The count follows feature_names; feature_units is written as given and is not checked against
  // it.
  manifest["input_feature_count"] = layout.feature_names.size();
  manifest["base_joint_count"] = layout.base_joint_count;
  manifest["base_joint_reference_angles"] = layout.reference_angles;
  fixtures::WriteJson(directory / "model_bundle.json", manifest);

  // One generator serves every axis in turn, so an axis's weights depend on all the draws made for
  // the axes before it.
  std::mt19937 random(layout.seed);
  const auto inputs = static_cast<std::int64_t>(layout.feature_names.size());
  Json axes = Json::array();
  for (std::int64_t axis = 0; axis < layout.axes; ++axis) {
    Json layers = Json::array();
    // width is the input size of the next layer. With three features and hidden {8}, the layer
    // matrix is 8 by 3 and both heads then take width 8.
    std::int64_t width = inputs;
    for (const auto hidden : layout.hidden) {
      layers.push_back(fixtures::DenseLayer(
          fixtures::RandomMatrix(random, hidden, width, layout.weight_scale),
          fixtures::RandomVector(random, hidden, 0.5)));
      width = hidden;
    }
    // Each axis record holds its layers, a one-output order head and a four-output mode head.
    axes.push_back(Json{
        {"axis", axis},
        {"layers", layers},
        {"order_head", fixtures::OrderHead(fixtures::RandomMatrix(random, 1, width, 1.0),
                                           fixtures::RandomVector(random, 1, 0.5))},
        {"mode_head", fixtures::ModeHead(fixtures::RandomMatrix(random, 4, width, 0.1),
                                         fixtures::RandomVector(random, 4, 0.5))}});
  }
  // ValidWeights builds the base document from the same seed. The feature fields and the axes are
  // then replaced, so the written file matches the layout and not the defaults.
  Json weights = fixtures::ValidWeights({layout.axes, layout.hidden, 1, 4}, layout.seed);
  weights["feature_names"] = layout.feature_names;
  weights["feature_units"] = layout.feature_units;
  weights["input_feature_count"] = inputs;
  weights["axes"] = axes;
  fixtures::WriteJson(directory / "shaper_models.native.json", weights);
}

}  // namespace vantrel::control::runtime::testing
