#pragma once

// Sparse LDL' factorisation of a quasi-definite symmetric matrix given by its
// upper triangle. Analyse() computes a fill-reducing ordering, the elimination
// tree and the column counts once per pattern; Factorise() may then run any
// number of times on new values of the same pattern.

#include <cstdint>
#include <vector>

#include "supernodal.hpp"

namespace vantrel::conisol {

class SparseLdl {
 public:
  // col_ptr / row_idx: the upper triangle (diagonal included) of an n x n
  // matrix. Returns false when the pattern is not upper triangular.
  bool Analyse(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
               const std::vector<std::int64_t>& row_idx);

  // values: one per stored entry, in the order given to Analyse(). signs: the
  // expected sign (+1 or -1) of each pivot in the original numbering. With
  // dynamic regularisation a pivot whose signed value is at most eps is
  // replaced by sign * delta. Returns false on a zero or non-finite pivot.
  bool Factorise(const std::vector<double>& values, const std::vector<signed char>& signs,
                 bool dynamic_regularisation, double eps, double delta);

  // Solves in place; rhs is in the original numbering.
  void Solve(double* rhs) const;

  std::int64_t factor_nnz() const {
    return supernodal_ ? supernodal_factor_.factor_nnz() : static_cast<std::int64_t>(l_idx_.size());
  }
  std::int64_t regularised_pivots() const {
    return supernodal_ ? supernodal_factor_.regularised_pivots() : regularised_pivots_;
  }
  bool supernodal() const { return supernodal_; }

 private:
  std::int64_t n_ = 0;
  std::vector<std::int64_t> perm_;        // perm_[new] = old
  std::vector<std::int64_t> perm_inv_;    // perm_inv_[old] = new
  std::vector<std::int64_t> entry_map_;   // input entry -> slot in the permuted upper triangle
  std::vector<std::int64_t> k_ptr_;       // permuted upper triangle, column pointers
  std::vector<std::int64_t> k_idx_;       // permuted upper triangle, row indices
  std::vector<double> k_val_;
  std::vector<std::int64_t> etree_;
  std::vector<std::int64_t> l_ptr_;
  std::vector<std::int64_t> l_idx_;
  std::vector<double> l_val_;
  std::vector<double> d_;
  std::vector<double> d_inv_;
  std::vector<signed char> sign_perm_;
  // The pattern of each row of L in elimination order: columns and slots of
  // row k at row_ptr_[k] .. row_ptr_[k+1].
  std::vector<std::int64_t> row_ptr_;
  std::vector<std::int64_t> row_col_;
  std::vector<std::int64_t> row_slot_;
  // Factorisation scratch, kept to avoid allocation per iteration.
  std::vector<double> y_val_;
  mutable std::vector<double> work_;
  std::int64_t regularised_pivots_ = 0;
  // The supernodal form, chosen at analysis for factors with dense blocks:
  // the permuted lower triangle's values in its own order.
  bool supernodal_ = false;
  SupernodalLdl supernodal_factor_;
  std::vector<std::int64_t> lower_of_entry_;
  std::vector<double> lower_values_;
};

}  // namespace vantrel::conisol
