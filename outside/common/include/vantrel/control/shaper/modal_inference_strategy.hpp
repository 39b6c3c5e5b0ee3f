#pragma once

#include <string_view>

namespace vantrel::control::shaper {

enum class ModalInferenceStrategy : int {
  FIXED = 0,
  ADAPTIVE = 1,
};

// Text form shared with the Python side; the view points at static storage.
std::string_view ToString(ModalInferenceStrategy strategy);

}  // namespace vantrel::control::shaper
