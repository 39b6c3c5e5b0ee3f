/*
 * Turns a stream of desired joint samples into command samples one at a time. Each pushed sample
 * goes into the stream, and PopCommandSample then takes at most one queued command. The queue is
 * refilled from a one-sample window only once the stream holds enough pending samples or has
 * finished. Counts of samples in and out feed the status report.
 */
#include "vantrel/joint_tracker/sample_adapter.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vantrel::joint_tracker {

JointTrackerSampleAdapter::JointTrackerSampleAdapter(const JointTracker& tracker, std::uint64_t readiness_samples)
    : stream_(tracker.CreateStream()), readiness_samples_(std::max<std::uint64_t>(readiness_samples, 1)) {}

void JointTrackerSampleAdapter::FillCommandQueue() {
  // Nothing is pulled while a command is still queued.
  if (!command_queue_.empty()) return;
  // Before the stream finishes, wait for readiness_samples pending samples; after it finishes,
  // drain whatever remains.
  if (!stream_.finished() && stream_.pending_sample_count() < readiness_samples_) return;
  std::optional<JointTrackerWindow> window = stream_.PopWindow(1);
  if (!window) return;
  if (window->trajectory.sample_count() > 1) {
    throw std::runtime_error("JointTrackerSampleAdapter expected at most one command sample.");
  }
  for (const JointSample& sample : window->trajectory.samples()) command_queue_.push_back(sample);
}

std::optional<JointSample> JointTrackerSampleAdapter::PopCommandSample() {
  FillCommandQueue();
  if (command_queue_.empty()) return std::nullopt;
  JointSample sample = std::move(command_queue_.front());
  command_queue_.pop_front();
  command_samples_emitted_ += 1;
  return sample;
}

std::optional<JointSample> JointTrackerSampleAdapter::PushDesiredSample(JointSample sample) {
  stream_.AppendReferenceSample(std::move(sample));
  desired_samples_appended_ += 1;
  // Returns the command this push made ready, or none while the stream is still filling.
  return PopCommandSample();
}

JointTrackerSampleAdapterStatus JointTrackerSampleAdapter::status() const {
  return JointTrackerSampleAdapterStatus{desired_samples_appended_,
                                         command_samples_emitted_,
                                         stream_.pending_sample_count(),
                                         command_queue_.size(),
                                         stream_.reference_sample_count(),
                                         stream_.hold_samples_added(),
                                         stream_.finished()};
}

}  // namespace vantrel::joint_tracker
