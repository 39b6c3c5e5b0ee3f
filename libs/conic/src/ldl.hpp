#pragma once

// Sparse LDL' factorisation of a quasi-definite symmetric matrix given by its
// upper triangle. The analysis computes a fill-reducing ordering, the
// elimination tree and the column counts once per pattern; Factorise() may
// then run any number of times on new values of the same pattern.

#include <cstdint>
#include <memory>
#include <vector>

#include "supernodal.hpp"

namespace vantrel::conisol {

// What the analysis of a pattern fixes: the ordering, the permuted pattern,
// the elimination tree and the pattern of L (or the supernodal form's
// structure). It depends on the pattern alone and is never changed once
// built, so factorisations of one pattern may share it.
struct LdlSymbolic {
  std::int64_t n = 0;
  // Column and entry numbers of the input and of the permuted triangle are
  // held in 32 bits where they are per entry: the analysis refuses systems
  // whose columns or entries its ordering cannot count in 32 bits (beyond
  // 2^28 - 2 columns). Positions in L, which may exceed them, are in 64 bits.
  std::vector<std::int64_t> perm;       // perm[new] = old
  std::vector<std::int64_t> perm_inv;   // perm_inv[old] = new
  std::vector<std::int32_t> entry_map;  // input entry -> slot in the permuted upper triangle
  std::vector<std::int64_t> k_ptr;      // permuted upper triangle, column pointers
  std::vector<std::int32_t> k_idx;      // permuted upper triangle, row indices
  std::vector<std::int64_t> etree;
  std::vector<std::int64_t> l_ptr;
  // Row indices of L: the solves stream them again and again.
  std::vector<std::int32_t> l_idx;
  // The pattern of each row of L in elimination order: columns and slots of
  // row k at row_ptr[k] .. row_ptr[k+1].
  std::vector<std::int64_t> row_ptr;
  std::vector<std::int32_t> row_col;
  std::vector<std::int64_t> row_slot;
  // The supernodal form, chosen for factors with dense blocks: its structure
  // (supernodes, their rows, the layout of the panels) and the slot of each
  // input entry in the permuted lower triangle, whose entries the structure
  // places in the panels.
  bool supernodal = false;
  SupernodalStructure supernodes;
  std::vector<std::int64_t> lower_of_entry;
};

class SparseLdl {
 public:
  // col_ptr / row_idx: the upper triangle (diagonal included) of an n x n
  // matrix. Returns null when the pattern is not upper triangular.
  static std::shared_ptr<const LdlSymbolic> AnalysePattern(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                                           const std::vector<std::int64_t>& row_idx);
  static std::shared_ptr<const LdlSymbolic> AnalysePattern(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
                                                           const std::vector<std::int32_t>& row_idx);

  // Takes the analysis of the pattern to factorise and sizes the numbers; the
  // structure of the factor is the analysis's, shared and only read.
  void Attach(std::shared_ptr<const LdlSymbolic> symbolic);

  // AnalysePattern and Attach in one. Returns false when the pattern is not
  // upper triangular.
  bool Analyse(std::int64_t n, const std::vector<std::int64_t>& col_ptr,
               const std::vector<std::int64_t>& row_idx);

  // values: one per stored entry, in the order given to the analysis. signs:
  // the expected sign (+1 or -1) of each pivot in the original numbering.
  // With dynamic regularisation a pivot whose signed value is at most eps is
  // replaced by sign * delta. Returns false on a zero or non-finite pivot.
  bool Factorise(const std::vector<double>& values, const std::vector<signed char>& signs,
                 bool dynamic_regularisation, double eps, double delta);

  // Solves in place; rhs is in the original numbering.
  void Solve(double* rhs) const;
  // Solves into solution (which may be rhs itself).
  void Solve(const double* rhs, double* solution) const;

  std::int64_t factor_nnz() const {
    return symbolic_->supernodal ? supernodal_factor_.factor_nnz()
                                 : static_cast<std::int64_t>(symbolic_->l_idx.size());
  }
  std::int64_t regularised_pivots() const {
    return symbolic_->supernodal ? supernodal_factor_.regularised_pivots() : regularised_pivots_;
  }
  bool supernodal() const { return symbolic_->supernodal; }

 private:
  std::shared_ptr<const LdlSymbolic> symbolic_;
  std::vector<double> k_val_;
  std::vector<double> l_val_;
  std::vector<double> d_;
  std::vector<double> d_inv_;
  std::vector<signed char> sign_perm_;
  // Factorisation scratch, kept to avoid allocation per iteration.
  std::vector<double> y_val_;
  mutable std::vector<double> work_;
  std::int64_t regularised_pivots_ = 0;
  // The supernodal form: its panels, and the permuted lower triangle's values
  // in its own order.
  SupernodalLdl supernodal_factor_;
  std::vector<double> lower_values_;
};

}  // namespace vantrel::conisol
