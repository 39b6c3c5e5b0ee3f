/*
 * Builds a shaper network from dense body layers and two linear heads, checking that every
 * dimension chains before anything is stored. Each weight's rows are its output width and its
 * columns are its input width. The width flows from input_feature_count through each body layer to
 * both heads, which read the final body width. The largest width seen is kept as widest_activation
 * so that callers can size one scratch buffer for every layer.
 */
#include "vantrel/control/model/shaper_net.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "shaper_net_impl.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::model {
namespace {

// For example, at width 12 a 32x12 weight with a 32-long bias chains and yields width 32, while a
// weight with zero rows never chains.
bool LinearMapChains(const RowMajorMatrixF& weight, const VectorF& bias, std::int64_t width) {
  return weight.rows() > 0 && weight.cols() == width && bias.size() == weight.rows();
}

}  // namespace

ShaperNet::ShaperNet(std::int64_t input_feature_count, std::vector<ShaperDenseLayer> body_layers,
                     ShaperLinearHead order_head, ShaperLinearHead mode_head) {
  if (input_feature_count <= 0) {
    throw native::InvalidArgumentError("input_feature_count must be positive",
                                       "input_feature_count");
  }
  std::int64_t width = input_feature_count;
  std::int64_t widest = width;
  // With no body layers, both heads must take input_feature_count columns, and widest stays equal
  // to that count.
  for (std::size_t index = 0; index < body_layers.size(); ++index) {
    const auto& layer = body_layers[index];
    if (!LinearMapChains(layer.weight, layer.bias, width)) {
      throw native::InvalidShapeError("body layer dimensions are disconnected", "body_layers",
                                      "layer=" + std::to_string(index));
    }
    width = layer.weight.rows();
    widest = std::max(widest, width);
  }
  // Both heads read the same final body width, and their own row counts are not constrained here.
  if (!LinearMapChains(order_head.weight, order_head.bias, width)) {
    throw native::InvalidShapeError("order_head dimensions are invalid", "order_head",
                                    std::nullopt);
  }
  if (!LinearMapChains(mode_head.weight, mode_head.bias, width)) {
    throw native::InvalidShapeError("mode_head dimensions are invalid", "mode_head", std::nullopt);
  }

  auto impl = std::make_unique<Impl>();
  impl->input_feature_count = input_feature_count;
  impl->body_columns.reserve(body_layers.size());
  impl->body_biases.reserve(body_layers.size());
  for (auto& layer : body_layers) {
    impl->body_columns.emplace_back(layer.weight);
    impl->body_biases.push_back(std::move(layer.bias));
  }
  impl->order_columns = order_head.weight;
  impl->order_bias = std::move(order_head.bias);
  impl->mode_columns = mode_head.weight;
  impl->mode_bias = std::move(mode_head.bias);
  impl->widest_activation = widest;
  impl_ = std::move(impl);
}

ShaperNet::~ShaperNet() = default;
ShaperNet::ShaperNet(ShaperNet&& other) noexcept = default;
ShaperNet& ShaperNet::operator=(ShaperNet&& other) noexcept = default;

std::int64_t ShaperNet::input_feature_count() const noexcept {
  return impl_->input_feature_count;
}

// The row count of the order head weight; ModelBundle::Load requires it to be 1, and the mode
// head's to be 4.
std::int64_t ShaperNet::order_feature_count() const noexcept {
  return impl_->order_columns.rows();
}

std::int64_t ShaperNet::mode_feature_count() const noexcept {
  return impl_->mode_columns.rows();
}

}  // namespace vantrel::control::model
