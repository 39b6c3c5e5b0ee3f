// The strict manifest reader of bundle loading: every check, its order, and
// the generic key and typed-member checks it runs.

#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "vantrel/control/model/model_bundle.hpp"
#include "vantrel/control/model/model_type.hpp"

namespace vantrel::control::model::testing {
namespace {

// Code for values that are recognised but not supported: schema version 2, the joint-controller
// type, or another native artifact name.
constexpr std::int32_t kUnsupported = 4;
// Code for manifest content that is malformed or inconsistent.
constexpr std::int32_t kArtifact = 5;

// edit is applied to ValidManifest(2). code, suffix and field give the expected error, and suffix
// follows the manifest path in the message.
struct ManifestCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::int32_t code;
  const char* suffix;  // message after the manifest path
  const char* field;
};

class ManifestRejection : public ::testing::TestWithParam<ManifestCase> {};

// The weights file is always present, so the error comes from the manifest checks. Every case
// expects the artifact=path detail.
TEST_P(ManifestRejection, NamesTheValueAndCarriesTheArtifactDetail) {
  TemporaryDirectory directory;
  auto manifest = ValidManifest(2);
  GetParam().edit(manifest);
  WriteJson(directory.path() / "model_bundle.json", manifest);
  WriteJson(directory.path() / "shaper_models.native.json", ValidWeights({}, 3));
  const auto path = (directory.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(directory.path()); }, GetParam().code,
                    path + GetParam().suffix, GetParam().field, "artifact=" + path);
}

// Rewrites all five feature members consistently, so only the check under test fails. There is one
// rad unit per name and the count equals the name total. names is moved only after its size has
// been used for both of those.
void SetFeatures(Json& manifest, std::vector<std::string> names, std::int64_t base,
                 std::vector<double> angles) {
  manifest["feature_units"] = std::vector<std::string>(names.size(), "rad");
  manifest["input_feature_count"] = names.size();
  manifest["feature_names"] = std::move(names);
  manifest["base_joint_count"] = base;
  manifest["base_joint_reference_angles"] = std::move(angles);
}

const ManifestCase kManifestCases[] = {
    // Key set: every missing key first, in byte order, then unknown keys.
    {"MissingKeysNameTheSmallestFirst",
     [](Json& m) {
       // Two required keys are removed and an unknown one is added. The error names model_type,
       // the smaller missing key in byte order, and missing keys are reported before unknown ones.
       m.erase("num_axes");
       m.erase("model_type");
       // zzz is never reported, because the missing-key error comes first.
       m["zzz"] = 1;
     },
     kArtifact, " is missing required field model_type", "/model_type"},
    {"UnknownKey", [](Json& m) { m["notes"] = "x"; }, kArtifact, " contains unknown field notes",
     "/notes"},
    {"UnknownKeyIsNotEscaped", [](Json& m) { m["a/b"] = 1; }, kArtifact,
     " contains unknown field a/b", "/a/b"},
    // Versions.
    {"SchemaVersionTwo", [](Json& m) { m["schema_version"] = 2; }, kUnsupported,
     " uses an unsupported schema version", "/schema_version"},
    {"SchemaVersionZero", [](Json& m) { m["schema_version"] = 0; }, kArtifact,
     " field schema_version must be positive", "/schema_version"},
    {"SchemaVersionReal", [](Json& m) { m["schema_version"] = 1.0; }, kArtifact,
     " field schema_version must be an integer", "/schema_version"},
    {"SchemaVersionBoolean", [](Json& m) { m["schema_version"] = true; }, kArtifact,
     " field schema_version must be an integer", "/schema_version"},
    {"NativeVersionTwoReportsTheSchemaVersion",
     [](Json& m) { m["native_artifact_schema_version"] = 2; }, kUnsupported,
     " uses an unsupported schema version", "/schema_version"},
    // Model type and file names.
    {"JointControllerType", [](Json& m) { m["model_type"] = "joint_controller_tf_v1"; },
     kUnsupported, " uses unsupported model type joint_controller_tf_v1", "/model_type"},
    {"EmptyModelType", [](Json& m) { m["model_type"] = ""; }, kArtifact,
     " field model_type must be a nonempty string", "/model_type"},
    {"UnsignedAxisCountAboveInt64",
     [](Json& m) { m["num_axes"] = std::numeric_limits<std::uint64_t>::max(); }, kArtifact,
     " field num_axes must be positive", "/num_axes"},
    {"NumericOutputSensor", [](Json& m) { m["output_sensor"] = 7; }, kArtifact,
     " field output_sensor must be a nonempty string", "/output_sensor"},
    {"ArtifactNamesNotAnArray", [](Json& m) { m["artifact_filenames"] = "a.json"; }, kArtifact,
     " field artifact_filenames must be a nonempty string array", "/artifact_filenames"},
    {"ArtifactNamesEmpty", [](Json& m) { m["artifact_filenames"] = Json::array(); }, kArtifact,
     " field artifact_filenames must be a nonempty string array", "/artifact_filenames"},
    {"ArtifactNameEmptyText", [](Json& m) { m["artifact_filenames"] = {"a.json", ""}; },
     kArtifact, " field artifact_filenames must contain nonempty strings",
     "/artifact_filenames/1"},
    {"ArtifactNameRepeated", [](Json& m) { m["artifact_filenames"] = {"x", "y", "x"}; },
     kArtifact, " field artifact_filenames contains duplicate value x", "/artifact_filenames/2"},
    {"NativeArtifactInSubdirectory",
     [](Json& m) { m["native_artifact_filename"] = "sub/shaper_models.native.json"; },
     kUnsupported, " selects an unsupported native artifact", "/native_artifact_filename"},
    {"NativeArtifactOtherName",
     [](Json& m) { m["native_artifact_filename"] = "weights.json"; }, kUnsupported,
     " selects an unsupported native artifact", "/native_artifact_filename"},
    // Feature metadata.
    {"RepeatedFeatureName", [](Json& m) { m["feature_names"] = {"j0_rad", "j1_rad", "j0_rad"}; },
     kArtifact, " field feature_names contains duplicate value j0_rad", "/feature_names/2"},
    {"UnitCountDiffers", [](Json& m) { m["feature_units"] = {"rad", "rad"}; }, kArtifact,
     " feature metadata lengths disagree", "/feature_names"},
    {"FeatureCountDiffers", [](Json& m) { m["input_feature_count"] = 4; }, kArtifact,
     " feature metadata lengths disagree", "/feature_names"},
    {"NegativeBaseJointCount", [](Json& m) { m["base_joint_count"] = -1; }, kArtifact,
     " base_joint_count must be nonnegative", "/base_joint_count"},
    {"RealBaseJointCount", [](Json& m) { m["base_joint_count"] = 2.0; }, kArtifact,
     " base_joint_count must be nonnegative", "/base_joint_count"},
    {"UnsignedBaseJointCountAboveInt64",
     [](Json& m) { m["base_joint_count"] = std::numeric_limits<std::uint64_t>::max(); },
     kArtifact, " base_joint_count must be nonnegative", "/base_joint_count"},
    {"JointFeatureAfterThePrefix",
     [](Json& m) { SetFeatures(m, {"j0_rad", "j1_rad", "v_deg"}, 1, {0.0}); }, kArtifact,
     " contains an out-of-prefix base feature", "/feature_names/1"},
    {"LeadingZeroJointFeatureAfterThePrefix",
     [](Json& m) { SetFeatures(m, {"j0_rad", "v_deg", "j03_rad"}, 1, {0.0}); }, kArtifact,
     " contains an out-of-prefix base feature", "/feature_names/2"},
    {"PrefixNotAtTheStart", [](Json& m) { SetFeatures(m, {"v_deg", "j0_rad", "r_mm"}, 1, {0.0}); },
     kArtifact, " base-joint features must be a consecutive prefix", "/feature_names/0"},
    {"PrefixWithLeadingZero",
     [](Json& m) { SetFeatures(m, {"j0_rad", "j01_rad", "r_mm"}, 2, {0.0, 0.0}); }, kArtifact,
     " base-joint features must be a consecutive prefix", "/feature_names/1"},
    {"BaseJointCountBeyondTheNames",
     [](Json& m) { SetFeatures(m, {"j0_rad", "j1_rad", "j2_rad"}, 4, {0.0, 0.0, 0.0, 0.0}); },
     kArtifact, " base-joint features must be a consecutive prefix", "/feature_names/3"},
    {"AngleCountDiffers", [](Json& m) { m["base_joint_reference_angles"] = {0.1}; }, kArtifact,
     " base reference-angle count disagrees", "/base_joint_reference_angles"},
    {"AnglesAsText", [](Json& m) { m["base_joint_reference_angles"] = "0.1;0.2"; }, kArtifact,
     " base reference-angle count disagrees", "/base_joint_reference_angles"},
    {"BooleanAngle", [](Json& m) { m["base_joint_reference_angles"] = {0.1, true}; }, kArtifact,
     " base reference angles must be numeric", "/base_joint_reference_angles/1"},
    {"CalibrationVersionZero", [](Json& m) { m["calibration_schema_version"] = 0; }, kArtifact,
     " field calibration_schema_version must be positive", "/calibration_schema_version"},
};

// The case name becomes the test name, so each check is listed separately.
INSTANTIATE_TEST_SUITE_P(Checks, ManifestRejection, ::testing::ValuesIn(kManifestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Free-form metadata is accepted, and units may repeat, since only the names are checked for
// duplicates. The weights file carries the same three units. The names, angles and version 2 come
// from ValidManifest(2).
TEST(ModelManifest, ValidManifestFillsTheFeatureSchema) {
  TemporaryDirectory directory;
  auto manifest = ValidManifest(2);
  manifest["metadata"] = {{"trained_on", "cell 4"}};
  manifest["feature_units"] = {"rad", "rad", "rad"};  // repeated units are allowed
  WriteJson(directory.path() / "model_bundle.json", manifest);
  WriteJson(directory.path() / "shaper_models.native.json",
            [] {
              auto weights = ValidWeights({}, 5);
              weights["feature_units"] = {"rad", "rad", "rad"};
              return weights;
            }());
  const auto bundle = ModelBundle::Load(directory.path());
  const auto& schema = bundle.feature_schema();
  EXPECT_EQ(schema.feature_names, (std::vector<std::string>{"j0_rad", "j1_rad", "v_deg"}));
  EXPECT_EQ(schema.feature_units, (std::vector<std::string>{"rad", "rad", "rad"}));
  EXPECT_EQ(schema.input_feature_count, 3);
  EXPECT_EQ(schema.base_joint_count, 2);
  EXPECT_EQ(schema.base_joint_reference_angles, (std::vector<double>{0.25, -0.5}));
  EXPECT_EQ(schema.calibration_schema_version, 2);
  EXPECT_FALSE(schema.is_legacy());
}

// Zero base joints with an empty angle array are accepted. The names v_deg, r_mm and inertia with
// units deg, mm and kg_m2 make the schema legacy. The weights file copies the manifest's names and
// units, so both files agree.
TEST(ModelManifest, NoBaseJointsWithAnEmptyAngleArray) {
  TemporaryDirectory directory;
  auto manifest = ValidManifest(1);
  SetFeatures(manifest, {"v_deg", "r_mm", "inertia"}, 0, {});
  manifest["feature_units"] = {"deg", "mm", "kg_m2"};
  auto weights = ValidWeights({1, {4}, 1, 4}, 8);
  weights["feature_names"] = manifest["feature_names"];
  weights["feature_units"] = manifest["feature_units"];
  WriteJson(directory.path() / "model_bundle.json", manifest);
  WriteJson(directory.path() / "shaper_models.native.json", weights);
  const auto bundle = ModelBundle::Load(directory.path());
  EXPECT_TRUE(bundle.feature_schema().is_legacy());
  EXPECT_EQ(bundle.feature_schema().base_joint_count, 0);
}

// ToString and ParseModelType map the two types both ways. A value with no enumerator gives an
// empty string. Parsing is exact, so case, a leading space and the empty string are all refused
// with code 0, field model_type, no detail and the input quoted in the message.
TEST(ModelType, TextFormsRoundTripExactly) {
  EXPECT_EQ(ToString(ModelType::JOINT_CONTROLLER), "joint_controller_tf_v1");
  EXPECT_EQ(ToString(ModelType::SHAPER), "shaper_nn_v1");
  EXPECT_EQ(ToString(static_cast<ModelType>(7)), "");
  EXPECT_EQ(ParseModelType("shaper_nn_v1"), ModelType::SHAPER);
  EXPECT_EQ(ParseModelType("joint_controller_tf_v1"), ModelType::JOINT_CONTROLLER);
  const std::pair<const char*, const char*> rejected[] = {
      {"Shaper_nn_v1", "'Shaper_nn_v1' is not a valid ModelType"},
      {" shaper_nn_v1", "' shaper_nn_v1' is not a valid ModelType"},
      {"", "'' is not a valid ModelType"}};
  for (const auto& [text, message] : rejected) {
    ExpectNativeError([&] { ParseModelType(text); }, 0, message, "model_type", std::nullopt);
  }
}

}  // namespace
}  // namespace vantrel::control::model::testing
