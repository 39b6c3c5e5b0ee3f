#pragma once

// The incremental form of the tracker: reference samples go in one at a time
// or as trajectories, windows (or single samples) of commands come out. Move-
// only; keeps no reference to the tracker that made it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "vantrel/joint_tracker/config.hpp"
#include "vantrel/joint_tracker/joint_trajectory.hpp"
#include "vantrel/joint_tracker/window.hpp"

namespace vantrel::joint_tracker {

namespace detail {
struct JointTrackerModelSnapshot;
struct StreamingOptimizerState;

// The width and, with a sample time, the even spacing of a reference.
// Throws std::invalid_argument.
void CheckReferenceAgainstConfig(std::uint64_t num_joints, const JointTrajectory& reference, double sample_time_s);

// Appends copies of the last sample (of the buffer, or last_sample when the
// buffer is empty), each one sample period later, until the buffer holds
// target samples; returns how many were added.
std::uint64_t HoldReferenceToLength(std::deque<JointSample>* samples, std::uint64_t target,
                                    const std::optional<JointSample>& last_sample, double sample_time_s);
}  // namespace detail

class JointTrackerStream {
 public:
  // Loads its own models from config.model_directory when optimize_windows.
  JointTrackerStream(JointTrackerConfig config, bool optimize_windows);
  // Shares a loaded snapshot; used by JointTracker::CreateStream.
  JointTrackerStream(JointTrackerConfig config, bool optimize_windows,
                     std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot);
  ~JointTrackerStream();
  JointTrackerStream(JointTrackerStream&&) noexcept;
  JointTrackerStream& operator=(JointTrackerStream&&) noexcept;
  JointTrackerStream(const JointTrackerStream&) = delete;
  JointTrackerStream& operator=(const JointTrackerStream&) = delete;

  // With a sample time, the sample is re-stamped to its place on the
  // reference timeline. A sample that could never be popped (other width,
  // other derivative availability, or not later than the last sample) is
  // refused with std::invalid_argument and the stream stays as it was; after
  // Finish, std::logic_error.
  void AppendReferenceSample(JointSample sample);
  void AppendReference(const JointTrajectory& reference);
  void Finish();

  // max_samples 0: as many as the mode allows (the whole buffer without
  // models, the common apply length with models).
  std::optional<JointTrackerWindow> PopWindow(std::uint64_t max_samples = 0);
  std::optional<JointSample> PopSample();
  void CompactConsumedSamples();

  bool finished() const { return finished_; }
  std::uint64_t pending_sample_count() const { return reference_buffer_.size() - consumed_count_; }
  std::uint64_t reference_sample_count() const { return reference_sample_count_; }
  std::uint64_t hold_samples_added() const { return hold_samples_added_; }

 private:
  std::optional<JointTrackerWindow> PopPassThroughWindow(std::uint64_t max_samples);
  std::optional<JointTrackerWindow> PopOptimizedWindow(std::uint64_t max_samples);
  std::uint64_t Hold(std::uint64_t target);

  JointTrackerConfig config_;
  std::deque<JointSample> reference_buffer_;
  std::uint64_t learned_joint_count_ = 0;
  std::uint64_t base_index_ = 0;
  std::uint64_t consumed_count_ = 0;
  std::uint64_t passthrough_window_count_ = 0;
  std::uint64_t reference_sample_count_ = 0;
  std::uint64_t hold_samples_added_ = 0;
  std::vector<double> origin_positions_rad_;
  std::optional<JointSample> last_sample_;
  bool finished_ = false;
  bool optimize_windows_ = false;
  std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot_;
  std::unique_ptr<detail::StreamingOptimizerState> optimizer_state_;
};

}  // namespace vantrel::joint_tracker
