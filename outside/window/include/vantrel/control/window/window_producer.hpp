#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "vantrel/control/window/window_api.hpp"
#include "vantrel/control/window/window_handles.hpp"
#include "vantrel/control/window/window_payload.hpp"

namespace vantrel::control::window {

// The source of windows that an AsyncWindowBuffer runs on its producer
// thread. The buffer calls NextWindow from that one thread only, so a session
// needs no lock for its own state.
class VANTREL_WINDOW_API WindowProducerSession {
 public:
  virtual ~WindowProducerSession();

  // The next window in stream order, or nothing once the stream has ended.
  // A session that waits for input must give up, returning nothing, soon
  // after `stop` is requested: the buffer's Stop, Close and destructor wait
  // for the producer thread.
  virtual std::optional<WindowPayload> NextWindow(std::stop_token stop) = 0;

 protected:
  WindowProducerSession() = default;
  WindowProducerSession(const WindowProducerSession&) = default;
  WindowProducerSession& operator=(const WindowProducerSession&) = default;
};

// Hands out a fixed list of windows, then a fixed list of terminal windows.
// Each payload is validated when the producer is built.
class VANTREL_WINDOW_API FiniteWindowProducer final : public WindowProducerSession {
 public:
  FiniteWindowProducer(std::vector<WindowPayload> windows,
                       std::vector<WindowPayload> terminal_windows);

  std::optional<WindowPayload> NextWindow(std::stop_token stop) override;

 private:
  std::vector<WindowPayload> windows_;
  std::vector<WindowPayload> terminal_windows_;
  std::size_t next_ = 0;
};

// Drives a shaped joint-space window handle, one window at a time, and
// delivers its windows as payloads: positions, velocities, accelerations and
// time of the shaped window, its sample range and compute time, and the
// metadata entry "is_tail" ("true" or "false"). Owns the handle and destroys
// it with itself.
class VANTREL_WINDOW_API ShaperWindowProducer final : public WindowProducerSession {
 public:
  explicit ShaperWindowProducer(std::unique_ptr<TrajectoryWindowHandle> handle);
  ~ShaperWindowProducer() override;

  // Throws std::runtime_error when the handle claims more windows but makes
  // none, so a faulty handle ends the stream instead of spinning forever.
  std::optional<WindowPayload> NextWindow(std::stop_token stop) override;

 private:
  std::unique_ptr<TrajectoryWindowHandle> handle_;
};

}  // namespace vantrel::control::window
