// Native cost of resampling: cubic against linear on a 20,000 x 7 trajectory
// onto a 1 ms grid, and how the cubic resampling grows with the sample count
// (linear in N: the not-a-knot system is solved in band form).
//
// Run: build/bin/bench_trajectory_resample

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "vantrel/util/timing/resampling.hpp"

namespace {

using namespace vantrel::util::timing;

// Builds a random walk with irregular timestamps: each step is drawn uniformly from 0.5 to 1.5 ms,
// so the 1 ms output grid mostly falls between samples. Each joint starts at zero and adds
// Gaussian noise with standard deviation 1e-3 per sample. The seed is fixed, so equal sizes give
// equal data.
JointTrajectory MakeTrajectory(Eigen::Index samples, Eigen::Index joints) {
  std::mt19937 generator(1);
  std::uniform_real_distribution<double> step(0.0005, 0.0015);
  std::normal_distribution<double> noise(0.0, 1e-3);
  Eigen::VectorXd t(samples);
  RowMajorMatrix q(samples, joints);
  t[0] = 0.0;
  q.row(0).setZero();
  for (Eigen::Index i = 1; i < samples; ++i) {
    t[i] = t[i - 1] + step(generator);
    for (Eigen::Index k = 0; k < joints; ++k) q(i, k) = q(i - 1, k) + noise(generator);
  }
  return JointTrajectory(q, std::nullopt, std::nullopt, t);
}

// Returns the fastest of `repeats` resamplings onto a 0.001 s grid with the endpoint appended, so
// runs slowed by outside load drop out.
double BestSeconds(const JointTrajectory& trajectory, ResamplingMethod method, int repeats) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const JointTrajectory result = ResampleTrajectory(
        trajectory, 0.001, method, ResamplingTimeGridMode::ExactDtAppendEndpoint, true);
    const auto stop = std::chrono::steady_clock::now();
    // Gives the result a visible use and flags an empty resampling.
    if (result.positions.rows() == 0) std::puts("empty");
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const JointTrajectory trajectory = MakeTrajectory(20000, 7);
  const double cubic = BestSeconds(trajectory, ResamplingMethod::Cubic, 30);
  const double linear = BestSeconds(trajectory, ResamplingMethod::Linear, 30);
  std::printf("native cubic resample 20000x7 -> 1 ms grid: %.3f ms; ratio to linear %.2fx\n",
              cubic * 1e3, cubic / linear);
  std::printf("native linear resample 20000x7 -> 1 ms grid: %.3f ms; ratio 1.00x\n", linear * 1e3);
  // Times the 20000-sample baseline again for the growth ratios; the fixed seed gives it the same
  // data as the trajectory above.
  const double base = BestSeconds(MakeTrajectory(20000, 7), ResamplingMethod::Cubic, 10);
  // A cost linear in N makes the time ratio follow the samples ratio, which is 4 for 80000 samples
  // and 16 for 320000.
  for (Eigen::Index samples : {80000, 320000}) {
    const double seconds = BestSeconds(MakeTrajectory(samples, 7), ResamplingMethod::Cubic, 5);
    std::printf("native cubic resample %ldx7: %.3f ms; ratio to 20000x7 %.2fx (samples ratio %.0fx)\n",
                static_cast<long>(samples), seconds * 1e3, seconds / base,
                static_cast<double>(samples) / 20000.0);
  }
  return 0;
}
