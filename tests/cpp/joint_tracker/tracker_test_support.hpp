#pragma once

// Small shared pieces of the joint tracker's tests: runtime models of typical
// joint controllers, references and message capture.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/joint_tracker/config.hpp"
#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"
#include "vantrel/joint_tracker/detail/matrix.hpp"
#include "vantrel/joint_tracker/joint_trajectory.hpp"

namespace joint_tracker_test {

namespace jt = vantrel::joint_tracker;

// wn^2 / (s^2 + 2 zeta wn s + wn^2): a closed-loop joint position controller.
inline jt::detail::JointAxisRuntimeModel SecondOrderModel(std::int32_t axis, double wn_rad_s, double zeta) {
  jt::detail::JointAxisRuntimeModel model;
  model.axis = axis;
  model.numerator = {wn_rad_s * wn_rad_s};
  model.denominator = {1.0, 2.0 * zeta * wn_rad_s, wn_rad_s * wn_rad_s};
  model.record.axis = axis;
  model.record.numerator = model.numerator;
  model.record.denominator = model.denominator;
  return model;
}

// A model whose response is identically zero: its impulse horizon is the
// moving-average window, which makes apply and prediction lengths easy to
// choose.
inline jt::detail::JointAxisRuntimeModel SilentModel(std::int32_t axis) {
  jt::detail::JointAxisRuntimeModel model;
  model.axis = axis;
  model.numerator = {0.0};
  model.denominator = {1.0, 1.0};
  return model;
}

// A rows x cols matrix of `values` in row order.
inline jt::detail::Matrix MakeMatrix(std::uint64_t rows, std::uint64_t cols, std::vector<double> values) {
  jt::detail::Matrix matrix(rows, cols);
  matrix.data = std::move(values);
  return matrix;
}

// Short horizons keep the window QPs small in unit tests.
inline jt::JointTrackerOptimizerOptions QuickOptions() {
  jt::JointTrackerOptimizerOptions options;
  options.moving_avg_window_samples = 5;
  options.settle_consecutive_samples = 5;
  options.zero_tol_ratio = 1e-4;
  return options;
}

// A smooth rest-to-rest move per joint (cosine ramps of different lengths and
// amplitudes), starting at a non-zero position.
inline jt::JointTrajectory SmoothMove(std::uint64_t samples, std::uint64_t joints, double sample_time_s) {
  std::vector<std::vector<double>> positions(samples, std::vector<double>(joints));
  for (std::uint64_t k = 0; k < samples; ++k) {
    for (std::uint64_t j = 0; j < joints; ++j) {
      const double start = 0.2 * static_cast<double>(j) - 0.3;
      const double amplitude = 0.5 + 0.25 * static_cast<double>(j);
      const double ramp_samples = 0.6 * static_cast<double>(samples) * (1.0 - 0.1 * static_cast<double>(j));
      const double phase = std::min(static_cast<double>(k) / ramp_samples, 1.0);
      positions[k][j] = start + amplitude * 0.5 * (1.0 - std::cos(3.141592653589793 * phase));
    }
  }
  return jt::JointTrajectory::FromPositions(std::move(positions), sample_time_s);
}

template <typename Error, typename Call>
std::string ErrorMessage(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error of the expected kind";
}

template <typename Call>
std::string InvalidArgumentMessage(Call&& call) {
  return ErrorMessage<std::invalid_argument>(std::forward<Call>(call));
}

}  // namespace joint_tracker_test
