// The lenient feature-schema loader: legacy fall-backs, defaults, the
// accepted text forms, its own errors (without detail), and the two integer
// conversions that must not overflow.

#include <stdexcept>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "vantrel/control/model/feature_schema.hpp"

namespace vantrel::control::model::testing {
namespace {

using Names = std::vector<std::string>;

// Writes the text as model_bundle.json into a fresh temporary directory and loads the schema from
// it, so each call starts with no other files present and no case can see another case's manifest.
ShaperRuntimeFeatureSchema LoadFrom(const std::string& manifest_text) {
  TemporaryDirectory directory;
  WriteText(directory.path() / "model_bundle.json", manifest_text);
  return LoadShaperRuntimeFeatureSchema(directory.path());
}

// Checks every member against the legacy record: names and units equal to Legacy()'s, three
// inputs, no base joints and no angles, calibration version 1, and is_legacy() true. It serves
// both for Legacy() itself and for each input the loader falls back on.
void ExpectLegacy(const ShaperRuntimeFeatureSchema& schema) {
  const auto legacy = ShaperRuntimeFeatureSchema::Legacy();
  EXPECT_EQ(schema.feature_names, legacy.feature_names);
  EXPECT_EQ(schema.feature_units, legacy.feature_units);
  EXPECT_EQ(schema.input_feature_count, 3);
  EXPECT_EQ(schema.base_joint_count, 0);
  EXPECT_TRUE(schema.base_joint_reference_angles.empty());
  EXPECT_EQ(schema.calibration_schema_version, 1);
  EXPECT_TRUE(schema.is_legacy());
}

// The legacy units are deg, mm and kg_m2. A default-constructed record differs: it has zero inputs
// and keeps version 1, but is not legacy because its empty name list does not match.
TEST(FeatureSchema, LegacySchemaAndDefaultRecord) {
  ExpectLegacy(ShaperRuntimeFeatureSchema::Legacy());
  EXPECT_EQ(ShaperRuntimeFeatureSchema::Legacy().feature_units, (Names{"deg", "mm", "kg_m2"}));
  const ShaperRuntimeFeatureSchema empty;
  EXPECT_EQ(empty.input_feature_count, 0);
  EXPECT_EQ(empty.calibration_schema_version, 1);
  EXPECT_FALSE(empty.is_legacy());
}

// is_legacy() looks only at feature_names: replacing the units and setting the count to 9 keeps it
// true, while the replacement name list makes it false.
TEST(FeatureSchema, IsLegacyComparesOnlyTheNamesInOrder) {
  auto schema = ShaperRuntimeFeatureSchema::Legacy();
  schema.feature_units = {"x", "y", "z"};
  schema.input_feature_count = 9;
  EXPECT_TRUE(schema.is_legacy());
  schema.feature_names = {"r_mm", "v_deg", "inertia"};
  EXPECT_FALSE(schema.is_legacy());
}

// A directory that does not exist gives the legacy schema, not an error.
TEST(FeatureSchema, MissingDirectoryGivesTheLegacySchema) {
  ExpectLegacy(LoadShaperRuntimeFeatureSchema("/nonexistent/vantrel/model"));
}

// Each parameter is raw manifest text that the loader must turn into the legacy schema.
class LegacyManifest : public ::testing::TestWithParam<const char*> {};

// The whole legacy record is compared, so a partial fall-back would fail here.
TEST_P(LegacyManifest, GivesTheLegacySchema) { ExpectLegacy(LoadFrom(GetParam())); }

// Fall-back inputs: a joint-controller model type, whose unknown name and negative base count are
// then never checked; a shaper type with no names; an empty array; an empty string; a string of
// only separators and spaces; a number; and an object, which also falls back even with an
// unrecognised model type.
INSTANTIATE_TEST_SUITE_P(
    Texts, LegacyManifest,
    ::testing::Values(
        R"({"model_type": "joint_controller_tf_v1", "feature_names": ["speed"], "base_joint_count": -4})",
        R"({"model_type": "shaper_nn_v1"})", R"({"feature_names": []})",
        R"({"feature_names": ""})", R"({"feature_names": " ; ;"})", R"({"feature_names": 12})",
        R"({"feature_names": {"a": 1}, "model_type": "anything"})"));

// A semicolon string is split and each piece trimmed. With no units given, each unit is the suffix
// after the underscore. j0 and j1 make two base joints, each with a default angle of 0.0, and the
// version defaults to 1.
TEST(FeatureSchema, SemicolonListWithDerivedUnitsAndDefaults) {
  const auto schema = LoadFrom(R"({"feature_names": "j0_rad; j1_rad;v_deg"})");
  EXPECT_EQ(schema.feature_names, (Names{"j0_rad", "j1_rad", "v_deg"}));
  EXPECT_EQ(schema.feature_units, (Names{"rad", "rad", "deg"}));
  EXPECT_EQ(schema.input_feature_count, 3);
  EXPECT_EQ(schema.base_joint_count, 2);
  EXPECT_EQ(schema.base_joint_reference_angles, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(schema.calibration_schema_version, 1);
}

// Elements are trimmed of spaces and tabs, numbers and booleans become their text, objects become
// compact JSON, and blank elements are dropped, so six elements give five names. The unit string
// drops its empty pieces to five in the same way. Because units are given explicitly, names such
// as p need no known suffix.
TEST(FeatureSchema, ListElementsAreTrimmedAndSerialised) {
  const auto schema = LoadFrom(
      R"({"feature_names": [" p\t", 3, true, {"k": 1}, " ", "é"], "feature_units": " a ; ;b;c;d;e;"})");
  EXPECT_EQ(schema.feature_names, (Names{"p", "3", "true", R"({"k":1})", "é"}));
  EXPECT_EQ(schema.feature_units, (Names{"a", "b", "c", "d", "e"}));
}

// The expected list is built by dumping each element with the library, so escaping, key order,
// -0.0, 1e300 and the largest unsigned 64-bit value must all match the library's compact form
// exactly. Empty [] and {} are not blank, so they are kept. One unit per element keeps the two
// counts equal.
TEST(FeatureSchema, NonStringElementsReadAsTheLibrarysCompactText) {
  const auto elements = Json::parse(
      R"([{"k": [1, "\u00e9\"x", {"b": null}], "a": -2.5}, [], {}, [true, -0.0, 1e300, 18446744073709551615]])");
  Json manifest = {{"feature_names", elements},
                   {"feature_units", Names(elements.size(), "u")}};
  const auto schema = LoadFrom(manifest.dump());
  Names expected;
  for (const auto& element : elements) {
    expected.push_back(element.dump());
  }
  EXPECT_EQ(schema.feature_names, expected);
}

// A million nested empty arrays must become text without exhausting the stack. The compact text
// contains no spaces, so it equals the input string, and the single unit u matches the single
// name.
TEST(FeatureSchema, DeeplyNestedListElementDoesNotExhaustTheStack) {
  constexpr std::size_t kDepth = 1000000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  const auto schema = LoadFrom(R"({"feature_names": [)" + nested + R"(], "feature_units": "u"})");
  ASSERT_EQ(schema.feature_names.size(), 1U);
  EXPECT_EQ(schema.feature_names[0], nested);
}

// The base joint count is the highest joint index plus one, not the number of joint names: j0 and
// j2 give 3 joints and three zero angles. j007 reads as index 7 and gives 8, so this loader
// accepts leading zeros.
TEST(FeatureSchema, GapInJointIndexesRaisesTheMinimumBase) {
  const auto schema = LoadFrom(R"({"feature_names": ["j0_rad", "j2_rad"]})");
  EXPECT_EQ(schema.base_joint_count, 3);
  EXPECT_EQ(schema.base_joint_reference_angles, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(LoadFrom(R"({"feature_names": ["j007_rad"]})").base_joint_count, 8);
}

// In text form, each piece is read from its leading number, skipping leading whitespace and
// ignoring trailing text: 1.5rad gives 1.5 and -2e-1 x gives -0.2. An empty last piece is dropped.
// A bare number is not used as a list, so the two base joints keep their zero defaults. An array
// is read element by element.
TEST(FeatureSchema, AngleForms) {
  const auto text = LoadFrom(
      R"({"feature_names": ["j0_rad", "j1_rad"], "base_joint_reference_angles": "0.1; 0.2"})");
  EXPECT_EQ(text.base_joint_reference_angles, (std::vector<double>{0.1, 0.2}));
  const auto trailing = LoadFrom(
      R"({"feature_names": ["j0_rad", "j1_rad"], "base_joint_reference_angles": "\n 1.5rad;-2e-1 x;"})");
  EXPECT_EQ(trailing.base_joint_reference_angles, (std::vector<double>{1.5, -0.2}));
  const auto number = LoadFrom(
      R"({"feature_names": ["j0_rad", "j1_rad"], "base_joint_count": 2, "base_joint_reference_angles": 7})");
  EXPECT_EQ(number.base_joint_reference_angles, (std::vector<double>{0.0, 0.0}));
  const auto array = LoadFrom(
      R"({"feature_names": ["j0_rad"], "base_joint_reference_angles": [-1]})");
  EXPECT_EQ(array.base_joint_reference_angles, (std::vector<double>{-1.0}));
}

// Reals are truncated toward zero: 2.9 gives 2, 1.99 gives 1 and -3.7 gives -3. Those results
// agree with the two names and the one angle, so no count check fails. The integer 4294967303
// keeps only its low 32 bits, giving 7, and a boolean version yields 1.
TEST(FeatureSchema, IntegerMembersTruncateRealsAndWrapTheVersion) {
  const auto schema = LoadFrom(
      R"({"feature_names": ["j0_rad", "r_mm"], "input_feature_count": 2.9, "base_joint_count": 1.99,
          "base_joint_reference_angles": [0.5], "calibration_schema_version": 4294967303})");
  EXPECT_EQ(schema.input_feature_count, 2);
  EXPECT_EQ(schema.base_joint_count, 1);
  EXPECT_EQ(schema.calibration_schema_version, 7);  // low 32 bits of 2^32 + 7
  EXPECT_EQ(LoadFrom(R"({"feature_names": ["r_mm"], "calibration_schema_version": true})")
                .calibration_schema_version,
            1);
  EXPECT_EQ(LoadFrom(R"({"feature_names": ["r_mm"], "calibration_schema_version": -3.7})")
                .calibration_schema_version,
            -3);
}

// The name becomes the test name, text is the manifest, suffix is the message after the manifest
// path, and field is the reported JSON pointer.
struct SchemaErrorCase {
  const char* name;
  const char* text;
  const char* suffix;
  const char* field;
};

class SchemaRejection : public ::testing::TestWithParam<SchemaErrorCase> {};

// Every rejection has code 5, the artifact code, with the manifest path plus the suffix as its
// message and the pointer as its field. The detail is std::nullopt, whereas the strict bundle
// reader attaches artifact=path.
TEST_P(SchemaRejection, IsAnArtifactErrorWithoutDetail) {
  TemporaryDirectory directory;
  const auto manifest = directory.path() / "model_bundle.json";
  WriteText(manifest, GetParam().text);
  ExpectNativeError([&] { LoadShaperRuntimeFeatureSchema(directory.path()); }, 5,
                    manifest.string() + GetParam().suffix, GetParam().field, std::nullopt);
}

// An unknown name such as speed, or J0 in upper case, has no derivable unit. A count mismatch is
// reported against feature_units or input_feature_count. A base count below the highest joint
// index plus one, or a negative one, is rejected. Angle lists of the wrong length are rejected in
// text or array form, and so are text angles that parse to nan or -inf.
INSTANTIATE_TEST_SUITE_P(
    Checks, SchemaRejection,
    ::testing::Values(
        SchemaErrorCase{"UnitOfUnknownFeature", R"({"feature_names": ["r_mm", "speed"]})",
                        " unsupported feature speed", "/feature_names"},
        SchemaErrorCase{"UppercaseJointName", R"({"feature_names": ["J0_rad"]})",
                        " unsupported feature J0_rad", "/feature_names"},
        SchemaErrorCase{"UnitCountDiffers",
                        R"({"feature_names": ["r_mm", "speed"], "feature_units": "mm"})",
                        " feature name/unit count differs", "/feature_units"},
        SchemaErrorCase{"CountDiffers", R"({"feature_names": "r_mm", "input_feature_count": 2})",
                        " input feature count differs", "/input_feature_count"},
        SchemaErrorCase{"BaseBelowTheHighestJoint",
                        R"({"feature_names": ["j0_rad", "j2_rad"], "base_joint_count": 2})",
                        " base joint count is inconsistent", "/base_joint_count"},
        SchemaErrorCase{"NegativeBase", R"({"feature_names": ["r_mm"], "base_joint_count": -1})",
                        " base joint count is inconsistent", "/base_joint_count"},
        SchemaErrorCase{"TooFewAnglesInText",
                        R"({"feature_names": ["j0_rad", "j1_rad"], "base_joint_reference_angles": "0.1"})",
                        " base reference angles are inconsistent", "/base_joint_reference_angles"},
        SchemaErrorCase{"TooManyAngles",
                        R"({"feature_names": ["j0_rad"], "base_joint_reference_angles": [1, 2]})",
                        " base reference angles are inconsistent", "/base_joint_reference_angles"},
        SchemaErrorCase{"NonFiniteAngleInText",
                        R"({"feature_names": ["j0_rad"], "base_joint_reference_angles": "nan"})",
                        " base reference angles are inconsistent", "/base_joint_reference_angles"},
        SchemaErrorCase{"InfiniteAngleInText",
                        R"({"feature_names": ["j0_rad", "j1_rad"], "base_joint_reference_angles": "0;-inf"})",
                        " base reference angles are inconsistent", "/base_joint_reference_angles"}),
    [](const auto& info) { return std::string(info.param.name); });

// A test name and the manifest text to load; the expected outcome is the same exception for every
// case.
struct PassThroughCase {
  const char* name;
  const char* text;
};

class StandardOutOfRange : public ::testing::TestWithParam<PassThroughCase> {};

// Joint indexes and integer members that cannot be represented are the
// standard out-of-range error, never a wrapped or undefined value.
TEST_P(StandardOutOfRange, IsRaised) {
  EXPECT_THROW(LoadFrom(GetParam().text), std::out_of_range);
}

// Index 2^63 does not fit int64. Index 2^63-1 fits, but the count of index plus one does not.
// Reals of 1e19 and -1e300 are outside int64 for the counts. A real 3e9 exceeds 32 bits for the
// version, unlike integers, which wrap. 1e999 overflows a double when parsed from text.
INSTANTIATE_TEST_SUITE_P(
    Texts, StandardOutOfRange,
    ::testing::Values(
        PassThroughCase{"JointIndexBeyond64Bits", R"({"feature_names": ["j9223372036854775808_rad"]})"},
        PassThroughCase{"LargestJointIndexHasNoSuccessor",
                        R"({"feature_names": ["j9223372036854775807_rad"]})"},
        PassThroughCase{"HugeRealFeatureCount",
                        R"({"feature_names": ["r_mm"], "input_feature_count": 1e19})"},
        PassThroughCase{"HugeNegativeRealBase",
                        R"({"feature_names": ["r_mm"], "base_joint_count": -1e300})"},
        PassThroughCase{"RealVersionBeyond32Bits",
                        R"({"feature_names": ["r_mm"], "calibration_schema_version": 3e9})"},
        PassThroughCase{"AngleTextBeyondDouble",
                        R"({"feature_names": ["j0_rad"], "base_joint_reference_angles": "1e999"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Defaulted reference angles are the one list that the file does not spell
// out; an absurd base count is refused instead of filled with zeros.
TEST(FeatureSchema, AbsurdBaseCountIsNotFilledWithDefaultAngles) {
  // Both a base count of 1e15 and an index of 10^15 would need that many default angles, and both
  // are refused with length_error. Index 1048575 still gives a count of 1048576 (2^20) and a
  // filled angle list of that size.
  EXPECT_THROW(LoadFrom(R"({"feature_names": ["r_mm"], "base_joint_count": 1e15})"),
               std::length_error);
  EXPECT_THROW(LoadFrom(R"({"feature_names": ["j1000000000000000_rad"]})"), std::length_error);
  const auto widest = LoadFrom(R"({"feature_names": ["j1048575_rad"]})");
  EXPECT_EQ(widest.base_joint_count, 1048576);
  EXPECT_EQ(widest.base_joint_reference_angles.size(), 1048576U);
}

// Because the angle list is given, the failure is the count check's ArtifactError, not an
// out_of_range or a length error.
TEST(FeatureSchema, LargestJointIndexBelowTheLimitStillLoadsItsCount) {
  // k + 1 is representable here; the loader asks for k + 1 angles, which the
  // given list does not supply.
  EXPECT_THROW(LoadFrom(R"({"feature_names": ["j9223372036854775806_rad"], "base_joint_reference_angles": []})"),
               native::ArtifactError);
}

// Wrongly typed members pass on the JSON library's type_error: a numeric model_type, a text count,
// a boolean base count (although a boolean version is accepted) and a boolean angle. Angle text
// with no leading number raises std::invalid_argument from number parsing.
TEST(FeatureSchema, MistypedMembersRaiseTheJsonLibraryErrors) {
  EXPECT_THROW(LoadFrom(R"({"model_type": 3, "feature_names": ["r_mm"]})"), nlohmann::json::type_error);
  EXPECT_THROW(LoadFrom(R"({"feature_names": ["r_mm"], "input_feature_count": "1"})"),
               nlohmann::json::type_error);
  EXPECT_THROW(LoadFrom(R"({"feature_names": ["r_mm"], "base_joint_count": true})"),
               nlohmann::json::type_error);
  EXPECT_THROW(LoadFrom(R"({"feature_names": ["j0_rad"], "base_joint_reference_angles": [true]})"),
               nlohmann::json::type_error);
  EXPECT_THROW(LoadFrom(R"({"feature_names": ["j0_rad"], "base_joint_reference_angles": "rad"})"),
               std::invalid_argument);
}

}  // namespace
}  // namespace vantrel::control::model::testing
