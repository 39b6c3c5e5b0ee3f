// Windowed shaping through the windowing service against shaping the same
// command in one call: a 6-joint, 20 s command at 1 kHz, shaped by a
// shared-axis ZVD session (two modes) behind a minimal window runtime, in
// 10 ms windows (10 samples each) and in 1 ms windows.
//
// - windowed: CreateWindowedBuffer, then FillAvailable(1) and PopWindow per
//   window until the stream ends (tail included), as a producer thread does;
// - whole: one ShapeTrajectory call over the whole command, then Finalize;
// - qualification: QualifyWindowedBuffer of the 10 ms windows with a 10 %
//   compute budget (largest and 99th-percentile window compute time).
//
// Run: build/bin/bench_windowing_service

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "../common/figures.hpp"
#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"
#include "vantrel/control/shaper/windowing_service.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::control::runtime::SharedAxisShaperSession;
using Matrix = vantrel::util::timing::RowMajorMatrix;
using Clock = std::chrono::steady_clock;

constexpr Eigen::Index kJoints = 6;
constexpr double kSampleTimeS = 0.001;
// 20 s of command at 1 kHz gives 20000 rows, so the 10 ms windows below cut the command itself
// into 2000 windows before any tail.
constexpr Eigen::Index kSamples = 20000;
constexpr int kRepeats = 5;

// One row per mode. This same 2x2 matrix is handed out for every axis and every sample, so the
// windowed and whole runs shape with identical modes.
Matrix Modes() {
  Matrix modes(2, 2);
  modes << 18.0, 0.05, 47.0, 0.12;
  return modes;
}

// Adapts one SharedAxisShaperSession to the window runtime. State generation and the residual path
// pass values through unchanged, and modal parameters are fixed. Each shaped window goes through
// the session, so its filter state carries from one window to the next until Reset clears it. Tail
// requests end in Finalize and get their timestamps from Tail.
class SessionRuntime final : public ShaperWindowRuntime {
 public:
  SessionRuntime() : session_(kJoints, kSampleTimeS, std::nullopt), modes_(Modes()) {}

  double SampleTimeS() override { return kSampleTimeS; }
  std::uint64_t JointCount() override { return kJoints; }
  bool RequireZeroAccelerationRegion() override { return false; }
  void Reset() override { session_.ResetState(); }
  Matrix GenerateStates(const Matrix& command) override { return command; }
  // Returns one copy of modes_ per column of v, that is, per joint. The position and acceleration
  // arguments are ignored.
  MatricesByAxis FixedModalParamsByAxis(const Matrix&, const Matrix& v, const Matrix&) override {
    return MatricesByAxis(static_cast<std::size_t>(v.cols()), modes_);
  }
  MatricesByAxis AlignmentModalParamsByAxis(const Matrix&, const Matrix& v, const Matrix&,
                                            std::uint64_t, ModalInferenceStrategy,
                                            const MatricesByAxis&) override {
    return MatricesByAxis(static_cast<std::size_t>(v.cols()), modes_);
  }
  Matrix ResidualPathValues(const Matrix& values) override { return values; }
  vantrel::native::ShapedTrajectory ShapeWindow(const vantrel::control::window::TrajectoryWindow& window,
                                                const std::optional<Eigen::VectorXd>&,
                                                const MatricesByAxis&, ModalInferenceStrategy,
                                                double) override {
    // resize keeps the existing entries and only appends copies of modes_. Once the largest window
    // has been seen, the vector is reused without new allocation, and every entry still equals
    // modes_.
    per_sample_modes_.resize(static_cast<std::size_t>(window.command.rows()), modes_);
    auto shaped = session_.ShapeTrajectory(window.command, per_sample_modes_);
    return {std::move(shaped.values), std::move(shaped.velocities), std::move(shaped.accelerations),
            window.time};
  }
  vantrel::native::ShapedTrajectory ShapeTail(const Eigen::VectorXd&, std::uint64_t,
                                              double last_time_s) override {
    // With no count, Finalize is asked for the session's remaining output. ShapeTailChunk below
    // passes the requested count instead; both stamp their rows through Tail.
    return Tail(session_.Finalize(std::nullopt), last_time_s);
  }
  vantrel::native::ShapedTrajectory ShapeTailChunk(const Eigen::VectorXd&, std::uint64_t,
                                                   double last_time_s, std::uint64_t count,
                                                   const std::vector<std::uint64_t>&) override {
    return Tail(session_.Finalize(static_cast<std::int64_t>(count)), last_time_s);
  }
  Eigen::VectorXd HeldTailInput(const Eigen::VectorXd&) override { return session_.held_inputs(); }
  std::vector<std::uint64_t> TailDelaySamples() override {
    const auto delays = session_.delay_samples_by_axis();
    return std::vector<std::uint64_t>(delays.begin(), delays.end());
  }
  double CurrentVibrationShapingWeight() override { return 1.0; }

 private:
  static vantrel::native::ShapedTrajectory Tail(vantrel::control::runtime::SharedAxisShapedSequence rows,
                                                double last_time_s) {
    // Row k is stamped last_time_s + (k+1) * 1 ms, so the tail continues one period after the last
    // shaped sample. For example, last_time_s 19.999 gives 20.000, 20.001, and so on.
    Eigen::VectorXd time(rows.values.rows());
    for (Eigen::Index k = 0; k < time.size(); ++k) {
      time[k] = last_time_s + static_cast<double>(k + 1) * kSampleTimeS;
    }
    return {std::move(rows.values), std::move(rows.velocities), std::move(rows.accelerations),
            std::move(time)};
  }

  SharedAxisShaperSession session_;
  Matrix modes_;
  std::vector<Matrix> per_sample_modes_;
};

Matrix Command() {
  Matrix command(kSamples, kJoints);
  for (Eigen::Index k = 0; k < kSamples; ++k) {
    const double t = static_cast<double>(k) * kSampleTimeS;
    for (Eigen::Index j = 0; j < kJoints; ++j) {
      command(k, j) = std::sin(0.7 * t + 0.3 * static_cast<double>(j));
    }
  }
  return command;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const Matrix command = Command();
  SessionRuntime runtime;
  // This one runtime, and with it its single session, serves every buffer the service creates
  // below.
  WindowingService service(runtime, nullptr);

  std::vector<double> whole_s;
  for (int r = 0; r < kRepeats; ++r) {
    // Each repeat uses a fresh session so it starts from zero state. The per-sample modes are
    // built before the clock starts, so their allocation is not timed.
    SharedAxisShaperSession session(kJoints, kSampleTimeS, std::nullopt);
    const std::vector<Matrix> modes(static_cast<std::size_t>(kSamples), Modes());
    const auto start = Clock::now();
    const auto shaped = session.ShapeTrajectory(command, modes);
    const auto tail = session.Finalize(std::nullopt);
    whole_s.push_back(Seconds(start));
    // The session's tail should push the total past kSamples. If it does not, a notice is printed,
    // but the timing is still kept.
    if (shaped.values.rows() + tail.values.rows() <= kSamples) {
      std::printf("unexpected: no tail\n");
    }
  }
  const double whole = bench::Median(whole_s);
  std::printf("whole command, one call: %.3f ms for %lld samples x %lld joints\n", whole * 1e3,
              static_cast<long long>(kSamples), static_cast<long long>(kJoints));

  // 10 samples gives window_s 0.010 s and 1 sample gives 0.001 s, so the 1 ms run handles ten
  // times as many windows.
  for (const int window_samples : {10, 1}) {
    ShaperWindowRequest request;
    request.command = command;
    request.window_s = kSampleTimeS * window_samples;
    // Leaves the residual shaping strategy empty for these buffers.
    request.residual_shaping_strategy.reset();
    std::vector<double> windowed_s;
    std::size_t windows = 0;
    for (int r = 0; r < kRepeats; ++r) {
      const auto start = Clock::now();
      auto buffer = service.CreateWindowedBuffer(request);
      // The count restarts every repeat, so the printed number of windows comes from the last
      // repeat.
      windows = 0;
      while (buffer->HasNext()) {
        // Asks the buffer for one more window, then pops every window that is ready before asking
        // again.
        buffer->FillAvailable(1);
        while (buffer->PopWindow()) {
          ++windows;
        }
      }
      windowed_s.push_back(Seconds(start));
    }
    const double windowed = bench::Median(windowed_s);
    // Per-window time is the median total divided by the window count. For example, 40 ms over
    // 2000 windows prints 20 us per window and 50000 windows/s. A ratio above 1 means windowing
    // costs more than the single call.
    std::printf("windowed, %d ms windows: %.3f ms for %zu windows, %.0f windows/s, %.2f us per window"
                " (ratio to whole call %.2f)\n",
                window_samples, windowed * 1e3, windows, static_cast<double>(windows) / windowed,
                windowed / static_cast<double>(windows) * 1e6, windowed / whole);
  }

  ShaperWindowRequest request;
  request.command = command;
  request.window_s = 0.010;
  request.residual_shaping_strategy.reset();
  // The second argument is the 10 % compute budget; the service decides passed or failed. The
  // printed percentage relates p99 to the 10 ms window: a p99 of 50 us shows as 0.50 %.
  const auto qualified = service.QualifyWindowedBuffer(request, 0.1);
  std::printf("qualification of 10 ms windows: %s, max %.2f us, p99 %.2f us per window (%.2f %% of"
              " the window), %llu windows measured in %.3f ms\n",
              qualified.passed ? "passed" : "failed", qualified.max_window_s * 1e6,
              qualified.p99_window_s * 1e6, qualified.p99_window_s / 0.010 * 100.0,
              static_cast<unsigned long long>(qualified.measured_windows),
              qualified.qualification_elapsed_s * 1e3);
  return 0;
}
