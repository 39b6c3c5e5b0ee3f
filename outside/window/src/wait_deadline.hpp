#pragma once

#include <chrono>
#include <optional>

namespace vantrel::control::window::detail {

// An optional time-out turned into an absolute deadline on the steady clock.
// The addition saturates: a time-out too long to add to the current time
// (nanoseconds::max() among them) means no deadline at all, where a plain
// `now + timeout` would overflow into the past and end the wait at once.
inline std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(
    std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) {
    return std::nullopt;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const Clock::duration wait = *timeout < Clock::duration::zero()
                                   ? Clock::duration::zero()
                                   : std::chrono::duration_cast<Clock::duration>(*timeout);
  if (wait > Clock::time_point::max() - now) {
    return std::nullopt;
  }
  return now + wait;
}

// Waits on `condition` until `ready()` holds or the deadline passes; returns
// ready(). Works for std::condition_variable and std::condition_variable_any.
template <typename Condition, typename Lock, typename Ready>
bool WaitUntil(Condition& condition, Lock& lock,
               const std::optional<std::chrono::steady_clock::time_point>& deadline, Ready ready) {
  if (!deadline) {
    condition.wait(lock, ready);
    return true;
  }
  return condition.wait_until(lock, *deadline, ready);
}

}  // namespace vantrel::control::window::detail
