// Construction checks of the per-axis network, and the forward pass on
// hand-made weights whose outputs are known exactly.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "vantrel/control/model/model_bundle.hpp"
#include "vantrel/control/model/shaper_net.hpp"

namespace vantrel::control::model::testing {
namespace {

// A constant fill keeps construction dependent only on shapes, not on values.
RowMajorMatrixF Matrix(std::int64_t rows, std::int64_t cols) {
  return RowMajorMatrixF::Constant(rows, cols, 0.25f);
}

VectorF Vector(std::int64_t size) { return VectorF::Constant(size, 0.1f); }

// The bias length is a separate argument so that cases can give a bias that disagrees with the row
// count.
ShaperDenseLayer Layer(std::int64_t out, std::int64_t in, std::int64_t bias) {
  return {ShaperLayerKind::LINEAR_RELU, Matrix(out, in), Vector(bias)};
}

ShaperLinearHead Head(std::int64_t out, std::int64_t in, std::int64_t bias) {
  return {Matrix(out, in), Vector(bias)};
}

TEST(ShaperNet, ValidNetworksReportTheirWidths) {
  // The body maps 3 to 8 to 6, so both heads must read width 6.
  const ShaperNet with_body(3, {Layer(8, 3, 8), Layer(6, 8, 6)}, Head(1, 6, 1), Head(4, 6, 4));
  EXPECT_EQ(with_body.input_feature_count(), 3);
  EXPECT_EQ(with_body.order_feature_count(), 1);
  EXPECT_EQ(with_body.mode_feature_count(), 4);
  // No body: the heads act on the raw features; head widths are free here.
  ShaperNet without_body(3, {}, Head(3, 3, 3), Head(3, 3, 3));
  EXPECT_EQ(without_body.order_feature_count(), 3);
  EXPECT_EQ(without_body.mode_feature_count(), 3);
  // The moved-to network keeps the source's widths.
  ShaperNet moved = std::move(without_body);
  EXPECT_EQ(moved.input_feature_count(), 3);
}

struct NetCase {
  const char* name;
  std::function<void()> build;
  std::int32_t code;
  const char* message;
  const char* field;
  // nullopt means the error must carry no detail at all.
  std::optional<const char*> detail;
};

class ShaperNetRejection : public ::testing::TestWithParam<NetCase> {};

TEST_P(ShaperNetRejection, ReportsTheFirstFault) {
  const auto& c = GetParam();
  std::optional<std::string> detail;
  // The const char* from the table is converted to the std::optional<std::string> that
  // ExpectNativeError compares against.
  if (c.detail) {
    detail = *c.detail;
  }
  ExpectNativeError(c.build, c.code, c.message, c.field, detail);
}

// Each case breaks several things, but only the first check in the order is reported: input count
// (code 0), then body layers in index order, then the order head, then the mode head (code 1). For
// example, OrderHeadBeforeModeHead has a body width of 5 while both heads read 4, and only
// order_head is reported. A bias of 6 on 5 rows is reported as disconnected layer 0.
INSTANTIATE_TEST_SUITE_P(
    Checks, ShaperNetRejection,
    ::testing::Values(
        NetCase{"ZeroInputsBeforeMalformedLayers",
                [] { ShaperNet(0, {Layer(2, 9, 1)}, Head(0, 1, 1), Head(4, 2, 4)); }, 0,
                "input_feature_count must be positive", "input_feature_count", std::nullopt},
        NetCase{"SecondLayerDisconnected",
                [] { ShaperNet(3, {Layer(8, 3, 8), Layer(4, 7, 4)}, Head(1, 4, 1), Head(4, 4, 4)); },
                1, "body layer dimensions are disconnected", "body_layers", "layer=1"},
        NetCase{"LayerWithoutRows",
                [] { ShaperNet(3, {Layer(0, 3, 0)}, Head(1, 3, 1), Head(4, 3, 4)); }, 1,
                "body layer dimensions are disconnected", "body_layers", "layer=0"},
        NetCase{"LayerBiasOneTooLong",
                [] { ShaperNet(3, {Layer(5, 3, 6)}, Head(1, 5, 1), Head(4, 5, 4)); }, 1,
                "body layer dimensions are disconnected", "body_layers", "layer=0"},
        NetCase{"OrderHeadBeforeModeHead",
                [] { ShaperNet(3, {Layer(5, 3, 5)}, Head(1, 4, 1), Head(4, 4, 4)); }, 1,
                "order_head dimensions are invalid", "order_head", std::nullopt},
        NetCase{"OrderHeadWithoutRows", [] { ShaperNet(3, {}, Head(0, 3, 0), Head(4, 3, 4)); }, 1,
                "order_head dimensions are invalid", "order_head", std::nullopt},
        NetCase{"ModeHeadBias", [] { ShaperNet(3, {}, Head(1, 3, 1), Head(4, 3, 3)); }, 1,
                "mode_head dimensions are invalid", "mode_head", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One axis computing h = [relu(x0), relu(-x0)], an order logit z = x0 and
// the modes [h0 + 0.5, h1, h0 + h1, 2 h0 - 3 h1 - 1].
class HandMadeNetwork : public ::testing::Test {
 protected:
  // Starts from a valid one-axis document with no hidden layers, order width 1 and mode width 4,
  // then swaps in hand-made weights. The layer rows read only x0, and the order head's {1, -1}
  // gives z = relu(x0) - relu(-x0) = x0.
  void SetUp() override {
    auto weights = ValidWeights({1, {}, 1, 4}, 1);
    auto& axis = weights["axes"][0];
    axis["layers"] = {DenseLayer({{1, 0, 0}, {-1, 0, 0}}, {0, 0})};
    axis["order_head"] = OrderHead({{1, -1}}, {0});
    axis["mode_head"] = ModeHead({{1, 0}, {0, 1}, {1, 1}, {2, -3}}, {0.5, 0, 0, -1});
    // The manifest must also declare one axis to agree with the weights document.
    WriteJson(directory_.path() / "model_bundle.json", ValidManifest(1));
    WriteJson(directory_.path() / "shaper_models.native.json", weights);
    bundle_ = std::make_unique<ModelBundle>(ModelBundle::Load(directory_.path()));
    // The workspace is built from the loaded bundle and is passed to every InferBatch call.
    workspace_ = std::make_unique<ModelWorkspace>(*bundle_);
  }

  ModelBatchOutputs Run(float x0) {
    RowMajorMatrixF features(1, 3);
    // Features 1 and 2 are nonzero but carry zero weight, so any leak of them into the output
    // would change the expected values.
    features << x0, 7.0f, -7.0f;
    return bundle_->InferBatch(features, *workspace_);
  }

  TemporaryDirectory directory_;
  std::unique_ptr<ModelBundle> bundle_;
  std::unique_ptr<ModelWorkspace> workspace_;
};

TEST_F(HandMadeNetwork, OrderProbabilityIsClampedWithTheExactConstants) {
  // For x0 = 20 and infinity, h = [x0, 0] gives z = x0, and the sigmoid is clamped down to
  // 0.999999f. For -20 and -infinity it is clamped up to 1e-6f.
  EXPECT_EQ(Run(20.0f).order_probabilities(0, 0), 0.999999f);
  EXPECT_EQ(Run(std::numeric_limits<float>::infinity()).order_probabilities(0, 0), 0.999999f);
  EXPECT_EQ(Run(-20.0f).order_probabilities(0, 0), 1e-6f);
  EXPECT_EQ(Run(-std::numeric_limits<float>::infinity()).order_probabilities(0, 0), 1e-6f);
  EXPECT_EQ(Run(0.0f).order_probabilities(0, 0), 0.5f);
  const float logistic = 1.0f / (std::exp(-1.5f) + 1.0f);
  // At 1.5 no clamping applies, and the test expects bitwise equality with this float expression.
  EXPECT_EQ(Run(1.5f).order_probabilities(0, 0), logistic);
}

TEST_F(HandMadeNetwork, NegativePreActivationsAreExactlyZero) {
  const auto positive = Run(2.0f).mode_parameters;
  // For x0 = 2, h = [2, 0], which gives modes [2.5, 0, 2, 4 - 0 - 1 = 3].
  EXPECT_EQ(positive(0, 0), 2.5f);
  EXPECT_EQ(positive(0, 1), 0.0f);
  EXPECT_EQ(positive(0, 2), 2.0f);
  EXPECT_EQ(positive(0, 3), 3.0f);
  // For x0 = -3, h = [0, 3], which gives modes [0.5, 3, 3, 0 - 9 - 1 = -10].
  const auto negative = Run(-3.0f).mode_parameters;
  EXPECT_EQ(negative(0, 0), 0.5f);
  EXPECT_EQ(negative(0, 1), 3.0f);
  EXPECT_EQ(negative(0, 2), 3.0f);
  EXPECT_EQ(negative(0, 3), -10.0f);
}

TEST_F(HandMadeNetwork, NanPassesThroughTheRectifier) {
  // With NaN flowing through both hidden units, the order logit is NaN and is replaced by 0.5.
  // Every mode row multiplies a NaN unit, even by 0, so all four modes stay NaN.
  const auto outputs = Run(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(outputs.order_probabilities(0, 0), 0.5f);
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(std::isnan(outputs.mode_parameters(0, k))) << k;
  }
}

}  // namespace
}  // namespace vantrel::control::model::testing
