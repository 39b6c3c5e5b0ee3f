#pragma once

// The joint tracker's own joint-space samples and trajectories. They share no
// code with vantrel::util::timing::JointTrajectory: the tracker links no other
// library of the toolkit.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::joint_tracker {

// One time instant of a joint reference or command. Its width is the number
// of positions; an empty velocity or acceleration sequence means "not given".
struct JointSample {
  std::vector<double> positions_rad;
  std::vector<double> velocities_rad_s;
  std::vector<double> accelerations_rad_s2;
  double time_s = 0.0;
};

// Checks one sample against a width; every message is `label` followed by a
// fixed ending. Throws std::invalid_argument.
void ValidateJointSample(const JointSample& sample, std::uint64_t joint_count, std::string_view label);

// An ordered run of samples of one width. Every trajectory satisfies: each
// sample has joint_count() finite positions; velocities (and accelerations)
// are given in every sample or in none; time stamps are finite and strictly
// increase. The spacing is free.
class JointTrajectory {
 public:
  JointTrajectory() = default;

  // Validates the samples; throws std::invalid_argument on the first fault.
  explicit JointTrajectory(std::vector<JointSample> samples);

  // Sample i at time i * sample_time_s, positions only.
  static JointTrajectory FromPositions(std::vector<std::vector<double>> positions, double sample_time_s);

  const std::vector<JointSample>& samples() const { return samples_; }
  std::uint64_t sample_count() const { return samples_.size(); }
  std::uint64_t joint_count() const { return joint_count_; }

 private:
  std::vector<JointSample> samples_;
  std::uint64_t joint_count_ = 0;
};

}  // namespace vantrel::joint_tracker
