// Whole inference requests: adaptive (the network at every state) or fixed
// (explicit parameters, or the network once at the braking onset; for streams
// once per motion).

#include <cmath>
#include <string>

#include "runtime_checks.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"

namespace vantrel::control::runtime {
namespace {

using checks::RequireArgument;
using checks::RequireShape;

// A speed at or below kMovingSpeed counts as standing still and leaves that sample's path
// acceleration at zero; a path acceleration below kBrakingAcceleration counts as braking.
constexpr double kMovingSpeed = 1e-9;
constexpr double kBrakingAcceleration = -1e-9;
// A jerk must beat the running maximum by more than this to become the strongest, so near-ties
// keep the earlier sample.
constexpr double kJerkTolerance = 1e-9;

void RequireStates(const std::vector<RobotState>& states) {
  RequireArgument(!states.empty(), "states must not be empty", "states");
}

// Element by element, so a NaN never equals anything.
bool SameMatrix(const RowMajorMatrix& a, const RowMajorMatrix& b) {
  // The shape check comes first because Eigen's == compares coefficient by coefficient and expects
  // matching sizes.
  return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
}

// The state at which the final braking of the motion builds up: the sample
// just before the strongest braking jerk of the last braking run.
std::size_t BrakingOnsetIndex(const RowMajorMatrix& velocity, const RowMajorMatrix& acceleration) {
  // Rows are samples. The path acceleration is the acceleration's component along the velocity
  // direction, v·a/|v|.
  const Eigen::Index samples = velocity.rows();
  Eigen::VectorXd path_acceleration = Eigen::VectorXd::Zero(samples);
  std::optional<Eigen::Index> last_moving;
  for (Eigen::Index i = 0; i < samples; ++i) {
    const double speed = velocity.row(i).norm();
    if (speed > kMovingSpeed) {
      path_acceleration[i] = velocity.row(i).dot(acceleration.row(i)) / speed;
      last_moving = i;
    }
  }
  // No sample ever moves: sample 0.
  if (!last_moving.has_value()) {
    return 0;
  }
  const auto braking = [&](Eigen::Index i) { return path_acceleration[i] < kBrakingAcceleration; };
  // From the last moving sample, walk back to the latest braking sample, then further back to the
  // start of that braking run; a motion that never brakes gives sample 0.
  Eigen::Index braking_end = *last_moving;
  while (braking_end >= 0 && !braking(braking_end)) {
    --braking_end;
  }
  if (braking_end < 0) {
    return 0;
  }
  Eigen::Index braking_start = braking_end;
  while (braking_start > 0 && braking(braking_start - 1)) {
    --braking_start;
  }
  // peak is the strongest deceleration in the run, and peak_index the first sample within 1e-9 of
  // it.
  double peak = -path_acceleration[braking_start];
  for (Eigen::Index i = braking_start; i <= braking_end; ++i) {
    peak = std::max(peak, -path_acceleration[i]);
  }
  Eigen::Index peak_index = braking_start;
  while (-path_acceleration[peak_index] < peak - 1e-9) {
    ++peak_index;
  }
  // Jerk here is the change in path acceleration from the previous sample; sample 0 has none.
  const auto jerk = [&](Eigen::Index i) {
    return i == 0 ? 0.0 : path_acceleration[i] - path_acceleration[i - 1];
  };
  // The jerk search starts at sample 1; a run that both starts and peaks at sample 0 returns 0 at
  // once.
  const Eigen::Index window_start = std::max<Eigen::Index>(braking_start, 1);
  if (window_start > peak_index) {
    return static_cast<std::size_t>(peak_index);
  }
  double strongest = 0.0;
  Eigen::Index strongest_index = window_start;
  for (Eigen::Index i = window_start; i <= peak_index; ++i) {
    if (std::abs(jerk(i)) > strongest + kJerkTolerance) {
      strongest = std::abs(jerk(i));
      strongest_index = i;
    }
  }
  // No jerk above tolerance up to the peak: the run's first sample is the onset.
  if (strongest <= kJerkTolerance) {
    return static_cast<std::size_t>(braking_start);
  }
  // Walk back over the jerk that builds up to the strongest one.
  const double significant = std::max(0.05 * strongest, 1e-9);
  // Worked, with every sample moving: path accelerations 0, 0, -1, -3, -4, -2, 0 give the run 2..5
  // with its peak at 4 and jerks -1, -2, -1 at samples 2..4. The strongest is 2 at sample 3, so
  // significant is 0.1. The walk back passes sample 2 and stops at jerk(1) = 0, making onset 2 and
  // the result sample 1. The walk may cross braking_start.
  Eigen::Index onset = strongest_index;
  while (onset >= 1 && std::abs(jerk(onset - 1)) >= significant) {
    --onset;
  }
  // strongest_index is at least 1 and the walk stops before jerk(0), which is zero, so onset is at
  // least 1.
  return static_cast<std::size_t>(std::max<Eigen::Index>(onset - 1, 0));
}

}  // namespace

// Gives the one parameter set shared by every sample. It is nullopt with no samples, for an
// adaptive result (order probabilities set), or when any sample's axis count or matrices differ
// from the first sample's, NaN included.
std::optional<std::vector<RowMajorMatrix>> ModalInferenceResult::fixed_axis_params() const {
  if (axis_params_by_sample.empty() || order_probabilities.has_value()) {
    return std::nullopt;
  }
  const std::vector<RowMajorMatrix>& first = axis_params_by_sample.front();
  for (const auto& sample : axis_params_by_sample) {
    if (sample.size() != first.size()) {
      return std::nullopt;
    }
    for (std::size_t axis = 0; axis < first.size(); ++axis) {
      if (!SameMatrix(sample[axis], first[axis])) {
        return std::nullopt;
      }
    }
  }
  return first;
}

FittedModeSequence ModalInferenceService::InferSequenceWithOrders(
    const std::vector<RobotState>& states) {
  RequireStates(states);
  // Needs the resources given to the model-backed constructor.
  RequireArgument(feature_service_ != nullptr && bundle_ != nullptr && workspace_ != nullptr,
                  "model resources are required for inference");
  // Features for all states go to the network in one sequence call; its output must hold one order
  // matrix and one parameter matrix per state.
  const auto features = feature_service_->Build(states);
  const model::ModelSequenceOutputs outputs = bundle_->InferSequence(features, *workspace_);
  RequireShape(outputs.order_probabilities.size() == states.size() &&
                   outputs.mode_parameters.size() == states.size(),
               "model sequence output sample count mismatch");

  const auto axes = static_cast<Eigen::Index>(num_axes_);
  FittedModeSequence sequence;
  sequence.order_probabilities.resize(static_cast<Eigen::Index>(states.size()), axes);
  sequence.fitted_modes_by_sample.reserve(states.size());
  // Samples are converted in order, and AxisParamsFromModelOutputs updates per-axis held values
  // and mode counts. Each sample's result therefore depends on the samples before it and on
  // earlier calls since Reset.
  for (std::size_t sample = 0; sample < states.size(); ++sample) {
    const auto& orders = outputs.order_probabilities[sample];
    const auto& modes = outputs.mode_parameters[sample];
    RequireShape(orders.rows() == axes && orders.cols() == 1 && modes.rows() == axes &&
                     modes.cols() == 4,
                 "model outputs must be [axes, 1] and [axes, 4]");
    // Outputs are cast to double; the order column becomes one row of the [samples, axes]
    // probability matrix.
    const Eigen::VectorXd order_column = orders.col(0).cast<double>();
    const RowMajorMatrix mode_matrix = modes.cast<double>();
    sequence.order_probabilities.row(static_cast<Eigen::Index>(sample)) = order_column.transpose();
    const std::vector<RowMajorMatrix> axis_params =
        AxisParamsFromModelOutputs(order_column, mode_matrix);
    std::vector<FittedAxisModes> fitted(axis_params.size());
    for (std::size_t axis = 0; axis < axis_params.size(); ++axis) {
      // Column 0 becomes each mode's natural frequency and column 1 its damping ratio.
      fitted[axis].axis_index = axis;
      fitted[axis].modes.reserve(static_cast<std::size_t>(axis_params[axis].rows()));
      for (Eigen::Index row = 0; row < axis_params[axis].rows(); ++row) {
        fitted[axis].modes.push_back(FittedMode{axis_params[axis](row, 0), axis_params[axis](row, 1)});
      }
    }
    sequence.fitted_modes_by_sample.push_back(std::move(fitted));
  }
  return sequence;
}

std::vector<std::vector<FittedAxisModes>> ModalInferenceService::InferSequence(
    const std::vector<RobotState>& states) {
  return InferSequenceWithOrders(states).fitted_modes_by_sample;
}

std::vector<FittedAxisModes> ModalInferenceService::InferFittedModes(const RobotState& state) {
  // The one-state sequence was checked to have exactly one sample, so index 0 exists.
  return std::move(InferSequenceWithOrders(std::vector<RobotState>{state}).fitted_modes_by_sample[0]);
}

// Explicit parameters bypass the per-axis hold state: each matrix must already pass
// ModalParamsAreValid, and one bad axis rejects the whole set.
std::vector<RowMajorMatrix> ModalInferenceService::ValidateExplicitSnapshot(
    const std::vector<RowMajorMatrix>& fixed_modal_params_by_axis) const {
  RequireShape(fixed_modal_params_by_axis.size() == num_axes_,
               "fixed modal parameters length must match num_axes");
  for (const RowMajorMatrix& params : fixed_modal_params_by_axis) {
    RequireArgument(ModalParamsAreValid(params), "fixed modal parameters must contain valid rows");
  }
  return fixed_modal_params_by_axis;
}

std::pair<RowMajorMatrix, RowMajorMatrix> ModalInferenceService::ValidateDerivatives(
    const ModalInferenceRequest& request) {
  const auto& velocity = request.command_velocity;
  const auto& acceleration = request.command_acceleration;
  // Both derivatives must be present, with one row per state and equal shapes.
  RequireShape(velocity.has_value() && acceleration.has_value() &&
                   velocity->rows() == static_cast<Eigen::Index>(request.states.size()) &&
                   acceleration->rows() == velocity->rows() &&
                   acceleration->cols() == velocity->cols(),
               "trajectory derivatives must align with states");
  return {*velocity, *acceleration};
}

ModalInferenceResult ModalInferenceService::Resolve(const ModalInferenceRequest& request) {
  RequireStates(request.states);
  ModalInferenceResult result;
  // Adaptive: the network runs at every state and the order probabilities are kept, which makes
  // fixed_axis_params report no fixed set.
  if (request.strategy == shaper::ModalInferenceStrategy::ADAPTIVE) {
    RequireArgument(!request.fixed_modal_params_by_axis.has_value(),
                    "fixed modal parameters cannot be combined with adaptive inference");
    FittedModeSequence sequence = InferSequenceWithOrders(request.states);
    result.axis_params_by_sample.reserve(sequence.fitted_modes_by_sample.size());
    for (const auto& fitted : sequence.fitted_modes_by_sample) {
      result.axis_params_by_sample.push_back(AxisParamsFromFittedModes(fitted));
    }
    result.order_probabilities = std::move(sequence.order_probabilities);
    return result;
  }

  // Stream requests bring one state each and need no derivatives.
  if (request.stream) {
    RequireShape(request.states.size() == 1, "stream modal requests require exactly one state");
    if (!stream_axis_params_.has_value()) {
      // The first request of a stream fixes the parameters until Reset.
      stream_axis_params_ =
          request.fixed_modal_params_by_axis.has_value()
              ? ValidateExplicitSnapshot(*request.fixed_modal_params_by_axis)
              : AxisParamsFromFittedModes(InferFittedModes(request.states.front()));
    }
    // Later requests of the stream get the same parameters, whatever fixed parameters they carry.
    result.axis_params_by_sample.push_back(*stream_axis_params_);
    result.inference_sample_index = 0;
    return result;
  }

  // The derivatives are checked even when explicit parameters make the onset search unnecessary.
  const auto [velocity, acceleration] = ValidateDerivatives(request);
  std::vector<RowMajorMatrix> fixed;
  if (request.fixed_modal_params_by_axis.has_value()) {
    fixed = ValidateExplicitSnapshot(*request.fixed_modal_params_by_axis);
  } else {
    // Without explicit parameters the network runs once, at the braking onset, and that index is
    // reported; with explicit parameters inference_sample_index is left unset.
    const std::size_t index = BrakingOnsetIndex(velocity, acceleration);
    fixed = AxisParamsFromFittedModes(InferFittedModes(request.states[index]));
    result.inference_sample_index = index;
  }
  // Every sample gets a copy of the same per-axis set.
  result.axis_params_by_sample.assign(request.states.size(), fixed);
  return result;
}

}  // namespace vantrel::control::runtime
