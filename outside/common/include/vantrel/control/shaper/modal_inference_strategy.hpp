#pragma once

#include <string_view>

namespace vantrel::control::shaper {

enum class ModalInferenceStrategy : int {
  FIXED = 0,
  ADAPTIVE = 1,
};

// Whether `strategy` is one of the members above. A value cast from any other
// integer is neither, and is refused wherever a strategy is taken.
constexpr bool IsModalInferenceStrategy(ModalInferenceStrategy strategy) {
  return strategy == ModalInferenceStrategy::FIXED || strategy == ModalInferenceStrategy::ADAPTIVE;
}

// Text form shared with the Python side; the view points at static storage.
std::string_view ToString(ModalInferenceStrategy strategy);

}  // namespace vantrel::control::shaper
