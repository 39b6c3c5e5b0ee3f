#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>

#include "vantrel/control/model/export.hpp"
#include "vantrel/control/model/joint_controller_model.hpp"
#include "vantrel/control/model/model_bundle.hpp"

namespace vantrel::control::model {

// Opens any model directory: a shaper-network bundle or joint-controller
// models, told apart by the manifest's "model_type".
class VANTREL_MODEL_API ModelLoader {
 public:
  enum class LoadedKind : std::int32_t {
    SHAPER = 0,            // also reported for a directory without manifest
    JOINT_CONTROLLER = 1,
  };

  // The alternative's index equals the LoadedKind value of the directory.
  using Loaded = std::variant<ModelBundle, JointControllerModel>;

  ModelLoader() = delete;

  // Reads only the manifest.
  static LoadedKind Inspect(const std::filesystem::path& directory);
  static Loaded Load(const std::filesystem::path& directory);
};

}  // namespace vantrel::control::model
