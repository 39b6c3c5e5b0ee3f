#pragma once

#include <cstdint>
#include <string_view>

#include "vantrel/control/model/export.hpp"

namespace vantrel::control::model {

// The kind of model a model directory holds, as named by the "model_type"
// key of its manifest and of its joint-controller models file.
enum class ModelType : std::int32_t {
  JOINT_CONTROLLER = 0,  // "joint_controller_tf_v1"
  SHAPER = 1,            // "shaper_nn_v1"
};

// The text of a model type; the empty text for a value outside the
// enumeration. Never throws.
VANTREL_MODEL_API std::string_view ToString(ModelType type) noexcept;

// Exact, case-sensitive inverse of ToString. Throws InvalidArgumentError
// (field "model_type") for any other text.
VANTREL_MODEL_API ModelType ParseModelType(std::string_view text);

}  // namespace vantrel::control::model
