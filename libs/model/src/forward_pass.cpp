// The float32 forward pass of one axis network over a block of input rows.
//
// Every output element is accumulated as
//   ((bias + w_0 * x_0) + w_1 * x_1) + ... + w_{n-1} * x_{n-1}
// in input order, one rounding per operation (the build never contracts to
// fused multiply-adds). The loops run across outputs, which vectorises
// without reassociating any sum, so a row gives the same bits whether it is
// evaluated alone (InferBatch) or in a block of many (InferSequence).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "shaper_net_impl.hpp"

namespace vantrel::control::model::detail {
namespace {

// Register-blocked linear map. Each block keeps a few rows by one or two
// vectors of outputs in registers while it streams the weight columns; every element
// still receives its terms one by one in input order, so the blocking (and
// the vector width the processor offers) never changes a result bit.
using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));

template <typename Vector>
inline __attribute__((always_inline)) void Load(Vector& value, const float* source) {
  std::memcpy(&value, source, sizeof(Vector));
}

template <typename Vector>
inline __attribute__((always_inline)) void Store(float* target, const Vector& value) {
  std::memcpy(target, &value, sizeof(Vector));
}

template <typename Vector, int Rows, int Count>
inline __attribute__((always_inline)) void VectorBlock(const float* weights, std::int64_t out_width,
                                                       std::int64_t first_output,
                                                       const float* bias, const float* inputs,
                                                       std::int64_t in_width, float* outputs) {
  constexpr int kLanes = sizeof(Vector) / sizeof(float);
  Vector sums[Rows][Count];
  for (int part = 0; part < Count; ++part) {
    Vector start;
    Load(start, bias + first_output + part * kLanes);
    for (int row = 0; row < Rows; ++row) {
      sums[row][part] = start;
    }
  }
  for (std::int64_t c = 0; c < in_width; ++c) {
    Vector column[Count];
    for (int part = 0; part < Count; ++part) {
      Load(column[part], weights + c * out_width + first_output + part * kLanes);
    }
    for (int row = 0; row < Rows; ++row) {
      const float input = inputs[row * in_width + c];
      for (int part = 0; part < Count; ++part) {
        sums[row][part] += column[part] * input;
      }
    }
  }
  for (int row = 0; row < Rows; ++row) {
    for (int part = 0; part < Count; ++part) {
      Store(outputs + row * out_width + first_output + part * kLanes, sums[row][part]);
    }
  }
}

template <int Rows>
inline __attribute__((always_inline)) void ScalarBlock(const float* weights,
                                                       std::int64_t out_width,
                                                       std::int64_t output, const float* bias,
                                                       const float* inputs,
                                                       std::int64_t in_width, float* outputs) {
  float sums[Rows];
  for (int row = 0; row < Rows; ++row) {
    sums[row] = bias[output];
  }
  for (std::int64_t c = 0; c < in_width; ++c) {
    const float weight = weights[c * out_width + output];
    for (int row = 0; row < Rows; ++row) {
      sums[row] += weight * inputs[row * in_width + c];
    }
  }
  for (int row = 0; row < Rows; ++row) {
    outputs[row * out_width + output] = sums[row];
  }
}

template <int Rows>
inline __attribute__((always_inline)) void RowBlock(const float* weights, std::int64_t out_width,
                                                    const float* bias, const float* inputs,
                                                    std::int64_t in_width, float* outputs) {
  std::int64_t output = 0;
  for (; output + 16 <= out_width; output += 16) {
    VectorBlock<Float8, Rows, 2>(weights, out_width, output, bias, inputs, in_width, outputs);
  }
  for (; output + 8 <= out_width; output += 8) {
    VectorBlock<Float8, Rows, 1>(weights, out_width, output, bias, inputs, in_width, outputs);
  }
  for (; output + 4 <= out_width; output += 4) {
    VectorBlock<Float4, Rows, 1>(weights, out_width, output, bias, inputs, in_width, outputs);
  }
  for (; output < out_width; ++output) {
    ScalarBlock<Rows>(weights, out_width, output, bias, inputs, in_width, outputs);
  }
}

// Compiled once more for processors with AVX2 (wider registers, the same
// operations in the same order) and chosen when the library is loaded.
__attribute__((target_clones("avx2", "default"))) void LinearRows(
    const ColMajorMatrixF& columns, const VectorF& bias, const float* inputs, std::int64_t rows,
    float* outputs) {
  const std::int64_t in_width = columns.cols();
  const std::int64_t out_width = columns.rows();
  const float* weights = columns.data();
  const float* bias_values = bias.data();
  std::int64_t row = 0;
  for (; row + 4 <= rows; row += 4) {
    RowBlock<4>(weights, out_width, bias_values, inputs + row * in_width, in_width,
                outputs + row * out_width);
  }
  for (; row < rows; ++row) {
    RowBlock<1>(weights, out_width, bias_values, inputs + row * in_width, in_width,
                outputs + row * out_width);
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

ForwardScratch::ForwardScratch(std::int64_t widest_activation, std::int64_t rows)
    : ping(static_cast<std::size_t>(rows * widest_activation)),
      pong(static_cast<std::size_t>(rows * widest_activation)) {}

void ForwardRows(const ShaperNet::Impl& network, const float* inputs, std::int64_t rows,
                 float* order_out, float* mode_out, ForwardScratch& scratch) {
  const float* current = inputs;
  float* next = scratch.ping.data();
  float* spare = scratch.pong.data();
  for (std::size_t layer = 0; layer < network.body_columns.size(); ++layer) {
    LinearRows(network.body_columns[layer], network.body_biases[layer], current, rows, next);
    Rectify(next, rows * network.body_columns[layer].rows());
    current = next;
    std::swap(next, spare);
  }
  LinearRows(network.order_columns, network.order_bias, current, rows, order_out);
  const std::int64_t order_count = rows * network.order_columns.rows();
  for (std::int64_t index = 0; index < order_count; ++index) {
    order_out[index] = OrderProbability(order_out[index]);
  }
  LinearRows(network.mode_columns, network.mode_bias, current, rows, mode_out);
}

}  // namespace vantrel::control::model::detail
