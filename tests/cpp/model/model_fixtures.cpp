/*
 * Builds the on-disk model directories that the model tests load, along with the JSON documents
 * that go into them and a checker for the native error they expect. TemporaryDirectory gives each
 * test a unique, empty directory and deletes it on destruction. WriteText and WriteJson put files
 * into that directory. ValidManifest and ValidWeights produce a manifest and a matching weights
 * document, which a test may edit before writing them out. ValidWeights draws every value from an
 * mt19937 seeded by the caller, so the same shape and seed always produce the same file.
 * ExpectNativeError compares all four parts of the thrown native::Error.
 */
#include "model_fixtures.hpp"

#include <atomic>
#include <unistd.h>

#include <fstream>

namespace vantrel::control::model::testing {

TemporaryDirectory::TemporaryDirectory() {
  // The counter is shared by every instance in the process, so two directories created in the same
  // test still get different names.
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, so the fixed name model is used instead.
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                     : std::string("model");
  // Parameterized suites and tests carry '/' in their names, for example Checks/WeightsRejection,
  // which would otherwise create nested directories.
  for (auto& character : name) {
    if (character == '/') {
      character = '_';
    }
  }
  // An example name is vantrel_model_4242_Checks_WeightsRejection.MissingAxes_0, where the process
  // id keeps parallel test processes apart.
  path_ = fs::path(::testing::TempDir()) /
          ("vantrel_model_" + std::to_string(::getpid()) + "_" + name + "_" +
           std::to_string(counter++));
  // Clearing first guarantees an empty directory even if a crashed run left one behind. Both calls
  // throw on failure, which fails the constructing test.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload keeps the destructor from throwing if cleanup fails.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteText(const fs::path& path, const std::string& text) {
  // Binary mode with truncation writes the text byte for byte and replaces any earlier content,
  // which the duplicate-key test relies on.
  std::ofstream stream(path, std::ios::out | std::ios::binary | std::ios::trunc);
  stream << text;
  // ASSERT_TRUE in a void helper returns only from WriteText, so the calling test keeps running
  // after a failed write.
  ASSERT_TRUE(stream.good()) << path;
}

// dump(1) indents by one space per level, which changes only whitespace and not the parsed
// content.
void WriteJson(const fs::path& path, const Json& document) { WriteText(path, document.dump(1)); }

Json RandomMatrix(std::mt19937& random, std::int64_t rows, std::int64_t cols, double scale) {
  // Values are drawn as float, so every weight is exactly representable in float32 and passes the
  // reader's float32 range check.
  std::uniform_real_distribution<float> value(static_cast<float>(-scale),
                                              static_cast<float>(scale));
  Json matrix = Json::array();
  // Each of the rows holds cols values, which matches the out_features_by_in_features layout.
  for (std::int64_t r = 0; r < rows; ++r) {
    Json row = Json::array();
    for (std::int64_t c = 0; c < cols; ++c) {
      row.push_back(value(random));
    }
    matrix.push_back(row);
  }
  return matrix;
}

Json RandomVector(std::mt19937& random, std::int64_t size, double scale) {
  // The 1 by size matrix consumes size draws from the same generator, so calls made in a different
  // order give different values.
  return RandomMatrix(random, 1, size, scale)[0];
}

// Only the axis count varies. The feature names, units and count must match ValidWeights, or
// loading fails with a metadata disagreement.
Json ValidManifest(std::int64_t axes) {
  return Json{{"schema_version", 1},
              {"model_type", "shaper_nn_v1"},
              {"num_axes", axes},
              {"output_sensor", "tool_accelerometer"},
              {"artifact_filenames", {"shaper_models.native.json", "training_report.json"}},
              {"native_artifact_schema_version", 1},
              {"native_artifact_filename", "shaper_models.native.json"},
              {"feature_names", {"j0_rad", "j1_rad", "v_deg"}},
              {"feature_units", {"rad", "rad", "deg"}},
              {"input_feature_count", 3},
              {"base_joint_count", 2},
              {"base_joint_reference_angles", {0.25, -0.5}},
              {"calibration_schema_version", 2}};
}

namespace {

Json LinearObject(const char* kind, Json weight, Json bias) {
  // Widths are derived from the matrix itself: out is the row count and in is the length of row 0,
  // and an empty weight gives 0 and 0.
  const auto out = static_cast<std::int64_t>(weight.size());
  const auto in = static_cast<std::int64_t>(weight.empty() ? 0 : weight[0].size());
  return Json{{"kind", kind},
              {"in_features", in},
              {"out_features", out},
              {"weight", std::move(weight)},
              {"bias", std::move(bias)}};
}

}  // namespace

Json OrderHead(Json weight, Json bias) {
  Json head = LinearObject("linear_sigmoid_nan_to_num_clamp", std::move(weight), std::move(bias));
  // These are the only postprocessing constants the reader accepts; any other clamp_max, or an
  // integer replacement, is reported as unsupported.
  head["nan_replacement"] = 0.5;
  head["clamp_min"] = 1e-6;
  head["clamp_max"] = 0.999999;
  return head;
}

Json ModeHead(Json weight, Json bias) {
  return LinearObject("linear", std::move(weight), std::move(bias));
}

Json DenseLayer(Json weight, Json bias) {
  return LinearObject("linear_relu", std::move(weight), std::move(bias));
}

Json ValidWeights(const NetworkShape& shape, std::uint32_t seed) {
  std::mt19937 random(seed);
  Json axes = Json::array();
  for (std::int64_t axis = 0; axis < shape.axes; ++axis) {
    Json layers = Json::array();
    // The width starts at the three input features and then follows each hidden layer. For
    // example, hidden {5, 4} gives layers of 5x3 and 4x5, and heads that read width 4.
    std::int64_t width = 3;
    for (const auto hidden : shape.hidden) {
      layers.push_back(
          DenseLayer(RandomMatrix(random, hidden, width, 1.0), RandomVector(random, hidden, 0.5)));
      width = hidden;
    }
    // The draw order is body layers, then the order head, then the mode head, each weight before
    // its bias. Reordering these calls changes every later value for the same seed.
    axes.push_back(Json{{"axis", axis},
                        {"layers", layers},
                        {"order_head", OrderHead(RandomMatrix(random, shape.order_width, width, 1.0),
                                                 RandomVector(random, shape.order_width, 0.5))},
                        {"mode_head", ModeHead(RandomMatrix(random, shape.mode_width, width, 1.0),
                                               RandomVector(random, shape.mode_width, 0.5))}});
  }
  return Json{{"schema", "vantrel_shaper_weights"},
              {"version", 1},
              {"scalar", "float32"},
              {"layout", "out_features_by_in_features"},
              {"feature_names", {"j0_rad", "j1_rad", "v_deg"}},
              {"feature_units", {"rad", "rad", "deg"}},
              {"input_feature_count", 3},
              {"axes", axes}};
}

void ExpectNativeError(const std::function<void()>& action, std::int32_t code,
                       const std::string& message, const std::optional<std::string>& field,
                       const std::optional<std::string>& detail) {
  // If the action returns normally, the failure is non-fatal. Exceptions of other types propagate
  // out of this function.
  try {
    action();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(std::string(error.what()), message);
    EXPECT_EQ(error.field, field);
    EXPECT_EQ(error.detail, detail);
  }
}

}  // namespace vantrel::control::model::testing
