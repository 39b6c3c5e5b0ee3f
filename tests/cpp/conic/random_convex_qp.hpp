#pragma once

// The random QPs of bench_conic_fuzz, by seed, shared with the tests that
// replay some of them: strictly convex ones (RandomProblem) and unbounded
// ones (RandomUnboundedProblem).
//
// Each problem: n in [1, 30] variables, P = M M' + d I with d in [1e-2, 1],
// equality rows (fewer than n) and inequality rows (up to 3n) with random
// sparsity, a feasible point x0, inequality bounds at x0 with random slack
// (a third of them active), and a linear term of random size. Scales of P,
// q, x0 and the rows vary over two to four orders of magnitude.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vantrel/conisol/conisol.hpp"

namespace vantrel::conisol::testing {

struct Problem {
  std::uint64_t n = 0;
  std::uint64_t m = 0;
  std::vector<std::uint64_t> p_col, p_row, a_col, a_row;
  std::vector<double> p_val, a_val, q, b;
  std::vector<ConeSpec> cones;
};

// A from its rows (m x n, row-major, dense), and b from a random point x0
// of a random scale, where the equality rows hold and a third of the
// inequality rows are active (the others a random slack away). The
// distributions are the caller's, so that its draws go on in one sequence.
inline void SetRowsFeasibleAtRandomPoint(Problem& problem, const std::vector<double>& dense, std::uint64_t equalities,
                                         std::mt19937_64& rng, std::uniform_real_distribution<double>& uniform,
                                         std::normal_distribution<double>& normal) {
  auto log_uniform = [&](double low, double high) { return std::exp(std::log(low) + uniform(rng) * std::log(high / low)); };
  const std::uint64_t n = problem.n;
  const std::uint64_t m = problem.m;
  problem.a_col.assign(1, 0);
  problem.a_row.clear();
  problem.a_val.clear();
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) {
      if (dense[i * n + j] != 0.0) {
        problem.a_row.push_back(i);
        problem.a_val.push_back(dense[i * n + j]);
      }
    }
    problem.a_col.push_back(problem.a_row.size());
  }
  std::vector<double> x0(n);
  const double x_scale = log_uniform(1e-1, 1e1);
  for (double& v : x0) v = x_scale * normal(rng);
  problem.b.assign(m, 0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) problem.b[i] += dense[i * n + j] * x0[j];
    if (i >= equalities && uniform(rng) > 1.0 / 3.0) problem.b[i] += log_uniform(1e-3, 1e1) * x_scale;
  }
}

inline Problem RandomProblem(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> normal;
  auto log_uniform = [&](double low, double high) { return std::exp(std::log(low) + uniform(rng) * std::log(high / low)); };
  Problem problem;
  const int n = 1 + static_cast<int>(uniform(rng) * 30);
  const int equalities = static_cast<int>(uniform(rng) * n);
  const int inequalities = static_cast<int>(uniform(rng) * 3 * n);
  const int m = equalities + inequalities;
  const int rank = 1 + static_cast<int>(uniform(rng) * n);
  std::vector<double> factor(static_cast<std::size_t>(n) * rank);
  for (double& v : factor) v = normal(rng);
  const double p_scale = log_uniform(1e-2, 1e2);
  const double regularity = log_uniform(1e-2, 1.0);
  problem.n = n;
  problem.m = m;
  problem.p_col.push_back(0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) {
      double value = 0.0;
      for (int k = 0; k < rank; ++k) value += factor[i * rank + k] * factor[j * rank + k];
      value = p_scale * (value / rank + (i == j ? regularity : 0.0));
      problem.p_row.push_back(i);
      problem.p_val.push_back(value);
    }
    problem.p_col.push_back(problem.p_row.size());
  }
  std::vector<double> dense(static_cast<std::size_t>(m) * n, 0.0);
  const double density = 0.2 + 0.8 * uniform(rng);
  for (int i = 0; i < m; ++i) {
    const double row_scale = log_uniform(1e-1, 1e1);
    bool any = false;
    for (int j = 0; j < n; ++j) {
      if (uniform(rng) < density) {
        dense[i * n + j] = row_scale * normal(rng);
        any = true;
      }
    }
    if (!any) dense[i * n + static_cast<int>(uniform(rng) * n)] = row_scale;
  }
  SetRowsFeasibleAtRandomPoint(problem, dense, equalities, rng, uniform, normal);
  const double q_scale = log_uniform(1e-2, 1e2);
  problem.q.resize(n);
  for (double& v : problem.q) v = q_scale * normal(rng);
  if (equalities > 0) problem.cones.push_back({ConeKind::kZero, static_cast<std::uint64_t>(equalities)});
  if (inequalities > 0) problem.cones.push_back({ConeKind::kNonnegative, static_cast<std::uint64_t>(inequalities)});
  return problem;
}

// The unbounded QPs of bench_conic_fuzz --family unbounded, by seed. Each:
// n in [1, 30] variables, a ray d of entries -1, 0 and 1 (at least one
// nonzero), P = 2^k M M' with M of small integers and M'd = 0, equality
// rows (fewer than n) of small integers with a'd = 0 and inequality rows
// (up to 3n) of small integers with a'd <= 0, each row times a power of
// two, a feasible point x0 with bounds at a random slack as in
// RandomProblem, and q with q'd < 0, between a tenth of and once q's size times the
// sum of d's magnitudes. The
// integers and powers of two make P d = 0 and the rows' products with d
// exact, so that along x0 + t d, feasible for every t >= 0, the objective
// falls without bound in the problem as stored, not only up to rounding.
// The scales of P, q, x0 and the rows vary over two to four orders of
// magnitude.
inline Problem RandomUnboundedProblem(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> small(-4, 4);
  auto log_uniform = [&](double low, double high) { return std::exp(std::log(low) + uniform(rng) * std::log(high / low)); };
  auto power_of_two = [&](int low, int high) { return std::ldexp(1.0, low + static_cast<int>(uniform(rng) * (high - low + 1))); };
  Problem problem;
  const int n = 1 + static_cast<int>(uniform(rng) * 30);
  const int equalities = static_cast<int>(uniform(rng) * n);
  const int inequalities = static_cast<int>(uniform(rng) * 3 * n);
  const int m = equalities + inequalities;
  std::vector<double> ray(n, 0.0);
  for (double& v : ray) v = static_cast<double>(static_cast<int>(uniform(rng) * 3.0) - 1);
  const int pivot = static_cast<int>(uniform(rng) * n);
  if (ray[pivot] == 0.0) ray[pivot] = 1.0;
  // An integer vector v with v'd = 0: the pivot's entry balances the rest.
  auto orthogonal = [&](double* v, int stride) {
    double along = 0.0;
    for (int i = 0; i < n; ++i) {
      v[i * stride] = i == pivot ? 0.0 : static_cast<double>(small(rng));
      along += v[i * stride] * ray[i];
    }
    v[pivot * stride] = -along * ray[pivot];
  };
  const int rank = static_cast<int>(uniform(rng) * n);
  std::vector<double> factor(static_cast<std::size_t>(n) * std::max(rank, 1), 0.0);
  for (int k = 0; k < rank; ++k) orthogonal(factor.data() + k, rank);
  const double p_scale = power_of_two(-7, 7);
  problem.n = n;
  problem.m = m;
  problem.p_col.push_back(0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) {
      double value = 0.0;
      for (int k = 0; k < rank; ++k) value += factor[i * rank + k] * factor[j * rank + k];
      problem.p_row.push_back(i);
      problem.p_val.push_back(p_scale * value);
    }
    problem.p_col.push_back(problem.p_row.size());
  }
  std::vector<double> dense(static_cast<std::size_t>(m) * n, 0.0);
  for (int i = 0; i < m; ++i) {
    double* row = dense.data() + static_cast<std::size_t>(i) * n;
    if (i < equalities) {
      orthogonal(row, 1);
    } else {
      double along = 0.0;
      for (int j = 0; j < n; ++j) {
        row[j] = static_cast<double>(small(rng));
        along += row[j] * ray[j];
      }
      if (along > 0.0) {
        for (int j = 0; j < n; ++j) row[j] = -row[j];
      }
    }
    const double row_scale = power_of_two(-3, 3);
    bool any = false;
    for (int j = 0; j < n; ++j) {
      row[j] *= row_scale;
      any = any || row[j] != 0.0;
    }
    // A row of zeros holds nothing: 0 <= slack, or 0 = 0.
    if (!any && i >= equalities) row[pivot] = -row_scale * ray[pivot];
  }
  SetRowsFeasibleAtRandomPoint(problem, dense, equalities, rng, uniform, normal);
  const double q_scale = log_uniform(1e-2, 1e2);
  problem.q.resize(n);
  double along = 0.0;
  for (int j = 0; j < n; ++j) {
    problem.q[j] = q_scale * normal(rng);
    if (j != pivot) along += problem.q[j] * ray[j];
  }
  double ray_length = 0.0;
  for (double v : ray) ray_length += std::abs(v);
  problem.q[pivot] = -(along + q_scale * ray_length * log_uniform(1e-1, 1.0)) * ray[pivot];
  if (equalities > 0) problem.cones.push_back({ConeKind::kZero, static_cast<std::uint64_t>(equalities)});
  if (inequalities > 0) problem.cones.push_back({ConeKind::kNonnegative, static_cast<std::uint64_t>(inequalities)});
  return problem;
}

// A solver of `problem` (null when it is refused).
inline SolverHandle CreateSolverOf(const Problem& problem, const Settings& settings = DefaultSettings()) {
  return CreateSolver(
      DescribeCscMatrix(problem.n, problem.n, problem.p_col.data(), problem.p_row.data(), problem.p_val.data()),
      problem.q.data(),
      DescribeCscMatrix(problem.m, problem.n, problem.a_col.data(),
                        problem.a_row.empty() ? nullptr : problem.a_row.data(),
                        problem.a_val.empty() ? nullptr : problem.a_val.data()),
      problem.b.data(), problem.cones.size(), problem.cones.data(), settings);
}

}  // namespace vantrel::conisol::testing
