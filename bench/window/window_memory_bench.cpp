// Resident memory of a long-running AsyncWindowBuffer stream: a producer
// thread makes 10 million 10 ms windows (10 rows of 6 positions at 1 kHz,
// with their times and compute times), a consumer pops each as it comes, and
// the process's resident set size (VmRSS) is read before the stream starts,
// after 1 million windows and after 10 million, where the buffer has served
// about 28 hours of 10 ms windows. The queue holds at most 8 windows, so
// anything that grows is what the buffer keeps per window produced.
//
// The ratio printed with each figure is to the resident size before the
// stream. A qualification of the whole stream closes the run, timed.
//
// Run: build/bin/bench_window_memory

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "vantrel/control/window/async_window_buffer.hpp"

namespace {

using namespace vantrel::control::window;

constexpr Eigen::Index kRows = 10;  // 10 ms at 1 kHz
constexpr Eigen::Index kJoints = 6;
constexpr double kSampleTimeS = 0.001;
constexpr std::uint64_t kCheckpointWindows = 1'000'000;
constexpr std::uint64_t kWindows = 10'000'000;

// Window k: a copy of one template with its own sample range, times and a
// compute time that wanders between 0.1 and 0.9 ms, so the qualification
// has a spread of values to rank.
class StreamProducer final : public WindowProducerSession {
 public:
  explicit StreamProducer(std::uint64_t windows) : windows_(windows) {
    prototype_.positions = RowMajorMatrix::Constant(kRows, kJoints, 0.25);
    prototype_.time = Vector::Zero(kRows);
  }

  std::optional<WindowPayload> NextWindow(std::stop_token /*stop*/) override {
    if (next_ == windows_) {
      return std::nullopt;
    }
    WindowPayload window = prototype_;
    window.start_index = next_ * static_cast<std::uint64_t>(kRows);
    window.stop_index = window.start_index + static_cast<std::uint64_t>(kRows);
    for (Eigen::Index r = 0; r < kRows; ++r) {
      (*window.time)[r] = static_cast<double>(window.start_index + static_cast<std::uint64_t>(r)) * kSampleTimeS;
    }
    // A 32-bit linear congruential sequence: deterministic, no allocation.
    seed_ = seed_ * 1664525u + 1013904223u;
    window.compute_time_s = 1e-4 + 8e-4 * static_cast<double>(seed_ >> 8) / 16777216.0;
    ++next_;
    return window;
  }

 private:
  WindowPayload prototype_;
  std::uint64_t windows_;
  std::uint64_t next_ = 0;
  std::uint32_t seed_ = 12345u;
};

// The resident set size of this process in MB, from /proc/self/status.
double ResidentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kilobytes = 0.0;
      status >> kilobytes;
      return kilobytes / 1024.0;
    }
    std::getline(status, key);
  }
  return 0.0;
}

}  // namespace

int main() {
  AsyncWindowBuffer buffer(std::make_unique<StreamProducer>(kWindows), 0, 8);
  const double before_mb = ResidentMegabytes();
  double checkpoint_mb = 0.0;
  std::uint64_t popped = 0;
  const auto started = std::chrono::steady_clock::now();
  buffer.Start();
  while (buffer.Pop(std::nullopt)) {
    if (++popped == kCheckpointWindows) {
      checkpoint_mb = ResidentMegabytes();
    }
  }
  const double stream_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double after_mb = ResidentMegabytes();

  const auto qualify_started = std::chrono::steady_clock::now();
  const WindowQualificationResult result = buffer.Qualify(1.0);
  const double qualify_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - qualify_started).count();

  std::printf("AsyncWindowBuffer resident memory before the stream: %.1f MB\n", before_mb);
  std::printf("AsyncWindowBuffer resident memory after %llu windows: %.1f MB (ratio to before %.2fx)\n",
              static_cast<unsigned long long>(kCheckpointWindows), checkpoint_mb, checkpoint_mb / before_mb);
  std::printf("AsyncWindowBuffer resident memory after %llu windows: %.1f MB (ratio to before %.2fx), "
              "stream of %.1f s\n",
              static_cast<unsigned long long>(popped), after_mb, after_mb / before_mb, stream_s);
  std::printf("AsyncWindowBuffer qualify of %llu windows: %.2f ms; p99 compute %.4f ms, passed %s\n",
              static_cast<unsigned long long>(result.measured_windows), qualify_ms, result.p99_window_s * 1e3,
              result.passed ? "yes" : "no");
  return 0;
}
