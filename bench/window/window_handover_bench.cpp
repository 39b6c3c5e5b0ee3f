// Window hand-over through AsyncWindowBuffer between a producer thread and a
// consumer thread, for 10 ms windows of a 6-joint command sampled at 1 kHz
// (10 rows of 6 positions, velocities, accelerations and times):
//
// - hand-over latency: the consumer already waits in Pop when the producer
//   finishes a window; measured from the end of the producer's NextWindow to
//   the return of Pop (median, 99th percentile, largest);
// - throughput: windows per second with the producer running free against a
//   queue of 8.
//
// The peer is a bare mutex + condition-variable queue handing over the same
// windows the same way, the least any blocking hand-over costs.
//
// Run: build/bin/bench_window_handover

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vantrel/control/window/async_window_buffer.hpp"

namespace {

using namespace vantrel::control::window;
using Clock = std::chrono::steady_clock;

constexpr Eigen::Index kRows = 10;  // 10 ms at 1 kHz
constexpr Eigen::Index kJoints = 6;
constexpr double kSampleTimeS = 0.001;
constexpr std::uint64_t kLatencyWindows = 4000;
constexpr std::uint64_t kThroughputWindows = 200000;

WindowPayload MakeWindow(std::uint64_t k) {
  WindowPayload window;
  window.start_index = k * kRows;
  window.stop_index = window.start_index + kRows;
  window.positions.resize(kRows, kJoints);
  Vector time(kRows);
  for (Eigen::Index r = 0; r < kRows; ++r) {
    const double t = static_cast<double>(window.start_index + r) * kSampleTimeS;
    time[r] = t;
    for (Eigen::Index j = 0; j < kJoints; ++j) {
      window.positions(r, j) = std::sin(t + 0.1 * static_cast<double>(j));
    }
  }
  window.velocities = window.positions;
  window.accelerations = window.positions;
  window.time = std::move(time);
  return window;
}

// What both hand-overs share: when each window was finished and when it was
// popped, and (in paced mode) a wait until the consumer is back in Pop.
struct Timeline {
  explicit Timeline(std::uint64_t windows) : finished(windows), popped(windows) {}

  // Paced: the next window is made only once the previous one was popped and
  // the consumer has had time to block again, so every hand-over wakes a
  // sleeping consumer.
  void PaceBefore(std::uint64_t k) const {
    while (popped_count.load(std::memory_order_acquire) < k) {
      std::this_thread::yield();
    }
    const auto resume = Clock::now() + std::chrono::microseconds(200);
    while (Clock::now() < resume) {
    }
  }

  std::vector<Clock::time_point> finished;
  std::vector<Clock::time_point> popped;
  std::atomic<std::uint64_t> popped_count{0};
};

class TimedProducer final : public WindowProducerSession {
 public:
  TimedProducer(Timeline& timeline, std::uint64_t windows, bool paced)
      : timeline_(timeline), windows_(windows), paced_(paced) {}

  std::optional<WindowPayload> NextWindow(std::stop_token) override {
    if (next_ == windows_) {
      return std::nullopt;
    }
    if (paced_) {
      timeline_.PaceBefore(next_);
    }
    WindowPayload window = MakeWindow(next_);
    timeline_.finished[next_++] = Clock::now();
    return window;
  }

 private:
  Timeline& timeline_;
  std::uint64_t windows_;
  bool paced_;
  std::uint64_t next_ = 0;
};

double RunBuffer(Timeline& timeline, std::uint64_t windows, bool paced) {
  AsyncWindowBuffer buffer(std::make_unique<TimedProducer>(timeline, windows, paced), 0, 8);
  const auto start = Clock::now();
  buffer.Start();
  std::uint64_t k = 0;
  while (auto window = buffer.Pop(std::nullopt)) {
    timeline.popped[k++] = Clock::now();
    timeline.popped_count.store(k, std::memory_order_release);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peer: the same windows through a plain queue guarded by one mutex and
// one condition variable.
double RunBare(Timeline& timeline, std::uint64_t windows, bool paced) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<WindowPayload> queue;
  bool done = false;
  const auto start = Clock::now();
  std::thread producer([&] {
    for (std::uint64_t k = 0; k < windows; ++k) {
      if (paced) {
        timeline.PaceBefore(k);
      }
      WindowPayload window = MakeWindow(k);
      timeline.finished[k] = Clock::now();
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return queue.size() < 8; });
      queue.push_back(std::move(window));
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  });
  for (std::uint64_t k = 0;; ++k) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !queue.empty() || done; });
    if (queue.empty()) {
      break;
    }
    WindowPayload window = std::move(queue.front());
    queue.pop_front();
    changed.notify_all();
    lock.unlock();
    timeline.popped[k] = Clock::now();
    timeline.popped_count.store(k + 1, std::memory_order_release);
  }
  producer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latency {
  double median_us;
  double p99_us;
  double max_us;
};

Latency Latencies(const Timeline& timeline) {
  std::vector<double> us(timeline.finished.size());
  for (std::size_t k = 0; k < us.size(); ++k) {
    us[k] = std::chrono::duration<double, std::micro>(timeline.popped[k] - timeline.finished[k])
                .count();
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[(us.size() * 99) / 100], us.back()};
}

}  // namespace

int main() {
  Timeline buffer_paced(kLatencyWindows);
  RunBuffer(buffer_paced, kLatencyWindows, true);
  Timeline bare_paced(kLatencyWindows);
  RunBare(bare_paced, kLatencyWindows, true);
  const Latency buffer = Latencies(buffer_paced);
  const Latency bare = Latencies(bare_paced);

  Timeline buffer_free(kThroughputWindows);
  const double buffer_s = RunBuffer(buffer_free, kThroughputWindows, false);
  Timeline bare_free(kThroughputWindows);
  const double bare_s = RunBare(bare_free, kThroughputWindows, false);
  const double buffer_rate = static_cast<double>(kThroughputWindows) / buffer_s;
  const double bare_rate = static_cast<double>(kThroughputWindows) / bare_s;

  std::printf("AsyncWindowBuffer hand-over latency, 10 ms x 6-joint windows, median: %.1f us; "
              "bare condition-variable queue %.1f us (ratio %.2fx); target < 50 us\n",
              buffer.median_us, bare.median_us, buffer.median_us / bare.median_us);
  std::printf("AsyncWindowBuffer hand-over latency, 99th percentile: %.1f us; bare %.1f us "
              "(ratio %.2fx)\n",
              buffer.p99_us, bare.p99_us, buffer.p99_us / bare.p99_us);
  std::printf("AsyncWindowBuffer hand-over latency, largest of %llu: %.1f us; bare %.1f us\n",
              static_cast<unsigned long long>(kLatencyWindows), buffer.max_us, bare.max_us);
  std::printf("AsyncWindowBuffer throughput, producer free, queue of 8: %.0f windows/s; bare "
              "%.0f windows/s (ratio %.2fx)\n",
              buffer_rate, bare_rate, buffer_rate / bare_rate);
  return 0;
}
