// The float32 forward pass of one axis network over a block of input rows.
//
// Every output element is accumulated as
//   ((bias + w_0 * x_0) + w_1 * x_1) + ... + w_{n-1} * x_{n-1}
// in input order, one rounding per operation (the build never contracts to
// fused multiply-adds). The loops run across outputs, which vectorises
// without reassociating any sum, so a row gives the same bits whether it is
// evaluated alone (InferBatch) or in a block of many (InferSequence).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "shaper_net_impl.hpp"

namespace vantrel::control::model::detail {
namespace {

constexpr float kOrderNanReplacement = 0.5f;
constexpr float kOrderClampMin = 1e-6f;
constexpr float kOrderClampMax = 0.999999f;
static_assert(std::bit_cast<std::uint32_t>(kOrderClampMin) == 0x358637bdU);
static_assert(std::bit_cast<std::uint32_t>(kOrderClampMax) == 0x3f7fffefU);

// Four rows at a time share each weight column load; the accumulation order
// of every element is the one of a single row.
void LinearRows(const ColMajorMatrixF& columns, const VectorF& bias, const float* inputs,
                std::int64_t rows, float* outputs) {
  const std::int64_t in_width = columns.cols();
  const std::int64_t out_width = columns.rows();
  const float* weights = columns.data();
  const float* bias_values = bias.data();
  std::int64_t row = 0;
  for (; row + 4 <= rows; row += 4) {
    float* __restrict y0 = outputs + row * out_width;
    float* __restrict y1 = y0 + out_width;
    float* __restrict y2 = y1 + out_width;
    float* __restrict y3 = y2 + out_width;
    const float* x0 = inputs + row * in_width;
    const float* x1 = x0 + in_width;
    const float* x2 = x1 + in_width;
    const float* x3 = x2 + in_width;
    std::copy_n(bias_values, out_width, y0);
    std::copy_n(bias_values, out_width, y1);
    std::copy_n(bias_values, out_width, y2);
    std::copy_n(bias_values, out_width, y3);
    for (std::int64_t c = 0; c < in_width; ++c) {
      const float* __restrict w = weights + c * out_width;
      const float a0 = x0[c];
      const float a1 = x1[c];
      const float a2 = x2[c];
      const float a3 = x3[c];
      for (std::int64_t o = 0; o < out_width; ++o) {
        const float wo = w[o];
        y0[o] += wo * a0;
        y1[o] += wo * a1;
        y2[o] += wo * a2;
        y3[o] += wo * a3;
      }
    }
  }
  for (; row < rows; ++row) {
    float* __restrict y = outputs + row * out_width;
    const float* x = inputs + row * in_width;
    std::copy_n(bias_values, out_width, y);
    for (std::int64_t c = 0; c < in_width; ++c) {
      const float* __restrict w = weights + c * out_width;
      const float a = x[c];
      for (std::int64_t o = 0; o < out_width; ++o) {
        y[o] += w[o] * a;
      }
    }
  }
}

// max(v, 0) that keeps NaN: a comparison with NaN is false, so NaN passes.
void Rectify(float* values, std::int64_t count) {
  for (std::int64_t index = 0; index < count; ++index) {
    const float value = values[index];
    values[index] = value < 0.0f ? 0.0f : value;
  }
}

float OrderProbability(float z) {
  const float t = std::exp(-z);
  const float p = 1.0f / (t + 1.0f);
  if (std::isnan(p)) {
    return kOrderNanReplacement;
  }
  if (p < kOrderClampMin) {
    return kOrderClampMin;
  }
  return std::min(p, kOrderClampMax);
}

}  // namespace

ForwardScratch::ForwardScratch(const ShaperNet::Impl& network, std::int64_t rows)
    : ping(static_cast<std::size_t>(rows * network.widest_activation)),
      pong(static_cast<std::size_t>(rows * network.widest_activation)) {}

void ForwardRows(const ShaperNet::Impl& network, const float* inputs, std::int64_t rows,
                 float* order_out, float* mode_out, ForwardScratch& scratch) {
  const float* current = inputs;
  float* next = scratch.ping.data();
  float* spare = scratch.pong.data();
  for (std::size_t layer = 0; layer < network.body_layers.size(); ++layer) {
    LinearRows(network.body_columns[layer], network.body_layers[layer].bias, current, rows, next);
    Rectify(next, rows * network.body_columns[layer].rows());
    current = next;
    std::swap(next, spare);
  }
  LinearRows(network.order_columns, network.order_head.bias, current, rows, order_out);
  const std::int64_t order_count = rows * network.order_columns.rows();
  for (std::int64_t index = 0; index < order_count; ++index) {
    order_out[index] = OrderProbability(order_out[index]);
  }
  LinearRows(network.mode_columns, network.mode_head.bias, current, rows, mode_out);
}

}  // namespace vantrel::control::model::detail
