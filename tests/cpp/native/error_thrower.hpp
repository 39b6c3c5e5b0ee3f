#pragma once

#include <cstdint>

#define VANTREL_TEST_THROWER_API __attribute__((visibility("default")))

namespace vantrel::native::test {

// Throws the family member with the given code from inside another shared object.
VANTREL_TEST_THROWER_API void ThrowFromLibrary(std::int32_t code);

}  // namespace vantrel::native::test
