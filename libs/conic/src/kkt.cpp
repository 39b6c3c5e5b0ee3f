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

bool KktSystem::Analyse(const Csc& p, const Csc& a, const std::vector<unsigned char>& nonnegative_rows) {
  n_ = p.cols;
  m_ = a.rows;
  std::vector<std::int64_t> row_count(m_, 0);
  for (std::int64_t k = 0; k < a.nnz(); ++k) ++row_count[a.row_idx[k]];
  // Reduced position of each row of A: n + k for kept rows, -1 for bounds.
  std::vector<std::int64_t> reduced_of_row(m_, -1);
  kept_row_.clear();
  bound_row_.clear();
  for (std::int64_t i = 0; i < m_; ++i) {
    if (nonnegative_rows[i] && row_count[i] == 1) {
      bound_row_.push_back(i);
    } else {
      reduced_of_row[i] = n_ + static_cast<std::int64_t>(kept_row_.size());
      kept_row_.push_back(i);
    }
  }
  std::vector<std::int64_t> bound_index(m_, -1);
  for (std::size_t t = 0; t < bound_row_.size(); ++t) bound_index[bound_row_[t]] = static_cast<std::int64_t>(t);
  bound_col_.assign(bound_row_.size(), 0);
  bound_entry_.assign(bound_row_.size(), 0);
  bound_value_.assign(bound_row_.size(), 0.0);
  bound_denominator_.assign(bound_row_.size(), 1.0);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::int64_t t = bound_index[a.row_idx[k]];
      if (t < 0) continue;
      bound_col_[t] = j;
      bound_entry_[t] = k;
    }
  }

  size_ = n_ + static_cast<std::int64_t>(kept_row_.size());
  // Column counts: P's strict upper part plus one diagonal per column, then
  // one column per kept constraint row holding that row of A plus the
  // diagonal.
  std::vector<std::int64_t> count(size_, 1);
  for (std::int64_t j = 0; j < n_; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] < j) ++count[j];
    }
  }
  for (std::int64_t k = 0; k < a.nnz(); ++k) {
    const std::int64_t column = reduced_of_row[a.row_idx[k]];
    if (column >= 0) ++count[column];
  }
  col_ptr_.assign(size_ + 1, 0);
  for (std::int64_t j = 0; j < size_; ++j) col_ptr_[j + 1] = col_ptr_[j] + count[j];
  row_idx_.assign(col_ptr_[size_], 0);
  values_.assign(col_ptr_[size_], 0.0);
  factor_values_.assign(col_ptr_[size_], 0.0);
  std::vector<std::int64_t> next(col_ptr_.begin(), col_ptr_.end() - 1);

  p_map_.assign(p.nnz(), 0);
  diag_map_.assign(size_, 0);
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
  a_map_.assign(a.nnz(), -1);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::int64_t column = reduced_of_row[a.row_idx[k]];
      if (column < 0) continue;
      row_idx_[next[column]] = j;
      a_map_[k] = next[column]++;
    }
  }
  for (std::int64_t column = n_; column < size_; ++column) {
    row_idx_[next[column]] = column;
    diag_map_[column] = next[column]++;
  }
  signs_.assign(size_, 1);
  for (std::int64_t column = n_; column < size_; ++column) signs_[column] = -1;
  p_diag_.assign(n_, 0.0);
  rhs_.assign(size_, 0.0);
  x_.assign(size_, 0.0);
  residual_.assign(size_, 0.0);
  correction_.assign(size_, 0.0);
  candidate_.assign(size_, 0.0);
  return ldl_.Analyse(size_, col_ptr_, row_idx_);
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
  for (std::int64_t k = 0; k < a.nnz(); ++k) {
    if (a_map_[k] >= 0) values_[a_map_[k]] = a.values[k];
  }
  for (std::size_t t = 0; t < bound_row_.size(); ++t) bound_value_[t] = a.values[bound_entry_[t]];
}

bool KktSystem::Factorise(const std::vector<double>& h, double shift_x, double shift_z, const Settings& settings) {
  for (std::int64_t j = 0; j < n_; ++j) values_[diag_map_[j]] = p_diag_[j];
  for (std::size_t k = 0; k < kept_row_.size(); ++k) values_[diag_map_[n_ + k]] = -h[kept_row_[k]];
  factor_values_ = values_;
  for (std::int64_t j = 0; j < size_; ++j) factor_values_[diag_map_[j]] += j < n_ ? shift_x : -shift_z;
  for (std::size_t t = 0; t < bound_row_.size(); ++t) {
    const double a = bound_value_[t];
    // h_i = s_i / z_i is positive; should it underflow, the row keeps the
    // constraints' shift as its pivot would have.
    const double scaling = h[bound_row_[t]];
    const double denominator = scaling > 0.0 && std::isfinite(scaling) ? scaling : std::max(shift_z, 1e-300);
    bound_denominator_[t] = denominator;
    const std::int64_t slot = diag_map_[bound_col_[t]];
    // The shift stays out of the folded term: a factor whose bound term
    // differed from the solved system's would make the refinement diverge
    // wherever h_i is far below the shift.
    values_[slot] += a * a / denominator;
    factor_values_[slot] += a * a / denominator;
  }
  return ldl_.Factorise(factor_values_, signs_, settings.dynamic_regularization_enable,
                        settings.dynamic_regularization_eps, settings.dynamic_regularization_delta);
}

void KktSystem::MultiplyReduced(const double* v, double* y) const {
  std::fill(y, y + size_, 0.0);
  for (std::int64_t j = 0; j < size_; ++j) {
    const double vj = v[j];
    double sum = 0.0;
    for (std::int64_t k = col_ptr_[j]; k < col_ptr_[j + 1]; ++k) {
      const std::int64_t i = row_idx_[k];
      const double value = values_[k];
      if (i == j) {
        sum += value * vj;
      } else {
        y[i] += value * vj;
        sum += value * v[i];
      }
    }
    y[j] += sum;
  }
}

bool KktSystem::Solve(std::vector<double>& full, const Settings& settings, double tolerance_floor,
                      double tolerance_cap) {
  // The reduced right-hand side: each bound row folds into its variable.
  std::copy(full.begin(), full.begin() + n_, rhs_.begin());
  for (std::size_t k = 0; k < kept_row_.size(); ++k) rhs_[n_ + k] = full[n_ + kept_row_[k]];
  for (std::size_t t = 0; t < bound_row_.size(); ++t) {
    rhs_[bound_col_[t]] += bound_value_[t] * full[n_ + bound_row_[t]] / bound_denominator_[t];
  }
  x_ = rhs_;
  ldl_.Solve(x_.data());
  if (settings.iterative_refinement_enable) {
    const double rhs_norm = InfNorm(rhs_);
    const double settings_tolerance =
        settings.iterative_refinement_abstol + settings.iterative_refinement_reltol * rhs_norm;
    const double tolerance = std::max(tolerance_floor, std::min(tolerance_cap, settings_tolerance));
    auto residual_of = [&](const std::vector<double>& v) {
      MultiplyReduced(v.data(), residual_.data());
      for (std::int64_t k = 0; k < size_; ++k) residual_[k] = rhs_[k] - residual_[k];
      return InfNorm(residual_);
    };
    double error = residual_of(x_);
    for (std::uint32_t iteration = 0; iteration < settings.iterative_refinement_max_iter; ++iteration) {
      if (!(error > tolerance)) break;
      // The residual is recomputed below, so it is solved for in place.
      correction_.swap(residual_);
      ldl_.Solve(correction_.data());
          for (std::int64_t k = 0; k < size_; ++k) candidate_[k] = x_[k] + correction_[k];
      const double previous = error;
      error = residual_of(candidate_);
      const double ratio = previous / error;
      if (!(ratio >= settings.iterative_refinement_stop_ratio)) {
        if (ratio > 1.0 && InfNorm(correction_) <= kMarginalCorrection * InfNorm(x_)) x_.swap(candidate_);
        break;
      }
      x_.swap(candidate_);
    }
    // The shortfall is judged against the unscaled tolerance: it measures how
    // far the refinement can get on this matrix at all, whatever was asked.
    const double judged = std::max(tolerance_floor, settings_tolerance);
    if (judged > 0.0) shortfall_ = std::max(shortfall_, error / judged);
  }
  std::copy(x_.begin(), x_.begin() + n_, full.begin());
  for (std::size_t k = 0; k < kept_row_.size(); ++k) full[n_ + kept_row_[k]] = x_[n_ + k];
  for (std::size_t t = 0; t < bound_row_.size(); ++t) {
    const std::int64_t row = n_ + bound_row_[t];
    full[row] = (bound_value_[t] * x_[bound_col_[t]] - full[row]) / bound_denominator_[t];
  }
  return AllFinite(full);
}

}  // namespace vantrel::conisol
