#include "equilibration.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::conisol {

namespace {

// A norm too small to trust is left alone; a huge one is capped, so that one
// pass never scales by more than the square root of the limits.
double LimitNorm(double norm, const Settings& settings) {
  if (norm < settings.equilibrate_min_scaling) return 1.0;
  return std::min(norm, settings.equilibrate_max_scaling);
}

void ScaleMatrices(Csc& p, Csc& a, const std::vector<double>& dd, const std::vector<double>& de) {
  for (std::int64_t j = 0; j < p.cols; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) p.values[k] *= dd[p.row_idx[k]] * dd[j];
  }
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) a.values[k] *= de[a.row_idx[k]] * dd[j];
  }
}

// Infinity norm of each column of the full symmetric P.
void SymmetricColumnNorms(const Csc& p, std::vector<double>& norms) {
  std::fill(norms.begin(), norms.end(), 0.0);
  for (std::int64_t j = 0; j < p.cols; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      const double v = std::abs(p.values[k]);
      const std::int64_t i = p.row_idx[k];
      norms[j] = std::max(norms[j], v);
      norms[i] = std::max(norms[i], v);
    }
  }
}

}  // namespace

void EquilibrateMatrices(Csc& p, Csc& a, const Settings& settings, Equilibration& scaling) {
  const std::int64_t n = p.cols;
  const std::int64_t m = a.rows;
  scaling.d.assign(n, 1.0);
  scaling.e.assign(m, 1.0);
  scaling.c = 1.0;
  if (!settings.equilibrate_enable) return;

  std::vector<double> col_norm(n, 0.0);
  std::vector<double> row_norm(m, 0.0);
  std::vector<double> dd(n, 1.0);
  std::vector<double> de(m, 1.0);
  for (std::uint32_t pass = 0; pass < settings.equilibrate_max_iter; ++pass) {
    SymmetricColumnNorms(p, col_norm);
    std::fill(row_norm.begin(), row_norm.end(), 0.0);
    for (std::int64_t j = 0; j < a.cols; ++j) {
      for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
        const double v = std::abs(a.values[k]);
        col_norm[j] = std::max(col_norm[j], v);
        row_norm[a.row_idx[k]] = std::max(row_norm[a.row_idx[k]], v);
      }
    }
    bool balanced = true;
    for (std::int64_t j = 0; j < n; ++j) {
      const double target = std::clamp(scaling.d[j] / std::sqrt(LimitNorm(col_norm[j], settings)),
                                       settings.equilibrate_min_scaling, settings.equilibrate_max_scaling);
      dd[j] = target / scaling.d[j];
      scaling.d[j] = target;
      if (std::abs(1.0 - dd[j]) > 1e-3) balanced = false;
    }
    for (std::int64_t i = 0; i < m; ++i) {
      const double target = std::clamp(scaling.e[i] / std::sqrt(LimitNorm(row_norm[i], settings)),
                                       settings.equilibrate_min_scaling, settings.equilibrate_max_scaling);
      de[i] = target / scaling.e[i];
      scaling.e[i] = target;
      if (std::abs(1.0 - de[i]) > 1e-3) balanced = false;
    }
    ScaleMatrices(p, a, dd, de);
    if (balanced) break;
  }
}

void ScaleVectorsAndCost(Csc& p, std::vector<double>& q, std::vector<double>& b, const Settings& settings,
                         Equilibration& scaling) {
  const std::int64_t n = p.cols;
  const std::int64_t m = static_cast<std::int64_t>(b.size());
  scaling.c = 1.0;
  if (!settings.equilibrate_enable) return;
  std::vector<double> col_norm(n, 0.0);
  for (std::int64_t j = 0; j < n; ++j) q[j] *= scaling.d[j];
  for (std::int64_t i = 0; i < m; ++i) b[i] *= scaling.e[i];

  // Cost scaling: bring the larger of the mean column norm of P and the norm
  // of q to about 1.
  SymmetricColumnNorms(p, col_norm);
  double mean_norm = 0.0;
  for (double v : col_norm) mean_norm += v;
  mean_norm = n > 0 ? mean_norm / static_cast<double>(n) : 0.0;
  double q_norm = 0.0;
  for (double v : q) q_norm = std::max(q_norm, std::abs(v));
  const double cost_norm = LimitNorm(std::max(mean_norm, q_norm), settings);
  scaling.c = 1.0 / cost_norm;
  for (double& v : p.values) v *= scaling.c;
  for (double& v : q) v *= scaling.c;
}

void Equilibrate(Csc& p, std::vector<double>& q, Csc& a, std::vector<double>& b, const Settings& settings,
                 Equilibration& scaling) {
  EquilibrateMatrices(p, a, settings, scaling);
  ScaleVectorsAndCost(p, q, b, settings, scaling);
}

}  // namespace vantrel::conisol
