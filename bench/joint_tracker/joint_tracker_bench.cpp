// Joint tracker benchmark: whole-trajectory optimisation of a 6-axis
// reference with typical second-order joint models, its window QPs replayed
// one by one, and the per-window cost of a stream at its default window.
//
//   bench_joint_tracker [--seconds S] [--rate HZ] [--windows K] [--dump DIR]
//
// --dump writes every window QP of the whole-trajectory run (one Hessian per
// axis, a gradient, bounds and whether the first command is pinned per QP) so
// bench/joint_tracker_vs_clarabel.py can solve the same problems with
// clarabel in the same run.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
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

// Elapsed time between two steady-clock readings, as a double in seconds, so sub-millisecond QP
// times add up without truncation.
double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

constexpr int kAxes = 6;
// Index i of this array and of kDamping describes axis i, so both must keep kAxes entries in the
// same order.
constexpr double kFrequencyHz[kAxes] = {6.0, 7.0, 8.0, 10.0, 12.0, 15.0};
constexpr double kDamping[kAxes] = {0.55, 0.6, 0.65, 0.7, 0.7, 0.75};

// Each axis gets the standard second-order form wn²/(s² + 2ζ·wn·s + wn²). For axis 0, wn = 2π·6 ≈
// 37.70 rad/s, which gives wn² ≈ 1421.2 and a middle coefficient of 2·0.55·37.70 ≈ 41.47.
std::vector<detail::JointAxisRuntimeModel> ArmModels() {
  std::vector<detail::JointAxisRuntimeModel> models;
  for (int i = 0; i < kAxes; ++i) {
    const double wn = 2.0 * 3.141592653589793 * kFrequencyHz[i];
    detail::JointAxisRuntimeModel model;
    model.axis = i;
    model.numerator = {wn * wn};
    model.denominator = {1.0, 2.0 * kDamping[i] * wn, wn * wn};
    models.push_back(model);
  }
  return models;
}

// Three rest-to-rest minimum-jerk segments per joint, staggered by joint.
jt::JointTrajectory ArmReference(double seconds, double sample_time_s) {
  // The sample count is rounded rather than truncated, so 5 s at 1 kHz gives 5000 samples even
  // when seconds/dt comes out as 4999.999…
  const auto count = static_cast<std::size_t>(std::llround(seconds / sample_time_s));
  std::vector<std::vector<double>> positions(count, std::vector<double>(kAxes));
  for (std::size_t k = 0; k < count; ++k) {
    // t is the fraction of the whole run elapsed, in [0, 1); segment starts and lengths below are
    // fractions of the run, not seconds.
    const double t = static_cast<double>(k) * sample_time_s / seconds;
    for (int j = 0; j < kAxes; ++j) {
      double value = -0.3 + 0.1 * j;
      const double targets[3] = {0.8 + 0.1 * j, -0.4, 0.5 - 0.05 * j};
      // Each segment adds targets[segment] − previous, so the steps telescope. Once all three have
      // finished, the joint sits at its start plus targets[2]; for joint 0 that is −0.3 + 0.5 =
      // 0.2.
      double previous = 0.0;
      for (int segment = 0; segment < 3; ++segment) {
        // Segments start at 0.05, 0.35 and 0.65 of the run, plus 0.01 per joint, and each lasts
        // 0.22. They never overlap, and even joint 5's last one ends at 0.92, so every joint is at
        // rest at the end.
        const double start = 0.05 + 0.3 * segment + 0.01 * j;
        const double s = std::clamp((t - start) / 0.22, 0.0, 1.0);
        // 10s³ − 15s⁴ + 6s⁵ rises from 0 to 1 with zero velocity and acceleration at both ends. At
        // s = 0.5 it is 1.25 − 0.9375 + 0.1875 = 0.5.
        value += (targets[segment] - previous) * (10 * s * s * s - 15 * s * s * s * s + 6 * s * s * s * s * s);
        previous = targets[segment];
      }
      positions[k][j] = value;
    }
  }
  return jt::JointTrajectory::FromPositions(std::move(positions), sample_time_s);
}

// Writes raw native-order bytes with no length or type prefix, so the reader must know the counts
// and the byte order.
void WriteDoubles(std::ofstream& out, const double* values, std::size_t count) {
  out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(double)));
}

struct ReplayFigures {
  double qp_seconds = 0.0;
  std::size_t qp_count = 0;
  double max_difference = 0.0;
  // These start at the int32 maximum and at 0, so the first axis sets both prediction extremes.
  std::int32_t smallest_prediction = std::numeric_limits<std::int32_t>::max();
  std::int32_t largest_prediction = 0;
};

// The whole-trajectory optimiser's window loop (identity basis, no blending,
// no smoothing), with each window QP timed and optionally written out.
ReplayFigures ReplayWindows(const jt::JointTrajectory& reference, const std::vector<detail::JointAxisRuntimeModel>& models,
                            const jt::JointTrackerOptimizerOptions& options, double dt,
                            const jt::JointTrajectory& optimised, const std::string& dump) {
  ReplayFigures figures;
  std::ofstream index;
  // With no dump directory the index stays closed, and the is_open check below then skips the
  // gradient and all writing.
  if (!dump.empty()) index.open(dump + "/qps.bin", std::ios::binary);
  std::vector<int> horizons;
  // common ends as the smallest apply length over all axes. Every axis then advances by the same
  // number of samples per window.
  std::int32_t common = std::numeric_limits<std::int32_t>::max();
  for (const auto& model : models) {
    const auto continuous = detail::RealizeTransferFunction(model.numerator, model.denominator);
    horizons.push_back(detail::EstimateImpulseHorizon(continuous, dt, options.moving_avg_window_samples,
                                                      options.zero_tol_ratio, options.settle_consecutive_samples,
                                                      options.max_impulse_samples));
    common = std::min(common, detail::AxisApplyLength(options, horizons.back()));
  }
  const std::size_t count = reference.sample_count();
  for (int i = 0; i < kAxes; ++i) {
    const auto continuous = detail::RealizeTransferFunction(models[i].numerator, models[i].denominator);
    const auto discrete = detail::DiscretizeZeroOrderHold(continuous, dt);
    // The prediction length depends on the axis's own impulse horizon, so it can differ between
    // axes; the smallest and largest are reported.
    const std::int32_t length = detail::PredictionLength(models[i].axis, common, horizons[i]);
    figures.smallest_prediction = std::min(figures.smallest_prediction, length);
    figures.largest_prediction = std::max(figures.largest_prediction, length);
    const auto prediction = detail::BuildPredictionMatrices(discrete, length);
    const auto basis = detail::BuildInputBasis(prediction.lifted_input, options);
    if (!dump.empty()) {
      // The Hessian depends only on the model and the options, never on the window, so each axis
      // writes it once.
      std::ofstream hessian(dump + "/hessian_" + std::to_string(i) + ".bin", std::ios::binary);
      WriteDoubles(hessian, basis.hessian.data.data(), basis.hessian.data.size());
    }
    const std::vector<double> column = detail::ExtractAxisColumn(reference, i);
    std::vector<double> deviation(count);
    double largest = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
      // The QP tracks motion relative to the first sample, so its commands are offsets; the
      // comparison below adds column[0] back.
      deviation[k] = column[k] - column[0];
      largest = std::max(largest, std::abs(deviation[k]));
    }
    // The symmetric input bound scales with the largest deviation. The 1e-4 floor keeps a box of
    // nonzero width for a joint that never moves.
    const double bound = std::max(options.input_bound_scale * largest, 1e-4);
    // Zero state means the plant starts at rest at the start pose, which matches a deviation of 0
    // at the first sample.
    std::vector<double> state(discrete.A.rows, 0.0);
    for (std::size_t start = 0; start < count;) {
      const auto segment = detail::ExtractReferenceSegment(deviation, start, static_cast<std::uint64_t>(length));
      // The residual is the free response of the current state minus the reference window. The
      // window's inputs must cancel it.
      std::vector<double> residual = detail::MultiplyVector(prediction.free_response, state);
      for (std::size_t k = 0; k < residual.size(); ++k) residual[k] -= segment[k];
      const Clock::time_point t0 = Clock::now();
      const std::vector<double> u =
          detail::SolveWindowQp(prediction.lifted_input, basis, residual, nullptr, start == 0, -bound, bound);
      figures.qp_seconds += Seconds(t0, Clock::now());
      figures.qp_count += 1;
      if (index.is_open()) {
        // The gradient G'r is built only for the dump, with G read row-major as L×L. This happens
        // after the timer stops, so it never counts toward qp_seconds.
        std::vector<double> gradient(residual.size(), 0.0);
        for (std::size_t j = 0; j < residual.size(); ++j) {
          for (std::size_t k = 0; k < residual.size(); ++k) {
            gradient[k] = std::fma(prediction.lifted_input.data[j * residual.size() + k], residual[j], gradient[k]);
          }
        }
        // Each QP record is axis, L, pinned flag, lower and upper bound, followed by L gradient
        // values. A reader walks the records in order, using L for each one's size.
        const double header[5] = {static_cast<double>(i), static_cast<double>(residual.size()),
                                  start == 0 ? 1.0 : 0.0, -bound, bound};
        WriteDoubles(index, header, 5);
        WriteDoubles(index, gradient.data(), gradient.size());
      }
      // Each window applies common samples, and the last one is clipped to what remains. With 5000
      // samples and common = 300, that is 16 windows of 300 and one of 200.
      const std::size_t applied = std::min<std::size_t>(count - start, static_cast<std::size_t>(common));
      for (std::size_t j = 0; j < applied; ++j) {
        figures.max_difference = std::max(
            figures.max_difference, std::abs(u[j] + column[0] - optimised.samples()[start + j].positions_rad[i]));
        // x ← A·x + B·u for each applied command, with B read as one column. The next window's
        // free response then starts from where these commands leave the plant.
        std::vector<double> next = detail::MultiplyVector(discrete.A, state);
        for (std::size_t s = 0; s < next.size(); ++s) next[s] = std::fma(discrete.B.data[s], u[j], next[s]);
        state = std::move(next);
      }
      start += applied;
    }
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  double rate_hz = 1000.0;
  int windows = 20;
  std::string dump;
  // Arguments are read in flag/value pairs. An unrecognised flag skips its value, and a trailing
  // flag without a value is ignored.
  for (int a = 1; a + 1 < argc; a += 2) {
    if (std::strcmp(argv[a], "--seconds") == 0) seconds = std::atof(argv[a + 1]);
    if (std::strcmp(argv[a], "--rate") == 0) rate_hz = std::atof(argv[a + 1]);
    if (std::strcmp(argv[a], "--windows") == 0) windows = std::atoi(argv[a + 1]);
    if (std::strcmp(argv[a], "--dump") == 0) dump = argv[a + 1];
  }
  const double dt = 1.0 / rate_hz;
  const auto models = ArmModels();
  const jt::JointTrajectory reference = ArmReference(seconds, dt);
  const jt::JointTrackerOptimizerOptions options;

  Clock::time_point t0 = Clock::now();
  // The whole-trajectory result is both the timed figure and the reference that the replay's
  // commands are checked against.
  const detail::OptimizationResult whole = detail::OptimizeFullTrajectory(reference, models, options, dt);
  const double whole_seconds = Seconds(t0, Clock::now());
  std::printf("whole-trajectory optimisation, %d axes, %.1f s at %.0f Hz: %.3f s (apply %d samples)\n", kAxes, seconds,
              rate_hz, whole_seconds, whole.axis_reports[0].n_apply_samples);

  const ReplayFigures replay = ReplayWindows(reference, models, options, dt, whole.trajectory, dump);
  std::printf("window QPs of that run, solved one by one: %zu QPs, L = %d to %d, total %.3f s, mean %.3f ms\n",
              replay.qp_count, replay.smallest_prediction, replay.largest_prediction, replay.qp_seconds,
              1e3 * replay.qp_seconds / static_cast<double>(replay.qp_count));
  std::printf("replayed commands against the optimiser's: max difference %.3g rad\n", replay.max_difference);

  // The stream at its default window, fed the whole reference up front.
  jt::JointTrackerConfig config;
  config.num_joints = kAxes;
  config.sample_time_s = dt;
  auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
  snapshot->axis_models = models;
  jt::JointTrackerStream stream(config, true, snapshot);
  stream.AppendReference(reference);
  t0 = Clock::now();
  // The first pop is timed on its own because it builds the optimiser state; it is kept out of
  // costs.
  auto window = stream.PopWindow(0);
  const double first_seconds = Seconds(t0, Clock::now());
  std::printf("stream first pop (builds the optimiser state): %.3f s\n", first_seconds);
  std::vector<double> costs;
  // The loop pops up to windows times and stops at the first empty result. That empty pop's time
  // is still pushed into costs.
  for (int w = 0; w < windows; ++w) {
    t0 = Clock::now();
    window = stream.PopWindow(0);
    costs.push_back(Seconds(t0, Clock::now()));
    if (!window) break;
  }
  double mean = 0.0;
  for (double cost : costs) mean += cost;
  mean /= static_cast<double>(costs.size());
  const double worst = *std::max_element(costs.begin(), costs.end());
  // Window duration is the apply length times dt; 300 samples at 1 ms give 0.3 s. A ratio below 1
  // means a window costs less time than the motion it covers.
  const double duration = static_cast<double>(window->n_apply_samples) * dt;
  std::printf("stream window of %llu samples (%.3f s of motion): mean %.3f ms, max %.3f ms over %zu windows, "
              "mean cost / window duration %.3f\n",
              static_cast<unsigned long long>(window->n_apply_samples), duration, 1e3 * mean, 1e3 * worst,
              costs.size(), mean / duration);
  return 0;
}
