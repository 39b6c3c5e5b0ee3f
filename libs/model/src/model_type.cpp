/*
 * Maps each model type to its manifest model_type string and parses such a string back, throwing
 * on any other text.
 */
#include "vantrel/control/model/model_type.hpp"

#include <string>
#include <utility>

#include "vantrel/native/error.hpp"

namespace vantrel::control::model {

std::string_view ToString(ModelType type) noexcept {
  switch (type) {
    case ModelType::JOINT_CONTROLLER:
      return "joint_controller_tf_v1";
    case ModelType::SHAPER:
      return "shaper_nn_v1";
  }
  // A value outside the enumerators gives an empty view.
  return {};
}

ModelType ParseModelType(std::string_view text) {
  for (const auto type : {ModelType::JOINT_CONTROLLER, ModelType::SHAPER}) {
    if (text == ToString(type)) {
      return type;
    }
  }
  // The rejected text is quoted, so an empty input shows as ''.
  std::string message = "'";
  message.append(text).append("' is not a valid ModelType");
  throw native::InvalidArgumentError(std::move(message), "model_type");
}

}  // namespace vantrel::control::model
