#pragma once

// Sample in, at most one command sample out: a tracker stream for a control
// loop, with the reference running `readiness_samples - 1` samples ahead of
// the commands.

#include <cstdint>
#include <deque>
#include <optional>

#include "vantrel/joint_tracker/joint_trajectory.hpp"
#include "vantrel/joint_tracker/stream.hpp"
#include "vantrel/joint_tracker/tracker.hpp"

namespace vantrel::joint_tracker {

struct JointTrackerSampleAdapterStatus {
  std::uint64_t desired_samples_appended = 0;
  std::uint64_t command_samples_emitted = 0;
  std::uint64_t pending_reference_samples = 0;
  std::uint64_t buffered_command_samples = 0;
  std::uint64_t committed_reference_samples = 0;  // appended plus hold samples
  std::uint64_t hold_samples_added = 0;
  bool finished = false;
};

class JointTrackerSampleAdapter {
 public:
  // readiness_samples 0 and 1 both mean 1.
  JointTrackerSampleAdapter(const JointTracker& tracker, std::uint64_t readiness_samples);

  std::optional<JointSample> PushDesiredSample(JointSample sample);
  std::optional<JointSample> PopCommandSample();
  void FillCommandQueue();
  void Finish() { stream_.Finish(); }
  bool finished() const { return stream_.finished(); }
  JointTrackerSampleAdapterStatus status() const;

 private:
  JointTrackerStream stream_;
  std::deque<JointSample> command_queue_;
  std::uint64_t readiness_samples_ = 1;
  std::uint64_t desired_samples_appended_ = 0;
  std::uint64_t command_samples_emitted_ = 0;
};

}  // namespace vantrel::joint_tracker
