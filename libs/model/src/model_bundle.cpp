/*
 * Loads a shaper model directory into one network per axis and runs those networks over feature
 * matrices. Load reads the manifest, then the weights file it names, builds each axis network and
 * rejects any whose heads are not 1 wide (order) and 4 wide (mode). A workspace records the
 * address of the bundle's Impl when it is built, and every inference first checks that the
 * workspace came from this bundle. InferBatch evaluates one row per axis, while InferSequence
 * evaluates many samples by grouping the same axis's rows into blocks. Both share a scratch sized
 * from the widest activation of any network.
 */
#include "vantrel/control/model/model_bundle.hpp"

#include <algorithm>
#include <utility>

#include "json_artifact.hpp"
#include "model_manifest.hpp"
#include "shaper_net_impl.hpp"
#include "shaper_weights.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::model {
namespace {

namespace fs = std::filesystem;

// Output widths the production heads must have: one order probability and four mode parameters per
// axis.
constexpr std::int64_t kOrderWidth = 1;
constexpr std::int64_t kModeWidth = 4;
// Rows of one axis evaluated together in a sequence: enough to amortise each
// weight load, few enough that activations stay in the first-level cache.
constexpr std::int64_t kSequenceBlockRows = 64;

}  // namespace

// The heap address of this object is the bundle identity that workspaces record, and it stays the
// same when a ModelBundle is moved because only the unique_ptr moves.
struct ModelBundle::Impl {
  ShaperRuntimeFeatureSchema feature_schema;
  std::vector<ShaperNet> networks;
  // Widest activation over the networks, so one scratch serves every axis.
  std::int64_t widest_activation = 0;
};

struct ModelWorkspace::Impl {
  // Only compared against the bundle's Impl address; it gives the workspace no access to weights.
  const ModelBundle::Impl* bundle = nullptr;
};

ModelBundle::ModelBundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModelBundle::~ModelBundle() = default;
ModelBundle::ModelBundle(ModelBundle&& other) noexcept = default;
ModelBundle& ModelBundle::operator=(ModelBundle&& other) noexcept = default;

// Both files are parsed with duplicate keys rejected. The weights path comes from the manifest,
// and CheckWeightsRoot runs before any axis is read. The head-width error is an UnsupportedError
// whose field is "/axes/N" and which carries no artifact detail.
ModelBundle ModelBundle::Load(const fs::path& directory) {
  const auto manifest_path = directory / detail::kManifestFilename;
  const auto manifest =
      detail::ReadModelManifest(detail::ReadJson(manifest_path, true), manifest_path);

  const auto& weights_path = manifest.weights_path;
  const auto weights = detail::ReadJson(weights_path, true);
  detail::CheckWeightsRoot(weights, weights_path, manifest);

  auto impl = std::make_unique<Impl>();
  impl->feature_schema = manifest.feature_schema;
  impl->networks.reserve(static_cast<std::size_t>(manifest.num_axes));
  const auto& axes = weights.at("axes");
  for (std::int64_t axis = 0; axis < manifest.num_axes; ++axis) {
    auto network = detail::ReadAxisNetwork(axes[static_cast<std::size_t>(axis)], weights_path,
                                           axis, manifest.feature_schema.input_feature_count);
    // For example, a network on axis 2 whose mode head has 3 rows throws with field "/axes/2" and
    // stops the whole load.
    if (network.order_feature_count() != kOrderWidth ||
        network.mode_feature_count() != kModeWidth) {
      throw native::UnsupportedError(
          detail::PathText(weights_path) + " production heads must have widths 1 and 4",
          "/axes/" + std::to_string(axis), std::nullopt);
    }
    // This reads network.impl_ before the push_back below moves the network, because after the
    // move it would be read through an emptied object.
    impl->widest_activation = std::max(impl->widest_activation, network.impl_->widest_activation);
    impl->networks.push_back(std::move(network));
  }
  return ModelBundle(std::move(impl));
}

std::int64_t ModelBundle::axis_count() const noexcept {
  return static_cast<std::int64_t>(impl_->networks.size());
}

const ShaperRuntimeFeatureSchema& ModelBundle::feature_schema() const noexcept {
  return impl_->feature_schema;
}

namespace {

// A workspace built before its bundle was moved still matches, because the Impl pointer does not
// change.
void CheckWorkspace(const ModelBundle::Impl* bundle, const ModelBundle::Impl* recorded) {
  if (bundle != recorded) {
    throw native::InvalidShapeError("workspace belongs to a different model bundle", "workspace",
                                    std::nullopt);
  }
}

// For example, with 6 axes and 12 input features, only a 6x12 matrix is accepted.
void CheckFeatures(const RowMajorMatrixF& features, std::int64_t axes, std::int64_t inputs) {
  if (features.rows() != axes || features.cols() != inputs) {
    throw native::InvalidShapeError("features must be [axes, input_features]", "features",
                                    std::nullopt);
  }
}

}  // namespace

// The workspace is checked before the shape, so a foreign workspace is reported first. Each axis
// row goes through its own network as a one-row batch, writing straight into that axis's rows of
// the [axes,1] and [axes,4] outputs.
ModelBatchOutputs ModelBundle::InferBatch(const RowMajorMatrixF& features,
                                          ModelWorkspace& workspace) const {
  CheckWorkspace(impl_.get(), workspace.impl_->bundle);
  const auto axes = axis_count();
  CheckFeatures(features, axes, impl_->feature_schema.input_feature_count);

  ModelBatchOutputs outputs;
  outputs.order_probabilities.resize(axes, kOrderWidth);
  outputs.mode_parameters.resize(axes, kModeWidth);
  // The scratch is allocated on every call and sized for a single row; the workspace holds no
  // buffers.
  detail::ForwardScratch scratch(impl_->widest_activation, 1);
  for (std::int64_t axis = 0; axis < axes; ++axis) {
    const auto& network = *impl_->networks[static_cast<std::size_t>(axis)].impl_;
    detail::ForwardRows(network, features.row(axis).data(), 1,
                        outputs.order_probabilities.row(axis).data(),
                        outputs.mode_parameters.row(axis).data(), scratch);
  }
  return outputs;
}

ModelSequenceOutputs ModelBundle::InferSequence(const std::vector<RowMajorMatrixF>& samples,
                                                ModelWorkspace& workspace) const {
  ModelSequenceOutputs outputs;
  // An empty sequence returns empty outputs without checking the workspace.
  if (samples.empty()) {
    return outputs;
  }
  // The checks InferBatch makes for each sample, all before any work: the
  // first failing sample reports, and nothing is returned.
  const auto axes = axis_count();
  const auto inputs = impl_->feature_schema.input_feature_count;
  for (const auto& features : samples) {
    // The workspace check sits inside the loop so that, for each sample, it comes before that
    // sample's shape check.
    CheckWorkspace(impl_.get(), workspace.impl_->bundle);
    CheckFeatures(features, axes, inputs);
  }

  const auto sample_count = static_cast<std::int64_t>(samples.size());
  outputs.order_probabilities.assign(samples.size(), RowMajorMatrixF(axes, kOrderWidth));
  outputs.mode_parameters.assign(samples.size(), RowMajorMatrixF(axes, kModeWidth));

  // Axis by axis, blocks of samples go through the network together; the
  // arithmetic of each row is the one of InferBatch.
  const auto block_rows = std::min(sample_count, kSequenceBlockRows);
  // For example, 150 samples give block_rows 64 and blocks of 64, 64 and 22, while 10 samples give
  // a single block with buffers sized for 10 rows.
  std::vector<float> block_inputs(static_cast<std::size_t>(block_rows * inputs));
  std::vector<float> block_order(static_cast<std::size_t>(block_rows * kOrderWidth));
  std::vector<float> block_mode(static_cast<std::size_t>(block_rows * kModeWidth));
  detail::ForwardScratch scratch(impl_->widest_activation, block_rows);
  for (std::int64_t axis = 0; axis < axes; ++axis) {
    const auto& network = *impl_->networks[static_cast<std::size_t>(axis)].impl_;
    for (std::int64_t first = 0; first < sample_count; first += block_rows) {
      const auto rows = std::min(block_rows, sample_count - first);
      for (std::int64_t row = 0; row < rows; ++row) {
        // Each sample is a separate matrix, so row `axis` of every sample in the block is gathered
        // into one contiguous row-major buffer.
        const float* source = samples[static_cast<std::size_t>(first + row)].row(axis).data();
        std::copy_n(source, inputs, block_inputs.data() + row * inputs);
      }
      detail::ForwardRows(network, block_inputs.data(), rows, block_order.data(),
                          block_mode.data(), scratch);
      for (std::int64_t row = 0; row < rows; ++row) {
        const auto sample = static_cast<std::size_t>(first + row);
        // The order head is 1 wide, so each row yields a single value; the mode row copies its 4
        // values into the sample's matrix.
        outputs.order_probabilities[sample](axis, 0) = block_order[static_cast<std::size_t>(row)];
        std::copy_n(block_mode.data() + row * kModeWidth, kModeWidth,
                    outputs.mode_parameters[sample].row(axis).data());
      }
    }
  }
  return outputs;
}

ModelWorkspace::ModelWorkspace(const ModelBundle& bundle) : impl_(std::make_unique<Impl>()) {
  impl_->bundle = bundle.impl_.get();
}
ModelWorkspace::~ModelWorkspace() = default;
ModelWorkspace::ModelWorkspace(ModelWorkspace&& other) noexcept = default;
ModelWorkspace& ModelWorkspace::operator=(ModelWorkspace&& other) noexcept = default;

}  // namespace vantrel::control::model
