#include "vantrel/control/runtime/weighting_service.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/util/smootherstep.hpp"

namespace vantrel::control::runtime {
namespace {

using shaper::ValidateVibrationShapingWeight;

constexpr double kSameWeightTolerance = 1e-12;
// 2^64: the first double that an unsigned 64-bit count cannot hold.
constexpr double kUnrepresentableSampleCount = 18446744073709551616.0;

using checks::RequireArgument;

}  // namespace

WeightingService::WeightingService(double sample_time_s, double initial_weight)
    : sample_time_s_(sample_time_s),
      current_weight_(ValidateVibrationShapingWeight(initial_weight)),
      target_weight_(initial_weight) {
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "sample_time_s must be positive", "sample_time_s");
}

void WeightingService::SetWeight(double weight) {
  ValidateVibrationShapingWeight(weight);
  current_weight_ = weight;
  target_weight_ = weight;
  transition_.reset();
}

void WeightingService::Reset(double weight) { SetWeight(weight); }

void WeightingService::SetImmediate(double weight) { SetWeight(weight); }

ShapingWeightState WeightingService::Snapshot() const {
  return ShapingWeightState{current_weight_, target_weight_, transition_};
}

void WeightingService::Restore(const ShapingWeightState& state) {
  ValidateVibrationShapingWeight(state.current_weight);
  ValidateVibrationShapingWeight(state.target_weight);
  if (state.transition) {
    ValidateVibrationShapingWeight(state.transition->start_weight);
    ValidateVibrationShapingWeight(state.transition->target_weight);
    RequireArgument(state.transition->duration_samples != 0 &&
                        state.transition->elapsed_samples <= state.transition->duration_samples,
                    "transition sample counts are invalid", "state.transition");
  }
  current_weight_ = state.current_weight;
  target_weight_ = state.target_weight;
  transition_ = state.transition;
}

double WeightingService::WeightAtElapsed(const ShapingWeightTransition& transition) {
  if (transition.duration_samples <= 1) {
    return transition.target_weight;
  }
  const double progress = static_cast<double>(transition.elapsed_samples) /
                          static_cast<double>(transition.duration_samples - 1);
  const double eased = util::Smootherstep(progress);
  return std::fma(1.0 - eased, transition.start_weight, eased * transition.target_weight);
}

std::vector<double> WeightingService::Profile(std::uint64_t samples, double target_weight,
                                              std::optional<double> transition_s,
                                              double rate_per_s, double max_transition_s) {
  const double target = ValidateVibrationShapingWeight(target_weight);
  shaper::ValidateVibrationWeightRatePerS(rate_per_s);
  RequireArgument(std::isfinite(max_transition_s) && max_transition_s >= 0.0,
                  "max_transition_s must be non-negative", "max_transition_s");
  if (samples == 0) {
    return {};
  }

  const bool continues = transition_ && std::abs(target_weight_ - target) <= kSameWeightTolerance;
  if (!continues) {
    double duration_s = 0.0;
    if (!transition_ && std::abs(current_weight_ - target) <= kSameWeightTolerance) {
      duration_s = 0.0;
    } else if (transition_s) {
      duration_s = shaper::ValidateVibrationWeightTransitionS(*transition_s);
    } else {
      const double distance = std::abs(target - current_weight_);
      if (distance > kSameWeightTolerance) {
        duration_s = std::min(std::max(distance / rate_per_s, kMinRateDerivedTransitionS),
                              max_transition_s);
      }
    }
    std::uint64_t duration_samples = 0;
    if (duration_s != 0.0) {
      // A count that 64 bits cannot hold is refused rather than converted (the
      // conversion would be undefined). Only a given transition time, or the
      // cap that bounds a rate-derived one, can make it that large.
      const double steps = std::round(duration_s / sample_time_s_);
      if (!(steps < kUnrepresentableSampleCount)) {
        if (transition_s) {
          throw native::InvalidArgumentError("vibration_weight_transition_s must be non-negative",
                                             std::nullopt);
        }
        throw native::InvalidArgumentError("max_transition_s must be non-negative",
                                           std::string("max_transition_s"));
      }
      duration_samples = std::max<std::uint64_t>(static_cast<std::uint64_t>(steps), 1);
    }
    // Every check has passed: from here on the state changes.
    if (duration_samples == 0) {
      std::vector<double> weights(samples, target);
      current_weight_ = target;
      target_weight_ = target;
      transition_.reset();
      return weights;
    }
    std::vector<double> weights(samples);
    transition_ = ShapingWeightTransition{current_weight_, target, duration_samples, 0};
    target_weight_ = target;
    EmitWeights(weights);
    return weights;
  }
  std::vector<double> weights(samples);
  EmitWeights(weights);
  return weights;
}

void WeightingService::EmitWeights(std::vector<double>& weights) {
  std::size_t index = 0;
  while (transition_ && index < weights.size()) {
    ShapingWeightTransition& ramp = *transition_;
    current_weight_ = WeightAtElapsed(ramp);
    weights[index++] = current_weight_;
    // The ramp ends once its elapsed count reaches the duration. The test is
    // made before counting the sample, so that a restored ramp standing at
    // its end (elapsed == duration) finishes too, and an elapsed count at the
    // top of the 64-bit range cannot wrap around to 0 and restart the ramp.
    // duration_samples >= 1 always holds for a present transition.
    if (ramp.elapsed_samples >= ramp.duration_samples - 1) {
      current_weight_ = ramp.target_weight;
      target_weight_ = ramp.target_weight;
      transition_.reset();
    } else {
      ++ramp.elapsed_samples;
    }
  }
  std::fill(weights.begin() + static_cast<std::ptrdiff_t>(index), weights.end(), current_weight_);
}

}  // namespace vantrel::control::runtime
