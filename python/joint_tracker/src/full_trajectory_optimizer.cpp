/*
 * Turns a joint reference trajectory into per-axis commands by receding-horizon optimisation
 * against each axis's identified model, then post-processes them. OptimizeFullTrajectory realises
 * and discretises each modelled axis and solves one bounded window QP at each step of the shared
 * apply length. It simulates the axis state from the committed commands and keeps every window's
 * full solution. BlendWindowSolutions can then average those solutions where they overlap, and
 * SmoothCommandIncrements filters the sample-to-sample increments. Axes without a model pass
 * through unchanged.
 */
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "vantrel/joint_tracker/detail/transfer_function.hpp"

namespace vantrel::joint_tracker::detail {

// Replaces each covered sample by the weighted mean of every window's value there. Each window
// contributes at most apply + overlap samples, ramping up over its first min(m, overlap) samples
// and down from apply − overlap onward. Example with apply 4, overlap 2 and a six-sample window:
// the up-ramp gives 1/3 and 2/3, the down-ramp gives 1, 0.8, 0.6, 0.4 from index 2, and the
// minimum of the two yields weights 1/3, 2/3, 1, 0.8, 0.6, 0.4.
void BlendWindowSolutions(std::vector<double>& command, const std::vector<WindowSolution>& windows, std::int32_t apply,
                  std::int32_t overlap) {
  const std::uint64_t count = command.size();
  // An overlap below 1 is treated as 1, so the up-ramp always covers at least one sample.
  const auto d = static_cast<std::uint64_t>(std::max<std::int32_t>(overlap, 1));
  const auto c = static_cast<std::uint64_t>(apply);
  const std::uint64_t span = c + d;
  const std::uint64_t ramp_start = c > d ? c - d : 0;
  std::vector<double> numerator(count, 0.0);
  std::vector<double> denominator(count, 0.0);
  std::vector<double> weights;
  for (const WindowSolution& window : windows) {
    if (window.start >= count) continue;
    const std::uint64_t m = std::min({count - window.start, static_cast<std::uint64_t>(window.commands.size()), span});
    if (m == 0) continue;
    weights.assign(m, 1.0);
    const std::uint64_t p = std::min(m, d);
    for (std::uint64_t j = 0; j < p; ++j) weights[j] = static_cast<double>(j + 1) / static_cast<double>(p + 1);
    if (m > ramp_start) {
      const std::uint64_t q = m - ramp_start;
      const double steps = static_cast<double>(q + 1);
      for (std::uint64_t k = 0; k < q; ++k) {
        // Works out to (q + 1 − k)/(q + 1): 1 at the first ramp sample, falling to 2/(q + 1) at
        // the last, never reaching zero.
        const double ramp = 1.0 / steps + (1.0 - static_cast<double>(k + 1) / steps);
        weights[ramp_start + k] = std::min(weights[ramp_start + k], ramp);
      }
    }
    for (std::uint64_t k = 0; k < m; ++k) {
      const std::uint64_t t = window.start + k;
      numerator[t] = std::fma(weights[k], window.commands[k], numerator[t]);
      denominator[t] += weights[k];
    }
  }
  for (std::uint64_t t = 0; t < count; ++t) {
    // Samples that no window reaches keep their incoming value instead of being divided by zero.
    if (denominator[t] > 1e-12) command[t] = numerator[t] / denominator[t];
  }
}

// Hann-filters the first differences of the command and re-integrates them from command[0], so the
// first sample is kept. The window is forced odd (window_samples | 1) and capped at the largest
// odd count not above the number of increments. Example: 4 samples over 4 increments gives 5,
// capped to 3, whose taps 0, 1, 0 leave the command as it was.
void SmoothCommandIncrements(std::vector<double>& command, std::int32_t window_samples) {
  const std::size_t count = command.size();
  if (count < 3 || window_samples < 2) return;
  const std::int64_t l = static_cast<std::int64_t>(count) - 1;
  if (l < 3) return;
  std::vector<double> increments(static_cast<std::size_t>(l));
  for (std::int64_t t = 0; t < l; ++t) increments[t] = command[t + 1] - command[t];
  const std::int64_t largest_odd = l % 2 == 1 ? l : l - 1;
  const std::int64_t w = std::min<std::int64_t>(window_samples | 1, largest_odd);
  if (w <= 2) return;
  std::vector<double> hann(static_cast<std::size_t>(w));
  double sum = 0.0;
  for (std::int64_t k = 0; k < w; ++k) {
    hann[k] = std::fma(std::cos((static_cast<double>(k) / static_cast<double>(w - 1)) * 2.0 * std::numbers::pi), -0.5,
                       0.5);
    sum += hann[k];
  }
  if (!(sum > 0.0)) return;
  for (double& value : hann) value /= sum;
  const auto reflect = [l](std::int64_t index) {
    while (index < 0 || index >= l) index = index < 0 ? -index : 2 * (l - 1) - index;
    return index;
  };
  std::vector<double> out(count);
  out[0] = command[0];
  for (std::int64_t t = 0; t < l; ++t) {
    double smoothed = 0.0;
    for (std::int64_t k = 0; k < w; ++k) smoothed = std::fma(hann[k], increments[reflect(t + k - w / 2)], smoothed);
    out[t + 1] = out[t] + smoothed;
  }
  command = std::move(out);
}

OptimizationResult OptimizeFullTrajectory(const JointTrajectory& reference,
                                          const std::vector<JointAxisRuntimeModel>& models,
                                          const JointTrackerOptimizerOptions& options, double sample_time_s) {
  ValidateOptimizerOptions(options, sample_time_s);
  // An empty reference is returned as it is, with no reports at all.
  if (reference.sample_count() == 0) return OptimizationResult{reference, {}};
  const std::uint64_t joints = reference.joint_count();
  const std::uint64_t count = reference.sample_count();
  const std::vector<const JointAxisRuntimeModel*> by_axis = IndexModelsByAxis(models, joints);

  std::vector<AxisOptimizationReport> reports(joints);
  std::vector<StateSpaceModel> continuous(joints);
  // The apply length is the smallest over all modelled axes, so every axis advances its windows in
  // the same sample steps.
  std::int32_t common = std::numeric_limits<std::int32_t>::max();
  bool any_model = false;
  for (std::uint64_t i = 0; i < joints; ++i) {
    reports[i].axis = static_cast<std::int32_t>(i);
    reports[i].optimized = by_axis[i] != nullptr;
    if (by_axis[i] == nullptr) continue;
    continuous[i] = RealizeAxisModel(*by_axis[i]);
    reports[i].horizon_samples = SettlingImpulseHorizon(reports[i].axis, continuous[i], options, sample_time_s);
    common = std::min(common, AxisApplyLength(options, reports[i].horizon_samples));
    any_model = true;
  }
  // With no modelled axis, every report has optimized false and the reference is returned
  // unchanged.
  if (!any_model) return OptimizationResult{reference, std::move(reports)};
  const auto apply = static_cast<std::uint64_t>(common);
  // Every window length is checked before any axis is optimised.
  for (std::uint64_t i = 0; i < joints; ++i) {
    if (by_axis[i] == nullptr) continue;
    reports[i].prediction_samples =
        PredictionLength(reports[i].axis, common, reports[i].horizon_samples, PredictionSampleLimit(options));
  }

  std::vector<std::vector<double>> rows(count, std::vector<double>(joints, 0.0));
  for (std::uint64_t i = 0; i < joints; ++i) {
    const std::vector<double> column = ExtractAxisColumn(reference, i);
    if (by_axis[i] == nullptr) {
      for (std::uint64_t k = 0; k < count; ++k) rows[k][i] = column[k];
      continue;
    }
    AxisOptimizationReport& report = reports[i];
    const StateSpaceModel discrete = DiscretizeZeroOrderHold(continuous[i], sample_time_s);
    const std::int32_t prediction_samples = report.prediction_samples;
    const auto horizon = static_cast<std::uint64_t>(prediction_samples);

    // Commands are solved in deviation from the first reference sample, with the simulated state
    // starting at zero; the origin is added back at the end.
    const double origin = column[0];
    std::vector<double> deviation(count);
    double largest_deviation = 0.0;
    for (std::uint64_t k = 0; k < count; ++k) {
      deviation[k] = column[k] - origin;
      largest_deviation = std::max(largest_deviation, std::abs(deviation[k]));
    }
    // Example: a largest deviation of 0.2 with input_bound_scale 1.5 gives a bound of 0.3; a flat
    // reference falls back to the 1e-4 floor.
    const double bound = std::max(options.input_bound_scale * largest_deviation, 1e-4);

    const PredictionMatrices prediction = BuildPredictionMatrices(discrete, prediction_samples);
    const InputBasis basis = BuildInputBasis(prediction.lifted_input, options);

    std::vector<double> command(count, 0.0);
    std::vector<double> state(discrete.A.rows, 0.0);
    double peak = 0.0;
    std::vector<WindowSolution> windows;
    for (std::uint64_t start = 0; start < count;) {
      const std::vector<double> segment = ExtractReferenceSegment(deviation, start, horizon);
      // The residual is the free response predicted from the current state minus the reference
      // segment, which the QP's inputs are chosen to cancel.
      std::vector<double> residual = MultiplyVector(prediction.free_response, state);
      for (std::uint64_t k = 0; k < horizon; ++k) residual[k] -= segment[k];
      std::vector<double> commands =
          SolveWindowQp(prediction.lifted_input, basis, residual, &peak, start == 0, -bound, bound);
      // Only the first `applied` commands are committed and used to advance the state by x ← A x +
      // B u; the rest of each solution is kept only for blending. The last window is cut to the
      // samples left.
      const std::uint64_t applied = std::min(count - start, apply);
      for (std::uint64_t j = 0; j < applied; ++j) {
        command[start + j] = commands[j];
        std::vector<double> next = MultiplyVector(discrete.A, state);
        for (std::size_t s = 0; s < next.size(); ++s) next[s] = std::fma(discrete.B.data[s], commands[j], next[s]);
        state = std::move(next);
      }
      windows.push_back({start, std::move(commands)});
      start += applied;
    }

    // Blending and smoothing run after the state simulation, so later windows were solved from the
    // state driven by the raw QP commands.
    if (options.is_command_window_overlap_enabled && options.window_overlap_scale > 0.0) {
      BlendWindowSolutions(command, windows, common, OverlapLength(options.window_overlap_scale, common));
    }
    SmoothCommandIncrements(command, options.output_du_smoothing_window_samples);

    double largest_command = 0.0;
    for (std::uint64_t k = 0; k < count; ++k) {
      largest_command = std::max(largest_command, std::abs(command[k]));
      rows[k][i] = command[k] + origin;
    }
    // The bound counts as active when any post-processed command comes within 1e-10 of it.
    report.input_bound_active = largest_command >= bound - 1e-10;
    report.n_apply_samples = common;
    report.prediction_samples = prediction_samples;
    report.input_bound = bound;
    report.unconstrained_peak = peak;
  }
  return OptimizationResult{BuildOutputTrajectory(reference, rows, sample_time_s), std::move(reports)};
}

}  // namespace vantrel::joint_tracker::detail
