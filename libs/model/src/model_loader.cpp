/*
 * Works out which kind of model a directory holds from its manifest's model_type and sends loading
 * to the matching loader.
 */
#include "vantrel/control/model/model_loader.hpp"

#include <string>

#include "json_artifact.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/native/regular_file.hpp"

namespace vantrel::control::model {

// A directory whose manifest path names nothing counts as a shaper. The manifest is parsed
// leniently, so with duplicate keys the last one wins. A missing model_type reads as "", which
// matches neither type and throws.
ModelLoader::LoadedKind ModelLoader::Inspect(const std::filesystem::path& directory) {
  const auto manifest_path = directory / detail::kManifestFilename;
  if (native::NamesNothing(manifest_path)) {
    return LoadedKind::SHAPER;
  }
  const auto manifest = detail::ReadJson(manifest_path, false);
  const auto model_type = manifest.value("model_type", std::string());
  if (model_type == ToString(ModelType::JOINT_CONTROLLER)) {
    return LoadedKind::JOINT_CONTROLLER;
  }
  if (model_type == ToString(ModelType::SHAPER)) {
    return LoadedKind::SHAPER;
  }
  throw native::UnsupportedError(detail::PathText(manifest_path) + " uses unsupported model type " +
                                     model_type,
                                 "/model_type", detail::ArtifactDetail(manifest_path));
}

ModelLoader::Loaded ModelLoader::Load(const std::filesystem::path& directory) {
  // The manifest is parsed here and then parsed again by the chosen loader. Variant index 1 holds
  // the joint controller and index 0 holds the bundle.
  if (Inspect(directory) == LoadedKind::JOINT_CONTROLLER) {
    return Loaded(std::in_place_index<1>, JointControllerModel::Load(directory));
  }
  return Loaded(std::in_place_index<0>, ModelBundle::Load(directory));
}

}  // namespace vantrel::control::model
