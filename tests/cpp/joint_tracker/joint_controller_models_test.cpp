// Tests of the joint tracker's reader of joint-controller model directories
// and of the selection of runtime models for requested axes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model_directory_fixture.hpp"
#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"

namespace detail = vantrel::joint_tracker::detail;
using joint_tracker_test::Artifact;
using joint_tracker_test::ArtifactForAxes;
using joint_tracker_test::AxisRecord;
using joint_tracker_test::ErrorMessage;
using joint_tracker_test::Json;
using joint_tracker_test::Manifest;
using joint_tracker_test::ModelDirectoryTest;

namespace {

// Tests the loader of joint-controller model directories: files are written into the fixture's
// directory_, the loader is run on it, and either the fields read back or the exact text of the
// thrown error are checked. Each error message begins with the path of the file at fault, taken
// from ManifestPath or ArtifactPath, followed by a fixed ending. BundleFileFault builds one case
// from a single change to a manifest, an artifact or both. RuntimeModelSelection checks how
// requested axes are matched to records, directly by axis number or by position. Paths holding a
// NUL or bytes that are not UTF-8 appear in messages as \xNN escapes.
class BundleLoading : public ModelDirectoryTest {
 protected:
  // Runs the bundle loader on the fixture's directory and returns the message of the
  // std::runtime_error it is expected to throw, so each case can compare the whole text.
  std::string LoadError() const {
    return ErrorMessage<std::runtime_error>([this] { detail::LoadJointControllerModelBundle(directory_); });
  }
};

// The artifact lists axis 1 before axis 0, and the records keep that order, so axes[0] is axis 1.
// The expected denominator 1, 48, 1600 is s^2 + 2·0.6·40·s + 40^2, whose pole has imaginary part
// 40·sqrt(1 − 0.36) = 32, matching the damping of 0.6.
TEST_F(BundleLoading, ReadsTheArtifactWithoutAManifest) {
  Json artifact = ArtifactForAxes({1, 0});
  artifact["unknown_key"] = "ignored";
  WriteArtifact(artifact);
  const detail::JointControllerModelBundle bundle = detail::LoadJointControllerModelBundle(directory_);
  EXPECT_EQ(bundle.schema_version, 1);
  EXPECT_EQ(bundle.model_type, "joint_controller_tf_v1");
  EXPECT_EQ(bundle.num_axes, 2);
  EXPECT_EQ(bundle.output_sensor, "joint_encoder");
  ASSERT_EQ(bundle.axes.size(), 2u);
  EXPECT_EQ(bundle.axes[0].axis, 1);
  EXPECT_EQ(bundle.axes[1].denominator, (std::vector<double>{1.0, 48.0, 1600.0}));
  ASSERT_EQ(bundle.axes[1].poles.size(), 1u);
  EXPECT_EQ(bundle.axes[1].poles[0].imag, 32.0);
  EXPECT_EQ(bundle.axes[1].damping_ratio, 0.6);
}

TEST_F(BundleLoading, ManifestChoosesTheArtifact) {
  WriteArtifact(ArtifactForAxes({0}));
  WriteManifest(Manifest());  // no artifact_filenames: the default name
  EXPECT_EQ(detail::LoadJointControllerModelBundle(directory_).axes.size(), 1u);

  // When artifact_filenames lists several files, the three-axis first.json is loaded, not the
  // two-axis second.json.
  Json manifest = Manifest();
  manifest["artifact_filenames"] = {"first.json", "second.json"};
  WriteManifest(manifest);
  Write("first.json", ArtifactForAxes({0, 1, 2}));
  Write("second.json", ArtifactForAxes({0, 1}));
  EXPECT_EQ(detail::LoadJointControllerModelBundle(directory_).axes.size(), 3u);
}

// One faulty directory: change edits the manifest and the artifact, ending is the text expected
// after the path, and manifest_path selects which path leads the message.
struct FileFault {
  const char* name;
  std::function<void(Json& manifest, Json& artifact)> change;  // a null manifest is not written
  bool manifest_path;                                            // the message names the manifest
  // Starts with a space, because the message is the path followed directly by this text.
  const char* ending;
};

class BundleFileFault : public BundleLoading, public ::testing::WithParamInterface<FileFault> {};

// The manifest starts as a null Json, so only cases built with WithManifest write one. The
// artifact is written in every case, holding the two records from ArtifactForAxes({0, 1}) unless
// the change replaces them.
TEST_P(BundleFileFault, IsReportedWithThePath) {
  Json manifest;
  Json artifact = ArtifactForAxes({0, 1});
  GetParam().change(manifest, artifact);
  if (!manifest.is_null()) WriteManifest(manifest);
  WriteArtifact(artifact);
  EXPECT_EQ(LoadError(), (GetParam().manifest_path ? ManifestPath() : ArtifactPath()) + GetParam().ending);
}

// Wraps an edit of the artifact alone; the manifest stays null and is not written.
std::function<void(Json&, Json&)> ChangeArtifact(std::function<void(Json&)> change) {
  return [change](Json&, Json& artifact) { change(artifact); };
}

// Starts from the default manifest, so each case differs from a valid one by the single field its
// edit touches.
std::function<void(Json&, Json&)> WithManifest(std::function<void(Json&)> change) {
  return [change](Json& manifest, Json&) {
    manifest = Manifest();
    change(manifest);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Loading, BundleFileFault,
    ::testing::Values(
        FileFault{"FilenamesWithANumber", WithManifest([](Json& m) { m["artifact_filenames"] = {"a.json", 3}; }), true,
                  " field artifact_filenames must contain only strings."},
        FileFault{"EmptyFilenames", WithManifest([](Json& m) { m["artifact_filenames"] = Json::array(); }), true,
                  " field artifact_filenames must be a nonempty array."},
        FileFault{"ShaperManifest", WithManifest([](Json& m) { m["model_type"] = "shaper_nn_v1"; }), true,
                  " uses unsupported joint-controller model type shaper_nn_v1."},
        FileFault{"ManifestSchemaTwo", WithManifest([](Json& m) { m["schema_version"] = 2; }), true,
                  " field schema_version 2 is unsupported; expected schema version 1."},
        FileFault{"ManifestWithoutSchema", WithManifest([](Json& m) { m.erase("schema_version"); }), true,
                  " is missing required field schema_version."},
        FileFault{"ArtifactSchemaTwo", ChangeArtifact([](Json& a) { a["schema_version"] = 2; }), false,
                  " field schema_version 2 is unsupported; expected schema version 1."},
        FileFault{"FractionalSchema", ChangeArtifact([](Json& a) { a["schema_version"] = 1.0; }), false,
                  " field schema_version must be an integer."},
        FileFault{"ShaperArtifact", ChangeArtifact([](Json& a) { a["model_type"] = "shaper_nn_v1"; }), false,
                  " uses unsupported joint-controller model type shaper_nn_v1."},
        FileFault{"NumericModelType", ChangeArtifact([](Json& a) { a["model_type"] = 1; }), false,
                  " field model_type must be a string."},
        FileFault{"ZeroAxes", ChangeArtifact([](Json& a) { a["num_axes"] = 0; }), false,
                  " field num_axes must be positive."},
        FileFault{"EmptySensor", ChangeArtifact([](Json& a) { a["output_sensor"] = ""; }), false,
                  " field output_sensor must be a nonempty string."},
        FileFault{"AxesNotAnArray", ChangeArtifact([](Json& a) { a["axes"] = Json::object(); }), false,
                  " field axes must be an array."},
        FileFault{"CountMismatch",
                  ChangeArtifact([](Json& a) {
                    // With an empty axes array, num_axes 1 is positive but does not match the zero
                    // records, which reaches the count check.
                    a["axes"] = Json::array();
                    a["num_axes"] = 1;
                  }),
                  false, " num_axes must match the number of axis records."},
        // The axis is checked only once all fields of its record are read.
        FileFault{"NegativeAxisWithoutPoles",
                  ChangeArtifact([](Json& a) {
                    // The record's axis is made negative and its poles are removed. The expected
                    // message is about the missing poles, not the negative axis.
                    a["axes"][1]["axis"] = -1;
                    a["axes"][1].erase("poles");
                  }),
                  false, " is missing required field poles."},
        FileFault{"NegativeAxis", ChangeArtifact([](Json& a) { a["axes"][1]["axis"] = -1; }), false,
                  " axis indices must be non-negative."},
        FileFault{"DuplicateAxis", ChangeArtifact([](Json& a) { a = ArtifactForAxes({2, 2}); }), false,
                  " contains duplicate axis 2."},
        FileFault{"AxisBeyond32Bits", ChangeArtifact([](Json& a) { a["axes"][0]["axis"] = 4294967296LL; }), false,
                  " field axis must fit a 32-bit integer."},
        FileFault{"TextInNumerator", ChangeArtifact([](Json& a) { a["axes"][0]["numerator"] = {1.0, "2"}; }), false,
                  " field numerator must contain only numeric values."},
        FileFault{"EmptyDenominator", ChangeArtifact([](Json& a) { a["axes"][0]["denominator"] = Json::array(); }),
                  false, " field denominator must be a nonempty numeric array."},
        FileFault{"PolesNotAnArray", ChangeArtifact([](Json& a) { a["axes"][0]["poles"] = 1.0; }), false,
                  " field poles must be an array."},
        FileFault{"BooleanPole", ChangeArtifact([](Json& a) { a["axes"][0]["poles"][0]["real"] = true; }), false,
                  " field real must be numeric."},
        FileFault{"TextDamping", ChangeArtifact([](Json& a) { a["axes"][0]["damping_ratio"] = "0.5"; }), false,
                  " field damping_ratio must be numeric."}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a manifest, schema 2 in the artifact is reported as unsupported, as in the
// ArtifactSchemaTwo case. With a schema-1 manifest present, the message instead names both files
// as a mismatch.
TEST_F(BundleLoading, SchemaMismatchWithTheManifestNamesBothFiles) {
  WriteManifest(Manifest());
  Json artifact = ArtifactForAxes({0});
  artifact["schema_version"] = 2;
  WriteArtifact(artifact);
  EXPECT_EQ(LoadError(), ManifestPath() + " schema_version 1 does not match " + ArtifactPath() +
                             " schema_version 2. Update the manifest and artifact together.");
}

TEST_F(BundleLoading, MissingAndMalformedFiles) {
  // Nothing has been written yet, so the error names the artifact path with no other message.
  EXPECT_EQ(LoadError(), ArtifactPath() + " does not exist.");

  // A shaper manifest is refused before the artifact is looked for.
  Json manifest = Manifest();
  manifest["model_type"] = "shaper_nn_v1";
  WriteManifest(manifest);
  EXPECT_EQ(LoadError(), ManifestPath() + " uses unsupported joint-controller model type shaper_nn_v1.");

  // With the manifest removed, the loader goes back to joint_controller_models.json. The value
  // 1e999 lies beyond the range of double, and the parser rejects it, so only the message's prefix
  // is fixed.
  std::filesystem::remove(directory_ / "model_bundle.json");
  WriteText("joint_controller_models.json", R"({"schema_version": 1e999})");
  EXPECT_EQ(LoadError().rfind(ArtifactPath() + " is not valid JSON: ", 0), 0u) << LoadError();

  // The parser quotes the bytes it stopped at; one that is not UTF-8 is
  // written out as an escape, so the message stays text.
  WriteText("joint_controller_models.json", "{\"output_sensor\": \"\xFF\"}");
  const std::string not_utf8 = LoadError();
  EXPECT_EQ(not_utf8.rfind(ArtifactPath() + " is not valid JSON: ", 0), 0u) << not_utf8;
  EXPECT_NE(not_utf8.find("\\xFF"), std::string::npos) << not_utf8;
  // Every char is below 0x80, so the whole message is ASCII even though the file held the byte
  // 0xFF.
  EXPECT_TRUE(std::all_of(not_utf8.begin(), not_utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

  // A directory where the artifact belongs is there, but is no artifact.
  std::filesystem::remove(directory_ / "joint_controller_models.json");
  std::filesystem::create_directory(directory_ / "joint_controller_models.json");
  EXPECT_EQ(LoadError(), ArtifactPath() + " is not a regular file.");
}

// The system would open the file named by the part before a NUL; such a path
// names no file. The message writes the NUL out, as what() would end there.
TEST_F(BundleLoading, PathWithANulNamesNoFile) {
  WriteArtifact(ArtifactForAxes({0}));
  Json manifest = Manifest();
  // The explicit length 33 keeps the NUL and what follows: 28 characters of the file name, the
  // NUL, then ".old". Without the length, the string would end at the NUL and name the real
  // artifact.
  manifest["artifact_filenames"] = {std::string("joint_controller_models.json\0.old", 33)};
  WriteManifest(manifest);
  EXPECT_EQ(LoadError(), ArtifactPath() + "\\x00.old does not exist.");

  // A directory argument that is the artifact's own path and a NUL: neither
  // the manifest nor the artifact below it exists.
  std::filesystem::remove(directory_ / "model_bundle.json");
  // Appends a NUL to the directory name; the loader then adds "/joint_controller_models.json"
  // after it, and the escaped NUL shows where it sits.
  const std::string directory = ArtifactPath() + std::string(1, '\0');
  EXPECT_EQ(ErrorMessage<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(directory); }),
            ArtifactPath() + "\\x00/joint_controller_models.json does not exist.");
}

// A directory may be named by any bytes; the message escapes those that are
// not UTF-8, which a Python caller could not decode.
TEST_F(BundleLoading, PathThatIsNotUtf8IsEscaped) {
  // 0xE9 with nothing after it is not a valid UTF-8 sequence, so the message must carry it as
  // \xE9.
  const std::string directory = directory_.string() + "/missing-\xE9";
  EXPECT_EQ(ErrorMessage<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(directory); }),
            directory_.string() + "/missing-\\xE9/joint_controller_models.json does not exist.");
}

// One selection case. An empty missing_message means loading succeeds and served must equal
// expected in that order; otherwise loading must fail with exactly that text.
struct SelectionCase {
  const char* name;
  std::vector<int> bundle_axes;
  std::vector<std::int32_t> requested;
  bool require_all;
  std::vector<std::pair<int, int>> expected;  // (axis served, record axis)
  const char* missing_message;                // non-empty: the expected runtime error
};

class RuntimeModelSelection : public ModelDirectoryTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(RuntimeModelSelection, MatchesDirectlyOrByPosition) {
  const SelectionCase& c = GetParam();
  WriteArtifact(ArtifactForAxes(c.bundle_axes));
  // Tests the first char because missing_message is a C string; "" marks a case that loads.
  if (*c.missing_message != '\0') {
    EXPECT_EQ(ErrorMessage<std::runtime_error>([&] {
                detail::LoadJointControllerRuntimeModels(directory_, c.requested, c.require_all);
              }),
              c.missing_message);
    return;
  }
  // Each runtime model carries the record it was built from, so the axis served and the record's
  // axis can be compared, and its numerator and denominator must be copied from that record.
  const auto models = detail::LoadJointControllerRuntimeModels(directory_, c.requested, c.require_all);
  std::vector<std::pair<int, int>> served;
  for (const auto& model : models) {
    served.emplace_back(model.axis, model.record.axis);
    EXPECT_EQ(model.numerator, model.record.numerator);
    EXPECT_EQ(model.denominator, model.record.denominator);
  }
  EXPECT_EQ(served, c.expected);
}

// In these cases, matching is by position only when as many axes are requested as there are
// records and the record axes are 0 to n − 1 in some order. With records {0, 2} that does not
// hold, so 5 is dropped when require_all is false and named in the error when it is true.
INSTANTIATE_TEST_SUITE_P(
    Loading, RuntimeModelSelection,
    ::testing::Values(
        SelectionCase{"DirectInRequestOrder", {0, 1, 2}, {2, 0}, true, {{2, 2}, {0, 0}}, ""},
        SelectionCase{"PositionalWhenNoneMatch", {0, 1}, {3, 4}, true, {{3, 0}, {4, 1}}, ""},
        // One miss drops the direct matches too: 1 takes record 0.
        SelectionCase{"PositionalWhenOneMisses", {1, 0}, {1, 5}, true, {{1, 0}, {5, 1}}, ""},
        SelectionCase{"NegativeIndexByPosition", {0}, {-1}, true, {{-1, 0}}, ""},
        SelectionCase{"FewerRequestsStayDirect", {0, 1}, {1}, true, {{1, 1}}, ""},
        SelectionCase{"NoFallbackWithGappedAxes", {0, 2}, {0, 5}, false, {{0, 0}}, ""},
        SelectionCase{"MissingAxesNamed", {0, 2}, {0, 5}, true, {}, "Joint model bundle is missing requested axis/axes 5."},
        SelectionCase{"SeveralMissing", {0, 1, 2}, {4, 7}, true, {},
                      "Joint model bundle is missing requested axis/axes 4 7."}),
    [](const auto& info) { return std::string(info.param.name); });

// No artifact is written here. Getting invalid_argument, rather than the runtime_error for a
// missing file, shows the request is checked before the directory is read. Empty and duplicate
// requests are both refused.
TEST_F(ModelDirectoryTest, RequestsAreCheckedBeforeAnyFileIsRead) {
  EXPECT_EQ(ErrorMessage<std::invalid_argument>([&] { detail::LoadJointControllerRuntimeModels(directory_, {}, true); }),
            "At least one requested axis index is required.");
  EXPECT_EQ(ErrorMessage<std::invalid_argument>(
                [&] { detail::LoadJointControllerRuntimeModels(directory_, {1, 0, 1}, true); }),
            "requested_axis_indices must not contain duplicate axes.");
}

}  // namespace
