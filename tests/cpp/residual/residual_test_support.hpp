#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vantrel/native/error.hpp"

namespace residual_test {

// Runs `call` and checks that it throws InvalidArgumentError with exactly
// `message` and `field`.
inline void ExpectInvalidArgument(const std::function<void()>& call, const std::string& message,
                                  const std::optional<std::string>& field = std::nullopt) {
  try {
    call();
    ADD_FAILURE() << "expected InvalidArgumentError: " << message;
  } catch (const vantrel::native::InvalidArgumentError& error) {
    EXPECT_EQ(error.what(), message);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.field, field);
  }
}

}  // namespace residual_test
