// The strict reader of the network-weights file: every check in its order,
// with its kind, message, JSON pointer and detail.

#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "vantrel/control/model/model_bundle.hpp"

namespace vantrel::control::model::testing {
namespace {

// These code values, plus 3 for a missing file, are the ones the reader reports in this file.
constexpr std::int32_t kUnsupported = 4;
constexpr std::int32_t kArtifact = 5;

struct WeightsCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::int32_t code;
  const char* suffix;  // message after the weights path
  const char* field;
  // Absent: no detail; otherwise appended to "artifact=" + path.
  std::optional<const char*> detail;
};

class WeightsRejection : public ::testing::TestWithParam<WeightsCase> {};

TEST_P(WeightsRejection, NamesTheValue) {
  TemporaryDirectory directory;
  // Two axes with hidden {5, 4}: layer 0 is 5x3, layer 1 is 4x5, the order head is 1x4 and the
  // mode head is 4x4. The weight indices edited in the table depend on these shapes.
  auto weights = ValidWeights({2, {5, 4}, 1, 4}, 11);
  GetParam().edit(weights);
  WriteJson(directory.path() / "model_bundle.json", ValidManifest(2));
  WriteJson(directory.path() / "shaper_models.native.json", weights);
  const auto path = (directory.path() / "shaper_models.native.json").string();
  std::optional<std::string> detail;
  if (GetParam().detail) {
    // An empty detail in the table therefore means the detail is exactly artifact= followed by the
    // path.
    detail = "artifact=" + path + *GetParam().detail;
  }
  ExpectNativeError([&] { ModelBundle::Load(directory.path()); }, GetParam().code,
                    path + GetParam().suffix, GetParam().field, detail);
}

// Non-const operator[] creates missing entries, so these helpers are used only on indices the
// document already has.
Json& Axis(Json& w, int axis) { return w["axes"][axis]; }
Json& Layer(Json& w, int axis, int layer) { return w["axes"][axis]["layers"][layer]; }

// Cases follow the reader's check order: schema and version, then encoding, then feature metadata,
// then axis count, then each axis, its layers and its heads. kUnsupported marks well-formed values
// the reader does not support, and kArtifact marks malformed ones. The field is a JSON pointer to
// the offending value.
const WeightsCase kWeightsCases[] = {
    // Root.
    {"MissingAxes", [](Json& w) { w.erase("axes"); }, kArtifact,
     " is missing required field axes", "/axes", ""},
    {"ExtraRootKey", [](Json& w) { w["comment"] = "x"; }, kArtifact,
     " contains unknown field comment", "/comment", ""},
    {"OtherSchema", [](Json& w) { w["schema"] = "onnx"; }, kUnsupported,
     " uses unsupported artifact schema", "/schema", std::nullopt},
    {"VersionTwo", [](Json& w) { w["version"] = 2; }, kUnsupported,
     " uses unsupported artifact version", "/version", std::nullopt},
    {"VersionZero", [](Json& w) { w["version"] = 0; }, kArtifact,
     " field version must be positive", "/version", ""},
    {"Float64HidesTheLayout",
     [](Json& w) {
       // The non-string layout is never reported, because the float64 scalar already fails the
       // shared encoding check at /scalar.
       w["scalar"] = "float64";
       w["layout"] = 3;
     },
     kUnsupported, " uses unsupported numeric encoding", "/scalar", std::nullopt},
    {"TransposedLayout", [](Json& w) { w["layout"] = "in_features_by_out_features"; },
     kUnsupported, " uses unsupported numeric encoding", "/scalar", std::nullopt},
    {"NamesInAnotherOrder", [](Json& w) { w["feature_names"] = {"j1_rad", "j0_rad", "v_deg"}; },
     kArtifact, " feature metadata disagrees with manifest", "/feature_names", std::nullopt},
    {"OtherUnits", [](Json& w) { w["feature_units"] = {"rad", "rad", "rad"}; }, kArtifact,
     " feature metadata disagrees with manifest", "/feature_names", std::nullopt},
    {"OtherCount", [](Json& w) { w["input_feature_count"] = 4; }, kArtifact,
     " feature metadata disagrees with manifest", "/feature_names", std::nullopt},
    {"OneAxisTooMany", [](Json& w) { w["axes"].push_back(42); }, kArtifact,
     " axis count disagrees with manifest", "/axes", std::nullopt},
    {"AxesNotAnArray", [](Json& w) { w["axes"] = Json::object(); }, kArtifact,
     " axis count disagrees with manifest", "/axes", std::nullopt},
    // Axis entries.
    {"AxisNotAnObject", [](Json& w) { Axis(w, 1) = 5; }, kArtifact,
     " is missing required field axis", "/axes/1/axis", ""},
    {"RealAxisIndex", [](Json& w) { Axis(w, 0)["axis"] = 0.0; }, kArtifact,
     " axes must be contiguous and ordered", "/axes/0/axis", ";axis=0"},
    {"SwappedAxes", [](Json& w) { std::swap(Axis(w, 0), Axis(w, 1)); }, kArtifact,
     " axes must be contiguous and ordered", "/axes/0/axis", ";axis=0"},
    {"LayersNotAnArray", [](Json& w) { Axis(w, 1)["layers"] = Json::object(); }, kArtifact,
     " layers must be an array", "/axes/1/layers", ""},
    // Body layers.
    {"LinearBodyLayer", [](Json& w) { Layer(w, 1, 1)["kind"] = "linear"; }, kUnsupported,
     " unsupported body operator linear", "/axes/1/layers/1/kind",
     ";axis=1;layer=1;operator=linear"},
    {"ExtraLayerKey", [](Json& w) { Layer(w, 0, 0)["dropout"] = 0.1; }, kArtifact,
     " contains unknown field dropout", "/axes/0/layers/0/dropout", ""},
    {"DisconnectedLayer", [](Json& w) { Layer(w, 0, 1)["in_features"] = 4; }, kArtifact,
     " body layer is disconnected", "/axes/0/layers/1/in_features", ""},
    {"LayerWidthsReadBeforeTheComparison",
     [](Json& w) {
       // Both widths are validated before the layer is compared with its predecessor, so
       // out_features 0 is reported rather than the disconnection.
       Layer(w, 0, 1)["in_features"] = 4;
       Layer(w, 0, 1)["out_features"] = 0;
     },
     kArtifact, " field out_features must be positive", "/axes/0/layers/1/out_features", ""},
    {"LayerWithTooFewRows", [](Json& w) { Layer(w, 0, 1)["weight"].erase(3); }, kArtifact,
     " head weight row count is invalid", "/axes/0/layers/1/weight", ""},
    {"LayerRowTooShort", [](Json& w) { Layer(w, 0, 1)["weight"][2].erase(0); }, kArtifact,
     " head weight column count is invalid", "/axes/0/layers/1/weight/2", ""},
    {"LayerBiasTooLong", [](Json& w) { Layer(w, 1, 0)["bias"].push_back(0.0); }, kArtifact,
     " head bias width is invalid", "/axes/1/layers/0/bias", ""},
    {"ValueBeforeALaterBadRow",
     [](Json& w) {
       // Values are checked while walking rows in order, so the text at row 0 is reported before
       // the emptied row 1.
       Layer(w, 0, 0)["weight"][0][1] = "0.5";
       Layer(w, 0, 0)["weight"][1] = Json::array();
     },
     kArtifact, " value must be numeric", "/axes/0/layers/0/weight/0/1", ""},
    // Heads.
    {"LinearOrderHead", [](Json& w) { Axis(w, 0)["order_head"]["kind"] = "linear"; },
     kUnsupported, " unsupported head operator linear", "/axes/0/order_head/kind",
     ";operator=linear"},
    {"SigmoidModeHead",
     [](Json& w) { Axis(w, 0)["mode_head"]["kind"] = "linear_sigmoid_nan_to_num_clamp"; },
     kUnsupported, " unsupported head operator linear_sigmoid_nan_to_num_clamp",
     "/axes/0/mode_head/kind", ";operator=linear_sigmoid_nan_to_num_clamp"},
    {"ModeHeadWithNanReplacement", [](Json& w) { Axis(w, 1)["mode_head"]["nan_replacement"] = 0.5; },
     kArtifact, " contains unknown field nan_replacement", "/axes/1/mode_head/nan_replacement", ""},
    {"OrderHeadWithoutClampMin", [](Json& w) { Axis(w, 1)["order_head"].erase("clamp_min"); },
     kArtifact, " is missing required field clamp_min", "/axes/1/order_head/clamp_min", ""},
    {"HeadDisconnected", [](Json& w) { Axis(w, 1)["mode_head"]["in_features"] = 5; }, kArtifact,
     " head input width is disconnected", "/axes/1/mode_head/in_features", ""},
    {"HeadValueAsText", [](Json& w) { Axis(w, 0)["order_head"]["weight"][0][3] = "0.5"; },
     kArtifact, " value must be numeric", "/axes/0/order_head/weight/0/3", ""},
    {"HeadValueBeyondFloat32", [](Json& w) { Axis(w, 0)["mode_head"]["bias"][2] = 1e39; },
     kArtifact, " value must be finite float32", "/axes/0/mode_head/bias/2", ""},
    {"HeadBiasBoolean", [](Json& w) { Axis(w, 0)["mode_head"]["bias"][0] = false; }, kArtifact,
     " value must be numeric", "/axes/0/mode_head/bias/0", ""},
    {"OtherClampMax", [](Json& w) { Axis(w, 0)["order_head"]["clamp_max"] = 0.99999; },
     kUnsupported, " unsupported order postprocessing constants", "/axes/0/order_head",
     ";operator=linear_sigmoid_nan_to_num_clamp"},
    {"IntegerNanReplacement", [](Json& w) { Axis(w, 0)["order_head"]["nan_replacement"] = 1; },
     kUnsupported, " unsupported order postprocessing constants", "/axes/0/order_head",
     ";operator=linear_sigmoid_nan_to_num_clamp"},
    {"ConstantAsText", [](Json& w) { Axis(w, 0)["order_head"]["clamp_min"] = "1e-6"; },
     kArtifact, " value must be numeric", "/axes/0/order_head/clamp_min", ""},
    {"OrderHeadOfWidthTwo",
     [](Json& w) {
       // The width-2 order head is consistent in itself (two rows, two biases), so it fails only
       // the production width rule, which is reported at the axis pointer.
       auto& head = Axis(w, 1)["order_head"];
       head["out_features"] = 2;
       head["weight"].push_back(head["weight"][0]);
       head["bias"].push_back(0.0);
     },
     kUnsupported, " production heads must have widths 1 and 4", "/axes/1", std::nullopt},
    {"ModeHeadOfWidthThree",
     [](Json& w) {
       // Removing row 3 and bias 3 keeps the head self-consistent, so only the 1 and 4 width rule
       // rejects it.
       auto& head = Axis(w, 0)["mode_head"];
       head["out_features"] = 3;
       head["weight"].erase(3);
       head["bias"].erase(3);
     },
     kUnsupported, " production heads must have widths 1 and 4", "/axes/0", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Checks, WeightsRejection, ::testing::ValuesIn(kWeightsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShaperWeights, AxisWithoutBodyLayersAndValuesAtTheFloat32Edges) {
  TemporaryDirectory directory;
  // With no hidden layers, both heads read the 3 features directly, and loading succeeds with
  // these edge values.
  auto weights = ValidWeights({2, {}, 1, 4}, 17);
  auto& head = weights["axes"][0]["mode_head"];
  head["weight"][0][0] = 2;                      // an integer reads as 2.0
  head["weight"][0][1] = 1e-50;                  // below the smallest float32: zero
  head["weight"][0][2] = 3.4028235e38;           // the largest float32
  weights["axes"][0]["order_head"]["clamp_max"] = 0.9999990;  // same float32
  WriteJson(directory.path() / "model_bundle.json", ValidManifest(2));
  WriteJson(directory.path() / "shaper_models.native.json", weights);
  const auto bundle = ModelBundle::Load(directory.path());
  EXPECT_EQ(bundle.axis_count(), 2);
}

TEST(ShaperWeights, DuplicateKeyInTheWeightsFileIsRejected) {
  TemporaryDirectory directory;
  WriteJson(directory.path() / "model_bundle.json", ValidManifest(2));
  // The default shape has 2 axes and hidden {5}. Inserting after the opening brace adds a second
  // version key, which the reader rejects while parsing, before any field check, and reports with
  // field "/".
  auto text = ValidWeights({}, 2).dump();
  text.insert(1, "\"version\": 1, ");
  const auto path = directory.path() / "shaper_models.native.json";
  WriteText(path, text);
  try {
    ModelBundle::Load(directory.path());
    // FAIL ends the test here, so the catch block runs only when Load throws.
    FAIL() << "expected an artifact error";
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, kArtifact);
    EXPECT_EQ(std::string(error.what()),
              path.string() + " is not valid JSON: duplicate object key 'version'");
    EXPECT_EQ(error.field, "/");
  }
}

TEST(ShaperWeights, MissingWeightsFileIsNotFound) {
  TemporaryDirectory directory;
  WriteJson(directory.path() / "model_bundle.json", ValidManifest(2));
  const auto path = (directory.path() / "shaper_models.native.json").string();
  // A missing file uses code 3, and its field is the file name rather than a JSON pointer.
  ExpectNativeError([&] { ModelBundle::Load(directory.path()); }, 3, path + " does not exist",
                    "shaper_models.native.json", "artifact=" + path);
}

}  // namespace
}  // namespace vantrel::control::model::testing
