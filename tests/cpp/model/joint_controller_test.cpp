// The lenient joint-controller loader and the model loader that tells model
// kinds apart.

#include <variant>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "vantrel/control/model/joint_controller_model.hpp"
#include "vantrel/control/model/model_loader.hpp"

namespace vantrel::control::model::testing {
namespace {

// Takes the axis as a double so that a caller can test truncation. Integer values such as 400 and
// 40 stand where doubles are read, and the extra comment key must be ignored.
Json AxisRecord(double axis) {
  return Json{{"axis", axis},
              {"selected_pose", 3},
              {"numerator", {400.0}},
              {"denominator", {1.0, 4.0, 400}},
              {"poles", {{{"real", -2.0}, {"imag", 19.9}}, {{"real", -2.0}, {"imag", -19.9}}}},
              {"natural_frequency_rad_s", 20.0},
              {"natural_frequency_hz", 3.183},
              {"damping_ratio", 0.1},
              {"measured_frequency_min_hz", 0.5},
              {"measured_frequency_max_hz", 40},
              {"comment", "ignored"}};
}

// num_axes says 3 but there are two axis records; the loader keeps 3 without comparing it to the
// record count.
Json ModelsFile() {
  return Json{{"schema_version", 1},
              {"model_type", "joint_controller_tf_v1"},
              {"num_axes", 3},
              {"output_sensor", "joint_encoder"},
              {"axes", {AxisRecord(0), AxisRecord(1.9)}}};
}

// Without artifact_filenames, the loader reads the default joint_controller_models.json.
Json JointControllerManifest() {
  return Json{{"schema_version", 1}, {"model_type", "joint_controller_tf_v1"}};
}

// With no manifest, the models file at its default name is read directly. The values are copied
// without any range or consistency check.
TEST(JointControllerModel, LoadsWithoutManifestAndChecksNoValue) {
  TemporaryDirectory directory;
  WriteJson(directory.path() / "joint_controller_models.json", ModelsFile());
  const auto model = JointControllerModel::Load(directory.path());
  EXPECT_EQ(model.schema_version, 1);
  EXPECT_EQ(model.model_type, ModelType::JOINT_CONTROLLER);
  EXPECT_EQ(model.num_axes, 3);  // two records: the count is not compared
  EXPECT_EQ(model.output_sensor, "joint_encoder");
  ASSERT_EQ(model.axes.size(), 2U);
  EXPECT_EQ(model.axes[1].axis, 1);  // 1.9 truncates
  const auto& axis = model.axes[0];
  EXPECT_EQ(axis.selected_pose, 3);
  EXPECT_EQ(axis.numerator, (std::vector<double>{400.0}));
  EXPECT_EQ(axis.denominator, (std::vector<double>{1.0, 4.0, 400.0}));
  ASSERT_EQ(axis.poles.size(), 2U);
  EXPECT_EQ(axis.poles[1].real, -2.0);
  EXPECT_EQ(axis.poles[1].imag, -19.9);
  EXPECT_EQ(axis.natural_frequency_rad_s, 20.0);
  EXPECT_EQ(axis.natural_frequency_hz, 3.183);
  EXPECT_EQ(axis.damping_ratio, 0.1);
  EXPECT_EQ(axis.measured_frequency_min_hz, 0.5);
  EXPECT_EQ(axis.measured_frequency_max_hz, 40.0);
}

// The first artifact name is used, relative to the bundle directory, and the second is never read.
// model_type is taken from the models file, so a shaper type there is accepted under a
// joint-controller manifest. An empty list falls back to the default name, and that missing file
// raises code 3 with the artifact detail.
TEST(JointControllerModel, ManifestNamesTheArtifactFile) {
  TemporaryDirectory directory;
  auto manifest = JointControllerManifest();
  manifest["artifact_filenames"] = {"sub/controllers.json", "other.json"};
  WriteJson(directory.path() / "model_bundle.json", manifest);
  fs::create_directories(directory.path() / "sub");
  auto models = ModelsFile();
  models["model_type"] = "shaper_nn_v1";  // accepted by this lenient reader
  WriteJson(directory.path() / "sub" / "controllers.json", models);
  const auto model = JointControllerModel::Load(directory.path());
  EXPECT_EQ(model.model_type, ModelType::SHAPER);

  // An empty list falls back to the default file, which is missing here.
  manifest["artifact_filenames"] = Json::array();
  WriteJson(directory.path() / "model_bundle.json", manifest);
  const auto fallback = (directory.path() / "joint_controller_models.json").string();
  ExpectNativeError([&] { JointControllerModel::Load(directory.path()); }, 3,
                    fallback + " does not exist", "joint_controller_models.json",
                    "artifact=" + fallback);
}

// An absolute artifact name is read from where it points, not from under the bundle directory.
TEST(JointControllerModel, AbsoluteArtifactNameReplacesTheDirectory) {
  TemporaryDirectory directory;
  TemporaryDirectory elsewhere;
  const auto models_path = elsewhere.path() / "tf.json";
  WriteJson(models_path, ModelsFile());
  auto manifest = JointControllerManifest();
  manifest["artifact_filenames"] = {models_path.string()};
  WriteJson(directory.path() / "model_bundle.json", manifest);
  EXPECT_EQ(JointControllerModel::Load(directory.path()).axes.size(), 2U);
}

// A shaper manifest, or one with no model_type at all, is refused with code 4 and no detail; a
// missing type prints as an empty name after "type ".
TEST(JointControllerModel, ManifestOfAnotherTypeIsUnsupportedWithoutDetail) {
  TemporaryDirectory directory;
  const auto manifest = (directory.path() / "model_bundle.json").string();
  WriteJson(manifest, ValidManifest(1));
  ExpectNativeError([&] { JointControllerModel::Load(directory.path()); }, 4,
                    manifest + " uses unsupported model type shaper_nn_v1", "/model_type",
                    std::nullopt);
  WriteJson(manifest, Json{{"artifact_filenames", {"x.json"}}});
  ExpectNativeError([&] { JointControllerModel::Load(directory.path()); }, 4,
                    manifest + " uses unsupported model type ", "/model_type", std::nullopt);
}

// An unknown type inside the models file raises code 0 with the same message that ParseModelType
// gives.
TEST(JointControllerModel, UnknownModelTypeIsAnInvalidArgument) {
  TemporaryDirectory directory;
  auto models = ModelsFile();
  models["model_type"] = "tf";
  WriteJson(directory.path() / "joint_controller_models.json", models);
  ExpectNativeError([&] { JointControllerModel::Load(directory.path()); }, 0,
                    "'tf' is not a valid ModelType", "model_type", std::nullopt);
}

// An edit applied to a valid models file before it is written.
struct LenientFault {
  const char* name;
  std::function<void(Json&)> edit;
};

class JointControllerLibraryError : public ::testing::TestWithParam<LenientFault> {};

// The reader does not translate these faults: any nlohmann::json exception must reach the caller.
TEST_P(JointControllerLibraryError, PassesTheJsonLibraryErrorOn) {
  TemporaryDirectory directory;
  auto models = ModelsFile();
  GetParam().edit(models);
  WriteJson(directory.path() / "joint_controller_models.json", models);
  EXPECT_THROW(JointControllerModel::Load(directory.path()), nlohmann::json::exception);
}

// The cases cover a missing required key, booleans where numbers are read, a scalar where an array
// is read, and a text axis. Booleans are not read as numbers here.
INSTANTIATE_TEST_SUITE_P(
    Faults, JointControllerLibraryError,
    ::testing::Values(
        LenientFault{"MissingOutputSensor", [](Json& m) { m.erase("output_sensor"); }},
        LenientFault{"BooleanPoleReal", [](Json& m) { m["axes"][0]["poles"][0]["real"] = true; }},
        LenientFault{"NumeratorNotAnArray", [](Json& m) { m["axes"][1]["numerator"] = 1.0; }},
        LenientFault{"TextAxis", [](Json& m) { m["axes"][1]["axis"] = "1"; }},
        LenientFault{"BooleanSchemaVersion", [](Json& m) { m["schema_version"] = false; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Reals outside int64 in either direction raise out_of_range; 1e19 is above 2^63-1, which is about
// 9.22e18.
TEST(JointControllerModel, RealIntegerBeyond64BitsIsOutOfRange) {
  TemporaryDirectory directory;
  auto models = ModelsFile();
  models["axes"][0]["selected_pose"] = -1e300;
  WriteJson(directory.path() / "joint_controller_models.json", models);
  EXPECT_THROW(JointControllerModel::Load(directory.path()), std::out_of_range);
  models["axes"][0]["selected_pose"] = 1e19;
  WriteJson(directory.path() / "joint_controller_models.json", models);
  EXPECT_THROW(JointControllerModel::Load(directory.path()), std::out_of_range);
}

// An object under axes is read as its member values in key order, so "a" with axis -2 comes before
// "b". A null gives an empty axis list.
TEST(JointControllerModel, AxesAsObjectOrNull) {
  TemporaryDirectory directory;
  auto models = ModelsFile();
  models["axes"] = {{"b", AxisRecord(7)}, {"a", AxisRecord(-2)}};
  WriteJson(directory.path() / "joint_controller_models.json", models);
  const auto model = JointControllerModel::Load(directory.path());
  ASSERT_EQ(model.axes.size(), 2U);
  EXPECT_EQ(model.axes[0].axis, -2);  // member values in key order
  models["axes"] = nullptr;
  WriteJson(directory.path() / "joint_controller_models.json", models);
  EXPECT_TRUE(JointControllerModel::Load(directory.path()).axes.empty());
}

// Inspect reports SHAPER for an empty directory, yet Load then fails with code 3 because the
// manifest is missing. A joint-controller manifest with unusable feature_names still loads as
// variant index 1. A shaper bundle loads as index 0, a ModelBundle with two axes.
TEST(ModelLoader, InspectAndLoadByKind) {
  TemporaryDirectory empty;
  EXPECT_EQ(ModelLoader::Inspect(empty.path()), ModelLoader::LoadedKind::SHAPER);
  const auto missing = (empty.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelLoader::Load(empty.path()); }, 3, missing + " does not exist",
                    "model_bundle.json", "artifact=" + missing);

  TemporaryDirectory controllers;
  auto manifest = JointControllerManifest();
  manifest["feature_names"] = 12;  // would fail the shaper reader
  WriteJson(controllers.path() / "model_bundle.json", manifest);
  WriteJson(controllers.path() / "joint_controller_models.json", ModelsFile());
  EXPECT_EQ(ModelLoader::Inspect(controllers.path()), ModelLoader::LoadedKind::JOINT_CONTROLLER);
  const auto loaded_controllers = ModelLoader::Load(controllers.path());
  ASSERT_EQ(loaded_controllers.index(), 1U);
  EXPECT_EQ(std::get<JointControllerModel>(loaded_controllers).axes.size(), 2U);

  TemporaryDirectory shaper;
  WriteJson(shaper.path() / "model_bundle.json", ValidManifest(2));
  WriteJson(shaper.path() / "shaper_models.native.json", ValidWeights({}, 4));
  EXPECT_EQ(ModelLoader::Inspect(shaper.path()), ModelLoader::LoadedKind::SHAPER);
  const auto loaded_shaper = ModelLoader::Load(shaper.path());
  ASSERT_EQ(loaded_shaper.index(), 0U);
  EXPECT_EQ(std::get<ModelBundle>(loaded_shaper).axis_count(), 2);
}

// Inspect does not reject duplicate feature names. Load runs the strict reader, which points at
// the second occurrence, /feature_names/1, with code 5 and the artifact detail.
TEST(ModelLoader, ShaperManifestWithBadFeaturesIsInspectedButNotLoaded) {
  TemporaryDirectory directory;
  auto manifest = ValidManifest(2);
  manifest["feature_names"] = {"j0_rad", "j0_rad", "v_deg"};
  const auto path = (directory.path() / "model_bundle.json").string();
  WriteJson(path, manifest);
  EXPECT_EQ(ModelLoader::Inspect(directory.path()), ModelLoader::LoadedKind::SHAPER);
  ExpectNativeError([&] { ModelLoader::Load(directory.path()); }, 5,
                    path + " field feature_names contains duplicate value j0_rad",
                    "/feature_names/1", "artifact=" + path);
}

// Inspect and Load both refuse an unknown or missing type with code 4, and here the artifact
// detail is attached. An array root reaches the library's type_error instead.
TEST(ModelLoader, UnknownOrMissingModelTypeIsUnsupportedWithDetail) {
  TemporaryDirectory directory;
  const auto path = (directory.path() / "model_bundle.json").string();
  WriteJson(path, Json{{"model_type", "shaper_nn_v2"}});
  ExpectNativeError([&] { ModelLoader::Inspect(directory.path()); }, 4,
                    path + " uses unsupported model type shaper_nn_v2", "/model_type",
                    "artifact=" + path);
  WriteJson(path, Json::object());
  ExpectNativeError([&] { ModelLoader::Load(directory.path()); }, 4,
                    path + " uses unsupported model type ", "/model_type", "artifact=" + path);
  WriteJson(path, Json::array());
  EXPECT_THROW(ModelLoader::Inspect(directory.path()), nlohmann::json::type_error);
}

}  // namespace
}  // namespace vantrel::control::model::testing
