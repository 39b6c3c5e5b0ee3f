/*
 * Checks a backend configuration field by field, throwing an invalid-argument error that names the
 * first field to fail; later fields are not examined once one check throws.
 */
#include "vantrel/control/shaper/backend/backend_configuration.hpp"

#include "backend_checks.hpp"

namespace vantrel::control::shaper::backend {

void Validate(const BackendConfiguration& configuration) {
  using checks::Require;
  Require(checks::FinitePositive(configuration.sample_time_s),
          "sample_time_s must be finite and positive", "sample_time_s");
  Require(!configuration.model_directory.empty(), "model_directory must not be empty",
          "model_directory");
  Require(!configuration.urdf_filepath.empty(), "urdf_filepath must not be empty",
          "urdf_filepath");
  // Both bounds are checked together. For example, 6 axes with 7 joints pass, 0 axes fail, and 8
  // axes with 7 joints fail.
  Require(configuration.num_axes > 0 && configuration.num_axes <= configuration.num_joints,
          "num_axes and num_joints must satisfy 0 < num_axes <= num_joints", "num_axes");
  // Only finiteness is required, so zero or negative geometry passes.
  Require(std::isfinite(configuration.side_length_m) && std::isfinite(configuration.base_height_m),
          "feature geometry must be finite", "side_length_m");
  // The backend's network gives order probabilities in [0, 1]; a threshold
  // outside would give every axis one mode, or two, whatever it says.
  const double threshold = configuration.probability_threshold;
  // The range test is negated so that a NaN threshold, for which both comparisons are false, is
  // refused as well.
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    throw native::InvalidArgumentError(
        "probability_threshold must be in [0, 1]; received " + native::ReceivedNumberText(threshold),
        "probability_threshold");
  }
  // Compared as the underlying integer so that a value cast into the enum outside 0..3 is refused.
  const auto policy = static_cast<std::int32_t>(configuration.shared_impulse_policy);
  Require(policy >= 0 && policy <= 3, "unsupported shared impulse policy",
          "shared_impulse_policy");
  const auto scope = static_cast<std::int32_t>(configuration.residual_path_scope);
  Require(scope == 0 || scope == 1, "residual_path_scope must be 'shaped_axes' or 'all_joints'",
          "residual_path_scope");
  // An empty angle vector passes; only one longer than num_joints, or with a non-finite entry, is
  // refused.
  Require(configuration.train_base_angles_rad.allFinite() &&
              static_cast<std::uint64_t>(configuration.train_base_angles_rad.size()) <=
                  configuration.num_joints,
          "train_base_angles_rad must be finite and no longer than num_joints",
          "train_base_angles_rad");
  // An absent translation is accepted without further checks.
  if (configuration.feature_frame_translation_m.has_value()) {
    Require(configuration.feature_frame_translation_m->size() == 3 &&
                configuration.feature_frame_translation_m->allFinite(),
            "feature_frame_translation_m must hold three finite values",
            "feature_frame_translation_m");
  }
  Require(checks::FiniteNonnegative(configuration.tcp_payload_mass_kg),
          "tcp_payload_mass_kg must be finite and nonnegative", "tcp_payload_mass_kg");
}

}  // namespace vantrel::control::shaper::backend
