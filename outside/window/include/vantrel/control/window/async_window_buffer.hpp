#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/control/window/window_api.hpp"
#include "vantrel/control/window/window_payload.hpp"
#include "vantrel/control/window/window_producer.hpp"

namespace vantrel::control::window {

// Runs a WindowProducerSession on a thread of its own and queues its windows
// for a consumer on another thread. Every operation is safe to call from
// several threads at once; blocking calls wait on a condition variable and
// never spin.
//
// Flow: Start (or the first Prefill or Pop) launches the producer thread. The
// producer validates each window and queues it, pausing while
// max_buffered_windows windows are queued. Pops open once prefill_windows
// windows have been queued or production has ended, so playback starts with a
// cushion; from then on each Pop takes the oldest window. Production ends when
// the session has no more windows, when it throws (LastError keeps the
// message), or on Stop / Close.
//
// A buffer may be moved, before or after Start: the producer thread works on
// state that stays where it is. The destructor stops and joins the producer
// thread; it waits for nothing but the producer, so it may run on a thread
// that holds a caller's lock (such as an interpreter lock) as long as the
// session does not need that lock.
class VANTREL_WINDOW_API AsyncWindowBuffer {
 public:
  // Throws std::invalid_argument for a null producer, a max_buffered_windows
  // of 0, or a prefill_windows above max_buffered_windows.
  AsyncWindowBuffer(std::unique_ptr<WindowProducerSession> producer, std::uint64_t prefill_windows,
                    std::optional<std::uint64_t> max_buffered_windows);
  virtual ~AsyncWindowBuffer();
  // Ends production and waits for the producer thread; queued windows stay
  // available to Pop. Idempotent.
  virtual void Stop();

  AsyncWindowBuffer(AsyncWindowBuffer&& other) noexcept;
  AsyncWindowBuffer& operator=(AsyncWindowBuffer&& other) noexcept;
  AsyncWindowBuffer(const AsyncWindowBuffer&) = delete;
  AsyncWindowBuffer& operator=(const AsyncWindowBuffer&) = delete;

  // Launches the producer thread; a second call, or one after Stop or Close,
  // does nothing (a stopped buffer never restarts).
  void Start();

  // Waits until production has ended (true) or the timeout passes (false).
  // Returns false at once when production never started.
  bool Join(std::optional<std::chrono::nanoseconds> timeout);

  // Stops production and drops every queued window; afterwards pops yield
  // nothing and Prefill returns 0. Idempotent.
  void Close();

  // The oldest window, waiting for it when none is queued yet. Returns
  // nothing when the timeout passes, or when production has ended (or the
  // buffer is closed) with nothing left to pop.
  std::optional<WindowPayload> Pop(std::optional<std::chrono::nanoseconds> timeout);
  // The oldest window if one can be popped right now.
  std::optional<WindowPayload> PopNowait();

  // Whether a window is queued (pops may still wait for the prefill cushion).
  bool HasBufferedData() const;
  // Production has delivered its last window without error and nothing is
  // left to pop.
  bool IsComplete() const;
  // The message of the exception that ended production, if any.
  std::optional<std::string> LastError() const;

  // Launches production if needed and waits until `count` windows are queued
  // (at most max_buffered_windows) or production has ended; returns how many
  // of the `count` are queued.
  std::uint64_t Prefill(std::uint64_t count);

  // Replays the windows produced so far against a real-time consumer that
  // starts once the first prefill_windows windows are made: window i takes
  // c_i = its compute_time_s to make and lasts d_i = its row count times its
  // sample period (from its time vector; 0 without at least two times).
  // max_window_s is the largest c_i, p99_window_s the 99th percentile
  // (linear between ranks); the buffer margin after window i is the compute
  // time of the prefill windows plus the durations of windows 0..i minus
  // their compute times, and each negative margin is an underrun. Passes when
  // nothing underruns and no c_i exceeds compute_fraction_limit times d_i (a
  // zero duration never passes). No window measured passes with zeros.
  // qualification_elapsed_s is the time from Start to the last window queued.
  // The buffer keeps what this needs in bounded memory, however long the
  // stream runs: every figure is exact over all windows, except that beyond
  // the first 65,536 windows p99_window_s comes from a histogram of the
  // compute times, never below the exact value and at most 1/128 (0.8 %)
  // above it.
  // Throws std::invalid_argument unless compute_fraction_limit is finite and
  // positive.
  WindowQualificationResult Qualify(double compute_fraction_limit) const;

 private:
  struct State;
  // Throws std::logic_error on a moved-from buffer.
  State& RequireState() const;
  static std::optional<WindowPayload> PopLocked(State& state);
  // Stops the producer, or, in a process forked while another thread used
  // the buffer, leaves its state to the process.
  void Release() noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace vantrel::control::window
