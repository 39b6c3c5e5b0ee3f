// Shared modes across axes under a SharedImpulsePolicy, and the latch that
// keeps the shared set stable over one motion.

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime_checks.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"

namespace vantrel::control::runtime {
namespace {

using checks::RequireArgument;
using checks::RequireShape;

// Operational bounds from the service. CombineOperationalModes uses only the frequency floor and
// the damping ceiling, while the latch also applies the damping floor.
constexpr double kMinWn = ModalInferenceService::kMinOperationalCombinedWnRadPerS;
constexpr double kMinZeta = ModalInferenceService::kMinOperationalCombinedZeta;
constexpr double kMaxZeta = ModalInferenceService::kMaxOperationalCombinedZeta;

void RequireAxisCount(const std::vector<RowMajorMatrix>& axis_params, std::uint64_t num_axes) {
  RequireShape(axis_params.size() == num_axes, "axis_params length must match num_axes");
}

// Copies every mode of one axis and tags each row with its source: column 0 is the axis and column
// 1 the row. Axis 2 with three modes gets sources (2,0), (2,1), (2,2). The shape is checked later,
// in StabilizeSharedModes.
SharedModalParams WholeAxis(const RowMajorMatrix& params, std::size_t axis) {
  SharedModalParams shared{params, RowMajorMatrix(params.rows(), 2)};
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    shared.sources(row, 0) = static_cast<double>(axis);
    shared.sources(row, 1) = static_cast<double>(row);
  }
  return shared;
}

// A NaN in either value fails every comparison, so it counts as not operational.
bool OperationalForLatch(double frequency, double damping) {
  return frequency >= kMinWn && damping >= kMinZeta && damping <= kMaxZeta;
}

}  // namespace

// Only the MAX_DELAY_AXIS policy consults this evaluator; an empty callable is refused here rather
// than failing when called.
void ModalInferenceService::SetDelayEvaluator(DelayEvaluator delay_evaluator) {
  RequireArgument(static_cast<bool>(delay_evaluator), "delay evaluator must be callable",
                  "delay_evaluator");
  delay_evaluator_ = std::move(delay_evaluator);
}

// Under PER_AXIS the input comes back untouched and the latch is neither read nor updated. Under
// any other policy, each axis gets an identical copy of the one stabilized shared set.
std::vector<RowMajorMatrix> ModalInferenceService::SharedParamsForAxes(
    const std::vector<RowMajorMatrix>& axis_params) {
  RequireAxisCount(axis_params, num_axes_);
  if (shared_impulse_policy_ == SharedImpulsePolicy::PER_AXIS) {
    return axis_params;
  }
  SharedModalParams shared = SharedParamsWithSourcesForAxes(axis_params);
  return std::vector<RowMajorMatrix>(static_cast<std::size_t>(num_axes_), shared.params);
}

// Picks modes by policy and always passes them through the latch, so each call under a shared
// policy advances latch state. PER_AXIS throws here because it has no single shared provenance.
SharedModalParams ModalInferenceService::SharedParamsWithSourcesForAxes(
    const std::vector<RowMajorMatrix>& axis_params) {
  RequireAxisCount(axis_params, num_axes_);
  SharedModalParams chosen;
  switch (shared_impulse_policy_) {
    case SharedImpulsePolicy::COMBINE_ALL_MODES:
      chosen = CombineOperationalModes(axis_params);
      break;
    case SharedImpulsePolicy::MAX_DELAY_AXIS: {
      RequireArgument(static_cast<bool>(delay_evaluator_),
                      "max_delay_axis requires a delay evaluator");
      std::size_t chosen_axis = 0;
      std::size_t largest_delay = 0;
      for (std::size_t axis = 0; axis < axis_params.size(); ++axis) {
        // With delays 3, 7, 7 on three axes, axis 1 is chosen, since a later axis must be strictly
        // larger to win.
        const std::size_t delay = delay_evaluator_(axis_params[axis]);
        // The first axis wins a tie.
        if (axis == 0 || delay > largest_delay) {
          chosen_axis = axis;
          largest_delay = delay;
        }
      }
      chosen = WholeAxis(axis_params[chosen_axis], chosen_axis);
      break;
    }
    case SharedImpulsePolicy::AXIS0:
      chosen = WholeAxis(axis_params[0], 0);
      break;
    case SharedImpulsePolicy::PER_AXIS:
    default:
      throw native::InvalidArgumentError("shared provenance is unavailable for per_axis policy",
                                         std::nullopt);
  }
  return StabilizeSharedModes(chosen.params, chosen.sources);
}

// Collects the qualifying modes of each axis, in row order, each tagged with its (axis, row)
// source. Axis 0 with two qualifying modes and axis 1 with none gives three rows, sourced (0,0),
// (0,1), (1,0). Damping below kMinZeta passes here and is clamped by the latch.
SharedModalParams ModalInferenceService::CombineOperationalModes(
    const std::vector<RowMajorMatrix>& axis_params) {
  std::vector<Eigen::Index> axis_of;
  std::vector<Eigen::Index> row_of;
  for (std::size_t axis = 0; axis < axis_params.size(); ++axis) {
    const RowMajorMatrix& params = axis_params[axis];
    RequireShape(params.rows() >= 1 && params.cols() == 2,
                 "axis modal parameters must be nonempty [modes, 2]");
    bool any = false;
    for (Eigen::Index row = 0; row < params.rows(); ++row) {
      // Only modes that vibrate fast and lightly damped enough to matter; a
      // value that is not finite describes no mode.
      if (std::isfinite(params(row, 0)) && std::isfinite(params(row, 1)) &&
          params(row, 0) >= kMinWn && params(row, 1) <= kMaxZeta) {
        axis_of.push_back(static_cast<Eigen::Index>(axis));
        row_of.push_back(row);
        any = true;
      }
    }
    if (!any) {
      // Every axis contributes at least one mode.
      axis_of.push_back(static_cast<Eigen::Index>(axis));
      row_of.push_back(0);
    }
  }
  const auto count = static_cast<Eigen::Index>(axis_of.size());
  SharedModalParams combined{RowMajorMatrix(count, 2), RowMajorMatrix(count, 2)};
  for (Eigen::Index mode = 0; mode < count; ++mode) {
    const auto axis = static_cast<std::size_t>(axis_of[static_cast<std::size_t>(mode)]);
    const Eigen::Index row = row_of[static_cast<std::size_t>(mode)];
    combined.params.row(mode) = axis_params[axis].row(row);
    combined.sources(mode, 0) = static_cast<double>(axis);
    combined.sources(mode, 1) = static_cast<double>(row);
  }
  return combined;
}

// The first call fixes the mode count and each mode's (axis, row) source. Later calls refresh each
// latched mode from the input row with that source, wherever it sits and however many rows the
// input has. A mode is frozen when its source vanishes, its value is not finite, or it falls
// outside the operational bounds. Members are written only at the end, so a throw leaves the latch
// unchanged.
SharedModalParams ModalInferenceService::StabilizeSharedModes(const RowMajorMatrix& shared_params,
                                                              const RowMajorMatrix& sources) {
  RequireShape(shared_params.rows() >= 1 && shared_params.cols() == 2 &&
                   sources.rows() == shared_params.rows() && sources.cols() == 2,
               "shared parameters and sources must match nonempty [modes, 2]");
  RowMajorMatrix candidate;
  std::vector<bool> frozen;
  RowMajorMatrix latched;
  if (!latched_mode_count_.has_value()) {
    const auto modes = static_cast<std::size_t>(shared_params.rows());
    candidate = shared_params;
    latched = shared_params;
    frozen.assign(modes, false);
    // Committed below, together with the rest, once nothing can throw.
  } else {
    const std::size_t modes = *latched_mode_count_;
    // The latch members are only ever written together below, so any mismatch means inconsistent
    // state rather than bad input.
    if (!latched_shared_params_.has_value() || !latched_sources_.has_value() ||
        latched_mode_frozen_.size() != modes ||
        latched_shared_params_->rows() != static_cast<Eigen::Index>(modes) ||
        latched_sources_->rows() != static_cast<Eigen::Index>(modes)) {
      throw native::Error(native::ErrorCode::Internal, "shared modal latch state is incomplete",
                          std::nullopt, std::nullopt);
    }
    latched = *latched_shared_params_;
    candidate = latched;
    // Frozen flags carry over, so a mode once frozen never takes new values again.
    frozen = latched_mode_frozen_;
    for (std::size_t mode = 0; mode < modes; ++mode) {
      const auto latched_row = static_cast<Eigen::Index>(mode);
      bool found = false;
      // The first input row whose source matches exactly wins.
      for (Eigen::Index row = 0; row < sources.rows(); ++row) {
        if (sources(row, 0) == (*latched_sources_)(latched_row, 0) &&
            sources(row, 1) == (*latched_sources_)(latched_row, 1)) {
          candidate.row(latched_row) = shared_params.row(row);
          found = true;
          break;
        }
      }
      if (!found) {
        // The source mode is gone: this shared mode stays where it was.
        frozen[mode] = true;
      }
    }
  }
  const bool first_latch = !latched_mode_count_.has_value();
  for (Eigen::Index mode = 0; mode < candidate.rows(); ++mode) {
    const auto index = static_cast<std::size_t>(mode);
    if (frozen[index]) {
      candidate.row(mode) = latched.row(mode);
      continue;
    }
    double& frequency = candidate(mode, 0);
    double& damping = candidate(mode, 1);
    if (!std::isfinite(frequency) || !std::isfinite(damping)) {
      // A value that is not finite makes no mode (ModalParamsAreValid calls
      // it invalid, and the per-axis path replaces it): it never reaches a
      // shaper. The shared mode keeps the value it was latched with; a mode
      // latched now has none, and takes the operational bounds.
      frozen[index] = true;
      if (!first_latch) {
        candidate.row(mode) = latched.row(mode);
        continue;
      }
      frequency = kMinWn;
      damping = kMinZeta;
    } else if (!OperationalForLatch(frequency, damping)) {
      frequency = std::max(frequency, kMinWn);
      damping = std::clamp(damping, kMinZeta, kMaxZeta);
      frozen[index] = true;
    }
    // A lost source on a later call falls back to the value recorded here.
    latched.row(mode) = candidate.row(mode);
  }

  // Sources are recorded only on the first latch; later calls keep matching against that
  // provenance.
  if (first_latch) {
    latched_mode_count_ = static_cast<std::size_t>(shared_params.rows());
    latched_sources_ = sources;
  }
  latched_shared_params_ = std::move(latched);
  latched_mode_frozen_ = std::move(frozen);
  last_valid_shared_ = candidate;
  // The returned sources are the latched ones, so a frozen mode may name a row absent from this
  // call's input.
  return SharedModalParams{std::move(candidate), *latched_sources_};
}

}  // namespace vantrel::control::runtime
