/*
 * Reads joint-controller transfer-function models from a model directory. When a manifest is
 * present, it must name the joint-controller type and may point to the models file through its
 * first artifact filename; without a manifest the default file name is used. The models file is
 * then read member by member with the JSON library's checked accessors, and no value or count is
 * checked.
 */
#include "vantrel/control/model/joint_controller_model.hpp"

#include <utility>

#include "json_artifact.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/native/regular_file.hpp"

namespace vantrel::control::model {
namespace {

namespace fs = std::filesystem;
using detail::Json;

// Lenient reading: the JSON library's checked access and conversions raise
// their own errors for missing keys and wrong types; no value is checked.
JointControllerAxis ReadAxis(const Json& record) {
  // Poles keep their file order; each pole must be an object with numeric "real" and "imag"
  // members.
  JointControllerAxis axis;
  axis.axis = detail::JsonToInt64(record.at("axis"), "axis");
  axis.selected_pose = detail::JsonToInt64(record.at("selected_pose"), "selected_pose");
  axis.numerator = record.at("numerator").get<std::vector<double>>();
  axis.denominator = record.at("denominator").get<std::vector<double>>();
  for (const auto& pole : record.at("poles")) {
    JointControllerPole entry;
    entry.real = pole.at("real").get<double>();
    entry.imag = pole.at("imag").get<double>();
    axis.poles.push_back(entry);
  }
  axis.natural_frequency_rad_s = record.at("natural_frequency_rad_s").get<double>();
  axis.natural_frequency_hz = record.at("natural_frequency_hz").get<double>();
  axis.damping_ratio = record.at("damping_ratio").get<double>();
  axis.measured_frequency_min_hz = record.at("measured_frequency_min_hz").get<double>();
  axis.measured_frequency_max_hz = record.at("measured_frequency_max_hz").get<double>();
  return axis;
}

}  // namespace

JointControllerModel JointControllerModel::Load(const fs::path& directory) {
  const auto manifest_path = directory / detail::kManifestFilename;
  auto models_path = directory / detail::kJointControllerArtifactFilename;

  if (!native::NamesNothing(manifest_path)) {
    const Json manifest = detail::ReadJson(manifest_path, false);
    const auto model_type = manifest.value("model_type", std::string());
    // An absent model type reads as empty text and is refused like any other text.
    if (model_type != ToString(ModelType::JOINT_CONTROLLER)) {
      throw native::UnsupportedError(
          detail::PathText(manifest_path) + " uses unsupported model type " + model_type, "/model_type",
          std::nullopt);
    }
    const auto filenames = manifest.find("artifact_filenames");
    // An empty or non-array list keeps the default name; a non-string first entry makes get throw.
    if (filenames != manifest.end() && filenames->is_array() && !filenames->empty()) {
      // The standard join: an absolute name replaces the directory.
      models_path = directory / filenames->front().get<std::string>();
    }
  }

  const Json document = detail::ReadJson(models_path, false);
  JointControllerModel model;
  model.schema_version = detail::JsonToInt64(document.at("schema_version"), "schema_version");
  // The file's own type is parsed but not compared with the manifest, so "shaper_nn_v1" here is
  // accepted and stored.
  model.model_type = ParseModelType(document.at("model_type").get<std::string>());
  // Not compared with the number of axis records that follow.
  model.num_axes = detail::JsonToInt64(document.at("num_axes"), "num_axes");
  model.output_sensor = document.at("output_sensor").get<std::string>();
  for (const auto& record : document.at("axes")) {
    model.axes.push_back(ReadAxis(record));
  }
  return model;
}

}  // namespace vantrel::control::model
