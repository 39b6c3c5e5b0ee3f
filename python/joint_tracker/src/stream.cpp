/*
 * Buffers reference joint samples and cuts them into windows, either copied through unchanged or
 * optimized against per-axis controller models. Each append is validated against the previous
 * sample and the configured width, and its time is overwritten with a uniform grid when a sample
 * time is set. PopWindow consumes from the front of the buffer. Each pop erases the consumed
 * samples and advances base_index_, so window indices keep counting from the stream's first
 * sample. The optimized path builds its optimizer state on first use, fills a short unfinished
 * buffer with held copies of the last sample, and pads the solve window past the buffer's end.
 */
#include "vantrel/joint_tracker/stream.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"
#include "vantrel/joint_tracker/detail/streaming_optimizer.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"

namespace vantrel::joint_tracker {
namespace detail {

void CheckReferenceAgainstConfig(std::uint64_t num_joints, const JointTrajectory& reference, double sample_time_s) {
  // An empty reference passes unchecked; a num_joints of 0 means no width is configured.
  if (reference.sample_count() == 0) return;
  if (num_joints != 0 && num_joints != reference.joint_count()) {
    throw std::invalid_argument("JointTrajectory joint count must match JointTrackerConfig.");
  }
  // Spacing is checked only when a sample time is set and there is at least one interval.
  if (sample_time_s == 0.0 || reference.sample_count() < 2) return;
  // E.g. Ts = 0.01 s gives 1e-11 + 1e-12 = 1.1e-11 s, before the rounding allowance below is
  // added.
  const double tolerance = std::fma(std::abs(sample_time_s), 1e-9, 1e-12);
  const auto& samples = reference.samples();
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double earlier = samples[i - 1].time_s;
    const double later = samples[i].time_s;
    // Each time stamp is its ideal instant (t0 + i Ts on a uniform grid)
    // rounded to a double, so it is off by up to half an ulp of itself, and
    // the interval between two stamps by up to half an ulp of each: at most
    // one ulp of the larger. From about 3e4 s on that exceeds the tolerance
    // above, and at epoch times (1.7e9 s, ulp 2.4e-7 s) by far, so exactly
    // uniform grids would be refused there. The subtraction itself adds
    // nothing: two stamps within a factor two of each other subtract exactly,
    // and any other interval starts near 0, where its rounding lies far
    // inside the 1e-12 s above.
    const double rounding = util::timing::RoundingsS(util::timing::kRoundingsOfAStep, {earlier, later});
    if (std::abs((later - earlier) - sample_time_s) > tolerance + rounding) {
      throw std::invalid_argument(
          "JointTrajectory sample timestamps must be uniformly spaced by JointTrackerConfig.sample_time_s.");
    }
  }
}

// Appends copies of the last element, or of last_sample when the deque is empty, until it holds
// target, and returns how many were added; a deque already at target gets none.
std::uint64_t HoldReferenceToLength(std::deque<JointSample>* samples, std::uint64_t target,
                                    const std::optional<JointSample>& last_sample, double sample_time_s) {
  if (samples == nullptr) throw std::invalid_argument("samples must not be null.");
  if (samples->size() >= target) return 0;
  if (samples->empty() && !last_sample) throw std::invalid_argument("Cannot hold before the first sample.");
  const JointSample hold_template = samples->empty() ? *last_sample : samples->back();
  const std::uint64_t added = target - samples->size();
  for (std::uint64_t k = 1; k <= added; ++k) {
    JointSample hold = hold_template;
    // Times step from the template's own, e.g. a template at 0.50 s, Ts 0.01 and three holds give
    // 0.51, 0.52 and 0.53 s.
    hold.time_s = std::fma(static_cast<double>(k), sample_time_s, hold_template.time_s);
    samples->push_back(std::move(hold));
  }
  return added;
}

}  // namespace detail

namespace {

// Pass-through streams need no models and get a null snapshot; optimizing streams need a positive
// sample time and a model directory before loading.
std::shared_ptr<const detail::JointTrackerModelSnapshot> LoadOwnSnapshot(const JointTrackerConfig& config,
                                                                         bool optimize_windows) {
  if (!optimize_windows) return nullptr;
  if (!std::isfinite(config.sample_time_s) || !(config.sample_time_s > 0.0)) {
    throw std::invalid_argument(
        "JointTrackerConfig.sample_time_s must be finite and positive before optimizing stream windows.");
  }
  if (config.model_directory.empty()) {
    throw std::invalid_argument("JointTrackerConfig.model_directory is required before optimizing stream windows.");
  }
  auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
  snapshot->axis_models =
      detail::LoadJointControllerRuntimeModels(config.model_directory, ResolveModeledAxes(config), true);
  return snapshot;
}

}  // namespace

JointTrackerStream::JointTrackerStream(JointTrackerConfig config, bool optimize_windows)
    : config_(std::move(config)), optimize_windows_(optimize_windows) {
  ValidateTrackerConfig(config_);
  // Loaded after validation, so a bad config is refused before any model is loaded.
  model_snapshot_ = LoadOwnSnapshot(config_, optimize_windows_);
}

JointTrackerStream::JointTrackerStream(JointTrackerConfig config, bool optimize_windows,
                                       std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot)
    : config_(std::move(config)), optimize_windows_(optimize_windows), model_snapshot_(std::move(model_snapshot)) {
  // The given snapshot is not checked here; PopOptimizedWindow throws if it is null.
  ValidateTrackerConfig(config_);
}

JointTrackerStream::~JointTrackerStream() = default;
JointTrackerStream::JointTrackerStream(JointTrackerStream&&) noexcept = default;
JointTrackerStream& JointTrackerStream::operator=(JointTrackerStream&&) noexcept = default;

void JointTrackerStream::AppendReferenceSample(JointSample sample) {
  if (finished_) throw std::logic_error("JointTrackerStream cannot append after Finish().");
  // The width comes from the config, else from the first accepted sample; when neither exists,
  // this sample sets it.
  std::uint64_t width = config_.num_joints != 0 ? config_.num_joints : learned_joint_count_;
  const bool learns_width = width == 0;
  if (learns_width) width = sample.positions_rad.size();
  if (config_.sample_time_s > 0.0) {
    // With a sample time set, the stamp becomes Ts times the number of samples so far, holds
    // included, e.g. 0.03 s for the fourth sample at Ts 0.01.
    sample.time_s = config_.sample_time_s * static_cast<double>(reference_sample_count_);
  }
  ValidateJointSample(sample, width, "JointTrackerStream sample");
  // Every window must pass as a trajectory; a sample that would break one
  // would stay in the buffer and fail every later pop.
  if (last_sample_) {
    if (sample.velocities_rad_s.empty() != last_sample_->velocities_rad_s.empty()) {
      throw std::invalid_argument("JointTrackerStream velocity availability must be uniform across samples.");
    }
    if (sample.accelerations_rad_s2.empty() != last_sample_->accelerations_rad_s2.empty()) {
      throw std::invalid_argument("JointTrackerStream acceleration availability must be uniform across samples.");
    }
    if (!(last_sample_->time_s < sample.time_s)) {
      throw std::invalid_argument("JointTrackerStream sample timestamps must be strictly increasing.");
    }
  }

  // State changes only after every check passes, so a refused first sample fixes neither the width
  // nor the origin.
  if (learns_width) learned_joint_count_ = width;
  // The first accepted positions are kept as the origin that every optimized window receives.
  if (origin_positions_rad_.empty()) origin_positions_rad_ = sample.positions_rad;
  last_sample_ = sample;
  reference_buffer_.push_back(std::move(sample));
  reference_sample_count_ += 1;
}

void JointTrackerStream::AppendReference(const JointTrajectory& reference) {
  detail::CheckReferenceAgainstConfig(config_.num_joints, reference, config_.sample_time_s);
  // Samples are appended one by one, so a failure partway keeps those already appended.
  for (const JointSample& sample : reference.samples()) AppendReferenceSample(sample);
}

// After Finish, appends throw and the optimized path adds no more holds.
void JointTrackerStream::Finish() { finished_ = true; }

std::optional<JointTrackerWindow> JointTrackerStream::PopWindow(std::uint64_t max_samples) {
  return optimize_windows_ ? PopOptimizedWindow(max_samples) : PopPassThroughWindow(max_samples);
}

std::optional<JointSample> JointTrackerStream::PopSample() {
  std::optional<JointTrackerWindow> window = PopWindow(1);
  // Returns none when there is no window or the window is empty.
  if (!window || window->trajectory.sample_count() == 0) return std::nullopt;
  return window->trajectory.samples().front();
}

void JointTrackerStream::CompactConsumedSamples() {
  if (consumed_count_ == 0) return;
  // Only the consumed prefix is erased; base_index_ keeps start and stop indices absolute.
  reference_buffer_.erase(reference_buffer_.begin(),
                          reference_buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_count_));
  base_index_ += consumed_count_;
  consumed_count_ = 0;
}

std::optional<JointTrackerWindow> JointTrackerStream::PopPassThroughWindow(std::uint64_t max_samples) {
  const std::uint64_t length = reference_buffer_.size();
  if (length == 0 || consumed_count_ >= length) return std::nullopt;
  const std::uint64_t available = length - consumed_count_;
  // A max_samples of 0 takes all that is available. E.g. with base 10, consumed 0, five buffered
  // and max 2, the window spans indices 10 to 12; those two are then erased and base becomes 12.
  const std::uint64_t stop = consumed_count_ + std::min(max_samples != 0 ? max_samples : available, available);

  JointTrackerWindow window;
  window.start_index = base_index_ + consumed_count_;
  window.stop_index = base_index_ + stop;
  window.n_apply_samples = stop - consumed_count_;
  window.solve_index = passthrough_window_count_;
  window.solve_start_index = window.start_index;
  window.solve_stop_index = window.stop_index;
  if (stop < consumed_count_) throw std::invalid_argument("Joint sample slice range is invalid.");
  window.trajectory = JointTrajectory(std::vector<JointSample>(
      reference_buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_count_),
      reference_buffer_.begin() + static_cast<std::ptrdiff_t>(stop)));
  // Counted only once the window exists, so solve indices have no gaps.
  passthrough_window_count_ += 1;
  consumed_count_ = stop;
  CompactConsumedSamples();
  return window;
}

std::uint64_t JointTrackerStream::Hold(std::uint64_t target) {
  // Held copies count both as reference samples and as holds, so the next appended stamp, Ts times
  // that count, lands after the last hold.
  const std::uint64_t added =
      detail::HoldReferenceToLength(&reference_buffer_, target, last_sample_, config_.sample_time_s);
  if (added != 0) {
    reference_sample_count_ += added;
    hold_samples_added_ += added;
    // The last hold becomes the sample that the next append is checked against.
    last_sample_ = reference_buffer_.back();
  }
  return added;
}

std::optional<JointTrackerWindow> JointTrackerStream::PopOptimizedWindow(std::uint64_t max_samples) {
  if (reference_buffer_.empty()) {
    // With an empty buffer, a finished stream or one that never had a sample has nothing to give;
    // an unfinished one with history goes on and holds its last sample.
    if (finished_ || !last_sample_) return std::nullopt;
  } else if (finished_ && consumed_count_ >= reference_buffer_.size()) {
    return std::nullopt;
  }
  if (!optimizer_state_) {
    if (!model_snapshot_) throw std::logic_error("JointTrackerStream has no loaded model snapshot.");
    // Created on the first optimized pop, from the config and the snapshot's axis models.
    optimizer_state_ = std::make_unique<detail::StreamingOptimizerState>(detail::CreateStreamingOptimizerState(
        config_.num_joints, model_snapshot_->axis_models, config_.optimizer_options, config_.sample_time_s));
  }
  detail::StreamingOptimizerState& state = *optimizer_state_;
  const auto common = static_cast<std::uint64_t>(state.n_apply_samples);
  // E.g. with common 10, a max of 0 or 25 gives 10 and a max of 4 gives 4; apply is then at least
  // 1.
  const std::uint64_t requested = max_samples == 0 || max_samples > common ? common : max_samples;
  const std::uint64_t apply = std::max<std::uint64_t>(requested, 1);

  std::uint64_t holds = 0;
  // An unfinished stream never waits: a short buffer is filled to consumed + apply with holds,
  // e.g. three buffered and apply 10 adds seven.
  if (!finished_) {
    const std::uint64_t target = consumed_count_ + apply;
    if (reference_buffer_.empty()) holds += Hold(target);
    if (reference_buffer_.size() < target) holds += Hold(target);
  }
  const std::uint64_t length = reference_buffer_.size();
  if (consumed_count_ >= length) return std::nullopt;
  // Once the stream is finished, the last window may be shorter than apply.
  const std::uint64_t apply_stop = std::min(consumed_count_ + apply, length);

  // The solve window spans the longest prediction of any modeled axis, and is never shorter than
  // the common apply length.
  std::uint64_t window_length = common;
  for (const detail::StreamingAxisState& axis : state.axes) {
    if (axis.has_model && axis.prediction_samples >= 1) {
      window_length = std::max(window_length, static_cast<std::uint64_t>(axis.prediction_samples));
    }
  }
  const std::uint64_t solve_end = consumed_count_ + window_length;
  if (solve_end <= consumed_count_) throw std::invalid_argument("Reference window range is invalid.");
  std::vector<JointSample> window_samples(
      reference_buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_count_),
      reference_buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(length, solve_end)));
  if (window_samples.empty()) throw std::invalid_argument("Reference window must not be empty.");
  // Solve samples past the buffer's end are copies of the last one, stepped by Ts, and are kept
  // out of the buffer, e.g. ten buffered with a window of 25 adds 15.
  const std::uint64_t padding = solve_end > length ? solve_end - length : 0;
  if (padding != 0) {
    const JointSample last = window_samples.back();
    for (std::uint64_t k = 1; k <= padding; ++k) {
      JointSample pad = last;
      pad.time_s = std::fma(static_cast<double>(k), config_.sample_time_s, last.time_s);
      window_samples.push_back(std::move(pad));
    }
  }
  const JointTrajectory reference_window(std::move(window_samples));

  // Read before the solve, which receives the state.
  const std::uint64_t solve_index = state.window_count;
  detail::OptimizationResult result =
      detail::OptimizeStreamingWindow(reference_window, origin_positions_rad_, apply_stop - consumed_count_, &state,
                                      config_.optimizer_options, config_.sample_time_s);
  JointTrackerWindow window;
  window.trajectory = std::move(result.trajectory);
  window.start_index = base_index_ + consumed_count_;
  window.stop_index = base_index_ + apply_stop;
  // n_apply_samples reports the common length even when this window applies fewer samples.
  window.n_apply_samples = common;
  window.solve_index = solve_index;
  window.solve_start_index = window.start_index;
  window.solve_stop_index = window.stop_index;
  window.terminal_padding_samples = padding;
  window.hold_samples_added = holds;
  // The optimizer must return exactly the applied samples, not the whole solve window.
  if (window.trajectory.sample_count() != apply_stop - consumed_count_) {
    throw std::runtime_error("Optimized stream window size mismatch.");
  }
  // Only applied samples are consumed; buffered samples past apply_stop stay for the next window.
  consumed_count_ = apply_stop;
  CompactConsumedSamples();
  return window;
}

}  // namespace vantrel::joint_tracker
