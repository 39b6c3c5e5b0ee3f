#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "vantrel/control/model/shaper_net.hpp"

namespace vantrel::control::model {

using ColMajorMatrixF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

struct ShaperNet::Impl {
  std::int64_t input_feature_count = 0;

  // Weights stored column by column (column c holds the weights that
  // multiply input c), the order in which the forward pass streams them.
  std::vector<ColMajorMatrixF> body_columns;
  std::vector<VectorF> body_biases;
  ColMajorMatrixF order_columns;
  VectorF order_bias;
  ColMajorMatrixF mode_columns;
  VectorF mode_bias;
  // Widest activation the forward pass holds: the input or any body layer.
  std::int64_t widest_activation = 0;
};

namespace detail {

// Post-processing of the order head: NaN becomes 0.5, and the logistic value
// is kept within [1e-6, 0.999999] (float32 bit patterns fixed below).
inline constexpr float kOrderNanReplacement = 0.5f;
inline constexpr float kOrderClampMin = 1e-6f;
inline constexpr float kOrderClampMax = 0.999999f;
static_assert(std::bit_cast<std::uint32_t>(kOrderClampMin) == 0x358637bdU);
static_assert(std::bit_cast<std::uint32_t>(kOrderClampMax) == 0x3f7fffefU);

// Scratch of one forward-pass call for up to `rows` input rows at a time, for
// any network whose widest activation is at most `widest_activation`.
struct ForwardScratch {
  ForwardScratch(std::int64_t widest_activation, std::int64_t rows);
  std::vector<float> ping;
  std::vector<float> pong;
};

// Runs `rows` input rows (row-major, input_feature_count values each) through
// one network, writing rows of order probabilities (order head width each)
// and of mode outputs (mode head width each). Every output element is summed
// in the same fixed order whatever `rows` is, so a row gives bit-identical
// results alone or in a block.
void ForwardRows(const ShaperNet::Impl& network, const float* inputs, std::int64_t rows,
                 float* order_out, float* mode_out, ForwardScratch& scratch);

}  // namespace detail
}  // namespace vantrel::control::model
