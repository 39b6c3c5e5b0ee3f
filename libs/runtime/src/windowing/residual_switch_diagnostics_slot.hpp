#pragma once

// The slot for the latest residual-switch search diagnostics, and for what
// the latest buffer's aligned tail returned, that a windowing service shares
// with its joint-space buffers. A buffer writes it on the thread that drives
// it (often the window library's producer thread) while the service's caller
// may read it on another, so every access takes the slot's lock. Copies are
// made outside the lock; only the swap is inside. In a process forked while
// another thread held the lock, every access refuses ("WindowingService is
// in use by another thread") and the slot's record is never torn down.

#include <mutex>
#include <optional>
#include <utility>

#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/native/fork_guard.hpp"

namespace vantrel::control::shaper::detail {

class ResidualSwitchDiagnosticsSlot {
  using Mutex = native::detail::ForkGuardedMutex<std::mutex>;

 public:
  ResidualSwitchDiagnosticsSlot() = default;
  ResidualSwitchDiagnosticsSlot(const ResidualSwitchDiagnosticsSlot&) = delete;
  ResidualSwitchDiagnosticsSlot& operator=(const ResidualSwitchDiagnosticsSlot&) = delete;
  ~ResidualSwitchDiagnosticsSlot() {
    if (mutex_.Abandoned()) {
      native::detail::Forget(value_);
    }
  }

  void Store(ResidualSwitchSearchDiagnostics diagnostics) {
    std::optional<ResidualSwitchSearchDiagnostics> incoming(std::move(diagnostics));
    {
      std::lock_guard<Mutex> lock(mutex_);
      value_.swap(incoming);
    }
    // `incoming` now holds the replaced record and is freed here, unlocked.
  }

  // Empties both the diagnostics and the outcome.
  void Clear() {
    std::optional<ResidualSwitchSearchDiagnostics> replaced;
    std::lock_guard<Mutex> lock(mutex_);
    value_.swap(replaced);
    outcome_.reset();
  }

  void StoreOutcome(AlignedTailOutcome outcome) {
    std::lock_guard<Mutex> lock(mutex_);
    outcome_ = outcome;
  }

  std::optional<AlignedTailOutcome> LoadOutcome() const {
    std::lock_guard<Mutex> lock(mutex_);
    return outcome_;
  }

  std::optional<ResidualSwitchSearchDiagnostics> Load() const {
    std::lock_guard<Mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable Mutex mutex_{"WindowingService"};
  std::optional<ResidualSwitchSearchDiagnostics> value_;
  std::optional<AlignedTailOutcome> outcome_;
};

}  // namespace vantrel::control::shaper::detail
