// Joint tracker benchmark of the largest realistic window problems: the
// slowest joint loop the tracker is sized for (6 Hz, damping ratio 0.1, default
// options) at 250 Hz, 500 Hz and 1 kHz, whose windows hold about 1300, 2600
// and 4966 lifted samples. Each rate runs in a child process of its own so
// that its peak resident memory is its own.
//
//   bench_joint_tracker_large_window [--rates 250,500,1000] [--basis identity|truncated_svd]
//                                    [--peer MAX_L] [--stream]
//
// Per rate, one line per figure:
// - one whole-trajectory call of exactly one window (a reference as long as
//   the apply length): wall and processor time, the ratio to the window's
//   own duration, peak resident memory, and a hash of the commands' bits
//   (equal hashes: equal results, so runs before and after a change can be
//   compared);
// - with --stream, the same for a stream's first pop (which builds the
//   optimiser state);
// - the window's parts: prediction matrices, input basis (Hessian) and window
//   QP;
// - up to L = MAX_L (default 1400), the peer: the Hessian by the plain
//   formula (every row k from 0, one std::fma each), its time and whether
//   its bits equal the input basis's.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.hpp"
#include "vantrel/joint_tracker/detail/joint_controller_models.hpp"
#include "vantrel/joint_tracker/detail/transfer_function.hpp"
#include "vantrel/joint_tracker/detail/window_optimization.hpp"
#include "vantrel/joint_tracker/stream.hpp"

namespace jt = vantrel::joint_tracker;
namespace detail = jt::detail;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Processor seconds of this process so far (user and system): on a loaded
// machine a steadier figure than the wall time.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The resident set's high-water mark of this process, in MB.
double PeakResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// 64-bit FNV-1a over the bytes of the values.
std::uint64_t HashBits(const std::vector<double>& values) {
  std::uint64_t hash = 1469598103934665603ull;
  for (double value : values) {
    unsigned char bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof(double));
    for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  }
  return hash;
}

detail::JointAxisRuntimeModel SlowLoop() {
  const double wn = 2.0 * 3.141592653589793 * 6.0;
  detail::JointAxisRuntimeModel model;
  model.axis = 0;
  model.numerator = {wn * wn};
  model.denominator = {1.0, 2.0 * 0.1 * wn, wn * wn};
  return model;
}

// One rest-to-rest minimum-jerk move of 0.5 rad over the middle of the samples.
jt::JointTrajectory Move(std::size_t count, double dt) {
  std::vector<std::vector<double>> positions(count, std::vector<double>(1));
  for (std::size_t k = 0; k < count; ++k) {
    const double s = std::clamp((static_cast<double>(k) / static_cast<double>(count) - 0.2) / 0.5, 0.0, 1.0);
    positions[k][0] = 0.1 + 0.5 * (10 * s * s * s - 15 * s * s * s * s + 6 * s * s * s * s * s);
  }
  return jt::JointTrajectory::FromPositions(std::move(positions), dt);
}

std::vector<double> Commands(const jt::JointTrajectory& trajectory) {
  std::vector<double> values;
  for (const jt::JointSample& sample : trajectory.samples()) {
    values.insert(values.end(), sample.positions_rad.begin(), sample.positions_rad.end());
  }
  return values;
}

// lam_u I + G'G by the plain formula: every entry from zero over all rows.
detail::Matrix PlainHessian(const detail::Matrix& g, double lam_u) {
  const std::uint64_t n = g.rows;
  detail::Matrix h(n, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      double sum = i == j ? lam_u : 0.0;
      for (std::uint64_t k = 0; k < n; ++k) sum = std::fma(g.data[k * n + i], g.data[k * n + j], sum);
      h.data[i * n + j] = sum;
    }
  }
  return h;
}

struct Arguments {
  std::vector<double> rates{250.0, 500.0, 1000.0};
  std::string basis = "identity";
  std::int64_t peer_max = 1400;
  bool stream = false;
};

void RunRate(double rate_hz, const Arguments& arguments) {
  const double dt = 1.0 / rate_hz;
  jt::JointTrackerOptimizerOptions options;
  options.basis_mode = arguments.basis;
  const detail::JointAxisRuntimeModel model = SlowLoop();
  const detail::StateSpaceModel continuous = detail::RealizeAxisModel(model);
  const std::int32_t horizon =
      detail::EstimateImpulseHorizon(continuous, dt, options.moving_avg_window_samples, options.zero_tol_ratio,
                                     options.settle_consecutive_samples, options.max_impulse_samples);
  const std::int32_t apply = detail::AxisApplyLength(options, horizon);
  const std::int32_t length = detail::PredictionLength(0, apply, horizon);
  const double window_s = apply * dt;
  const std::string what = "6 Hz zeta 0.1 at " + std::to_string(static_cast<int>(rate_hz)) + " Hz, L = " +
                           std::to_string(length) + ", " + arguments.basis;

  const jt::JointTrajectory reference = Move(static_cast<std::size_t>(apply), dt);
  Clock::time_point t0 = Clock::now();
  double cpu0 = CpuSeconds();
  const detail::OptimizationResult whole = detail::OptimizeFullTrajectory(reference, {model}, options, dt);
  const double whole_s = Seconds(t0, Clock::now());
  const double whole_cpu_s = CpuSeconds() - cpu0;
  const double whole_mb = PeakResidentMb();
  std::printf("%s: optimize one window (%d samples, %.3f s of motion): %.2f s, cpu %.2f s (%.1fx the window), "
              "peak RSS %.0f MB, commands hash %016llx\n",
              what.c_str(), apply, window_s, whole_s, whole_cpu_s, whole_s / window_s, whole_mb,
              static_cast<unsigned long long>(HashBits(Commands(whole.trajectory))));
  std::fflush(stdout);

  if (arguments.stream) {
    jt::JointTrackerConfig config;
    config.num_joints = 1;
    config.sample_time_s = dt;
    config.optimizer_options = options;
    auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
    snapshot->axis_models = {model};
    jt::JointTrackerStream stream(config, true, snapshot);
    stream.AppendReference(reference);
    t0 = Clock::now();
    cpu0 = CpuSeconds();
    const auto window = stream.PopWindow(0);
    const double pop_s = Seconds(t0, Clock::now());
    const double pop_cpu_s = CpuSeconds() - cpu0;
    std::printf("%s: stream first pop: %.2f s, cpu %.2f s (%.1fx the window), peak RSS so far %.0f MB, "
                "commands hash %016llx\n",
                what.c_str(), pop_s, pop_cpu_s, pop_s / window_s, PeakResidentMb(),
                static_cast<unsigned long long>(HashBits(Commands(window->trajectory))));
    std::fflush(stdout);
  }

  // The parts of the window.
  const detail::StateSpaceModel discrete = detail::DiscretizeZeroOrderHold(continuous, dt);
  t0 = Clock::now();
  const detail::PredictionMatrices prediction = detail::BuildPredictionMatrices(discrete, length);
  const double prediction_s = Seconds(t0, Clock::now());
  t0 = Clock::now();
  const detail::InputBasis basis = detail::BuildInputBasis(prediction.lifted_input, options);
  const double basis_s = Seconds(t0, Clock::now());
  std::vector<double> residual(static_cast<std::size_t>(length));
  const std::vector<double> column = detail::ExtractAxisColumn(reference, 0);
  const std::vector<double> segment =
      detail::ExtractReferenceSegment(column, 0, static_cast<std::uint64_t>(length));
  for (std::size_t k = 0; k < residual.size(); ++k) residual[k] = column[0] - segment[k];
  double peak = 0.0;
  t0 = Clock::now();
  const std::vector<double> u = detail::SolveWindowQp(prediction.lifted_input, basis, residual, &peak, true, -1.0, 1.0);
  const double qp_s = Seconds(t0, Clock::now());
  std::printf("%s: parts: prediction matrices %.3f s, input basis %.3f s, window QP %.2f s\n", what.c_str(),
              prediction_s, basis_s, qp_s);
  std::fflush(stdout);

  if (length <= arguments.peer_max) {
    t0 = Clock::now();
    const detail::Matrix plain = PlainHessian(prediction.lifted_input, options.lam_u);
    const double plain_s = Seconds(t0, Clock::now());
    t0 = Clock::now();
    const detail::InputBasis full = detail::BuildInputBasis(prediction.lifted_input, jt::JointTrackerOptimizerOptions{});
    const double full_s = Seconds(t0, Clock::now());
    const bool equal = std::memcmp(plain.data.data(), full.hessian.data.data(), plain.data.size() * sizeof(double)) == 0;
    std::printf("%s: peer: plain-formula Hessian %.3f s, identity-basis input basis %.3f s (ratio %.4f), bits %s\n",
                what.c_str(), plain_s, full_s, full_s / plain_s, equal ? "equal" : "DIFFERENT");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  for (int a = 1; a < argc; ++a) {
    const std::string flag = argv[a];
    if (flag == "--stream") {
      arguments.stream = true;
      continue;
    }
    if (a + 1 >= argc) break;
    const std::string value = argv[++a];
    if (flag == "--rates") {
      arguments.rates.clear();
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) arguments.rates.push_back(std::stod(item));
    } else if (flag == "--basis") {
      arguments.basis = value;
    } else if (flag == "--peer") {
      arguments.peer_max = std::stoll(value);
    }
  }
  for (double rate : arguments.rates) {
    const pid_t child = fork();
    if (child == 0) {
      RunRate(rate, arguments);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("rate %.0f Hz: the child failed (status %d)\n", rate, status);
    }
  }
  return 0;
}
