/*
 * Builds an AsyncWindowBuffer whose producer cuts a growing AppendableReferenceBuffer into windows
 * of a fixed number of samples. The wrapper and its producer share the reference through a
 * shared_ptr, so the producer thread keeps it alive however the wrapper is moved. Appends and
 * Finish only forward to the reference, and the producer on its own thread waits for each window's
 * last sample. After Finish, the producer pads a final partial window by holding the last sample,
 * then ends the stream.
 */
#include "vantrel/control/window/appendable_window_buffer.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vantrel::control::window {
namespace {

// Cuts the reference into windows of window_samples rows, waiting for each
// window's last sample; after Finish, pads the last partial window.
class AppendableWindowProducer final : public WindowProducerSession {
 public:
  AppendableWindowProducer(std::shared_ptr<AppendableReferenceBuffer> reference,
                           std::uint64_t window_samples, double sample_time_s)
      : reference_(std::move(reference)),
        window_samples_(window_samples),
        sample_time_s_(sample_time_s) {}

  // With window_samples 4 and 10 samples followed by Finish, this yields [0,4), [4,8) and [8,12),
  // where rows 10 and 11 repeat sample 9; the next call starts at 12, finds 10 samples at most,
  // and returns nothing.
  std::optional<WindowPayload> NextWindow(std::stop_token stop) override {
    const std::uint64_t start = next_start_;
    const std::uint64_t stop_index = start + window_samples_;
    // The result is ignored: the wait also ends on Finish or a stop request, and the checks below
    // tell these cases apart.
    reference_->WaitUntilSamples(stop_index, stop);
    if (stop.stop_requested()) {
      return std::nullopt;
    }
    // Either the whole window is there, or the reference is finished.
    if (reference_->available_samples() <= start) {
      return std::nullopt;
    }
    // The compute time covers only the copy and the time fill, not the wait for samples.
    const auto t0 = std::chrono::steady_clock::now();
    WindowPayload window;
    window.positions = reference_->WindowWithTerminalPadding(start, stop_index).first;
    Vector time(static_cast<Eigen::Index>(window_samples_));
    for (std::uint64_t k = 0; k < window_samples_; ++k) {
      // Times come from absolute sample indices, so they continue across windows, and padded rows
      // get times past the last real sample.
      time[static_cast<Eigen::Index>(k)] = static_cast<double>(start + k) * sample_time_s_;
    }
    window.time = std::move(time);
    window.start_index = start;
    window.stop_index = stop_index;
    window.compute_time_s =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count()) /
        1e9;
    // The cursor advances only after a window is built, so a throw leaves it where it was.
    next_start_ = stop_index;
    return window;
  }

 private:
  std::shared_ptr<AppendableReferenceBuffer> reference_;
  std::uint64_t window_samples_;
  double sample_time_s_;
  std::uint64_t next_start_ = 0;
};

// These checks run while the base constructor's argument is evaluated, before AsyncWindowBuffer
// checks its own parameters.
std::unique_ptr<WindowProducerSession> MakeProducer(
    const std::shared_ptr<AppendableReferenceBuffer>& reference, std::uint64_t window_samples,
    double sample_time_s) {
  if (window_samples == 0) {
    throw std::invalid_argument("window_samples must be positive");
  }
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw std::invalid_argument("sample_time_s must be finite and positive");
  }
  return std::make_unique<AppendableWindowProducer>(reference, window_samples, sample_time_s);
}

}  // namespace

AppendableWindowBuffer::AppendableWindowBuffer(std::uint64_t window_samples, double sample_time_s,
                                               std::optional<std::uint64_t> num_joints,
                                               std::uint64_t prefill_windows,
                                               std::optional<std::uint64_t> max_buffered_windows)
    : AppendableWindowBuffer(std::make_shared<AppendableReferenceBuffer>(num_joints),
                             window_samples, sample_time_s, prefill_windows,
                             max_buffered_windows) {}

// MakeProducer copies the shared_ptr while the base is built, before reference_ takes it by move,
// because a base is initialized before members.
AppendableWindowBuffer::AppendableWindowBuffer(
    std::shared_ptr<AppendableReferenceBuffer> reference, std::uint64_t window_samples,
    double sample_time_s, std::uint64_t prefill_windows,
    std::optional<std::uint64_t> max_buffered_windows)
    : AsyncWindowBuffer(MakeProducer(reference, window_samples, sample_time_s), prefill_windows,
                        max_buffered_windows),
      reference_(std::move(reference)) {}

AppendableWindowBuffer::~AppendableWindowBuffer() = default;

// A defaulted move leaves reference_ null in the source, which this check turns into an error.
AppendableReferenceBuffer& AppendableWindowBuffer::Reference() const {
  if (!reference_) {
    throw std::logic_error("window buffer was moved from");
  }
  return *reference_;
}

std::pair<std::uint64_t, std::uint64_t> AppendableWindowBuffer::AppendReference(
    const RowMajorMatrix& command) {
  return Reference().AppendReference(command);
}

void AppendableWindowBuffer::Finish() { Reference().Finish(); }

RowMajorMatrix AppendableWindowBuffer::ReferencePositions() const {
  return Reference().PositionsCopy();
}

std::uint64_t AppendableWindowBuffer::AvailableReferenceSamples() const {
  return Reference().available_samples();
}

}  // namespace vantrel::control::window
