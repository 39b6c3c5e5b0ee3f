/*
 * Validates joint samples and builds trajectories from them. ValidateJointSample checks one sample
 * against a joint count. The JointTrajectory constructor runs that check on every sample, then
 * also requires the same velocity and acceleration presence throughout and strictly rising times,
 * before it takes ownership. FromPositions builds evenly timed samples from bare positions and
 * hands them to that constructor.
 */
#include "vantrel/joint_tracker/joint_trajectory.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantrel::joint_tracker {
namespace {

// The message is the caller's label followed by ending, e.g. "JointTrajectory sample must match
// the joint count."
[[noreturn]] void Fail(std::string_view label, const char* ending) {
  std::string message(label);
  message += ending;
  throw std::invalid_argument(message);
}

// An empty optional sequence is "not given" and passes.
void ValidateValues(const std::vector<double>& values, std::uint64_t joint_count, std::string_view label,
                    bool optional) {
  if (optional && values.empty()) return;
  if (values.size() != joint_count) Fail(label, " must match the joint count.");
  for (const double value : values) {
    if (!std::isfinite(value)) Fail(label, " must contain only finite values.");
  }
}

}  // namespace

void ValidateJointSample(const JointSample& sample, std::uint64_t joint_count, std::string_view label) {
  // Zero is refused here because ValidateValues would otherwise accept an empty positions vector
  // as matching it.
  if (joint_count == 0) Fail(label, " must contain at least one joint.");
  if (!std::isfinite(sample.time_s)) Fail(label, " must contain only finite values.");
  ValidateValues(sample.positions_rad, joint_count, label, false);
  ValidateValues(sample.velocities_rad_s, joint_count, label, true);
  ValidateValues(sample.accelerations_rad_s2, joint_count, label, true);
}

JointTrajectory::JointTrajectory(std::vector<JointSample> samples) {
  // With no samples, nothing is checked and no member is set.
  if (samples.empty()) return;
  const JointSample& first = samples.front();
  // The first sample fixes the joint count, and below it fixes whether velocities and
  // accelerations are present; every later sample is held to both.
  const std::uint64_t joint_count = first.positions_rad.size();
  if (joint_count == 0) {
    throw std::invalid_argument("JointTrajectory samples must contain at least one joint.");
  }
  constexpr std::string_view kLabel = "JointTrajectory sample";
  ValidateJointSample(first, joint_count, kLabel);
  const bool has_velocities = !first.velocities_rad_s.empty();
  const bool has_accelerations = !first.accelerations_rad_s2.empty();
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const JointSample& sample = samples[i];
    ValidateJointSample(sample, joint_count, kLabel);
    if (sample.velocities_rad_s.empty() == has_velocities) {
      throw std::invalid_argument("JointTrajectory velocity availability must be uniform across samples.");
    }
    if (sample.accelerations_rad_s2.empty() == has_accelerations) {
      throw std::invalid_argument("JointTrajectory acceleration availability must be uniform across samples.");
    }
    // The negated less-than also refuses equal stamps, e.g. 0.1 followed by 0.1.
    if (!(samples[i - 1].time_s < sample.time_s)) {
      throw std::invalid_argument("JointTrajectory sample timestamps must be strictly increasing.");
    }
  }
  // Members are set only after every check passes, so a throw leaves nothing half-built.
  samples_ = std::move(samples);
  joint_count_ = joint_count;
}

JointTrajectory JointTrajectory::FromPositions(std::vector<std::vector<double>> positions, double sample_time_s) {
  // The negated comparison refuses zero and negative steps.
  if (!std::isfinite(sample_time_s) || !(sample_time_s > 0.0)) {
    throw std::invalid_argument("JointTrajectory sample_time_s must be finite and positive.");
  }
  std::vector<JointSample> samples(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    samples[i].positions_rad = std::move(positions[i]);
    // Times are i times the step from 0, e.g. a step of 0.01 gives 0, 0.01, 0.02; an empty
    // positions list yields an empty trajectory.
    samples[i].time_s = static_cast<double>(i) * sample_time_s;
  }
  return JointTrajectory(std::move(samples));
}

}  // namespace vantrel::joint_tracker
