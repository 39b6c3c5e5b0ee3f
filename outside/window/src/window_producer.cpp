#include "vantrel/control/window/window_producer.hpp"

#include <stdexcept>
#include <utility>

#include "vantrel/control/window/validation.hpp"

namespace vantrel::control::window {

// Key functions: the interfaces' vtables and type information live here, once.
TrajectoryWindowHandle::~TrajectoryWindowHandle() = default;
TaskSpaceWindowHandle::~TaskSpaceWindowHandle() = default;
WindowProducerSession::~WindowProducerSession() = default;

FiniteWindowProducer::FiniteWindowProducer(std::vector<WindowPayload> windows,
                                           std::vector<WindowPayload> terminal_windows)
    : windows_(std::move(windows)), terminal_windows_(std::move(terminal_windows)) {
  for (const WindowPayload& window : windows_) {
    ValidateWindowPayload(window);
  }
  for (const WindowPayload& window : terminal_windows_) {
    ValidateWindowPayload(window);
  }
}

std::optional<WindowPayload> FiniteWindowProducer::NextWindow(std::stop_token /*stop*/) {
  // Each window is handed out once, so it is moved, not copied.
  if (next_ < windows_.size()) {
    return std::move(windows_[next_++]);
  }
  const std::size_t terminal = next_ - windows_.size();
  if (terminal < terminal_windows_.size()) {
    ++next_;
    return std::move(terminal_windows_[terminal]);
  }
  return std::nullopt;
}

ShaperWindowProducer::ShaperWindowProducer(std::unique_ptr<TrajectoryWindowHandle> handle)
    : handle_(std::move(handle)) {
  if (!handle_) {
    throw std::invalid_argument("ShaperWindowProducer needs a window handle");
  }
}

ShaperWindowProducer::~ShaperWindowProducer() = default;

namespace {

WindowPayload ToPayload(ShapedTrajectoryWindow&& window) {
  WindowPayload payload;
  payload.positions = std::move(window.positions);
  payload.velocities = std::move(window.velocities);
  payload.accelerations = std::move(window.accelerations);
  payload.time = std::move(window.time);
  payload.start_index = window.start_index;
  payload.stop_index = window.stop_index;
  payload.compute_time_s = window.compute_time_s;
  payload.metadata.emplace("is_tail", window.is_tail ? "true" : "false");
  return payload;
}

}  // namespace

std::optional<WindowPayload> ShaperWindowProducer::NextWindow(std::stop_token stop) {
  if (stop.stop_requested()) {
    return std::nullopt;
  }
  if (auto window = handle_->PopWindow()) {
    return ToPayload(std::move(*window));
  }
  if (!handle_->HasNext()) {
    return std::nullopt;
  }
  // One window at a time keeps the shaping lazy: the buffer's queue limit,
  // not the handle, decides how far production runs ahead.
  handle_->FillAvailable(1);
  if (auto window = handle_->PopWindow()) {
    return ToPayload(std::move(*window));
  }
  // A fill may legitimately end the stream without a window (a tail that
  // turns out empty); a handle that still claims more is broken.
  if (handle_->HasNext()) {
    throw std::runtime_error("window handle reports more windows but produced none");
  }
  return std::nullopt;
}

}  // namespace vantrel::control::window
