// Native cost of ZVD shaping per 6-axis sample: the shared-axis session over a
// 10,000 x 6 command (one call for the block, and one call per row as the
// Python binding makes them), side by side with a plain direct convolution of
// the same command with the same impulse.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"

namespace {

using vantrel::control::runtime::BaseShaper;
using vantrel::control::runtime::RowMajorMatrix;
using vantrel::control::runtime::SharedAxisShapedSequence;
using vantrel::control::runtime::SharedAxisShaperSession;
using Clock = std::chrono::steady_clock;

constexpr int kAxes = 6;
constexpr int kSamples = 10000;
constexpr double kTs = 0.001;
constexpr int kRepeats = 15;

template <typename Function>
double BestSeconds(Function&& function) {
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    function();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

volatile double sink = 0.0;

}  // namespace

int main() {
  RowMajorMatrix params(1, 2);
  params << 2.0 * std::numbers::pi * 8.0, 0.05;
  RowMajorMatrix command(kSamples, kAxes);
  std::mt19937 generator(1);
  std::normal_distribution<double> step(0.0, 0.001);
  for (int j = 0; j < kAxes; ++j) {
    double value = 0.0;
    for (int i = 0; i < kSamples; ++i) {
      value += step(generator);
      command(i, j) = value;
    }
  }
  const std::vector<RowMajorMatrix> per_sample(kSamples, params);
  const Eigen::VectorXd h = BaseShaper(kTs, std::nullopt).ComputeZvdShaper(params).impulse;
  const auto delay = static_cast<int>(h.size()) - 1;

  const double block_s = BestSeconds([&] {
    SharedAxisShaperSession session(kAxes, kTs, std::nullopt);
    const SharedAxisShapedSequence out = session.ShapeTrajectory(command, per_sample);
    sink = sink + out.values(kSamples - 1, 0);
  });

  const double per_row_s = BestSeconds([&] {
    SharedAxisShaperSession session(kAxes, kTs, std::nullopt);
    RowMajorMatrix row(1, kAxes);
    std::vector<RowMajorMatrix> one(1, params);
    for (int i = 0; i < kSamples; ++i) {
      row = command.row(i);
      const SharedAxisShapedSequence out = session.ShapeTrajectory(row, one);
      sink = sink + out.values(0, 0);
    }
  });

  // Peer: the textbook direct convolution, output only (no history, no
  // derivatives), the first sample held before the start.
  std::vector<double> shaped(static_cast<std::size_t>(kSamples) * kAxes);
  const double direct_s = BestSeconds([&] {
    for (int i = 0; i < kSamples; ++i) {
      for (int j = 0; j < kAxes; ++j) {
        double y = 0.0;
        for (int k = 0; k <= delay; ++k) {
          y += h[k] * command(std::max(i - k, 0), j);
        }
        shaped[static_cast<std::size_t>(i) * kAxes + j] = y;
      }
    }
    sink = sink + shaped.back();
  });

  const double per_sample_block_us = block_s / kSamples * 1e6;
  const double per_sample_row_us = per_row_s / kSamples * 1e6;
  const double per_sample_direct_us = direct_s / kSamples * 1e6;
  std::printf("ZVD impulse for wn = 2*pi*8 rad/s, zeta = 0.05, Ts = 1 ms: %d taps\n", delay + 1);
  std::printf("session, one call for 10000 x 6: %.3f us per 6-axis sample (%.2fx direct convolution, target 1 us)\n",
              per_sample_block_us, per_sample_block_us / per_sample_direct_us);
  std::printf("session, one call per row:       %.3f us per 6-axis sample (%.2fx direct convolution, target 1 us)\n",
              per_sample_row_us, per_sample_row_us / per_sample_direct_us);
  std::printf("direct convolution (peer):       %.3f us per 6-axis sample (1.00x)\n",
              per_sample_direct_us);

  // While an input that is not finite lies within the delay, each output is
  // NaN or infinite; the run of such inputs from the newest on decides which
  // in a few steps instead of a sum over the whole delay, and a new input
  // shifts the single-axis history without moving it. The default tail of the
  // longest impulse a shaper builds, after a NaN input and after finite
  // inputs (one run each).
  RowMajorMatrix longest(1, 2);
  longest << 2.0 * std::numbers::pi / (262143.5 * kTs) / std::sqrt(1.0 - 0.05 * 0.05), 0.05;
  const auto session_tail_s = [&](double first) {
    SharedAxisShaperSession session(kAxes, kTs, std::nullopt);
    RowMajorMatrix rows(2, kAxes);
    rows.row(0).setConstant(first);
    rows.row(1).setConstant(0.1);
    (void)session.ShapeTrajectory(rows, {longest, longest});
    const auto start = Clock::now();
    const SharedAxisShapedSequence tail = session.Finalize(std::nullopt);
    sink = sink + tail.values(tail.values.rows() - 1, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const auto single_tail_s = [&](double first) {
    BaseShaper shaper(kTs, std::nullopt);
    (void)shaper.ShapeSample(first, longest);
    (void)shaper.ShapeSample(0.1, longest);
    const auto start = Clock::now();
    const auto tail = shaper.Finalize(std::nullopt);
    sink = sink + tail.back().value;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double session_nan_s = session_tail_s(nan);
  const double session_finite_s = session_tail_s(0.2);
  std::printf("session tail of a 262144-sample impulse after a NaN input: %.3f s (%.2fx after finite inputs)\n",
              session_nan_s, session_nan_s / session_finite_s);
  const double single_nan_s = single_tail_s(nan);
  const double single_finite_s = single_tail_s(0.2);
  std::printf("single-axis tail of a 262144-sample impulse after a NaN input: %.3f s (%.2fx after finite inputs)\n",
              single_nan_s, single_nan_s / single_finite_s);
  return 0;
}
