#pragma once

// The joint command stream of a NativeShaper: the shaped columns go through
// one shared-impulse session or one single-column session per axis, the other
// columns pass through unshaped. Rows continue the stream across calls until
// Reset, so a command shaped in pieces equals the same command shaped whole.

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/runtime/base_shaper_diagnostics.hpp"
#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"

namespace vantrel::control::shaper::backend {

using runtime::RowMajorMatrix;

struct ShapedRows {
  RowMajorMatrix positions;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
};

// Per-sample shaping parameters: one list per session (the shared session, or
// one per axis), each holding one (m, 2) modal matrix per sample.
using ShapingParams = std::vector<std::vector<RowMajorMatrix>>;

// The shapers' derivative rule applied to an unshaped signal:
// v = (y[k] - y[k-1]) / Ts, a = (v - (y[k] - y[k-2]) / (2 Ts)) / Ts, with the
// samples before the first one after a reset counting as that first one.
class DifferenceTracker {
 public:
  DifferenceTracker(Eigen::Index columns, double sample_time_s);
  void Reset();
  bool started() const { return started_; }
  void Push(const double* row, double* velocity, double* acceleration);

 private:
  double sample_time_s_;
  Eigen::VectorXd previous_;
  Eigen::VectorXd before_previous_;
  bool started_ = false;
};

// The derivatives of a blend y = r + w (s - r) of a raw and a shaped signal
// whose weight w changes from sample to sample. Blending the two branches'
// derivatives by the weight leaves out what the change of the weight itself
// contributes; Push adds it by the product rule in the shapers' derivative
// rule (backward differences, the acceleration half the second difference):
//   v += dw[k] d[k-1] / Ts,
//   a += (2 dw[k] (d[k-1] - d[k-2]) + (dw[k] - dw[k-1]) d[k-2]) / (2 Ts^2),
// with d = s - r and dw[k] = w[k] - w[k-1]. Where both branches' derivatives
// follow that rule, the result is exactly the rule applied to the blended
// samples. The samples before the first one after a reset count as that
// first one, as for the shapers; with a constant weight nothing is added.
class BlendDerivativeTerms {
 public:
  BlendDerivativeTerms(Eigen::Index columns, double sample_time_s);
  void Reset();
  // Adds the terms of this sample to `velocity` and `acceleration` (each
  // `columns` values, the blend of the branches' derivatives) and remembers
  // the sample; with null outputs it only remembers it.
  void Push(double weight, const double* raw, const double* shaped, double* velocity,
            double* acceleration);

 private:
  double sample_time_s_;
  Eigen::VectorXd difference_;         // d[k-1]
  Eigen::VectorXd before_difference_;  // d[k-2]
  double weight_ = 0.0;                // w[k-1]
  double before_weight_ = 0.0;         // w[k-2]
  bool started_ = false;
};

class JointStream {
 public:
  // per_axis: one session per shaped axis; otherwise one shared session over
  // the first num_axes columns, or over all of them with shapes_all_joints.
  JointStream(std::uint64_t num_joints, std::uint64_t num_axes, double sample_time_s,
              bool per_axis, bool shapes_all_joints);

  std::size_t session_count() const { return sessions_.size(); }
  void Reset();
  // The newest input row since the last reset.
  const std::optional<Eigen::VectorXd>& held_input() const { return held_input_; }

  // rows: samples by num_joints; params: session_count() lists of rows() matrices.
  ShapedRows Shape(const RowMajorMatrix& rows, const ShapingParams& params);
  // The next `count` samples with the held input repeated: the shaped
  // columns run out their impulses, the unshaped ones stand still. Empty when
  // nothing was shaped since the last reset.
  ShapedRows Finalize(std::uint64_t count);
  // Samples each column still owes before it rests: its session's delay, 0
  // for an unshaped column.
  std::vector<std::uint64_t> TailDelaySamples() const;
  runtime::BaseShaperDiagnostics diagnostics() const;

 private:
  Eigen::Index num_joints_;
  double sample_time_s_;
  bool per_axis_;
  Eigen::Index shaped_columns_;
  std::vector<runtime::SharedAxisShaperSession> sessions_;
  // The columns each session shapes, kept so that a streamed sample reuses
  // their storage.
  std::vector<RowMajorMatrix> session_inputs_;
  DifferenceTracker passthrough_;
  std::optional<Eigen::VectorXd> held_input_;
};

}  // namespace vantrel::control::shaper::backend
