// The modal inference service: construction, reset and the per-axis path from
// network outputs or fitted modes to usable per-axis modal parameters.

#include "vantrel/control/runtime/modal_inference_service.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime_checks.hpp"

namespace vantrel::control::runtime {
namespace {

using checks::RequireArgument;
using checks::RequireShape;

// Used only by BoundedInitialAxisParams; they keep a repaired axis inside the range that
// ModalParamsAreValid accepts, frequency above zero and damping strictly between 0 and 1.
constexpr double kFrequencyFloorRadPerS = 1e-6;
constexpr double kDampingFloor = 1e-6;
constexpr double kDampingCeiling = 0.999999;

// The per-axis state is indexed by axis: an index past the end would read
// and write outside it.
void RequireAxisIndex(std::size_t axis, std::uint64_t num_axes) {
  RequireArgument(axis < num_axes, "axis must be below num_axes", "axis");
}

void RequireBasicSettings(std::uint64_t num_axes, double probability_threshold) {
  RequireArgument(num_axes > 0, "num_axes must be positive", "num_axes");
  // Any finite threshold has a meaning: one at or above every order
  // probability keeps each axis at one mode, one below them all gives every
  // axis two. Only NaN and infinity say nothing.
  RequireArgument(std::isfinite(probability_threshold), "probability_threshold must be finite",
                  "probability_threshold");
}

}  // namespace

// Binds no feature service, bundle or workspace. Reset sizes the per-axis state to num_axes, so
// axis indexing has its slots from the start.
ModalInferenceService::ModalInferenceService(std::uint64_t num_axes, double probability_threshold,
                                             SharedImpulsePolicy shared_impulse_policy)
    : num_axes_(num_axes),
      probability_threshold_(probability_threshold),
      shared_impulse_policy_(shared_impulse_policy) {
  RequireBasicSettings(num_axes_, probability_threshold_);
  Reset();
}

ModalInferenceService::ModalInferenceService(ModalFeatureService& feature_service,
                                             const model::ModelBundle& bundle,
                                             model::ModelWorkspace& workspace,
                                             std::uint64_t num_axes, double probability_threshold,
                                             SharedImpulsePolicy shared_impulse_policy)
    : feature_service_(&feature_service),
      bundle_(&bundle),
      workspace_(&workspace),
      num_axes_(num_axes),
      probability_threshold_(probability_threshold),
      shared_impulse_policy_(shared_impulse_policy) {
  RequireBasicSettings(num_axes_, probability_threshold_);
  // The feature service, the model and this service must agree on the axis count, since per-axis
  // state is sized by num_axes and network outputs are checked against it.
  RequireShape(feature_service.num_axes() == num_axes_ && bundle.axis_count() >= 0 &&
                   static_cast<std::uint64_t>(bundle.axis_count()) == num_axes_,
               "modal resources must match num_axes", "num_axes");
  Reset();
}

// Every axis forgets its mode count and its held and latest valid parameters, the stream snapshot
// is dropped, and the latched members are cleared too. The per-axis vectors are refilled to
// num_axes entries, not emptied.
void ModalInferenceService::Reset() {
  const auto axes = static_cast<std::size_t>(num_axes_);
  latest_valid_axis_params_.assign(axes, std::nullopt);
  held_axis_params_.assign(axes, std::nullopt);
  axis_held_.assign(axes, false);
  axis_mode_counts_.assign(axes, std::nullopt);
  stream_axis_params_.reset();
  last_valid_shared_.reset();
  latched_mode_count_.reset();
  latched_shared_params_.reset();
  latched_sources_.reset();
  latched_mode_frozen_.clear();
}

std::vector<RowMajorMatrix> ModalInferenceService::AxisParamsFromModelOutputs(
    const Eigen::VectorXd& order_probabilities, const RowMajorMatrix& mode_parameters) {
  const auto axes = static_cast<Eigen::Index>(num_axes_);
  RequireShape(order_probabilities.size() == axes && mode_parameters.rows() == axes &&
                   mode_parameters.cols() == 4,
               "model outputs must have shapes [axes] and [axes, 4]");

  // All or nothing: a failure part-way leaves every axis as it was.
  auto latest_valid = latest_valid_axis_params_;
  auto held = held_axis_params_;
  auto axis_held = axis_held_;
  auto mode_counts = axis_mode_counts_;
  try {
    std::vector<RowMajorMatrix> result;
    result.reserve(static_cast<std::size_t>(axes));
    for (Eigen::Index axis = 0; axis < axes; ++axis) {
      // The network predicts damping ratios as logarithms.
      const bool second_mode = order_probabilities[axis] > probability_threshold_;
      // Strictly above the threshold: with threshold 0.5, a probability of exactly 0.5 keeps one
      // mode. Worked damping: a raw value of -2.3 becomes exp(-2.3) ≈ 0.100.
      RowMajorMatrix proposed(second_mode ? 2 : 1, 2);
      proposed(0, 0) = mode_parameters(axis, 0);
      proposed(0, 1) = std::exp(mode_parameters(axis, 1));
      if (second_mode) {
        proposed(1, 0) = mode_parameters(axis, 2);
        proposed(1, 1) = std::exp(mode_parameters(axis, 3));
      }
      const auto index = static_cast<std::size_t>(axis);
      // Structure first, then validity: ConformAxisModeStructure fixes the row count and
      // ValidateAxisParams may swap in held values. Both update per-axis state, which the catch
      // below restores.
      result.push_back(ValidateAxisParams(index, ConformAxisModeStructure(index, proposed)));
    }
    return result;
  } catch (...) {
    latest_valid_axis_params_ = std::move(latest_valid);
    held_axis_params_ = std::move(held);
    axis_held_ = std::move(axis_held);
    axis_mode_counts_ = std::move(mode_counts);
    throw;
  }
}

std::vector<RowMajorMatrix> ModalInferenceService::AxisParamsFromFittedModes(
    const std::vector<FittedAxisModes>& fitted_modes) {
  // Pure conversion touching no per-axis state. Each entry's axis_index must equal its position,
  // so axes come as 0, 1, 2 in order, and each needs at least one mode.
  std::vector<RowMajorMatrix> result;
  result.reserve(fitted_modes.size());
  for (std::size_t axis = 0; axis < fitted_modes.size(); ++axis) {
    const FittedAxisModes& entry = fitted_modes[axis];
    RequireArgument(entry.axis_index == axis && !entry.modes.empty(),
                    "fitted modes must use consecutive axes and nonempty modes");
    RowMajorMatrix params(static_cast<Eigen::Index>(entry.modes.size()), 2);
    for (std::size_t mode = 0; mode < entry.modes.size(); ++mode) {
      params(static_cast<Eigen::Index>(mode), 0) = entry.modes[mode].natural_frequency_rad_s;
      params(static_cast<Eigen::Index>(mode), 1) = entry.modes[mode].damping_ratio;
    }
    result.push_back(std::move(params));
  }
  return result;
}

RowMajorMatrix ModalInferenceService::ConformAxisModeStructure(std::size_t axis,
                                                               const RowMajorMatrix& proposed) {
  RequireAxisIndex(axis, num_axes_);
  RequireShape(proposed.rows() >= 1 && proposed.cols() == 2,
               "proposed parameters must be a nonempty [modes, 2] matrix");
  // mode_count refers into the per-axis slot, so setting it here records the structure for later
  // calls, even if this proposal then fails validation.
  std::optional<std::size_t>& mode_count = axis_mode_counts_[axis];
  if (!mode_count.has_value()) {
    // The first proposal fixes the axis's mode structure for the motion.
    mode_count = static_cast<std::size_t>(proposed.rows());
    return proposed;
  }
  // A one-mode axis drops any second mode proposed later; an axis fixed at two or more modes is
  // cut to two rows.
  if (*mode_count == 1) {
    return proposed.topRows(1);
  }
  if (proposed.rows() >= 2) {
    return proposed.topRows(2);
  }
  // A two-mode axis that lost its second mode keeps the last second mode it had.
  RowMajorMatrix completed(2, 2);
  completed.row(0) = proposed.row(0);
  const std::optional<RowMajorMatrix>& held = held_axis_params_[axis];
  const std::optional<RowMajorMatrix>& latest = latest_valid_axis_params_[axis];
  if (held.has_value() && held->rows() >= 2) {
    completed.row(1) = held->row(1);
  } else if (latest.has_value() && latest->rows() >= 2) {
    completed.row(1) = latest->row(1);
  } else {
    completed.row(1) = proposed.row(0);
  }
  return completed;
}

RowMajorMatrix ModalInferenceService::ValidateAxisParams(std::size_t axis,
                                                         const RowMajorMatrix& proposed) {
  RequireAxisIndex(axis, num_axes_);
  std::optional<RowMajorMatrix>& held = held_axis_params_[axis];
  // A valid proposal always updates latest_valid. Once the axis is held it still gets the held set
  // back; only on an unheld axis does a valid proposal become the new held set.
  if (ModalParamsAreValid(proposed)) {
    latest_valid_axis_params_[axis] = proposed;
    if (axis_held_[axis] && held.has_value()) {
      return *held;
    }
    held = proposed;
    return proposed;
  }
  // An unusable proposal never reaches a shaper; the axis keeps what it had
  // and stays on it until Reset.
  RowMajorMatrix replacement = held.has_value()                                 ? *held
                               : latest_valid_axis_params_[axis].has_value() ? *latest_valid_axis_params_[axis]
                                                                             : BoundedInitialAxisParams(proposed);
  // The replacement is the held set, else the latest valid one, else the proposal repaired by
  // BoundedInitialAxisParams, used only when neither exists.
  held = replacement;
  axis_held_[axis] = true;
  return replacement;
}

// Valid means at least one row, exactly two columns, every value finite, frequency above zero and
// damping strictly between 0 and 1; a damping of exactly 0.0 or 1.0 fails.
bool ModalInferenceService::ModalParamsAreValid(const RowMajorMatrix& parameters) {
  if (parameters.rows() < 1 || parameters.cols() != 2 || !parameters.allFinite()) {
    return false;
  }
  for (Eigen::Index row = 0; row < parameters.rows(); ++row) {
    const double damping = parameters(row, 1);
    if (!(parameters(row, 0) > 0.0) || !(damping > 0.0 && damping < 1.0)) {
      return false;
    }
  }
  return true;
}

// Repairs rather than rejects. A wrongly shaped or empty matrix becomes one fallback mode, and a
// non-finite or non-positive frequency or a non-finite damping takes its fallback. Every row is
// then bounded. Worked: (2e-7, -0.2) becomes (1e-6, 1e-6), and (5.0, 1.3) becomes (5.0, 0.999999).
RowMajorMatrix ModalInferenceService::BoundedInitialAxisParams(const RowMajorMatrix& parameters) {
  RowMajorMatrix bounded = parameters;
  if (bounded.rows() == 0 || bounded.cols() != 2) {
    bounded.resize(1, 2);
    bounded << kFallbackNaturalFrequencyRadPerS, kFallbackDampingRatio;
  }
  for (Eigen::Index row = 0; row < bounded.rows(); ++row) {
    double& frequency = bounded(row, 0);
    double& damping = bounded(row, 1);
    if (!std::isfinite(frequency) || frequency <= 0.0) {
      frequency = kFallbackNaturalFrequencyRadPerS;
    }
    if (!std::isfinite(damping)) {
      damping = kFallbackDampingRatio;
    }
    frequency = std::max(frequency, kFrequencyFloorRadPerS);
    damping = std::clamp(damping, kDampingFloor, kDampingCeiling);
  }
  return bounded;
}

}  // namespace vantrel::control::runtime
