#include "kkt.hpp"

#include <algorithm>
#include <cmath>

#include "dense.hpp"

namespace vantrel::conisol {

namespace {

// A refinement step that lowers the residual by less than the stop ratio is
// still kept when its correction is small beside the solution. A correction
// of this fraction of the solution or more is no refinement: on a singular
// system (the free ray of an unbounded problem) it repeats the solution's
// null-space component, in this solve but not in the others that a step
// direction combines with it, and the combined direction loses the ray.
constexpr double kMarginalCorrection = 0.1;

}  // namespace

bool KktSystem::Analyse(const Csc& p, const Csc& a) {
  n_ = p.cols;
  m_ = a.rows;
  const std::int64_t size = n_ + m_;
  // Column counts: P's strict upper part plus one diagonal per column, then
  // one column per constraint row holding that row of A plus the diagonal.
  std::vector<std::int64_t> count(size, 1);
  for (std::int64_t j = 0; j < n_; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] < j) ++count[j];
    }
  }
  for (std::int64_t k = 0; k < a.nnz(); ++k) ++count[n_ + a.row_idx[k]];
  col_ptr_.assign(size + 1, 0);
  for (std::int64_t j = 0; j < size; ++j) col_ptr_[j + 1] = col_ptr_[j] + count[j];
  row_idx_.assign(col_ptr_[size], 0);
  values_.assign(col_ptr_[size], 0.0);
  std::vector<std::int64_t> next(col_ptr_.begin(), col_ptr_.end() - 1);

  p_map_.assign(p.nnz(), 0);
  diag_map_.assign(size, 0);
  for (std::int64_t j = 0; j < n_; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] < j) {
        row_idx_[next[j]] = p.row_idx[k];
        p_map_[k] = next[j]++;
      }
    }
    row_idx_[next[j]] = j;
    diag_map_[j] = next[j]++;
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] == j) p_map_[k] = diag_map_[j];
    }
  }
  // A' entries fill the constraint columns; visiting A column by column keeps
  // the row indices of each constraint column increasing.
  a_map_.assign(a.nnz(), 0);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::int64_t column = n_ + a.row_idx[k];
      row_idx_[next[column]] = j;
      a_map_[k] = next[column]++;
    }
  }
  for (std::int64_t i = 0; i < m_; ++i) {
    row_idx_[next[n_ + i]] = n_ + i;
    diag_map_[n_ + i] = next[n_ + i]++;
  }
  signs_.assign(size, 1);
  for (std::int64_t i = 0; i < m_; ++i) signs_[n_ + i] = -1;
  p_diag_.assign(n_, 0.0);
  h_.assign(m_, 0.0);
  residual_.assign(size, 0.0);
  correction_.assign(size, 0.0);
  candidate_.assign(size, 0.0);
  rhs_.assign(size, 0.0);
  return ldl_.Analyse(size, col_ptr_, row_idx_);
}

void KktSystem::SetMatrices(const Csc& p, const Csc& a) {
  std::fill(values_.begin(), values_.end(), 0.0);
  std::fill(p_diag_.begin(), p_diag_.end(), 0.0);
  for (std::int64_t j = 0; j < n_; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      values_[p_map_[k]] += p.values[k];
      if (p.row_idx[k] == j) p_diag_[j] += p.values[k];
    }
  }
  for (std::int64_t k = 0; k < a.nnz(); ++k) values_[a_map_[k]] = a.values[k];
}

bool KktSystem::Factorise(const std::vector<double>& h, const Settings& settings, double regularisation_scale) {
  h_ = h;
  double max_diag = 0.0;
  for (std::int64_t j = 0; j < n_; ++j) max_diag = std::max(max_diag, std::abs(p_diag_[j]));
  for (std::int64_t i = 0; i < m_; ++i) max_diag = std::max(max_diag, std::abs(h[i]));
  const double eps = settings.static_regularization_enable
                         ? regularisation_scale * (settings.static_regularization_constant +
                                                   settings.static_regularization_proportional * max_diag)
                         : 0.0;
  for (std::int64_t j = 0; j < n_; ++j) values_[diag_map_[j]] = p_diag_[j] + eps;
  for (std::int64_t i = 0; i < m_; ++i) values_[diag_map_[n_ + i]] = -h[i] - eps;
  return ldl_.Factorise(values_, signs_, settings.dynamic_regularization_enable,
                        settings.dynamic_regularization_eps, settings.dynamic_regularization_delta);
}

void KktSystem::MultiplyTrue(const Csc& p, const Csc& a, const double* v, double* out) const {
  MultiplySymmetricUpper(p, v, out, false);
  MultiplyCscTransposed(a, v + n_, out, true);
  MultiplyCsc(a, v, out + n_, false);
  for (std::int64_t i = 0; i < m_; ++i) out[n_ + i] -= h_[i] * v[n_ + i];
}

bool KktSystem::Solve(std::vector<double>& x, const Csc& p, const Csc& a, const Settings& settings) {
  const std::int64_t size = n_ + m_;
  rhs_ = x;
  ldl_.Solve(x.data());
  if (settings.iterative_refinement_enable) {
    const double rhs_norm = InfNorm(rhs_);
    auto residual_of = [&](const std::vector<double>& v) {
      MultiplyTrue(p, a, v.data(), residual_.data());
      for (std::int64_t k = 0; k < size; ++k) residual_[k] = rhs_[k] - residual_[k];
      return InfNorm(residual_);
    };
    double error = residual_of(x);
    for (std::uint32_t iteration = 0; iteration < settings.iterative_refinement_max_iter; ++iteration) {
      if (!(error > settings.iterative_refinement_abstol + settings.iterative_refinement_reltol * rhs_norm)) {
        break;
      }
      correction_ = residual_;
      ldl_.Solve(correction_.data());
      for (std::int64_t k = 0; k < size; ++k) candidate_[k] = x[k] + correction_[k];
      const double previous = error;
      error = residual_of(candidate_);
      const double ratio = previous / error;
      if (!(ratio >= settings.iterative_refinement_stop_ratio)) {
        if (ratio > 1.0 && InfNorm(correction_) <= kMarginalCorrection * InfNorm(x)) x.swap(candidate_);
        break;
      }
      x.swap(candidate_);
    }
    const double tolerance = settings.iterative_refinement_abstol + settings.iterative_refinement_reltol * rhs_norm;
    if (tolerance > 0.0) shortfall_ = std::max(shortfall_, error / tolerance);
  }
  return AllFinite(x);
}

}  // namespace vantrel::conisol
