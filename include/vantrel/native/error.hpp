#pragma once

// The error family shared by the model, trajectory, dynamics and runtime
// libraries and the _korrin_shaper module. Every deliverable compiles this
// header in; the classes carry default visibility so that their type
// information is one and the same in every shared object, and a handler for
// `Error` in one deliverable catches what another one threw (the Python
// modules are built with hidden visibility, which would otherwise give each of
// them a private copy of the type).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#define VANTREL_NATIVE_ERROR_API __attribute__((visibility("default")))

namespace vantrel::native {

enum class ErrorCode : std::int32_t {
  InvalidArgument = 0,
  InvalidShape = 1,
  OutOfRange = 2,
  NotFound = 3,
  Unsupported = 4,
  Artifact = 5,
  NotConverged = 6,
  Internal = 11,
};

class VANTREL_NATIVE_ERROR_API Error : public std::runtime_error {
 public:
  Error(std::int32_t code, std::string message, std::optional<std::string> field,
        std::optional<std::string> detail)
      : std::runtime_error(std::move(message)),
        code(code),
        field(std::move(field)),
        detail(std::move(detail)) {}

  Error(ErrorCode code, std::string message, std::optional<std::string> field,
        std::optional<std::string> detail)
      : Error(static_cast<std::int32_t>(code), std::move(message), std::move(field),
              std::move(detail)) {}

  std::int32_t code;
  std::optional<std::string> field;
  std::optional<std::string> detail;
};

class VANTREL_NATIVE_ERROR_API InvalidArgumentError : public Error {
 public:
  InvalidArgumentError(std::string message, std::optional<std::string> field)
      : Error(ErrorCode::InvalidArgument, std::move(message), std::move(field), std::nullopt) {}
};

class VANTREL_NATIVE_ERROR_API InvalidShapeError : public Error {
 public:
  InvalidShapeError(std::string message, std::optional<std::string> field,
                    std::optional<std::string> detail)
      : Error(ErrorCode::InvalidShape, std::move(message), std::move(field), std::move(detail)) {}
};

class VANTREL_NATIVE_ERROR_API NotFoundError : public Error {
 public:
  NotFoundError(std::string message, std::optional<std::string> field,
                std::optional<std::string> detail)
      : Error(ErrorCode::NotFound, std::move(message), std::move(field), std::move(detail)) {}
};

class VANTREL_NATIVE_ERROR_API UnsupportedError : public Error {
 public:
  UnsupportedError(std::string message, std::optional<std::string> field,
                   std::optional<std::string> detail)
      : Error(ErrorCode::Unsupported, std::move(message), std::move(field), std::move(detail)) {}
};

class VANTREL_NATIVE_ERROR_API ArtifactError : public Error {
 public:
  ArtifactError(std::string message, std::optional<std::string> field,
                std::optional<std::string> detail)
      : Error(ErrorCode::Artifact, std::move(message), std::move(field), std::move(detail)) {}
};

}  // namespace vantrel::native
