/*
 * Drives a joint-space window buffer. Raw command windows leave a pending queue, are shaped
 * through the runtime and are queued as ready windows for PopWindow. In the ordinary mode,
 * FillAvailable shapes pending windows up to a limit. Then, if finalize_tail is set, it produces
 * the shaper's tail chunk by chunk through FinalizeTail, continuing from last_window_ and counting
 * down the delay counts the runtime reports. In aligned-tail mode, the first fill runs
 * GenerateSwitchWindows once, and later fills only move its precomputed windows to the ready
 * queue. Close empties every queue and makes every later call return nothing.
 */
#include "windowing/shaper_window_buffer.hpp"

#include <algorithm>
#include <utility>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/control/window/validation.hpp"
#include "windowing/window_clock.hpp"

namespace vantrel::control::shaper::detail {
namespace {

using runtime::checks::RequireArgument;
using window::ShapedTrajectoryWindow;

// Returns 0 for an empty list, so an empty delay list ends the tail at once.
std::uint64_t LargestEntry(const std::vector<std::uint64_t>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace

// window_samples_ is at least 1. The switch chunk is max(1, floor(0.9 × window_samples_)): 100
// gives 90, and 1 gives 0, raised to 1. This relies on window_samples_ being declared, and so
// initialised, before switch_chunk_samples_.
ShaperWindowBuffer::ShaperWindowBuffer(ShaperWindowRuntime& runtime, ShaperWindowBufferSetup setup)
    : runtime_(runtime),
      pending_windows_(std::make_move_iterator(setup.windows.begin()),
                       std::make_move_iterator(setup.windows.end())),
      request_(std::move(setup.request)),
      fixed_modal_params_(std::move(setup.fixed_modal_params)),
      alignment_plan_(std::move(setup.alignment_plan)),
      diagnostics_(std::move(setup.diagnostics)),
      window_samples_(std::max<std::uint64_t>(setup.window_samples, 1)),
      // The aligned output is re-cut a little finer than the shaping windows.
      switch_chunk_samples_(
          std::max<std::uint64_t>(1, static_cast<std::uint64_t>(0.9 * static_cast<double>(
                                                                           window_samples_)))),
      planner_(setup.sample_time_s) {}

ShaperWindowBuffer::~ShaperWindowBuffer() = default;

ShapedTrajectoryWindow ShaperWindowBuffer::ShapePendingWindow(
    const window::TrajectoryWindow& window) {
  const auto t0 = WindowClock::now();
  // The aligned tail shapes at full weight: the plan's weight profile mixes
  // raw and shaped afterwards.
  const bool aligned = aligned_tail_mode();
  // A named empty optional, so the reference below can bind to either branch.
  const std::optional<Eigen::VectorXd> no_profile;
  const std::optional<Eigen::VectorXd>& profile =
      aligned ? no_profile : window.vibration_shaping_weight_profile;
  const double weight = aligned ? 1.0 : request_.vibration_shaping_weight;
  native::ShapedTrajectory shaped = runtime_.ShapeWindow(window, profile, fixed_modal_params_,
                                                         request_.modal_inference_strategy, weight);

  ShapedTrajectoryWindow result;
  result.positions = std::move(shaped.positions);
  result.velocities = std::move(shaped.velocities);
  result.accelerations = std::move(shaped.accelerations);
  result.time = std::move(shaped.time);
  result.start_index = window.start_index;
  result.stop_index = window.stop_index;
  result.is_tail = false;
  // The measured time covers shaping and copying, not the validation below.
  result.compute_time_s = SecondsBetween(t0, WindowClock::now());
  window::ValidateShapedTrajectoryWindow(result);
  // Only a window that passed validation becomes last_window_, which FinalizeTail continues from.
  last_window_ = result;
  return result;
}

// The limit is the request's prefill_windows.
std::uint64_t ShaperWindowBuffer::Prefill() { return FillAvailable(request_.prefill_windows); }

// An empty max_windows means no limit. The return value counts every window added to the ready
// queue, tail chunks included.
std::uint64_t ShaperWindowBuffer::FillAvailable(std::optional<std::uint64_t> max_windows) {
  if (closed_) {
    return 0;
  }
  if (aligned_tail_mode()) {
    // The generation runs on the first fill even when nothing may be moved.
    if (!switch_generated_) {
      GenerateSwitchWindows();
    }
    std::uint64_t moved = 0;
    while (!switch_windows_.empty() && (!max_windows || moved < *max_windows)) {
      ready_windows_.push_back(std::move(switch_windows_.front()));
      switch_windows_.pop_front();
      ++moved;
    }
    return moved;
  }

  std::uint64_t made = 0;
  while (!pending_windows_.empty()) {
    // The limit is checked before each shaping, so a limit of 0 shapes nothing.
    if (max_windows && made >= *max_windows) {
      return made;
    }
    // Off the queue before shaping: a window whose shaping fails is dropped
    // and the next call goes on with the one after it.
    const window::TrajectoryWindow window = std::move(pending_windows_.front());
    pending_windows_.pop_front();
    ShapedTrajectoryWindow shaped = ShapePendingWindow(window);
    // The last raw command row of the most recently shaped window; FinalizeTail blends its tail
    // toward it.
    held_raw_endpoint_ = window.command.row(window.command.rows() - 1).transpose();
    ready_windows_.push_back(std::move(shaped));
    ++made;
  }
  if (!request_.finalize_tail) {
    return made;
  }
  // Each FinalizeTail call queues one chunk, and the limit counts shaped windows and tail chunks
  // together. For example, a limit of 3 with 2 windows pending shapes both and then adds one tail
  // chunk.
  while (!tail_finished_ && !(max_windows && made >= *max_windows)) {
    // The tail window is queued by FinalizeTail itself.
    if (!FinalizeTail()) {
      return made;
    }
    ++made;
  }
  return made;
}

std::optional<ShapedTrajectoryWindow> ShaperWindowBuffer::PopWindow() {
  if (closed_ || ready_windows_.empty()) {
    return std::nullopt;
  }
  ShapedTrajectoryWindow window = std::move(ready_windows_.front());
  ready_windows_.pop_front();
  return window;
}

bool ShaperWindowBuffer::HasNext() {
  if (closed_) {
    return false;
  }
  if (aligned_tail_mode()) {
    // Before generation has run, this reports more to come even if generation will produce
    // nothing.
    return !ready_windows_.empty() || !switch_windows_.empty() || !switch_generated_;
  }
  if (!ready_windows_.empty() || !pending_windows_.empty()) {
    return true;
  }
  return request_.finalize_tail && !tail_finished_;
}

// Every tail exit goes through here, so once the tail has ended, later FinalizeTail calls and
// fills stop at once.
std::optional<ShapedTrajectoryWindow> ShaperWindowBuffer::EndTail() {
  tail_finished_ = true;
  return std::nullopt;
}

std::optional<ShapedTrajectoryWindow> ShaperWindowBuffer::FinalizeTail() {
  // In aligned-tail mode the tail is part of the generated output, so this call only ends the
  // tail.
  if (closed_ || aligned_tail_mode() || tail_finished_) {
    return EndTail();
  }
  // The tail continues from the last shaped window; with command windows
  // still unshaped it would land in the middle of the stream (or, before the
  // first fill, end the tail for good before any window exists).
  RequireArgument(!request_.finalize_tail || pending_windows_.empty(),
                  "finalize_tail needs every command window shaped first; fill the pending "
                  "windows before asking for the tail.");
  // With nothing shaped yet there is no endpoint to continue from, and the tail ends.
  if (!request_.finalize_tail || !last_window_) {
    return EndTail();
  }
  // Delay counts are fetched once, at the first tail call, and only counted down locally
  // afterwards.
  if (!tail_remaining_) {
    tail_remaining_ = runtime_.TailDelaySamples();
  }
  // The largest count decides how many rows are still owed. For example, counts {12, 30} with
  // window_samples_ 16 ask for 16 rows, which leaves {0, 14}. The next chunk then asks for 14,
  // which leaves {0, 0} and finishes the tail, if each chunk returns the rows requested.
  const std::uint64_t owed = LargestEntry(*tail_remaining_);
  if (owed == 0) {
    return EndTail();
  }
  const std::uint64_t count = std::min(owed, window_samples_);

  const auto t0 = WindowClock::now();
  const Eigen::VectorXd last_row =
      last_window_->positions.row(last_window_->positions.rows() - 1).transpose();
  const Eigen::VectorXd held = runtime_.HeldTailInput(last_row);
  native::ShapedTrajectory tail =
      runtime_.ShapeTailChunk(held, last_window_->stop_index,
                              last_window_->time[last_window_->time.size() - 1], count,
                              *tail_remaining_);
  const auto t1 = WindowClock::now();
  // An empty chunk ends the tail even if delay counts remain.
  if (tail.positions.rows() == 0) {
    return EndTail();
  }
  // Blending happens only when an ordinary window was shaped, and it uses the runtime's weight at
  // this moment.
  if (held_raw_endpoint_) {
    tail = BlendTailWithHeldRawEndpoint(*held_raw_endpoint_, tail,
                                        runtime_.CurrentVibrationShapingWeight());
  }

  const auto produced = static_cast<std::uint64_t>(tail.positions.rows());
  for (std::uint64_t& remaining : *tail_remaining_) {
    // Saturates at zero instead of wrapping the unsigned count.
    remaining = remaining > produced ? remaining - produced : 0;
  }
  tail_finished_ = LargestEntry(*tail_remaining_) == 0;

  ShapedTrajectoryWindow window;
  window.positions = std::move(tail.positions);
  window.velocities = std::move(tail.velocities);
  window.accelerations = std::move(tail.accelerations);
  window.time = std::move(tail.time);
  // Indices continue from the previous window's stop, so the tail extends the same index sequence.
  window.start_index = last_window_->stop_index;
  window.stop_index = window.start_index + produced;
  window.is_tail = true;
  // Timed only around ShapeTailChunk, so blending and bookkeeping are not counted.
  window.compute_time_s = SecondsBetween(t0, t1);
  // The same window is queued, kept as last_window_ and returned, as three separate values.
  ready_windows_.push_back(window);
  last_window_ = window;
  return window;
}

// Flags are not reset, so a closed buffer stays closed.
void ShaperWindowBuffer::Close() {
  closed_ = true;
  pending_windows_.clear();
  ready_windows_.clear();
  switch_windows_.clear();
}

}  // namespace vantrel::control::shaper::detail
