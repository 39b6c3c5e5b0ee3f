/*
 * Turns a rejected input into an InvalidArgumentError, carrying either no field or the field that
 * is named.
 */
#include "require.hpp"

#include <utility>

#include "vantrel/native/error.hpp"

namespace vantrel::trajectory_detail {

void Reject(std::string message) {
  throw native::InvalidArgumentError(std::move(message), std::nullopt);
}

void Reject(std::string message, std::string field) {
  throw native::InvalidArgumentError(std::move(message), std::move(field));
}

}  // namespace vantrel::trajectory_detail
