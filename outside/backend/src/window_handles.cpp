/*
 * Wraps window buffers so that shaping and reading go through one lock per handle.
 * SharedRuntimeWindowHandle's shaping calls take the runtime's lock and then its own, and pass
 * their work to Shape. Shape marks the runtime as driven by the handle's token and then records
 * from the stream's owner whether the stream began, was taken over, or has finished its fills,
 * even when the work throws. PopWindow and HasNext use CannotMakeMore, which may pull one window
 * ahead into next_ready_ to tell windows made earlier from windows that can no longer be made.
 * LockedTaskSpaceWindowHandle only forwards each call under its own lock.
 */
#include "window_handles.hpp"

#include <utility>

namespace vantrel::control::shaper::backend {
namespace {

using HandleLock = std::lock_guard<native::detail::ForkGuardedMutex<std::mutex>>;
using RuntimeLock = std::lock_guard<BackendRuntime::Mutex>;

}  // namespace

SharedRuntimeWindowHandle::SharedRuntimeWindowHandle(
    std::shared_ptr<BackendRuntime> runtime, std::unique_ptr<window::TrajectoryWindowHandle> buffer,
    std::uint64_t token, bool started, bool aligned)
    : runtime_(std::move(runtime)),
      token_(token),
      aligned_(aligned),
      buffer_(std::move(buffer)),
      started_(started) {}

// In a process forked while another thread used the handle or its shaper,
// what that thread may have left half changed is left as it is.
SharedRuntimeWindowHandle::~SharedRuntimeWindowHandle() {
  if (mutex_.Abandoned() || (runtime_ && runtime_->Abandoned())) {
    native::detail::Forget(next_ready_);
    native::detail::Forget(buffer_);
    native::detail::Forget(runtime_);
  }
}

template <typename Slot>
std::uint64_t SharedRuntimeWindowHandle::Shape(Slot slot, bool fills) {
  // Once refused, every later shaping call throws before touching the runtime, unless Close has
  // run.
  if (refused_ && !closed_) {
    ThrowStreamTakenOver();
  }
  std::uint64_t made = 0;
  {
    // !started_ tells the guard that this handle's stream has not yet begun.
    const BackendRuntime::DrivenBy driving(*runtime_, token_, !started_);
    try {
      made = slot();
    } catch (...) {
      // The runtime refused to shape for a stream that is no longer ours;
      // the buffer may have dropped the window it was making.
      refused_ = refused_ || (started_ && runtime_->stream_user() != token_);
      started_ = started_ || runtime_->stream_user() == token_;
      // An aligned buffer's first fill runs its generation once, come what may.
      generated_ = generated_ || fills;
      throw;
    }
  }
  // started_ and generated_ only ever go from false to true.
  started_ = started_ || runtime_->stream_user() == token_;
  generated_ = generated_ || fills;
  return made;
}

bool SharedRuntimeWindowHandle::CannotMakeMore() {
  if (closed_) {
    return false;
  }
  // Example: started_ is true, but another handle's token now owns the stream, so taken_over is
  // true.
  const bool taken_over = started_ && runtime_->stream_user() != token_;
  if (!refused_ && !taken_over) {
    return false;
  }
  if (!next_ready_.has_value()) {
    // At most one window is held ahead; later calls reuse it until PopWindow hands it out.
    next_ready_ = buffer_->PopWindow();
  }
  if (next_ready_.has_value()) {
    return false;
  }
  // An aligned buffer's windows are all made by its first fill.
  return refused_ || (!(aligned_ && generated_) && buffer_->HasNext());
}

std::uint64_t SharedRuntimeWindowHandle::Prefill() {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  return Shape([this] { return buffer_->Prefill(); }, true);
}

std::uint64_t SharedRuntimeWindowHandle::FillAvailable(std::optional<std::uint64_t> max_windows) {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  return Shape([this, max_windows] { return buffer_->FillAvailable(max_windows); }, true);
}

std::optional<window::ShapedTrajectoryWindow> SharedRuntimeWindowHandle::PopWindow() {
  const HandleLock lock(mutex_);
  if (CannotMakeMore()) {
    ThrowStreamTakenOver();
  }
  // A window pulled ahead is older than anything still in the buffer, so it goes out first to keep
  // the order.
  if (next_ready_.has_value()) {
    std::optional<window::ShapedTrajectoryWindow> popped = std::move(next_ready_);
    next_ready_.reset();
    return popped;
  }
  return buffer_->PopWindow();
}

bool SharedRuntimeWindowHandle::HasNext() {
  const HandleLock lock(mutex_);
  if (CannotMakeMore()) {
    ThrowStreamTakenOver();
  }
  return next_ready_.has_value() || buffer_->HasNext();
}

std::optional<window::ShapedTrajectoryWindow> SharedRuntimeWindowHandle::FinalizeTail() {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  std::optional<window::ShapedTrajectoryWindow> tail;
  Shape(
      [this, &tail] {
        tail = buffer_->FinalizeTail();
        // The count is 0 or 1, and fills is false so generated_ is left unchanged.
        return tail.has_value() ? std::uint64_t{1} : std::uint64_t{0};
      },
      false);
  return tail;
}

void SharedRuntimeWindowHandle::Close() {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  buffer_->Close();
  closed_ = true;
  // A window pulled ahead is dropped along with the buffer's own, and closed_ stops CannotMakeMore
  // from reporting a takeover again.
  next_ready_.reset();
}

LockedTaskSpaceWindowHandle::LockedTaskSpaceWindowHandle(
    std::unique_ptr<window::TaskSpaceWindowHandle> buffer)
    : buffer_(std::move(buffer)) {}

LockedTaskSpaceWindowHandle::~LockedTaskSpaceWindowHandle() {
  // Only this handle's lock is checked, since this handle holds no runtime.
  if (mutex_.Abandoned()) {
    native::detail::Forget(buffer_);
  }
}

std::uint64_t LockedTaskSpaceWindowHandle::Prefill(std::uint64_t prefill_windows) {
  const HandleLock lock(mutex_);
  return buffer_->Prefill(prefill_windows);
}

std::uint64_t LockedTaskSpaceWindowHandle::FillAvailable(
    std::optional<std::uint64_t> max_windows) {
  const HandleLock lock(mutex_);
  return buffer_->FillAvailable(max_windows);
}

std::optional<window::TaskSpaceShapedWindow> LockedTaskSpaceWindowHandle::PopWindow() {
  const HandleLock lock(mutex_);
  return buffer_->PopWindow();
}

bool LockedTaskSpaceWindowHandle::HasNext() {
  const HandleLock lock(mutex_);
  return buffer_->HasNext();
}

void LockedTaskSpaceWindowHandle::Close() {
  const HandleLock lock(mutex_);
  buffer_->Close();
}

}  // namespace vantrel::control::shaper::backend
