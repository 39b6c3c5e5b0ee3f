#include "ldl.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <cmath>
#include <numeric>

namespace vantrel::conisol {

namespace {

// Choice of the supernodal form, by the multiply-adds of the factorisation
// (the sum of squared column counts): in total and per column.
constexpr double kSupernodalMinFlops = 5e6;
constexpr double kSupernodalMinFlopsPerColumn = 500.0;

// Approximate minimum degree ordering of the symmetric pattern. Returns the
// elimination order (order[new] = old).
std::vector<std::int64_t> MinimumDegreeOrder(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                             const std::vector<std::int64_t>& row_idx) {
  std::vector<std::int64_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  if (n <= 1) return order;
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> pattern(static_cast<int>(n), static_cast<int>(n));
  pattern.resizeNonZeros(static_cast<Eigen::Index>(row_idx.size()));
  for (std::int64_t j = 0; j <= n; ++j) pattern.outerIndexPtr()[j] = static_cast<int>(col_ptr[j]);
  for (std::size_t k = 0; k < row_idx.size(); ++k) {
    pattern.innerIndexPtr()[k] = static_cast<int>(row_idx[k]);
    pattern.valuePtr()[k] = 1.0;
  }
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> permutation;
  Eigen::AMDOrdering<int> amd;
  amd(pattern, permutation);
  if (permutation.size() != n) return order;
  for (std::int64_t k = 0; k < n; ++k) order[k] = permutation.indices()[k];
  return order;
}

}  // namespace

bool SparseLdl::Analyse(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                        const std::vector<std::int64_t>& row_idx) {
  n_ = n;
  const std::int64_t nnz = col_ptr[n];
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      if (row_idx[k] > j || row_idx[k] < 0) return false;
    }
  }
  perm_ = MinimumDegreeOrder(n, col_ptr, row_idx);
  perm_inv_.assign(n, 0);
  for (std::int64_t k = 0; k < n; ++k) perm_inv_[perm_[k]] = k;

  // Permuted upper triangle: entry (i, j) moves to (min, max) of the new indices.
  k_ptr_.assign(n + 1, 0);
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      const std::int64_t a = perm_inv_[row_idx[k]];
      const std::int64_t b = perm_inv_[j];
      ++k_ptr_[std::max(a, b) + 1];
    }
  }
  for (std::int64_t j = 0; j < n; ++j) k_ptr_[j + 1] += k_ptr_[j];
  std::vector<std::int64_t> next(k_ptr_.begin(), k_ptr_.end() - 1);
  k_idx_.assign(nnz, 0);
  entry_map_.assign(nnz, 0);
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      const std::int64_t a = perm_inv_[row_idx[k]];
      const std::int64_t b = perm_inv_[j];
      const std::int64_t column = std::max(a, b);
      const std::int64_t slot = next[column]++;
      k_idx_[slot] = std::min(a, b);
      entry_map_[k] = slot;
    }
  }

  // Elimination tree and column counts of L.
  etree_.assign(n, -1);
  std::vector<std::int64_t> l_count(n, 0);
  std::vector<std::int64_t> visited(n, -1);
  for (std::int64_t j = 0; j < n; ++j) {
    visited[j] = j;
    for (std::int64_t k = k_ptr_[j]; k < k_ptr_[j + 1]; ++k) {
      std::int64_t i = k_idx_[k];
      while (i != j && visited[i] != j) {
        if (etree_[i] == -1) etree_[i] = j;
        ++l_count[i];
        visited[i] = j;
        i = etree_[i];
      }
    }
  }
  double flops = 0.0;  // multiply-adds of the factorisation, about
  for (std::int64_t j = 0; j < n; ++j) flops += static_cast<double>(l_count[j]) * static_cast<double>(l_count[j]);
  // The supernodal form pays off where the factor's work is concentrated in
  // dense blocks; on sparse factors its per-supernode bookkeeping costs more
  // than the scattered updates of the column form.
  supernodal_ = flops >= kSupernodalMinFlops && flops >= kSupernodalMinFlopsPerColumn * static_cast<double>(n);
  if (supernodal_) {
    // The permuted lower triangle: entry (i, j) of the upper triangle, i < j,
    // is entry (j, i) below the diagonal.
    std::vector<std::int64_t> lower_ptr(n + 1, 0);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = k_ptr_[j]; k < k_ptr_[j + 1]; ++k) ++lower_ptr[k_idx_[k] + 1];
    }
    for (std::int64_t j = 0; j < n; ++j) lower_ptr[j + 1] += lower_ptr[j];
    std::vector<std::int64_t> lower_idx(nnz), slot_of_upper(nnz);
    std::vector<std::int64_t> fill(lower_ptr.begin(), lower_ptr.end() - 1);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = k_ptr_[j]; k < k_ptr_[j + 1]; ++k) {
        const std::int64_t slot = fill[k_idx_[k]]++;
        lower_idx[slot] = j;
        slot_of_upper[k] = slot;
      }
    }
    lower_of_entry_.assign(nnz, 0);
    for (std::int64_t k = 0; k < nnz; ++k) lower_of_entry_[k] = slot_of_upper[entry_map_[k]];
    // Only the column form reads the permuted upper triangle again; on a
    // dense pattern its arrays are a fifth of the solver's memory.
    std::vector<std::int64_t>().swap(slot_of_upper);
    std::vector<std::int64_t>().swap(entry_map_);
    std::vector<std::int64_t>().swap(k_idx_);
    std::vector<double>().swap(k_val_);
    lower_values_.assign(nnz, 0.0);
    supernodal_factor_.Analyse(n, lower_ptr, lower_idx, etree_, l_count);
    l_ptr_.clear();
    l_idx_.clear();
    l_val_.clear();
    sign_perm_.assign(n, 1);
    work_.assign(n, 0.0);
    return true;
  }
  k_val_.assign(nnz, 0.0);
  l_ptr_.assign(n + 1, 0);
  for (std::int64_t j = 0; j < n; ++j) l_ptr_[j + 1] = l_ptr_[j] + l_count[j];
  l_idx_.assign(l_ptr_[n], 0);
  l_val_.assign(l_ptr_[n], 0.0);
  d_.assign(n, 0.0);
  d_inv_.assign(n, 0.0);
  sign_perm_.assign(n, 1);
  y_val_.assign(n, 0.0);
  work_.assign(n, 0.0);

  // The pattern of each row of L, in the order the numeric factorisation
  // eliminates it, and the slot of each entry: the same for every
  // factorisation of the pattern, so the tree walks are done once here.
  row_ptr_.assign(n + 1, 0);
  row_col_.assign(l_ptr_[n], 0);
  row_slot_.assign(l_ptr_[n], 0);
  std::vector<std::int64_t> next_in_col(l_ptr_.begin(), l_ptr_.end() - 1);
  std::vector<std::int64_t> path(n), row_pattern(n);
  std::vector<unsigned char> marked(n, 0);
  std::int64_t entry = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t count = 0;
    for (std::int64_t p = k_ptr_[k]; p < k_ptr_[k + 1]; ++p) {
      std::int64_t node = k_idx_[p];
      std::int64_t length = 0;
      // Walk the elimination tree up from the entry's row: the walk's nodes
      // join the row's pattern, parents after their children.
      while (node != -1 && node < k && !marked[node]) {
        marked[node] = 1;
        path[length++] = node;
        node = etree_[node];
      }
      while (length > 0) row_pattern[count++] = path[--length];
    }
    for (std::int64_t t = count - 1; t >= 0; --t) {
      const std::int64_t column = row_pattern[t];
      const std::int64_t slot = next_in_col[column]++;
      l_idx_[slot] = k;
      row_col_[entry] = column;
      row_slot_[entry] = slot;
      ++entry;
      marked[column] = 0;
    }
    row_ptr_[k + 1] = entry;
  }
  return true;
}

bool SparseLdl::Factorise(const std::vector<double>& values, const std::vector<signed char>& signs,
                          bool dynamic_regularisation, double eps, double delta) {
  const std::int64_t n = n_;
  if (supernodal_) {
    for (std::size_t k = 0; k < lower_of_entry_.size(); ++k) lower_values_[lower_of_entry_[k]] = values[k];
    for (std::int64_t i = 0; i < n; ++i) sign_perm_[perm_inv_[i]] = signs[i];
    return supernodal_factor_.Factorise(lower_values_, sign_perm_, dynamic_regularisation, eps, delta);
  }
  for (std::size_t k = 0; k < entry_map_.size(); ++k) k_val_[entry_map_[k]] = values[k];
  for (std::int64_t i = 0; i < n; ++i) sign_perm_[perm_inv_[i]] = signs[i];
  regularised_pivots_ = 0;

  auto finish_pivot = [&](std::int64_t k) {
    if (dynamic_regularisation && sign_perm_[k] * d_[k] <= eps) {
      d_[k] = sign_perm_[k] * delta;
      ++regularised_pivots_;
    }
    if (d_[k] == 0.0 || !std::isfinite(d_[k])) return false;
    d_inv_[k] = 1.0 / d_[k];
    return true;
  };

  std::fill(y_val_.begin(), y_val_.end(), 0.0);
  for (std::int64_t k = 0; k < n; ++k) {
    d_[k] = 0.0;
    for (std::int64_t p = k_ptr_[k]; p < k_ptr_[k + 1]; ++p) {
      const std::int64_t row = k_idx_[p];
      if (row == k) {
        d_[k] += k_val_[p];
      } else {
        y_val_[row] += k_val_[p];
      }
    }
    for (std::int64_t e = row_ptr_[k]; e < row_ptr_[k + 1]; ++e) {
      const std::int64_t column = row_col_[e];
      const std::int64_t end = row_slot_[e];
      const double y_column = y_val_[column];
      for (std::int64_t p = l_ptr_[column]; p < end; ++p) y_val_[l_idx_[p]] -= l_val_[p] * y_column;
      const double l_value = y_column * d_inv_[column];
      l_val_[end] = l_value;
      d_[k] -= y_column * l_value;
      y_val_[column] = 0.0;
    }
    if (!finish_pivot(k)) return false;
  }
  return true;
}

void SparseLdl::Solve(double* rhs) const {
  const std::int64_t n = n_;
  double* x = work_.data();
  for (std::int64_t k = 0; k < n; ++k) x[k] = rhs[perm_[k]];
  if (supernodal_) {
    supernodal_factor_.Solve(x);
    for (std::int64_t k = 0; k < n; ++k) rhs[perm_[k]] = x[k];
    return;
  }
  for (std::int64_t j = 0; j < n; ++j) {
    const double xj = x[j];
    if (xj == 0.0) continue;
    for (std::int64_t p = l_ptr_[j]; p < l_ptr_[j + 1]; ++p) x[l_idx_[p]] -= l_val_[p] * xj;
  }
  for (std::int64_t j = n - 1; j >= 0; --j) {
    double sum = x[j] * d_inv_[j];
    for (std::int64_t p = l_ptr_[j]; p < l_ptr_[j + 1]; ++p) sum -= l_val_[p] * x[l_idx_[p]];
    x[j] = sum;
  }
  for (std::int64_t k = 0; k < n; ++k) rhs[perm_[k]] = x[k];
}

}  // namespace vantrel::conisol
