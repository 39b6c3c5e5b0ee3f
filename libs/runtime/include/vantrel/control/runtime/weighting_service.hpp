#pragma once

// Plans the vibration-shaping weight sample by sample: holds it, jumps to a
// target, or eases to it along a smootherstep ramp whose length follows from a
// transition time or a rate limit. The state can be copied out and restored.

#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel::control::runtime {

// One running ramp.
struct ShapingWeightTransition {
  double start_weight;
  double target_weight;
  std::uint64_t duration_samples;
  std::uint64_t elapsed_samples;
};

// Everything a WeightingService carries from call to call.
struct ShapingWeightState {
  double current_weight;
  double target_weight;  // equals current_weight when idle
  std::optional<ShapingWeightTransition> transition;
};

// A plain value with its state inline; use one instance from one thread at a
// time.
class WeightingService {
 public:
  // Rate-derived ramps are never shorter than this.
  static constexpr double kMinRateDerivedTransitionS = 0.02;

  WeightingService(double sample_time_s, double initial_weight);

  double sample_time_s() const { return sample_time_s_; }
  double current_weight() const { return current_weight_; }

  // Both set the current and target weight and drop any running ramp.
  void Reset(double weight);
  void SetImmediate(double weight);

  ShapingWeightState Snapshot() const;
  void Restore(const ShapingWeightState& state);

  // The weights of the next `samples` samples toward `target_weight`. Without
  // `transition_s` the ramp lasts |target - current| / rate_per_s, at least
  // 0.02 s and at most max_transition_s. A call with the same target continues
  // a running ramp seamlessly.
  std::vector<double> Profile(std::uint64_t samples, double target_weight,
                              std::optional<double> transition_s, double rate_per_s,
                              double max_transition_s);

  // The ramp's weight at its elapsed sample count.
  static double WeightAtElapsed(const ShapingWeightTransition& transition);

 private:
  void SetWeight(double weight);
  // Fills `weights` sample by sample, advancing any running ramp.
  void EmitWeights(std::vector<double>& weights);

  double sample_time_s_;
  double current_weight_;
  double target_weight_;
  std::optional<ShapingWeightTransition> transition_;
};

}  // namespace vantrel::control::runtime
