#pragma once

// The window handles a NativeShaper hands out: the windowing service's
// buffers behind a lock of their own, holding a share of the shaper's runtime
// so that they keep working after the NativeShaper is gone.
//
// Lock order: the runtime's lock before the handle's. The slots that shape
// (Prefill, FillAvailable, FinalizeTail, Close) take both; PopWindow and
// HasNext only read the buffer's queues and take the handle's lock alone, so
// a caller holding the Python interpreter lock never waits for the runtime,
// which a task-space call with a Python solver may hold while it waits for
// the interpreter.

#include <memory>
#include <mutex>
#include <optional>

#include "backend_runtime.hpp"
#include "vantrel/control/window/window_handles.hpp"

namespace vantrel::control::shaper::backend {

class SharedRuntimeWindowHandle final : public window::TrajectoryWindowHandle {
 public:
  SharedRuntimeWindowHandle(std::shared_ptr<BackendRuntime> runtime,
                            std::unique_ptr<window::TrajectoryWindowHandle> buffer);

  std::uint64_t Prefill() override;
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override;
  std::optional<window::ShapedTrajectoryWindow> PopWindow() override;
  bool HasNext() override;
  std::optional<window::ShapedTrajectoryWindow> FinalizeTail() override;
  void Close() override;

 private:
  // Declared first, destroyed last: the buffer goes before the runtime it uses.
  std::shared_ptr<BackendRuntime> runtime_;
  std::mutex mutex_;
  std::unique_ptr<window::TrajectoryWindowHandle> buffer_;
};

class LockedTaskSpaceWindowHandle final : public window::TaskSpaceWindowHandle {
 public:
  explicit LockedTaskSpaceWindowHandle(std::unique_ptr<window::TaskSpaceWindowHandle> buffer);

  std::uint64_t Prefill(std::uint64_t prefill_windows) override;
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override;
  std::optional<window::TaskSpaceShapedWindow> PopWindow() override;
  bool HasNext() override;
  void Close() override;

 private:
  // The task-space buffer holds finished windows only: it never calls the runtime.
  std::mutex mutex_;
  std::unique_ptr<window::TaskSpaceWindowHandle> buffer_;
};

}  // namespace vantrel::control::shaper::backend
