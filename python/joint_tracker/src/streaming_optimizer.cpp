/*
 * Plans joint commands for a trajectory one window at a time, carrying each modelled axis's
 * discrete state and its last plan from one call to the next. CreateStreamingOptimizerState must
 * come first: it discretizes each axis model, picks one apply length shared by all modelled axes,
 * and builds each axis's prediction matrices and input basis. Each OptimizeStreamingWindow call
 * solves a window problem per axis on the reference's deviation from its origin, blends the head
 * of the new plan into the previous plan, and advances a copy of the axis state. The copies are
 * written back only after the output trajectory is built, and axes without a model pass the
 * reference through unchanged.
 */
#include "vantrel/joint_tracker/detail/streaming_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vantrel::joint_tracker::detail {
namespace {

// x = A x + B u: the product first, then B's column times u by fma.
void AdvanceState(const StateSpaceModel& model, std::vector<double>& state, double command) {
  // B has one column, so B.data[i] is row i's entry; each element becomes B[i]*u + (A x)[i].
  std::vector<double> next = MultiplyVector(model.A, state);
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = std::fma(model.B.data[i], command, next[i]);
  state = std::move(next);
}

// Smoothstep weights from 0 to 1 over the blend length; a single 0 when the
// blend is one sample or less; none when blending is off.
std::vector<double> BlendWeights(const JointTrackerOptimizerOptions& options, std::int32_t apply_samples) {
  // The negated comparison also rejects a NaN scale; an empty result makes OptimizeStreamingWindow
  // skip blending entirely.
  if (!options.is_command_window_overlap_enabled || !(options.window_overlap_scale > 0.0)) return {};
  const std::int32_t length = OverlapLength(options.window_overlap_scale, apply_samples);
  // A single weight of 0 makes the first applied command exactly the previous plan's value for
  // that instant.
  if (length <= 1) return {0.0};
  std::vector<double> weights(static_cast<std::size_t>(length));
  for (std::int32_t j = 0; j < length; ++j) {
    // s runs evenly from 0 to 1, e.g. length 3 gives s = 0, 0.5, 1 and weights 0, 0.5, 1.
    const double s = static_cast<double>(j) / static_cast<double>(length - 1);
    weights[static_cast<std::size_t>(j)] = s * s * (3.0 - 2.0 * s);
  }
  return weights;
}

// What one window changes in an axis; committed only once every axis and the
// output trajectory have succeeded.
struct AxisUpdate {
  // Axis state after this window's applied commands, advanced from a copy of the stored state.
  std::vector<double> state;
  // The whole plan, with its head replaced by the blended commands.
  std::vector<double> planned_commands;
  // Never below the axis's stored bound, so an axis's bound can only grow across windows.
  double input_bound = 0.0;
};

}  // namespace

StreamingOptimizerState CreateStreamingOptimizerState(std::uint64_t joint_count,
                                                      const std::vector<JointAxisRuntimeModel>& models,
                                                      const JointTrackerOptimizerOptions& options,
                                                      double sample_time_s) {
  ValidateOptimizerOptions(options, sample_time_s);
  const std::vector<const JointAxisRuntimeModel*> by_axis = IndexModelsByAxis(models, joint_count);

  StreamingOptimizerState created;
  created.axes.resize(joint_count);
  // Starts at the largest int32 so the min keeps the smallest apply length of any modelled axis.
  std::int32_t common = std::numeric_limits<std::int32_t>::max();
  bool any_model = false;
  for (std::uint64_t i = 0; i < joint_count; ++i) {
    StreamingAxisState& axis = created.axes[i];
    axis.axis = static_cast<std::int32_t>(i);
    const JointAxisRuntimeModel* model = by_axis[i];
    // An axis with no model keeps only its index; every later loop skips it.
    if (model == nullptr) continue;
    const StateSpaceModel continuous = RealizeAxisModel(*model);
    axis.model = DiscretizeZeroOrderHold(continuous, sample_time_s);
    axis.has_model = true;
    axis.horizon_samples = SettlingImpulseHorizon(axis.axis, continuous, options, sample_time_s);
    common = std::min(common, AxisApplyLength(options, axis.horizon_samples));
    // A zero state: the axis starts at its origin with no motion.
    axis.state.assign(axis.model.A.rows, 0.0);
    any_model = true;
  }
  // With no modelled axis, 1 is used as the apply length.
  created.n_apply_samples = any_model ? common : 1;

  // Every window length is checked before any window's matrices are built.
  for (StreamingAxisState& axis : created.axes) {
    if (!axis.has_model) continue;
    axis.n_apply_samples = created.n_apply_samples;
    axis.prediction_samples =
        PredictionLength(axis.axis, created.n_apply_samples, axis.horizon_samples, PredictionSampleLimit(options));
  }
  for (StreamingAxisState& axis : created.axes) {
    if (!axis.has_model) continue;
    PredictionMatrices prediction = BuildPredictionMatrices(axis.model, axis.prediction_samples);
    axis.free_response = std::move(prediction.free_response);
    axis.lifted_input = std::move(prediction.lifted_input);
    axis.input_basis = BuildInputBasis(axis.lifted_input, options);
  }
  // Zero marks the next window as the first, which is passed on to the window solver.
  created.window_count = 0;
  return created;
}

OptimizationResult OptimizeStreamingWindow(const JointTrajectory& reference_window, const std::vector<double>& origins,
                                           std::uint64_t apply_samples, StreamingOptimizerState* state,
                                           const JointTrackerOptimizerOptions& options, double sample_time_s) {
  ValidateOptimizerOptions(options, sample_time_s);
  if (state == nullptr) throw std::invalid_argument("Streaming optimizer state must not be null.");
  if (reference_window.sample_count() == 0) throw std::invalid_argument("Streaming reference window must not be empty.");
  if (apply_samples == 0) throw std::invalid_argument("Streaming apply_samples must be positive.");
  if (apply_samples > reference_window.sample_count()) {
    throw std::invalid_argument("Streaming apply_samples cannot exceed the reference window.");
  }
  const std::uint64_t joint_count = reference_window.joint_count();
  if (joint_count != state->axes.size() || joint_count != origins.size()) {
    throw std::invalid_argument("Streaming optimizer axis count does not match the reference.");
  }
  // Each modelled axis plans L commands; applying more would read past them.
  for (const StreamingAxisState& axis : state->axes) {
    // E.g. an axis with 50 prediction samples rejects apply_samples of 60.
    if (axis.has_model && apply_samples > static_cast<std::uint64_t>(axis.prediction_samples)) {
      throw std::invalid_argument("Streaming apply_samples cannot exceed the prediction horizon.");
    }
  }

  // rows[j][i] is output sample j of joint i, filled per axis below.
  std::vector<std::vector<double>> rows(apply_samples, std::vector<double>(joint_count, 0.0));
  // The weights follow the state's shared apply length, not the caller's apply_samples.
  const std::vector<double> weights = BlendWeights(options, state->n_apply_samples);
  const bool first_window = state->window_count == 0;
  std::vector<AxisOptimizationReport> reports(joint_count);
  std::vector<AxisUpdate> updates(joint_count);

  for (std::uint64_t i = 0; i < joint_count; ++i) {
    const StreamingAxisState& axis = state->axes[i];
    const std::vector<double> column = ExtractAxisColumn(reference_window, i);
    AxisOptimizationReport& report = reports[i];
    report.axis = static_cast<std::int32_t>(i);
    if (!axis.has_model) {
      for (std::uint64_t j = 0; j < apply_samples; ++j) rows[j][i] = column[j];
      continue;
    }
    const auto horizon = static_cast<std::uint64_t>(axis.prediction_samples);
    std::vector<double> deviation = ExtractReferenceSegment(column, 0, horizon);
    double largest_deviation = 0.0;
    for (double& value : deviation) {
      value -= origins[i];
      largest_deviation = std::max(largest_deviation, std::abs(value));
    }
    AxisUpdate& update = updates[i];
    // E.g. scale 2, largest deviation 0.3 and stored bound 0.5 give max(0.5, 0.6) = 0.6; the 1e-4
    // floor keeps a flat reference from giving a zero bound.
    update.input_bound = std::max(axis.input_bound, std::max(options.input_bound_scale * largest_deviation, 1e-4));

    // The free response from the current state minus the wanted deviation, the part the lifted
    // input has to account for.
    std::vector<double> residual = MultiplyVector(axis.free_response, axis.state);
    for (std::uint64_t k = 0; k < horizon; ++k) residual[k] -= deviation[k];
    double peak = 0.0;
    std::vector<double> planned = SolveWindowQp(axis.lifted_input, axis.input_basis, residual, &peak, first_window,
                                                -update.input_bound, update.input_bound);
    std::vector<double> applied(planned.begin(), planned.begin() + static_cast<std::ptrdiff_t>(apply_samples));

    // Blend the head of this plan with what the previous plan held for the
    // same instants: the previous plan's commands after the ones it applied.
    const std::vector<double>& previous = axis.planned_commands;
    if (!previous.empty() && !weights.empty()) {
      // The previous window applied `offset` commands, so previous[offset + j] is what it planned
      // for this window's sample j; a 40-long plan with 10 applied overlaps by 30.
      const std::uint64_t offset = axis.planned_applied_samples;
      const std::uint64_t overlap = previous.size() > offset ? previous.size() - offset : 0;
      const std::uint64_t blended = std::min({overlap, static_cast<std::uint64_t>(applied.size()),
                                              static_cast<std::uint64_t>(weights.size())});
      for (std::uint64_t j = 0; j < blended; ++j) {
        const double v = std::fma(1.0 - weights[j], previous[offset + j], weights[j] * applied[j]);
        applied[j] = v;
        // The stored plan takes the blended values too, so the next window blends against what was
        // actually sent.
        planned[j] = v;
      }
    }

    // Works on a copy so the stored state stays unchanged until the commit below.
    update.state = axis.state;
    double largest_command = 0.0;
    for (std::uint64_t j = 0; j < apply_samples; ++j) {
      // The origin is added back, since commands were planned as deviations.
      rows[j][i] = applied[j] + origins[i];
      AdvanceState(axis.model, update.state, applied[j]);
      largest_command = std::max(largest_command, std::abs(applied[j]));
    }
    update.planned_commands = std::move(planned);

    report.optimized = true;
    // The 1e-10 tolerance counts a command sitting on the bound as active.
    report.input_bound_active = largest_command >= update.input_bound - 1e-10;
    report.horizon_samples = axis.horizon_samples;
    report.n_apply_samples = state->n_apply_samples;
    report.prediction_samples = axis.prediction_samples;
    report.input_bound = update.input_bound;
    report.unconstrained_peak = peak;
  }

  // May throw; no axis state has been written yet at this point.
  OptimizationResult result{BuildOutputTrajectory(reference_window, rows, sample_time_s), std::move(reports)};

  // Commit: a window that failed on a later axis or in the output must not
  // leave earlier axes advanced, or a retry would start from a wrong state.
  for (std::uint64_t i = 0; i < joint_count; ++i) {
    StreamingAxisState& axis = state->axes[i];
    if (!axis.has_model) continue;
    axis.state = std::move(updates[i].state);
    axis.planned_commands = std::move(updates[i].planned_commands);
    // Tells the next window how far into this plan its blend starts.
    axis.planned_applied_samples = apply_samples;
    axis.input_bound = updates[i].input_bound;
  }
  state->window_count += 1;
  return result;
}

}  // namespace vantrel::joint_tracker::detail
