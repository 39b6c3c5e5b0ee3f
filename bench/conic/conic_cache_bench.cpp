// Cost of a cache hit through SolveWithCache against a rebuild, on banded
// trajectory-like QPs (position, velocity, acceleration and jerk per step,
// integrator dynamics, box limits). A hit updates the numbers in place and
// skips the construction (copies, pattern checks and the symbolic analysis of
// the KKT matrix); the solve itself is the same work either way.
//
// Run: build/bin/bench_conic_cache

#include <Eigen/SparseCore>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vantrel/native/solver/conic_qp.hpp"

namespace solver = vantrel::native::solver;

namespace {

// The cones list counts rows in order: the equality rows as kind 0, then the limit rows as kind 1.
struct Problem {
  solver::SparseMatrix p;
  std::vector<double> q;
  solver::SparseMatrix a;
  std::vector<double> b;
  std::vector<solver::Cone> cones;
};

// Each step has four variables (parts 0 to 3). The objective weights part 0 by 1e6, the last step
// by 1e11, and part 3 by 1e-4. phase changes only q and b[0], so two calls with equal steps share
// the sparsity pattern a cache hit needs.
Problem TrajectoryQp(int steps, double phase) {
  const double dt = 0.01;
  const int n = 4 * steps;
  auto index = [](int k, int part) { return 4 * k + part; };
  std::vector<Eigen::Triplet<double, int>> p_entries;
  Problem problem;
  problem.q.assign(n, 0.0);
  std::vector<double> reference(steps);
  for (int k = 0; k < steps; ++k) {
    reference[k] = std::sin(2.0 * M_PI * 0.5 * k * dt + phase);
    const double weight = k == steps - 1 ? 1e11 : 1e6;
    p_entries.emplace_back(index(k, 0), index(k, 0), weight);
    p_entries.emplace_back(index(k, 3), index(k, 3), 1e-4);
    problem.q[index(k, 0)] = -weight * reference[k];
  }
  problem.p.resize(n, n);
  problem.p.setFromTriplets(p_entries.begin(), p_entries.end());

  std::vector<Eigen::Triplet<double, int>> a_entries;
  int row = 0;
  auto add = [&](std::initializer_list<std::pair<int, double>> entries, double value) {
    for (const auto& [column, coefficient] : entries) a_entries.emplace_back(row, column, coefficient);
    problem.b.push_back(value);
    ++row;
  };
  add({{index(0, 0), 1.0}}, reference[0]);
  add({{index(0, 1), 1.0}}, 0.0);
  add({{index(0, 2), 1.0}}, 0.0);
  // Three rows per step transition: each part of step k + 1 equals a third-order Taylor step from
  // step k with dt.
  for (int k = 0; k + 1 < steps; ++k) {
    add({{index(k + 1, 0), 1.0}, {index(k, 0), -1.0}, {index(k, 1), -dt}, {index(k, 2), -dt * dt / 2},
         {index(k, 3), -dt * dt * dt / 6}},
        0.0);
    add({{index(k + 1, 1), 1.0}, {index(k, 1), -1.0}, {index(k, 2), -dt}, {index(k, 3), -dt * dt / 2}}, 0.0);
    add({{index(k + 1, 2), 1.0}, {index(k, 2), -1.0}, {index(k, 3), -dt}}, 0.0);
  }
  add({{index(steps - 1, 1), 1.0}}, 0.0);
  add({{index(steps - 1, 2), 1.0}}, 0.0);
  // That gives 3 * steps + 2 equalities; with 250 steps, 752 of them, followed by 1500 limit rows.
  const int equalities = row;
  const double limits[] = {2.0, 10.0, 1e4};
  for (int k = 0; k < steps; ++k) {
    for (int part = 1; part <= 3; ++part) {
      // Each limit becomes two rows, +x <= limit and -x <= limit.
      add({{index(k, part), 1.0}}, limits[part - 1]);
      add({{index(k, part), -1.0}}, limits[part - 1]);
    }
  }
  problem.a.resize(row, n);
  problem.a.setFromTriplets(a_entries.begin(), a_entries.end());
  problem.cones = {{0, static_cast<std::uint64_t>(equalities)}, {1, static_cast<std::uint64_t>(row - equalities)}};
  return problem;
}

solver::SolveResult Solve(solver::SolverCache& cache, const Problem& problem) {
  return solver::SolveWithCache(cache, problem.p, problem.q, problem.a, problem.b, problem.cones,
                                solver::Settings{});
}

}  // namespace

int main() {
  const int repeats = 5;
  for (const int steps : {250, 1000, 2500, 5000}) {
    double miss_setup = INFINITY, hit_update = INFINITY, miss_total = INFINITY, hit_total = INFINITY;
    bool all_solved = true;
    // Each repeat uses a fresh cache, so the first solve always misses and the second, with
    // another phase, can hit.
    for (int r = 0; r < repeats; ++r) {
      solver::SolverCache cache;
      const Problem first = TrajectoryQp(steps, 0.0);
      const Problem second = TrajectoryQp(steps, 0.3 + r);
      const solver::SolveResult miss = Solve(cache, first);
      const solver::SolveResult hit = Solve(cache, second);
      // A run counts as solved only if both solves are optimal and the second was really a cache
      // hit.
      all_solved = all_solved && miss.is_optimal && hit.is_optimal && hit.solver_cache_hit;
      // Each figure is its own minimum over repeats. The miss's setup is set against the hit's
      // in-place update, and then whole solves against whole solves.
      miss_setup = std::min(miss_setup, miss.setup_time_s);
      hit_update = std::min(hit_update, hit.solver_update_time_s);
      miss_total = std::min(miss_total, miss.setup_time_s + miss.solve_call_time_s);
      hit_total = std::min(hit_total, hit.solver_update_time_s + hit.solve_call_time_s);
    }
    const int n = 4 * steps;
    std::printf("trajectory QP n=%d: rebuild (setup incl. symbolic analysis) %.3f ms; cache-hit update %.3f ms; "
                "ratio hit/rebuild %.4f%s\n",
                n, miss_setup * 1e3, hit_update * 1e3, hit_update / miss_setup, all_solved ? "" : " (NOT SOLVED)");
    std::printf("trajectory QP n=%d: miss total (setup + solve) %.3f ms; hit total (update + solve) %.3f ms; "
                "ratio hit/miss %.3f\n",
                n, miss_total * 1e3, hit_total * 1e3, hit_total / miss_total);
  }
  return 0;
}
