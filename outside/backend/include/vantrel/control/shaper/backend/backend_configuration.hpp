#pragma once

// The configuration a NativeShaper is built from, the capabilities it reports
// and the check of a configuration.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <Eigen/Core>

#include "vantrel/control/runtime/shared_impulse_policy.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"

namespace vantrel::control::shaper::backend {

// A double that one thread may set while others read or copy it: every read,
// write and copy is one atomic access, so a copy taken while the value
// changes holds the old or the new value, never a mix of both. It converts
// to and from double like the field it stands for.
class AtomicDouble {
 public:
  AtomicDouble(double value = 0.0) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  AtomicDouble(const AtomicDouble& other) noexcept : value_(other.load()) {}
  AtomicDouble& operator=(const AtomicDouble& other) noexcept {
    store(other.load());
    return *this;
  }
  AtomicDouble& operator=(double value) noexcept {
    store(value);
    return *this;
  }
  operator double() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)

  double load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(double value) noexcept { value_.store(value, std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<double>::is_always_lock_free);
  std::atomic<double> value_;
};

struct BackendConfiguration {
  // Period of every command sample the shaper is given, in s.
  double sample_time_s = 0.0;
  // Model directory of the shaper network ("model_bundle.json" and its weights).
  std::filesystem::path model_directory;
  // URDF robot whose kinematics and mass matrix feed the network.
  std::filesystem::path urdf_filepath;
  // Axes with modes of their own (the network's axes), the first num_axes joints.
  std::uint64_t num_axes = 5;
  // Polar origin of the network features: (0, side_length_m, base_height_m).
  double side_length_m = 0.125;
  double base_height_m = 0.29;
  std::uint64_t num_joints = 6;
  // Order probability above which an axis has a second mode.
  double probability_threshold = 0.5;
  runtime::SharedImpulsePolicy shared_impulse_policy = runtime::SharedImpulsePolicy::AXIS0;
  // A shared impulse also shapes the joints beyond num_axes (never for per_axis).
  bool shared_impulse_shapes_all_joints = true;
  // Which joint columns make up the path of the residual alignment.
  ResidualPathScope residual_path_scope = ResidualPathScope::SHAPED_AXES;
  // The aligned tail may only begin on a sample whose path accelerations are near zero.
  bool aligned_tail_require_zero_acceleration_region = false;
  // Base joint angles of the training configuration (legacy feature schemas).
  Eigen::VectorXd train_base_angles_rad = Eigen::VectorXd::Zero(1);
  // Added to the tool position before the polar features are taken.
  std::optional<Eigen::VectorXd> feature_frame_translation_m;
  // Point payload merged into the last moving link, in kg. Atomic: a shaper's
  // own configuration reports the payload in use, which
  // NativeShaper::SetTcpPayloadMassKg sets while other threads may copy it.
  AtomicDouble tcp_payload_mass_kg = 0.0;
};

struct BackendCapabilities {
  bool native_backend_available = true;
};

// Returns for a configuration a NativeShaper can be built from (files are
// read only by the NativeShaper itself); throws InvalidArgumentError naming
// the offending field otherwise.
void Validate(const BackendConfiguration& configuration);

}  // namespace vantrel::control::shaper::backend
