// The check of a reduced-accuracy solution against a ray of the problem.
//
// The reduced tolerances can be met by a problem that has no solution: on
// an unbounded problem whose linear term is small beside P and A, the
// iteration can settle on a point whose dual residual is half of q yet a
// few millionths of the terms it is judged against, where the same problem
// in other units runs out along its ray. Where the iterate went is no
// evidence either way, so the problem itself is asked, in the scaling the
// iteration ran in:
//
//   min q'd  subject to  P d = 0,  A d in -K,  -1 <= d <= 1,
//
// a linear program whose optimum is 0 when the problem has no ray and
// negative when it has one. Without a ray, d stays at 0 up to the
// program's own tolerances, and the certificate test turns such a d down:
// P d and A d are then as large against their own terms as q'd is against
// its. The box is the unit box of the equilibrated variables, so that the
// program is as well scaled as the problem, and the ray it finds is judged
// by the certificate test of a ray the iteration ends on (Measure).

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "solver.hpp"

namespace vantrel::conisol {

Status Solver::LookForRay(const DataNorms& norms, double time_left, Variables& ray, std::uint32_t& iterations_taken) {
  iterations_taken = 0;
  const std::int64_t n = p.cols;
  const std::int64_t m = a.rows;

  // The full symmetric P from its upper triangle, by columns; a row of P
  // that holds no entry asks nothing of d and is left out.
  std::vector<std::vector<std::pair<std::int64_t, double>>> p_columns(n);
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      const std::int64_t i = p.row_idx[k];
      const double v = p.values[k];
      if (v == 0.0) continue;
      p_columns[j].emplace_back(i, v);
      if (i != j) p_columns[i].emplace_back(j, v);
    }
  }
  std::vector<std::int64_t> p_row_of(n, -1);
  std::int64_t p_rows = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!p_columns[i].empty()) p_row_of[i] = p_rows++;
  }

  // Rows: P d = 0, then A d + s = 0 on the problem's cones, then d <= 1 and
  // -d <= 1.
  const std::int64_t rows = p_rows + m + 2 * n;
  std::vector<std::uint64_t> col_ptr(1, 0);
  std::vector<std::uint64_t> row_idx;
  std::vector<double> values;
  std::vector<std::pair<std::int64_t, double>> column;
  for (std::int64_t j = 0; j < n; ++j) {
    column.clear();
    for (const auto& [i, v] : p_columns[j]) column.emplace_back(p_row_of[i], v);
    std::sort(column.begin(), column.end());
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      if (a.values[k] != 0.0) column.emplace_back(p_rows + a.row_idx[k], a.values[k]);
    }
    column.emplace_back(p_rows + m + j, 1.0);
    column.emplace_back(p_rows + m + n + j, -1.0);
    for (const auto& [i, v] : column) {
      row_idx.push_back(static_cast<std::uint64_t>(i));
      values.push_back(v);
    }
    col_ptr.push_back(row_idx.size());
  }
  std::vector<double> bounds(rows, 0.0);
  std::fill(bounds.begin() + p_rows + m, bounds.end(), 1.0);
  std::vector<ConeSpec> specs;
  if (p_rows > 0) specs.push_back({ConeKind::kZero, static_cast<std::uint64_t>(p_rows)});
  for (const ConeBlock& block : cones.blocks()) specs.push_back({block.kind, static_cast<std::uint64_t>(block.dim())});
  specs.push_back({ConeKind::kNonnegative, static_cast<std::uint64_t>(2 * n)});
  const std::vector<std::uint64_t> no_quadratic(n + 1, 0);

  Settings lp_settings = settings;
  lp_settings.verbose = false;
  lp_settings.time_limit = time_left;
  lp_settings.max_iter = settings.ray_check_max_iter;
  SolverHandle lp = CreateSolver(DescribeCscMatrix(n, n, no_quadratic.data(), nullptr, nullptr), q.data(),
                                 DescribeCscMatrix(rows, n, col_ptr.data(), row_idx.data(), values.data()),
                                 bounds.data(), specs.size(), specs.data(), lp_settings);
  if (!lp) return Status::kUnsolved;
  lp->look_for_rays = false;
  lp->iteration_budget = settings.ray_check_max_iter;
  lp->balance_units_again = false;
  lp->Run();
  iterations_taken = lp->iterations;
  if (lp->status != Status::kSolved && lp->status != Status::kAlmostSolved) return Status::kUnsolved;

  // The ray as an iterate of the scaled problem, its slacks the part of
  // -A d the cones hold: what lies outside them is what the test measures.
  ray.Resize(n, m);
  ray.x = lp->x_out;
  MultiplyCsc(a, ray.x.data(), ray.s.data(), false);
  for (const ConeBlock& block : cones.blocks()) {
    for (std::int64_t i = block.start; i < block.end; ++i) {
      ray.s[i] = block.kind == ConeKind::kZero ? 0.0 : std::max(0.0, -ray.s[i]);
    }
  }
  ray.tau = 1.0;
  ray.kappa = 0.0;
  // Measured with residuals of its own: the solver's stay those of its
  // iterate.
  Residuals residuals;
  residuals.Resize(n, m);
  residuals.Compute(p, q, a, b, cones, ray);
  const Measures ray_measures = MeasureIterate(residuals, ray, norms);
  for (const bool reduced : {false, true}) {
    const Tolerances tol = reduced ? ReducedTolerances(settings) : FullTolerances(settings);
    if (ray_measures.dual_cert_strength > tol.infeas_abs && ray_measures.dual_cert_residual < tol.infeas_rel) {
      return reduced ? Status::kAlmostDualInfeasible : Status::kDualInfeasible;
    }
  }
  return Status::kUnsolved;
}

}  // namespace vantrel::conisol
