#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "vantrel/control/model/export.hpp"
#include "vantrel/control/model/feature_schema.hpp"
#include "vantrel/control/model/shaper_net.hpp"

namespace vantrel::control::model {

// Outputs of one feature matrix: row a belongs to axis a.
struct ModelBatchOutputs {
  RowMajorMatrixF order_probabilities;  // [axes, 1], within [1e-6, 0.999999]
  RowMajorMatrixF mode_parameters;      // [axes, 4], the mode head's raw outputs
};

// Outputs of a sequence of feature matrices: entry s belongs to sample s.
struct ModelSequenceOutputs {
  std::vector<RowMajorMatrixF> order_probabilities;
  std::vector<RowMajorMatrixF> mode_parameters;
};

class ModelWorkspace;

// A loaded shaper model: the runtime feature schema of its manifest and one
// network per axis. Immutable once loaded: any number of threads may run
// inference on one bundle at once, each with a workspace of its own.
class VANTREL_MODEL_API ModelBundle {
 public:
  struct Impl;

  explicit ModelBundle(std::unique_ptr<Impl> impl);
  ~ModelBundle();
  ModelBundle(ModelBundle&& other) noexcept;
  ModelBundle& operator=(ModelBundle&& other) noexcept;
  ModelBundle(const ModelBundle&) = delete;
  ModelBundle& operator=(const ModelBundle&) = delete;

  // Reads and strictly checks "model_bundle.json" and the network weights it
  // names. Throws the error family with the artifact path in the message and
  // a JSON pointer as field.
  static ModelBundle Load(const std::filesystem::path& directory);

  std::int64_t axis_count() const noexcept;
  const ShaperRuntimeFeatureSchema& feature_schema() const noexcept;

  // Runs network a on row a of features [axes, input_features], in float32.
  // Throws InvalidShapeError for a workspace of another bundle (checked
  // first) and for features of the wrong extents.
  ModelBatchOutputs InferBatch(const RowMajorMatrixF& features, ModelWorkspace& workspace) const;

  // InferBatch on every sample in order, with the same results sample by
  // sample. An empty sequence is not checked at all.
  ModelSequenceOutputs InferSequence(const std::vector<RowMajorMatrixF>& samples,
                                     ModelWorkspace& workspace) const;

 private:
  friend class ModelWorkspace;
  std::unique_ptr<Impl> impl_;
};

// Ties inference calls to one bundle. It holds no scratch memory; it only
// records which bundle (its private record, so moves of the bundle keep it
// valid) it was made for.
class VANTREL_MODEL_API ModelWorkspace {
 public:
  struct Impl;

  explicit ModelWorkspace(const ModelBundle& bundle);
  ~ModelWorkspace();
  ModelWorkspace(ModelWorkspace&& other) noexcept;
  ModelWorkspace& operator=(ModelWorkspace&& other) noexcept;
  ModelWorkspace(const ModelWorkspace&) = delete;
  ModelWorkspace& operator=(const ModelWorkspace&) = delete;

 private:
  friend class ModelBundle;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::model
