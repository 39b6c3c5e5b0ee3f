#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "vantrel/control/window/window_payload.hpp"
#include "vantrel/control/window/window_producer.hpp"

namespace window_test {

using namespace vantrel::control::window;

// Window k of a stream of `rows`-sample windows: every position holds its
// sample index, so a lost, repeated or reordered window shows in the values.
inline WindowPayload IndexedWindow(std::uint64_t k, Eigen::Index rows = 10, Eigen::Index cols = 6,
                                   double sample_time_s = 0.001, double compute_time_s = 0.0) {
  WindowPayload window;
  window.start_index = k * static_cast<std::uint64_t>(rows);
  window.stop_index = window.start_index + static_cast<std::uint64_t>(rows);
  window.positions.resize(rows, cols);
  Vector time(rows);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double index = static_cast<double>(window.start_index) + static_cast<double>(r);
    window.positions.row(r).setConstant(index);
    time[r] = index * sample_time_s;
  }
  window.time = time;
  window.compute_time_s = compute_time_s;
  return window;
}

inline std::uint64_t WindowNumber(const WindowPayload& window, Eigen::Index rows = 10) {
  return window.start_index / static_cast<std::uint64_t>(rows);
}

// Makes `count` indexed windows, but each only after the test has released
// it, so a test decides exactly when production moves on.
class GatedProducer final : public WindowProducerSession {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable_any released_changed;
    std::uint64_t released = 0;
    std::uint64_t made = 0;

    void Release(std::uint64_t windows) {
      {
        std::lock_guard lock(mutex);
        released += windows;
      }
      released_changed.notify_all();
    }
    // Waits until the producer has made `windows` windows.
    void AwaitMade(std::uint64_t windows) {
      std::unique_lock lock(mutex);
      released_changed.wait(lock, [&] { return made >= windows; });
    }
  };

  GatedProducer(std::shared_ptr<Gate> gate, std::uint64_t count)
      : gate_(std::move(gate)), count_(count) {}

  std::optional<WindowPayload> NextWindow(std::stop_token stop) override {
    std::unique_lock lock(gate_->mutex);
    if (gate_->made == count_) {
      return std::nullopt;
    }
    if (!gate_->released_changed.wait(lock, stop, [&] { return gate_->released > gate_->made; })) {
      return std::nullopt;
    }
    const std::uint64_t k = gate_->made++;
    gate_->released_changed.notify_all();
    return IndexedWindow(k);
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::uint64_t count_;
};

// Runs a callback for each window it is asked for; the callback may throw.
class CallbackProducer final : public WindowProducerSession {
 public:
  explicit CallbackProducer(std::function<std::optional<WindowPayload>(std::uint64_t)> next)
      : next_(std::move(next)) {}
  std::optional<WindowPayload> NextWindow(std::stop_token) override { return next_(calls_++); }

 private:
  std::function<std::optional<WindowPayload>(std::uint64_t)> next_;
  std::uint64_t calls_ = 0;
};

template <typename Exception, typename Call>
void ExpectThrowWithMessage(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected an exception with message: " << message;
  } catch (const Exception& exception) {
    EXPECT_EQ(std::string(exception.what()), message);
  }
}

}  // namespace window_test
