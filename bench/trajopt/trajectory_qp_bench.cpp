// A 6-joint fixed-grid trajectory QP, N = 500 samples at 4 ms, tracking a
// reference under velocity, acceleration and jerk boxes with rest-to-rest
// boundary states, planned again and again through one TrajectoryQpWorkspace
// with new numbers each time (cache hits after the first call).
//
// Run: build/bin/bench_trajectory_qp [--repeat K] [--write-conic DIR]
//
// Prints the time per plan (the whole PlanTrajectoryQp call, its solve step,
// and the solver's own solve time) and the workspace counters. With
// --write-conic it also writes each problem's conic data (P upper triangle,
// q, A, b, cones; the text format of tests/python/conic_fixtures.py) and the
// per-plan times to DIR, for bench/trajectory_qp_vs_clarabel.py.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/conic_export.hpp"
#include "../common/figures.hpp"
#include "trajectory_qp_problem.hpp"
#include "vantrel/util/trajopt/trajectory_qp.hpp"

namespace trajopt = vantrel::util::trajopt;
namespace timing = vantrel::util::timing;

namespace {

constexpr int kSamples = 500;
constexpr int kJoints = 6;
constexpr double kDt = 0.004;

timing::JointStateBox Box(double bound) {
  return timing::JointStateBox(Eigen::VectorXd::Constant(kJoints, -bound), Eigen::VectorXd::Constant(kJoints, bound));
}

// A reference with more speed and acceleration than the boxes allow, shifted
// in phase from one plan to the next.
trajopt::TrajectoryQpRequest MakeRequest(int variant) {
  timing::RowMajorMatrix reference(kSamples, kJoints);
  for (int k = 0; k < kSamples; ++k) {
    const double t = k * kDt;
    for (int j = 0; j < kJoints; ++j) {
      const double phase = 0.7 * j + 0.37 * variant;
      reference(k, j) = 0.35 * std::sin(2.0 * M_PI * 0.6 * t + phase) + 0.12 * std::sin(2.0 * M_PI * 2.3 * t + 2 * phase);
    }
  }
  trajopt::TrajectoryQpRequest request;
  request.qtraj_ref = timing::JointTrajectory(reference, std::nullopt, std::nullopt, std::nullopt, kDt);
  request.w_track = 100.0;
  request.q0 = reference.row(0).transpose();
  request.qd0 = Eigen::VectorXd::Zero(kJoints);
  request.qdd0 = Eigen::VectorXd::Zero(kJoints);
  request.q1 = reference.row(kSamples - 1).transpose();
  request.qd1 = Eigen::VectorXd::Zero(kJoints);
  request.limits = timing::JointStateLimits(std::nullopt, Box(1.2), Box(8.0), Box(150.0));
  return request;
}

// The conic data exactly as the plan hands it to the solver.
void WriteConic(const trajopt::TrajectoryQpRequest& request, const std::string& path) {
  const auto grid = trajopt::detail::CheckTrajectoryQpRequest(request);
  auto problem = trajopt::detail::AssembleTrajectoryQp(request, grid);
  problem.quadratic.prune([](Eigen::Index row, Eigen::Index column, double value) {
    return row <= column && value != 0.0;
  });
  problem.quadratic.makeCompressed();
  std::ofstream out(path);
  bench::WriteConicProgram(out, problem.quadratic, problem.linear, problem.conic_matrix, problem.conic_bound,
                           problem.cones);
  out << "constant " << problem.constant << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 20;
  std::string conic_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--write-conic") == 0) conic_dir = argv[i + 1];
  }

  trajopt::TrajectoryQpWorkspace workspace;
  std::vector<double> call_s, solve_step_s, solver_s, update_s;
  trajopt::TrajOptReport last;
  bool all_ok = true;
  std::ofstream times;
  if (!conic_dir.empty()) times.open(conic_dir + "/ours.txt");
  times.precision(17);
  for (int variant = 0; variant <= repeat; ++variant) {
    const trajopt::TrajectoryQpRequest request = MakeRequest(variant);
    const auto start = std::chrono::steady_clock::now();
    const auto [trajectory, report] = trajopt::PlanTrajectoryQp(request, &workspace);
    const double seconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1e9;
    all_ok = all_ok && report.is_optimal && report.all_constraints_satisfied;
    if (variant == 0) {
      std::printf("first plan (cache miss, builds the solver): %.3f ms, %llu iterations\n", seconds * 1e3,
                  static_cast<unsigned long long>(*report.num_iters));
      continue;  // the remaining plans are the cache hits measured below
    }
    call_s.push_back(seconds);
    solve_step_s.push_back(report.solve_call_time_s);
    solver_s.push_back(*report.solve_time_s);
    update_s.push_back(report.solver_update_time_s);
    all_ok = all_ok && report.solver_cache_hit;
    last = report;
    if (times.is_open()) {
      WriteConic(request, conic_dir + "/problem_" + std::to_string(variant) + ".txt");
      times << seconds << " " << report.solve_call_time_s << " " << *report.solve_time_s << " "
            << *report.objective_value << " " << *report.num_iters << "\n";
    }
  }
  std::printf("trajectory QP 6 joints x N=500 at 4 ms (n=%d variables): %d plans through one workspace%s\n",
              3 * kSamples * kJoints, repeat, all_ok ? "" : " (NOT ALL SOLVED AS CACHE HITS)");
  std::printf("time per plan, whole call (checks, assembly, solve, report): median %.3f ms, best %.3f ms\n",
              bench::Median(call_s) * 1e3, *std::min_element(call_s.begin(), call_s.end()) * 1e3);
  std::printf("time per plan, solve step (update in place + interior-point solve): median %.3f ms\n",
              bench::Median(solve_step_s) * 1e3);
  std::printf("time per plan, solver's own solve time: median %.3f ms\n", bench::Median(solver_s) * 1e3);
  std::printf("in-place data update on a cache hit: median %.3f ms\n", bench::Median(update_s) * 1e3);
  std::printf("workspace counters after %d plans: hits %llu, misses %llu (one solver built, one symbolic "
              "analysis; iterations of the last plan %llu)\n",
              repeat + 1, static_cast<unsigned long long>(last.solver_cache_hits),
              static_cast<unsigned long long>(last.solver_cache_misses),
              static_cast<unsigned long long>(*last.num_iters));
  return all_ok ? 0 : 1;
}
