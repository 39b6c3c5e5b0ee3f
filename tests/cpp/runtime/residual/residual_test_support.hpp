#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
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

// Runs `call` on a moved-from object and checks that it is refused with the
// logic error that names `class_name`.
inline void ExpectMovedFrom(const std::function<void()>& call, const std::string& class_name) {
  try {
    call();
    ADD_FAILURE() << "expected the moved-from " << class_name << " to be refused";
  } catch (const std::logic_error& error) {
    EXPECT_EQ(error.what(), class_name + " has been moved from");
  }
}

}  // namespace residual_test
