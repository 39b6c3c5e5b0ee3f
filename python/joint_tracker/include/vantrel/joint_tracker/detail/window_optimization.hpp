#pragma once

// The building blocks shared by the streaming and the whole-trajectory
// optimiser: option checks, the input basis and Hessian of a window, the
// window QP, reference extraction and the output trajectory.

#include <cstdint>
#include <vector>

#include "vantrel/joint_tracker/config.hpp"
#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"
#include "vantrel/joint_tracker/detail/matrix.hpp"
#include "vantrel/joint_tracker/detail/transfer_function.hpp"
#include "vantrel/joint_tracker/joint_trajectory.hpp"

namespace vantrel::joint_tracker::detail {

// The most lifted samples L (impulse horizon plus apply length) of one
// window problem. Each modelled axis holds dense L x L prediction and Hessian
// matrices and solves a QP in L dense variables, so a window costs time in
// L^3 and memory in L^2, in native code that Ctrl-C cannot stop. Realistic
// joint loops (6 to 20 Hz, damping ratio 0.1 or more, sampled at 250 Hz to
// 1 kHz) need at most L = 4966 with the default options (6 Hz, 0.1, 1 kHz:
// one window takes about 27 s and 2.3 GB there, nearly all of it in the conic
// solver's dense factorisations); a 1 Hz loop with damping ratio 0.02 at
// 250 Hz never settles within the default 5000 impulse samples and would need
// 8748.
inline constexpr std::int32_t kMaxPredictionSamples = 6000;

// The same limit under basis_mode "truncated_svd": its window QP bounds every
// lifted command through the dense L x r basis, so its program has dense
// constraint rows and costs far more per sample than the identity basis's
// (6 Hz, 0.1: 14 s at L = 1295 (250 Hz), 26 s at 1566, 44 s at 1832, about
// 12 minutes and 10 GB at 4966). Realistic loops at 250 Hz fit.
inline constexpr std::int32_t kMaxReducedBasisPredictionSamples = 1400;

// The window limit that applies under the options' basis mode.
std::int32_t PredictionSampleLimit(const JointTrackerOptimizerOptions& options);

// The most impulse-response samples a horizon estimate may compute and hold
// (max_impulse_samples); far beyond any horizon a window can use.
inline constexpr std::int32_t kMaxImpulseSamples = 65536;

// The highest transfer-function order the optimisers take: discretisation
// and the prediction matrices cost the cube of the order per step, and
// measured joint loops are of order 2 to 6.
inline constexpr std::uint64_t kMaxModelOrder = 32;

struct AxisOptimizationReport {
  std::int32_t axis = 0;
  bool optimized = false;           // the axis had a model
  bool input_bound_active = false;  // the largest |command| reached the bound (less 1e-10)
  std::int32_t horizon_samples = 0;
  std::int32_t n_apply_samples = 0;
  std::int32_t prediction_samples = 0;
  double input_bound = 0.0;
  double unconstrained_peak = 0.0;  // largest |command| of the unconstrained minimisers
};

struct OptimizationResult {
  JointTrajectory trajectory;  // the commands
  std::vector<AxisOptimizationReport> axis_reports;  // one per joint
};

struct InputBasis {
  bool reduced = false;
  Matrix basis;          // L x r, only when reduced
  Matrix reduced_input;  // L x r = lifted input x basis, only when reduced
  Matrix hessian;        // L x L, or r x r when reduced
};

// Throws std::invalid_argument naming the first invalid field; also for
// options whose shortest possible window exceeds kMaxPredictionSamples.
void ValidateOptimizerOptions(const JointTrackerOptimizerOptions& options, double sample_time_s);

// The model of each joint position below joint_count; the first model of a
// repeated axis wins, models of other axes are ignored.
std::vector<const JointAxisRuntimeModel*> IndexModelsByAxis(const std::vector<JointAxisRuntimeModel>& models,
                                                            std::uint64_t joint_count);

// n_apply_scale x (n_apply_horizon_scale x horizon), truncated, at least 1.
std::int32_t AxisApplyLength(const JointTrackerOptimizerOptions& options, std::int32_t horizon_samples);

// max(apply + horizon, 2). Throws std::invalid_argument, naming the axis,
// its horizon and the window length, above kMaxPredictionSamples.
std::int32_t PredictionLength(std::int32_t axis, std::int32_t apply_samples, std::int32_t horizon_samples,
                              std::int32_t limit = kMaxPredictionSamples);

// The continuous realisation of an axis model. Throws std::invalid_argument
// for an order above kMaxModelOrder, before building anything.
StateSpaceModel RealizeAxisModel(const JointAxisRuntimeModel& model);

// The impulse horizon of an axis model (EstimateImpulseHorizon with the
// options' parameters), for a loop that settles; `continuous` is
// RealizeAxisModel's controllable canonical form, whose first row holds the
// denominator. Whether the loop can settle is judged on the denominator's
// coefficients (CountRootsAgainstImaginaryAxis), which a root finder could
// not do at every order the reader allows; the eigenvalues of the
// realisation only name a pole in the message where they agree. Refused,
// naming the axis: a pole in the right half-plane (unstable), at 0 (an
// integrator), on the imaginary axis (an undamped oscillation), or so close
// to it that its decay over a sample, e^(Re(p) T), rounds to 1; a
// realisation whose zero-order hold has a pole outside the unit circle (its
// poles all decay, but the hold loses them to rounding and would predict a
// growing response); and one whose response, not settled within
// max_impulse_samples, does not settle within kMaxImpulseSamples either
// (too slow). Such a horizon would stop at max_impulse_samples on a response
// still far from settled, and every window would plan commands for a model
// it truncates, at the cost of the largest windows. A model that is not
// finite is left to the discretisation, which refuses it.
std::int32_t SettlingImpulseHorizon(std::int32_t axis, const StateSpaceModel& continuous,
                                    const JointTrackerOptimizerOptions& options, double sample_time_s);

// Blend length of a window: round(scale x apply) (half away from zero), at
// most apply_samples.
std::int32_t OverlapLength(double window_overlap_scale, std::int32_t apply_samples);

InputBasis BuildInputBasis(const Matrix& lifted_input, const JointTrackerOptimizerOptions& options);

// hessian += weight x (D B)'(D B), D the first (order 1) or second (order 2)
// difference operator on the lifted samples.
void AddDifferencePenalty(Matrix& hessian, const Matrix& basis, int order, double weight);

// The L lifted deviation commands minimising 1/2 |G u + e|^2 + 1/2 lam_u |u|^2
// (plus the reduced-basis terms) within [lower, upper]; the first window pins
// the first command to the origin.
std::vector<double> SolveWindowQp(const Matrix& lifted_input, const InputBasis& input_basis,
                                  const std::vector<double>& residual, double* peak, bool first_window, double lower,
                                  double upper);

std::vector<double> ExtractAxisColumn(const JointTrajectory& trajectory, std::uint64_t axis);

// Exactly `length` values from `start`, padded with the last one taken.
std::vector<double> ExtractReferenceSegment(const std::vector<double>& values, std::uint64_t start,
                                            std::uint64_t length);

// Central differences inside, one-sided at the ends; zeros for one row.
std::vector<std::vector<double>> FiniteDifferenceRows(const std::vector<std::vector<double>>& rows,
                                                      double sample_time_s);

// Commands with finite-difference velocities and accelerations at the
// reference's first time stamps.
JointTrajectory BuildOutputTrajectory(const JointTrajectory& reference,
                                      const std::vector<std::vector<double>>& command_rows, double sample_time_s);

}  // namespace vantrel::joint_tracker::detail
