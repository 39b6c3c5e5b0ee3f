#pragma once

// From network outputs (or fitted modes) to modal parameters a ZVD shaper can
// use: per axis with a mode structure fixed by the first proposal and a hold
// on the last good parameters once a proposal is unusable; shared across axes
// under a SharedImpulsePolicy with a latch that keeps the shared modes stable
// over one motion; and whole inference requests, adaptive or fixed.
// Modal parameters are (m, 2) row-major matrices of [rad/s, damping ratio].

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/model/model_bundle.hpp"
#include "vantrel/control/runtime/modal_feature_service.hpp"
#include "vantrel/control/runtime/shared_impulse_policy.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"
#include "vantrel/control/shaper/modal_inference_strategy.hpp"

namespace vantrel::control::runtime {

struct FittedMode {
  double natural_frequency_rad_s = 0.0;
  double damping_ratio = 0.0;
};

struct FittedAxisModes {
  std::size_t axis_index = 0;
  std::vector<FittedMode> modes;
};

// Shared modes with, per row, [axis index, row index] of the axis mode it
// comes from (as doubles).
struct SharedModalParams {
  RowMajorMatrix params;
  RowMajorMatrix sources;
};

struct ModalInferenceRequest {
  shaper::ModalInferenceStrategy strategy = shaper::ModalInferenceStrategy::ADAPTIVE;
  std::vector<RobotState> states;
  std::optional<RowMajorMatrix> command_velocity;      // [samples, joints]
  std::optional<RowMajorMatrix> command_acceleration;  // [samples, joints]
  std::optional<std::vector<RowMajorMatrix>> fixed_modal_params_by_axis;
  bool stream = false;
};

struct ModalInferenceResult {
  std::vector<std::vector<RowMajorMatrix>> axis_params_by_sample;
  std::optional<RowMajorMatrix> order_probabilities;  // [samples, axes]; adaptive only
  std::optional<std::size_t> inference_sample_index;

  // The one parameter set of a fixed result: present when every sample holds
  // exactly the same per-axis matrices and the result is not adaptive.
  std::optional<std::vector<RowMajorMatrix>> fixed_axis_params() const;
};

struct FittedModeSequence {
  std::vector<std::vector<FittedAxisModes>> fitted_modes_by_sample;
  RowMajorMatrix order_probabilities;  // [samples, axes]
};

// Keeps its state inline and follows one motion until Reset. A bundle-bound
// service borrows its feature service, bundle and model workspace: the caller
// keeps them alive and unmoved for as long as the service is used. One thread
// at a time.
class ModalInferenceService {
 public:
  using DelayEvaluator = std::function<std::size_t(const RowMajorMatrix&)>;

  static constexpr double kFallbackNaturalFrequencyRadPerS = 31.41592653589793;  // 10 pi
  static constexpr double kFallbackDampingRatio = 0.05;
  static constexpr double kMinOperationalCombinedWnRadPerS = 12.566370614359172;  // 4 pi
  static constexpr double kMinOperationalCombinedZeta = 0.05;
  static constexpr double kMaxOperationalCombinedZeta = 0.3;

  ModalInferenceService(std::uint64_t num_axes, double probability_threshold,
                        SharedImpulsePolicy shared_impulse_policy);
  ModalInferenceService(ModalFeatureService& feature_service, const model::ModelBundle& bundle,
                        model::ModelWorkspace& workspace, std::uint64_t num_axes,
                        double probability_threshold, SharedImpulsePolicy shared_impulse_policy);

  std::uint64_t num_axes() const { return num_axes_; }
  double probability_threshold() const { return probability_threshold_; }
  SharedImpulsePolicy shared_impulse_policy() const { return shared_impulse_policy_; }

  // Forgets the per-axis history, the stream parameters and the shared latch.
  void Reset();

  // --- per axis ---
  // Row i [f1, s1, f2, s2] becomes [[f1, exp(s1)], [f2, exp(s2)]], the second
  // mode only when order_probabilities[i] exceeds the threshold. All or
  // nothing: on an exception the per-axis state is as before the call.
  std::vector<RowMajorMatrix> AxisParamsFromModelOutputs(const Eigen::VectorXd& order_probabilities,
                                                         const RowMajorMatrix& mode_parameters);
  static std::vector<RowMajorMatrix> AxisParamsFromFittedModes(
      const std::vector<FittedAxisModes>& fitted_modes);
  RowMajorMatrix ConformAxisModeStructure(std::size_t axis, const RowMajorMatrix& proposed);
  RowMajorMatrix ValidateAxisParams(std::size_t axis, const RowMajorMatrix& proposed);
  static bool ModalParamsAreValid(const RowMajorMatrix& parameters);
  static RowMajorMatrix BoundedInitialAxisParams(const RowMajorMatrix& parameters);

  // --- shared across axes ---
  void SetDelayEvaluator(DelayEvaluator delay_evaluator);
  std::vector<RowMajorMatrix> SharedParamsForAxes(const std::vector<RowMajorMatrix>& axis_params);
  SharedModalParams SharedParamsWithSourcesForAxes(const std::vector<RowMajorMatrix>& axis_params);
  static SharedModalParams CombineOperationalModes(const std::vector<RowMajorMatrix>& axis_params);
  SharedModalParams StabilizeSharedModes(const RowMajorMatrix& shared_params,
                                         const RowMajorMatrix& sources);
  const std::optional<RowMajorMatrix>& last_valid_shared_params() const {
    return last_valid_shared_;
  }

  // --- requests (bundle-bound services) ---
  ModalInferenceResult Resolve(const ModalInferenceRequest& request);
  FittedModeSequence InferSequenceWithOrders(const std::vector<RobotState>& states);
  std::vector<std::vector<FittedAxisModes>> InferSequence(const std::vector<RobotState>& states);
  std::vector<FittedAxisModes> InferFittedModes(const RobotState& state);
  std::vector<RowMajorMatrix> ValidateExplicitSnapshot(
      const std::vector<RowMajorMatrix>& fixed_modal_params_by_axis) const;
  static std::pair<RowMajorMatrix, RowMajorMatrix> ValidateDerivatives(
      const ModalInferenceRequest& request);

 private:
  ModalFeatureService* feature_service_ = nullptr;
  const model::ModelBundle* bundle_ = nullptr;
  model::ModelWorkspace* workspace_ = nullptr;
  std::uint64_t num_axes_;
  double probability_threshold_;
  SharedImpulsePolicy shared_impulse_policy_;
  DelayEvaluator delay_evaluator_;
  std::vector<std::optional<RowMajorMatrix>> latest_valid_axis_params_;
  std::vector<std::optional<RowMajorMatrix>> held_axis_params_;
  std::vector<bool> axis_held_;
  std::vector<std::optional<std::size_t>> axis_mode_counts_;
  std::optional<std::vector<RowMajorMatrix>> stream_axis_params_;
  std::optional<RowMajorMatrix> last_valid_shared_;
  std::optional<std::size_t> latched_mode_count_;
  std::optional<RowMajorMatrix> latched_shared_params_;
  std::optional<RowMajorMatrix> latched_sources_;
  std::vector<bool> latched_mode_frozen_;
};

}  // namespace vantrel::control::runtime
