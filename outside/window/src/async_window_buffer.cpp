#include "vantrel/control/window/async_window_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "qualification_ledger.hpp"
#include "vantrel/control/window/validation.hpp"
#include "vantrel/native/fork_guard.hpp"
#include "wait_deadline.hpp"

namespace vantrel::control::window {
namespace {

using Clock = std::chrono::steady_clock;
using ForkGuard = native::detail::ForkGuard;

constexpr const char* kClassName = "AsyncWindowBuffer";

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1e9;
}

// The duration of a produced window: its row count times its sample period
// (from its time vector; 0 without at least two times).
double DurationS(const WindowPayload& window) {
  const Eigen::Index rows = window.positions.rows();
  if (!window.time || window.time->size() < 2) {
    return 0.0;
  }
  const Vector& time = *window.time;
  const double step_s = (time[time.size() - 1] - time[0]) / static_cast<double>(time.size() - 1);
  return static_cast<double>(rows) * step_s;
}

}  // namespace

struct AsyncWindowBuffer::State {
  State(std::unique_ptr<WindowProducerSession> session, std::uint64_t prefill,
        std::optional<std::uint64_t> max_buffered)
      : producer(std::move(session)),
        prefill_windows(prefill),
        max_buffered_windows(max_buffered),
        ledger(prefill) {}

  bool HasRoomLocked() const {
    return !max_buffered_windows || queue.size() < *max_buffered_windows;
  }

  // The producer's loop; runs on `thread`.
  void Produce(std::stop_token stop);
  void EndProductionLocked() {
    production_ended = true;
    pops_open = true;
    queued_or_ended.notify_all();
  }
  // Stop, Close: wakes everyone.
  void NotifyAllLocked() {
    queued_or_ended.notify_all();
    room_or_stop.notify_all();
  }
  // Stop, and Close with `close`: stops the producer, wakes everyone and
  // returns once the producer thread is gone. Closing also drops the queue.
  void Shut(bool close);

  const std::unique_ptr<WindowProducerSession> producer;
  const std::uint64_t prefill_windows;
  const std::optional<std::uint64_t> max_buffered_windows;

  mutable std::mutex mutex;
  // Consumers (Pop, Prefill, Join) wait for a window or the end of
  // production; the producer waits for room. Two conditions, so that neither
  // side is woken for the other's events.
  std::condition_variable queued_or_ended;
  std::condition_variable room_or_stop;
  std::deque<WindowPayload> queue;
  // What Qualify needs of every window produced, in bounded memory.
  detail::QualificationLedger ledger;
  std::optional<std::string> last_error;
  Clock::time_point start_time{};
  Clock::time_point last_queued_time{};
  bool started = false;
  bool stopped = false;
  bool closed = false;
  bool production_ended = false;
  bool finished = false;  // the session ran out of windows, no error, no stop
  bool pops_open = false;

  std::stop_source stop_source;
  // Only touched under join_mutex, so concurrent Stop/Close calls join once
  // and every one of them returns after the thread is gone.
  std::mutex join_mutex;
  std::thread thread;
  // The process the thread ran in (see fork_guard.hpp): a child has only
  // the thread that forked, and waiting there for the producer thread of
  // its parent would never end.
  std::uint32_t thread_generation = 0;

  // Counts every call, for its whole span, and the producer thread while it
  // runs: in a process forked while another thread was inside a call, or
  // while the producer ran, the buffer refuses every call and is never torn
  // down, as that thread may hold its lock or wait on its conditions.
  ForkGuard guard;
};

void AsyncWindowBuffer::State::Shut(bool close) {
  stop_source.request_stop();
  {
    std::lock_guard lock(mutex);
    if (close) {
      closed = true;
      queue.clear();
    }
    stopped = true;
    if (!started) {
      EndProductionLocked();
    }
    NotifyAllLocked();
  }
  std::lock_guard join_lock(join_mutex);
  if (thread.joinable()) {
    if (thread_generation == native::detail::ForkGeneration()) {
      thread.join();
    } else {
      native::detail::Forget(thread);
    }
  }
}

void AsyncWindowBuffer::State::Produce(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      room_or_stop.wait(lock, [&] { return stop.stop_requested() || HasRoomLocked(); });
      if (stop.stop_requested()) {
        break;
      }
    }
    // The session runs without the lock, so consumers keep popping while the
    // next window is made.
    std::optional<WindowPayload> window;
    std::optional<std::string> error;
    try {
      window = producer->NextWindow(stop);
      if (window) {
        ValidateWindowPayload(*window);
      }
    } catch (const std::exception& exception) {
      error = exception.what();
    } catch (...) {
      error = "window producer failed with an unknown error";
    }
    std::unique_lock lock(mutex);
    if (error) {
      last_error = std::move(error);
      break;
    }
    if (stop.stop_requested()) {
      break;
    }
    if (!window) {
      finished = true;
      break;
    }
    ledger.Add(window->compute_time_s, DurationS(*window));
    queue.push_back(std::move(*window));
    last_queued_time = Clock::now();
    if (queue.size() >= prefill_windows) {
      pops_open = true;
    }
    // Woken after the unlock, a consumer finds the mutex free.
    lock.unlock();
    queued_or_ended.notify_all();
  }
  std::lock_guard lock(mutex);
  EndProductionLocked();
}

AsyncWindowBuffer::AsyncWindowBuffer(std::unique_ptr<WindowProducerSession> producer,
                                     std::uint64_t prefill_windows,
                                     std::optional<std::uint64_t> max_buffered_windows) {
  if (!producer) {
    throw std::invalid_argument("AsyncWindowBuffer needs a window producer");
  }
  if (max_buffered_windows && *max_buffered_windows == 0) {
    throw std::invalid_argument("max_buffered_windows must be positive when provided");
  }
  if (max_buffered_windows && prefill_windows > *max_buffered_windows) {
    // The queue could never hold the prefill cushion, so pops would never open.
    throw std::invalid_argument("prefill_windows must not exceed max_buffered_windows");
  }
  state_ = std::make_unique<State>(std::move(producer), prefill_windows, max_buffered_windows);
  state_->pops_open = prefill_windows == 0;
}

AsyncWindowBuffer::~AsyncWindowBuffer() { Release(); }

void AsyncWindowBuffer::Release() noexcept {
  if (!state_) {
    return;
  }
  if (state_->guard.Abandoned()) {
    native::detail::Forget(state_);
    return;
  }
  AsyncWindowBuffer::Stop();
}

AsyncWindowBuffer::AsyncWindowBuffer(AsyncWindowBuffer&& other) noexcept = default;

AsyncWindowBuffer& AsyncWindowBuffer::operator=(AsyncWindowBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncWindowBuffer::State& AsyncWindowBuffer::RequireState() const {
  if (!state_) {
    throw std::logic_error("window buffer was moved from");
  }
  return *state_;
}

std::optional<WindowPayload> AsyncWindowBuffer::PopLocked(State& state) {
  if (state.closed || !state.pops_open || state.queue.empty()) {
    return std::nullopt;
  }
  std::optional<WindowPayload> window(std::move(state.queue.front()));
  state.queue.pop_front();
  // The producer may be waiting for room.
  state.room_or_stop.notify_one();
  return window;
}

void AsyncWindowBuffer::Start() {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  {
    // The common case on the consumer's hot path: already running.
    std::lock_guard lock(state.mutex);
    if (state.started || state.stopped || state.closed) {
      return;
    }
  }
  std::lock_guard join_lock(state.join_mutex);
  {
    std::lock_guard lock(state.mutex);
    if (state.started || state.stopped || state.closed) {
      return;
    }
    state.start_time = Clock::now();
    state.started = true;
  }
  // The producer thread is counted from before it starts to after its last
  // use of the state.
  // Unlisted: it is no thread's count but the producer's own.
  static_cast<void>(state.guard.TryEnterUnlisted());
  try {
    state.thread_generation = native::detail::ForkGeneration();
    state.thread = std::thread([&state, stop = state.stop_source.get_token()] {
      struct Leaves {
        ForkGuard& guard;
        ~Leaves() { guard.LeaveUnlisted(); }
      } leaves{state.guard};
      state.Produce(stop);
    });
  } catch (...) {
    state.guard.LeaveUnlisted();
    std::lock_guard lock(state.mutex);
    state.started = false;
    throw;
  }
}

void AsyncWindowBuffer::Stop() {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  state.Shut(false);
}

bool AsyncWindowBuffer::Join(std::optional<std::chrono::nanoseconds> timeout) {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  const auto deadline = detail::DeadlineAfter(timeout);
  std::unique_lock lock(state.mutex);
  if (!state.started && !state.production_ended) {
    return false;
  }
  return detail::WaitUntil(state.queued_or_ended, lock, deadline,
                           [&] { return state.production_ended; });
}

void AsyncWindowBuffer::Close() {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  state.Shut(true);
}

std::optional<WindowPayload> AsyncWindowBuffer::Pop(std::optional<std::chrono::nanoseconds> timeout) {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  Start();
  const auto deadline = detail::DeadlineAfter(timeout);
  std::unique_lock lock(state.mutex);
  detail::WaitUntil(state.queued_or_ended, lock, deadline, [&] {
    return state.closed || (state.pops_open && (!state.queue.empty() || state.production_ended));
  });
  return PopLocked(state);
}

std::optional<WindowPayload> AsyncWindowBuffer::PopNowait() {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  Start();
  std::lock_guard lock(state.mutex);
  return PopLocked(state);
}

bool AsyncWindowBuffer::HasBufferedData() const {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  std::lock_guard lock(state.mutex);
  return !state.queue.empty();
}

bool AsyncWindowBuffer::IsComplete() const {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  std::lock_guard lock(state.mutex);
  return state.finished && state.queue.empty();
}

std::optional<std::string> AsyncWindowBuffer::LastError() const {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  std::lock_guard lock(state.mutex);
  return state.last_error;
}

std::uint64_t AsyncWindowBuffer::Prefill(std::uint64_t count) {
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  Start();
  const std::uint64_t target =
      state.max_buffered_windows ? std::min(count, *state.max_buffered_windows) : count;
  std::unique_lock lock(state.mutex);
  state.queued_or_ended.wait(lock, [&] {
    return state.closed || state.production_ended || state.queue.size() >= target;
  });
  if (state.closed) {
    return 0;
  }
  return std::min<std::uint64_t>(count, state.queue.size());
}

WindowQualificationResult AsyncWindowBuffer::Qualify(double compute_fraction_limit) const {
  if (!std::isfinite(compute_fraction_limit) || compute_fraction_limit <= 0.0) {
    throw std::invalid_argument("compute_fraction_limit must be finite and positive.");
  }
  State& state = RequireState();
  const ForkGuard::Call call(state.guard, kClassName);
  WindowQualificationResult result;
  result.compute_fraction_limit = compute_fraction_limit;
  result.prefill_windows = state.prefill_windows;
  // Copied under the lock (a bounded copy), ranked and summed outside it, so
  // production and pops go on meanwhile.
  std::optional<detail::QualificationLedger> ledger;
  {
    std::lock_guard lock(state.mutex);
    ledger.emplace(state.ledger);
    if (ledger->windows() != 0) {
      result.qualification_elapsed_s = SecondsBetween(state.start_time, state.last_queued_time);
    }
  }
  ledger->Summarise(compute_fraction_limit, result);
  return result;
}

}  // namespace vantrel::control::window
