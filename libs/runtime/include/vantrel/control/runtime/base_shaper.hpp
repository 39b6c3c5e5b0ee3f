#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/runtime/base_shaper_diagnostics.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"

namespace vantrel::control::runtime {

// Version of the single-axis shaper's behaviour contract.
int BaseShaperContractVersion();

struct ShapedSample {
  double value = 0.0;
  double velocity = 0.0;
  double acceleration = 0.0;
};

struct ShapedSequence {
  Eigen::VectorXd values;
  Eigen::VectorXd velocities;
  Eigen::VectorXd accelerations;
};

// Streaming ZVD input shaper for one scalar signal at a fixed sample period.
// It keeps the impulse of the last modal-parameter matrix and recomputes it
// only when the matrix changes (exact element equality), keeps the input
// history the convolution needs, and returns the shaped value with a
// finite-difference velocity and acceleration. Use from one thread at a time.
// A moved-from shaper holds no state: it may be destroyed or assigned to, and
// any other call throws std::logic_error.
class BaseShaper {
 public:
  // max_delay_samples set: the history has that fixed capacity (plus the
  // newest sample) and longer impulses are refused. Unset: the history follows
  // the current delay.
  BaseShaper(double sample_time_s, std::optional<std::int64_t> max_delay_samples);
  ~BaseShaper();
  BaseShaper(BaseShaper&& other) noexcept;
  BaseShaper& operator=(BaseShaper&& other) noexcept;
  BaseShaper(const BaseShaper&) = delete;
  BaseShaper& operator=(const BaseShaper&) = delete;

  double sample_time_s() const;
  std::optional<std::int64_t> max_delay_samples() const;
  std::int64_t delay_samples() const;
  Eigen::VectorXd impulse() const;
  std::optional<double> held_input() const;
  BaseShaperDiagnostics diagnostics() const;

  ShapedSample ShapeSample(double x, const RowMajorMatrix& frf_params);
  // Shapes with an impulse the caller computed; the parameter cache and the
  // impulse counters are left alone.
  ShapedSample ShapePreparedSample(double x, const ZvdImpulse& impulse);
  ShapedSequence ShapeTrajectory(const Eigen::VectorXd& x, const RowMajorMatrix& varying_params,
                                 bool reset);
  // The same shaping, with the same results, state and counters, written into
  // caller storage: values, velocities and accelerations hold x.size()
  // entries each and overlap neither x nor one another.
  void ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                       const RowMajorMatrix& varying_params, bool reset,
                       Eigen::Ref<Eigen::VectorXd> values, Eigen::Ref<Eigen::VectorXd> velocities,
                       Eigen::Ref<Eigen::VectorXd> accelerations);
  // varying_params holds one matrix for every sample or one per sample.
  ShapedSequence ShapeTrajectory(const Eigen::VectorXd& x,
                                 const std::vector<RowMajorMatrix>& varying_params, bool reset);
  void ResetState();
  // Emits the tail the shaping delay still owes by repeating the held input;
  // sample_count defaults to the current delay.
  std::vector<ShapedSample> Finalize(std::optional<std::int64_t> sample_count);
  ZvdImpulse ComputeZvdShaper(const RowMajorMatrix& params_array) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::runtime
