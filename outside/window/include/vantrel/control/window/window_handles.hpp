#pragma once

#include <cstdint>
#include <optional>

#include "vantrel/control/window/task_space_window.hpp"
#include "vantrel/control/window/trajectory_window.hpp"
#include "vantrel/control/window/window_api.hpp"

namespace vantrel::control::window {

// The consumer end of a shaped joint-space window stream. Implementations
// make windows on demand and hand them out oldest first; they take no lock, so
// whoever drives a handle calls it from one thread at a time.
class VANTREL_WINDOW_API TrajectoryWindowHandle {
 public:
  virtual ~TrajectoryWindowHandle();

  // Makes the handle's configured number of windows ready; returns how many.
  virtual std::uint64_t Prefill() = 0;
  // Makes up to max_windows windows ready (all it can when empty).
  virtual std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) = 0;
  virtual std::optional<ShapedTrajectoryWindow> PopWindow() = 0;
  // Whether a window is still to be popped or produced.
  virtual bool HasNext() = 0;
  virtual std::optional<ShapedTrajectoryWindow> FinalizeTail() = 0;
  virtual void Close() = 0;

 protected:
  TrajectoryWindowHandle() = default;
  TrajectoryWindowHandle(const TrajectoryWindowHandle&) = default;
  TrajectoryWindowHandle& operator=(const TrajectoryWindowHandle&) = default;
};

// The consumer end of a task-space window stream.
class VANTREL_WINDOW_API TaskSpaceWindowHandle {
 public:
  virtual ~TaskSpaceWindowHandle();

  virtual std::uint64_t Prefill(std::uint64_t prefill_windows) = 0;
  virtual std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) = 0;
  virtual std::optional<TaskSpaceShapedWindow> PopWindow() = 0;
  virtual bool HasNext() = 0;
  virtual void Close() = 0;

 protected:
  TaskSpaceWindowHandle() = default;
  TaskSpaceWindowHandle(const TaskSpaceWindowHandle&) = default;
  TaskSpaceWindowHandle& operator=(const TaskSpaceWindowHandle&) = default;
};

}  // namespace vantrel::control::window
