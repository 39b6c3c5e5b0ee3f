#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/runtime/base_shaper_diagnostics.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"

namespace vantrel::control::runtime {

using DelayVector = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;

// Rows are output samples, columns axes.
struct SharedAxisShapedSequence {
  RowMajorMatrix values;
  RowMajorMatrix velocities;
  RowMajorMatrix accelerations;
  DelayVector delay_samples;
};

// Shapes a multi-axis command with one ZVD impulse shared by all axes; every
// command sample brings the modal parameters that hold for all its axes. The
// histories of all axes live in one ring of rows, so a push writes one row and
// moves the head. Same impulse reuse, start, derivative and tail rules as
// BaseShaper; diagnostics count shaped and tail samples times axes. Use from
// one thread at a time. A moved-from session holds no state: it may be
// destroyed or assigned to, and any other call throws std::logic_error.
class SharedAxisShaperSession {
 public:
  SharedAxisShaperSession(std::int64_t axis_count, double sample_time_s,
                          std::optional<std::int64_t> max_delay_samples);
  ~SharedAxisShaperSession();
  SharedAxisShaperSession(SharedAxisShaperSession&& other) noexcept;
  SharedAxisShaperSession& operator=(SharedAxisShaperSession&& other) noexcept;
  SharedAxisShaperSession(const SharedAxisShaperSession&) = delete;
  SharedAxisShaperSession& operator=(const SharedAxisShaperSession&) = delete;

  std::int64_t axis_count() const;
  DelayVector delay_samples_by_axis() const;
  // The newest input row; empty before the first row since construction or reset.
  Eigen::VectorXd held_inputs() const;
  BaseShaperDiagnostics diagnostics() const;

  // Row i of command is shaped with shared_modal_parameters_by_sample[i]; the
  // session always continues its stream.
  SharedAxisShapedSequence ShapeTrajectory(
      const RowMajorMatrix& command,
      const std::vector<RowMajorMatrix>& shared_modal_parameters_by_sample);
  // The same shaping, with the same results, state and counters, written into
  // caller storage: values, velocities and accelerations of command's shape
  // and one delay per row, none of them overlapping command or one another.
  void ShapeTrajectory(const Eigen::Ref<const RowMajorMatrix>& command,
                       const std::vector<RowMajorMatrix>& shared_modal_parameters_by_sample,
                       Eigen::Ref<RowMajorMatrix> values, Eigen::Ref<RowMajorMatrix> velocities,
                       Eigen::Ref<RowMajorMatrix> accelerations,
                       Eigen::Ref<DelayVector> delay_samples);
  SharedAxisShapedSequence Finalize(std::optional<std::int64_t> sample_count);
  void ResetState();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::runtime
