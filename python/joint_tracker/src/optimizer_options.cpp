#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace vantrel::joint_tracker::detail {
namespace {

bool FinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

void Require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

}  // namespace

void ValidateOptimizerOptions(const JointTrackerOptimizerOptions& options, double sample_time_s) {
  Require(FinitePositive(sample_time_s), "sample_time_s must be finite and positive.");
  Require(FinitePositive(options.lam_u), "lam_u must be finite and positive.");
  Require(FinitePositive(options.input_bound_scale), "input_bound_scale must be finite and positive.");
  Require(FinitePositive(options.n_apply_scale), "n_apply_scale must be finite and positive.");
  Require(FinitePositive(options.n_apply_horizon_scale), "n_apply_horizon_scale must be finite and positive.");
  Require(std::isfinite(options.window_overlap_scale), "window_overlap_scale must be finite.");
  Require(options.output_du_smoothing_window_samples >= 0, "output_du_smoothing_window_samples must be non-negative.");
  Require(options.moving_avg_window_samples >= 1, "moving_avg_window_samples must be positive.");
  Require(FinitePositive(options.zero_tol_ratio), "zero_tol_ratio must be finite and positive.");
  Require(options.settle_consecutive_samples >= 1, "settle_consecutive_samples must be positive.");
  Require(options.max_impulse_samples >= 3, "max_impulse_samples must be greater than 2.");
  Require(options.basis_mode == "identity" || options.basis_mode == "truncated_svd",
          "basis_mode must be identity or truncated_svd.");
  Require(std::isfinite(options.basis_target_je) && options.basis_target_je >= 0.0 && options.basis_target_je <= 1.0,
          "basis_target_je must be finite and between 0 and 1.");
  if (options.basis_max_jc_enabled) {
    Require(FinitePositive(options.basis_max_jc), "basis_max_jc must be finite and positive when enabled.");
  }
  Require(options.basis_min_count >= 1, "basis_min_count must be positive.");
  Require(options.basis_max_count >= 0, "basis_max_count must be non-negative.");
  Require(options.basis_max_count == 0 || options.basis_max_count >= options.basis_min_count,
          "basis_max_count must be zero or at least basis_min_count.");
  const std::pair<const char*, double> weights[] = {{"basis_lam_c", options.basis_lam_c},
                                                    {"basis_lam_du", options.basis_lam_du},
                                                    {"basis_lam_ddu", options.basis_lam_ddu}};
  for (const auto& [name, value] : weights) {
    if (!std::isfinite(value) || value < 0.0) {
      throw std::invalid_argument(std::string(name) + " must be finite and non-negative.");
    }
  }
}

std::vector<const JointAxisRuntimeModel*> IndexModelsByAxis(const std::vector<JointAxisRuntimeModel>& models,
                                                            std::uint64_t joint_count) {
  std::vector<const JointAxisRuntimeModel*> by_axis(joint_count, nullptr);
  for (const JointAxisRuntimeModel& model : models) {
    if (model.axis < 0 || static_cast<std::uint64_t>(model.axis) >= joint_count) continue;
    const JointAxisRuntimeModel*& slot = by_axis[static_cast<std::size_t>(model.axis)];
    if (slot == nullptr) slot = &model;
  }
  return by_axis;
}

// The lengths below become 32-bit counts; scales that pass validation can
// still ask for more, and converting such a double is undefined.
std::int32_t AxisApplyLength(const JointTrackerOptimizerOptions& options, std::int32_t horizon_samples) {
  const double length = options.n_apply_scale * (options.n_apply_horizon_scale * horizon_samples);
  if (!(length < 2147483648.0)) {
    throw std::invalid_argument("n_apply_scale and n_apply_horizon_scale give an apply length beyond 32 bits.");
  }
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(length));
}

std::int32_t PredictionLength(std::int32_t apply_samples, std::int32_t horizon_samples) {
  const std::int64_t length = std::int64_t{apply_samples} + horizon_samples;
  if (length > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("Prediction length is beyond 32 bits.");
  }
  return static_cast<std::int32_t>(std::max<std::int64_t>(length, 2));
}

std::int32_t OverlapLength(double window_overlap_scale, std::int32_t apply_samples) {
  // Clipped in double first: a large finite scale must not reach the
  // integer conversion.
  const double length = std::min(std::round(window_overlap_scale * apply_samples), static_cast<double>(apply_samples));
  return static_cast<std::int32_t>(length);
}

}  // namespace vantrel::joint_tracker::detail
