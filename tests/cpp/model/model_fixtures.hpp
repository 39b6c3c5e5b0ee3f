#pragma once

// Model directories written by the tests: a valid shaper bundle built from
// JSON documents that a test may edit before writing, raw files, and checks
// of the error family.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantrel/native/error.hpp"

namespace vantrel::control::model::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A fresh, empty directory below the test temporary directory, removed again
// when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteText(const fs::path& path, const std::string& text);
void WriteJson(const fs::path& path, const Json& document);

struct NetworkShape {
  std::int64_t axes = 2;
  std::vector<std::int64_t> hidden = {5};  // body layer widths
  std::int64_t order_width = 1;
  std::int64_t mode_width = 4;
};

// Weights of one linear map [out, in] drawn uniformly from [-scale, scale].
Json RandomMatrix(std::mt19937& random, std::int64_t rows, std::int64_t cols, double scale);
Json RandomVector(std::mt19937& random, std::int64_t size, double scale);

// A valid manifest with the feature names j0_rad, j1_rad, v_deg (two base
// joints) for the given axis count.
Json ValidManifest(std::int64_t axes);
Json OrderHead(Json weight, Json bias);
Json ModeHead(Json weight, Json bias);
Json DenseLayer(Json weight, Json bias);
// Random weights of the given shape for the manifest's three features.
Json ValidWeights(const NetworkShape& shape, std::uint32_t seed);

// Expects `action` to throw an error of the family with exactly these parts.
void ExpectNativeError(const std::function<void()>& action, std::int32_t code,
                       const std::string& message, const std::optional<std::string>& field,
                       const std::optional<std::string>& detail);

}  // namespace vantrel::control::model::testing
