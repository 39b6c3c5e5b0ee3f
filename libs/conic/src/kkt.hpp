#pragma once

// The KKT system of the interior-point iteration,
//
//   [ P   A' ] [dx]   [rx]
//   [ A  -H  ] [dz] = [rz],
//
// with H the diagonal cone scaling (s/z on nonnegative rows, 0 on zero-cone
// rows). The factorised matrix adds a static shift to each block's diagonal
// (positive on the first, negative on the second), which makes it
// quasi-definite; the iterative refinement against the system above removes
// the shift's error again.
//
// Nonnegative rows with a single entry (variable bounds) are eliminated
// before factorising: row i with entry a in column j adds a^2 / h_i to the
// diagonal of x_j and leaves the factorised system with one column fewer;
// its dz_i follows from dx_j afterwards. Problems with a bound on every
// variable thereby factorise a system of half the size.
//
// The pattern and its ordering are fixed at analysis; each iteration only
// refreshes the numbers and refactorises.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "csc.hpp"
#include "ldl.hpp"
#include "vantrel/conisol/settings.hpp"

namespace vantrel::conisol {

// What the analysis of a pattern fixes: the reduced system's pattern, where
// each entry of P and A and each eliminated bound goes, and the analysis of
// its factorisation. It depends on the patterns of P and A and on which rows
// are nonnegative, never on values, and is not changed once built: solvers
// of the same pattern share it, and a small process-wide cache keeps the
// latest ones, so that a solver built again for a pattern seen before skips
// the ordering and the symbolic factorisation.
struct KktPattern {
  std::int64_t n = 0;
  // The reduced system: the n variables, then the kept rows in order.
  std::int64_t size = 0;
  std::vector<std::int64_t> kept_row;     // reduced row n + k -> row of A
  std::vector<std::int64_t> bound_row;    // eliminated rows of A
  std::vector<std::int64_t> bound_col;    // their column
  std::vector<std::int64_t> bound_entry;  // their entry in A's values
  std::vector<std::int64_t> col_ptr;      // upper triangle of the reduced system
  // Columns and entries of the reduced system are numbered in 32 bits (the
  // analysis refuses systems whose numbers do not fit): the refinement and
  // every refresh of the numbers stream them.
  std::vector<std::int32_t> row_idx;
  std::vector<std::int32_t> p_map;     // P entry -> K entry
  std::vector<std::int32_t> a_map;     // A entry -> K entry, -1 for eliminated rows
  std::vector<std::int32_t> diag_map;  // K diagonal slot of each reduced column
  std::vector<signed char> signs;
  std::shared_ptr<const LdlSymbolic> ldl;
};

class KktSystem {
 public:
  // p: upper triangle of P (n x n); a: A (m x n); nonnegative_rows marks the
  // rows of a nonnegative cone. Only the patterns are read.
  bool Analyse(const Csc& p, const Csc& a, const std::vector<unsigned char>& nonnegative_rows);

  // Loads the (scaled) values of P and A.
  void SetMatrices(const Csc& p, const Csc& a);

  // Factorises the system for the scaling h, with shift_x added to the
  // variables' diagonal and shift_z subtracted from the constraints'.
  bool Factorise(const std::vector<double>& h, double shift_x, double shift_z, const Settings& settings);

  // Solves K [dx; dz] = [rx; rz] in place for the latest factorisation
  // (rows in the order of A). Returns false when the solution is not finite.
  // tolerance_floor: a refinement tolerance (infinity norm of the residual)
  // looser than the settings' when larger; tolerance_cap: one tighter than
  // the settings' when smaller (the floor still wins over it).
  bool Solve(std::vector<double>& rhs_and_solution, const Settings& settings, double tolerance_floor = 0.0,
             double tolerance_cap = std::numeric_limits<double>::infinity());

  std::int64_t factor_nnz() const { return ldl_.factor_nnz(); }
  // The order of the factorised (reduced) system, and how many of its
  // pivots the latest factorisation regularised dynamically.
  std::int64_t size() const { return pattern_->size; }
  std::int64_t dynamic_pivots() const { return ldl_.regularised_pivots(); }

  // The largest remaining residual of the solves since the last reset,
  // relative to the refinement tolerance: above 1 when the refinement
  // stopped short of it.
  void ResetShortfall() { shortfall_ = 0.0; }
  double shortfall() const { return shortfall_; }

 private:
  // y = K v for the reduced system K (upper triangle in the pattern's
  // col_ptr / row_idx, values in values_).
  void MultiplyReduced(const double* v, double* y) const;

  std::shared_ptr<const KktPattern> pattern_;
  std::vector<double> bound_value_;        // the bounds' coefficients as loaded
  std::vector<double> bound_denominator_;  // h_i of the latest factorisation
  std::vector<double> values_;             // the system solved (no shift)
  std::vector<double> factor_values_;      // the matrix factorised
  std::vector<double> p_diag_;             // diagonal of P as loaded
  SparseLdl ldl_;
  std::vector<double> rhs_;
  std::vector<double> x_;
  std::vector<double> residual_;
  std::vector<double> correction_;
  std::vector<double> candidate_;
  double shortfall_ = 0.0;
};

}  // namespace vantrel::conisol
