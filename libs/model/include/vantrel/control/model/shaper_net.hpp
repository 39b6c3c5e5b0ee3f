#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/model/export.hpp"

namespace vantrel::control::model {

using RowMajorMatrixF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using VectorF = Eigen::Matrix<float, Eigen::Dynamic, 1>;

enum class ShaperLayerKind : std::int32_t {
  LINEAR_RELU = 0,  // a linear map followed by the rectifier
};

// One body layer: weight [out_features, in_features] (row o holds the weights
// of output o) and bias [out_features].
struct ShaperDenseLayer {
  ShaperLayerKind kind = ShaperLayerKind::LINEAR_RELU;
  RowMajorMatrixF weight;
  VectorF bias;
};

// A linear head with the same layout as a body layer and no activation of its
// own (the order head's logistic post-processing is part of the forward pass).
struct ShaperLinearHead {
  RowMajorMatrixF weight;
  VectorF bias;
};

class ModelBundle;

// The per-axis feed-forward network: a ReLU body, an order head and a mode
// head. Checked on construction and immutable afterwards, so one network may
// be read from several threads at once. It is evaluated by ModelBundle.
class VANTREL_MODEL_API ShaperNet {
 public:
  struct Impl;

  // Throws InvalidArgumentError for a non-positive input width and
  // InvalidShapeError when the layers and heads do not chain.
  ShaperNet(std::int64_t input_feature_count, std::vector<ShaperDenseLayer> body_layers,
            ShaperLinearHead order_head, ShaperLinearHead mode_head);
  ~ShaperNet();
  ShaperNet(ShaperNet&& other) noexcept;
  ShaperNet& operator=(ShaperNet&& other) noexcept;
  ShaperNet(const ShaperNet&) = delete;
  ShaperNet& operator=(const ShaperNet&) = delete;

  std::int64_t input_feature_count() const noexcept;
  std::int64_t order_feature_count() const noexcept;
  std::int64_t mode_feature_count() const noexcept;

 private:
  friend class ModelBundle;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::model
