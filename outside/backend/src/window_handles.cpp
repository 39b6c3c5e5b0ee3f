#include "window_handles.hpp"

#include <utility>

namespace vantrel::control::shaper::backend {
namespace {

using HandleLock = std::lock_guard<std::mutex>;
using RuntimeLock = std::lock_guard<std::recursive_mutex>;

}  // namespace

SharedRuntimeWindowHandle::SharedRuntimeWindowHandle(
    std::shared_ptr<BackendRuntime> runtime, std::unique_ptr<window::TrajectoryWindowHandle> buffer)
    : runtime_(std::move(runtime)), buffer_(std::move(buffer)) {}

std::uint64_t SharedRuntimeWindowHandle::Prefill() {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  return buffer_->Prefill();
}

std::uint64_t SharedRuntimeWindowHandle::FillAvailable(std::optional<std::uint64_t> max_windows) {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  return buffer_->FillAvailable(max_windows);
}

std::optional<window::ShapedTrajectoryWindow> SharedRuntimeWindowHandle::PopWindow() {
  const HandleLock lock(mutex_);
  return buffer_->PopWindow();
}

bool SharedRuntimeWindowHandle::HasNext() {
  const HandleLock lock(mutex_);
  return buffer_->HasNext();
}

std::optional<window::ShapedTrajectoryWindow> SharedRuntimeWindowHandle::FinalizeTail() {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  return buffer_->FinalizeTail();
}

void SharedRuntimeWindowHandle::Close() {
  const RuntimeLock runtime_lock(runtime_->mutex());
  const HandleLock lock(mutex_);
  buffer_->Close();
}

LockedTaskSpaceWindowHandle::LockedTaskSpaceWindowHandle(
    std::unique_ptr<window::TaskSpaceWindowHandle> buffer)
    : buffer_(std::move(buffer)) {}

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
