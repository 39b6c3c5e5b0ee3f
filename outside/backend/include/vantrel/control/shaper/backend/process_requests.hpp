#pragma once

// Requests of NativeShaper's sample and trajectory processing, and the shaped
// sample it returns.

#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/shaper/modal_inference_strategy.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/control/shaper/window_requests.hpp"

namespace vantrel::control::shaper::backend {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// One streamed joint command sample.
struct ProcessSampleRequest {
  Eigen::VectorXd command;                      // rad, num_joints values
  std::optional<Eigen::VectorXd> command_dot;   // rad/s; absent: backward differences
  std::optional<Eigen::VectorXd> command_ddot;  // rad/s^2; absent: backward differences
  // Target of the vibration-shaping weight (0 raw, 1 fully shaped) and the
  // ramp toward it: its length in s, or absent for |change| / rate clamped to
  // [0.02 s, max_transition_s].
  double vibration_shaping_weight = 1.0;
  std::optional<double> vibration_weight_transition_s = 0.1;
  double vibration_weight_rate_per_s = 8.0;
  double max_transition_s = 0.25;
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
};

// A whole joint command, one row per sample at the configured sample time.
struct ProcessTrajectoryRequest {
  RowMajorMatrix command;                      // samples by num_joints, rad
  std::optional<RowMajorMatrix> command_dot;   // absent: sample-aligned first differences
  std::optional<RowMajorMatrix> command_ddot;  // absent: first differences of the velocity
  // absent: k * sample_time_s; given: must advance by sample_time_s.
  std::optional<Eigen::VectorXd> time_vector;
  double vibration_shaping_weight = 1.0;
  // One weight per sample; replaces vibration_shaping_weight and the aligned tail.
  std::optional<Eigen::VectorXd> vibration_shaping_weight_profile;
  std::optional<ResidualShapingStrategy> residual_shaping_strategy =
      ResidualShapingStrategy::ALIGNED_TAIL;
  // With the aligned tail: plan a constrained switch from the raw command onto
  // the shifted shaped branch within these limits.
  std::optional<ResidualSwitchLimits> residual_switch_limits;
  double residual_transition_margin_s = 0.0;
  bool finalize_tail = true;
  // The command continues the stream when its first sample lies within two of
  // its own largest steps of the last sample shaped. A jump starts a new
  // motion (fresh shaping histories and modal state) when this is set, and is
  // shaped like any other step when it is not. A command after one that
  // emitted its tail always starts a new motion of the modal inference.
  bool reset_on_discontinuity = true;
  // One (m, 2) matrix of [rad/s, damping ratio] rows per axis, for FIXED;
  // no impulse may exceed 2^18 samples.
  std::optional<std::vector<RowMajorMatrix>> fixed_modal_params_by_axis;
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
  // Payload of this command only; absent: the shaper's payload.
  std::optional<double> tcp_payload_mass_kg;
};

// One shaped sample: positions, velocities and accelerations, one value per
// joint. While the weight ramps, the derivatives include its change.
struct ShapedSample {
  Eigen::VectorXd positions;
  Eigen::VectorXd velocities;
  Eigen::VectorXd accelerations;
};

}  // namespace vantrel::control::shaper::backend
