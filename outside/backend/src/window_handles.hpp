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
//
// The joint-space handles of one shaper share its joint stream. A handle's
// stream begins when it is created with a reset, or else at its first
// shaping; once another buffer or call has moved the stream, the handle
// shapes nothing more: a fill that would shape throws, and PopWindow and
// HasNext, with no window ready while windows are still to be made, throw the
// same error rather than answer "nothing ready" or "done". Windows made
// before are still handed out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "backend_runtime.hpp"
#include "vantrel/native/fork_guard.hpp"
#include "vantrel/control/window/window_handles.hpp"

namespace vantrel::control::shaper::backend {

class SharedRuntimeWindowHandle final : public window::TrajectoryWindowHandle {
 public:
  // `token` names the handle to the runtime; `started`: its stream began with
  // the buffer (the creation reset it and the handle claimed it); `aligned`:
  // the buffer makes all its windows at its first fill.
  SharedRuntimeWindowHandle(std::shared_ptr<BackendRuntime> runtime,
                            std::unique_ptr<window::TrajectoryWindowHandle> buffer,
                            std::uint64_t token, bool started, bool aligned);
  ~SharedRuntimeWindowHandle() override;

  std::uint64_t Prefill() override;
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override;
  std::optional<window::ShapedTrajectoryWindow> PopWindow() override;
  bool HasNext() override;
  std::optional<window::ShapedTrajectoryWindow> FinalizeTail() override;
  void Close() override;

 private:
  // Runs one shaping slot for this handle; `fills`: the slot is Prefill or
  // FillAvailable.
  template <typename Slot>
  std::uint64_t Shape(Slot slot, bool fills);
  // Whether no window is ready while windows still to be made cannot be made
  // (mutex_ held).
  bool CannotMakeMore();

  // Declared first, destroyed last: the buffer goes before the runtime it uses.
  std::shared_ptr<BackendRuntime> runtime_;
  const std::uint64_t token_;
  const bool aligned_;
  // As the runtime's: refuses in a process forked while another thread held it.
  native::detail::ForkGuardedMutex<std::mutex> mutex_{"TrajectoryWindowHandle"};
  std::unique_ptr<window::TrajectoryWindowHandle> buffer_;
  // Guarded by mutex_.
  bool started_;
  bool generated_ = false;  // aligned: every window is made
  bool refused_ = false;    // a fill was refused: windows are missing for good
  bool closed_ = false;
  // The buffer's oldest ready window, taken from its queue ahead of PopWindow
  // when a handle whose stream was taken over must tell a window made before
  // from one that cannot be made: the buffer's queue is the one record of
  // what is ready, also of windows a fill made before one of its windows
  // threw.
  std::optional<window::ShapedTrajectoryWindow> next_ready_;
};

class LockedTaskSpaceWindowHandle final : public window::TaskSpaceWindowHandle {
 public:
  explicit LockedTaskSpaceWindowHandle(std::unique_ptr<window::TaskSpaceWindowHandle> buffer);
  ~LockedTaskSpaceWindowHandle() override;

  std::uint64_t Prefill(std::uint64_t prefill_windows) override;
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override;
  std::optional<window::TaskSpaceShapedWindow> PopWindow() override;
  bool HasNext() override;
  void Close() override;

 private:
  // The task-space buffer holds finished windows only: it never calls the runtime.
  native::detail::ForkGuardedMutex<std::mutex> mutex_{"TaskSpaceWindowHandle"};
  std::unique_ptr<window::TaskSpaceWindowHandle> buffer_;
};

}  // namespace vantrel::control::shaper::backend
