#pragma once

// The quasi-definite KKT system of the interior-point iteration,
//
//   [ P + eps*I        A'      ] [dx]   [rx]
//   [     A      -(H + eps*I)  ] [dz] = [rz],
//
// with H the diagonal cone scaling (s/z on nonnegative rows, 0 on zero-cone
// rows). The pattern and its ordering are fixed at construction; each
// iteration only refreshes H and refactorises. Solutions are refined against
// the unregularised matrix.

#include <cstdint>
#include <vector>

#include "csc.hpp"
#include "ldl.hpp"
#include "vantrel/conisol/settings.hpp"

namespace vantrel::conisol {

class KktSystem {
 public:
  // p: upper triangle of P (n x n); a: A (m x n). Only the patterns are read.
  bool Analyse(const Csc& p, const Csc& a);

  // Loads the (scaled) values of P and A; H must be set before factorising.
  void SetMatrices(const Csc& p, const Csc& a);
  // regularisation_scale multiplies the static regularisation of the settings.
  bool Factorise(const std::vector<double>& h, const Settings& settings, double regularisation_scale = 1.0);

  // Solves K [dx; dz] = [rx; rz] in place for the latest factorisation.
  // Returns false when the solution is not finite.
  bool Solve(std::vector<double>& rhs_and_solution, const Csc& p, const Csc& a,
             const Settings& settings);

  std::int64_t factor_nnz() const { return ldl_.factor_nnz(); }

  // The largest remaining residual of the solves since the last reset,
  // relative to the refinement tolerance: above 1 when the refinement
  // stopped short of it.
  void ResetShortfall() { shortfall_ = 0.0; }
  double shortfall() const { return shortfall_; }

 private:
  void MultiplyTrue(const Csc& p, const Csc& a, const double* v, double* out) const;

  std::int64_t n_ = 0;
  std::int64_t m_ = 0;
  std::vector<std::int64_t> col_ptr_;
  std::vector<std::int64_t> row_idx_;
  std::vector<double> values_;
  std::vector<std::int64_t> p_map_;     // P entry -> KKT entry
  std::vector<std::int64_t> a_map_;     // A entry -> KKT entry
  std::vector<std::int64_t> diag_map_;  // KKT diagonal slot of each of the n + m columns
  std::vector<double> p_diag_;          // diagonal of P as loaded
  std::vector<signed char> signs_;
  std::vector<double> h_;               // H of the latest factorisation
  SparseLdl ldl_;
  std::vector<double> residual_;
  std::vector<double> correction_;
  std::vector<double> candidate_;
  std::vector<double> rhs_;
  double shortfall_ = 0.0;
};

}  // namespace vantrel::conisol
