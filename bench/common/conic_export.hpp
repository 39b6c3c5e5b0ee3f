#pragma once

// The benchmarks that hand a peer solver the very programs ours solved write
// them in the text format tests/cpp/conic/conic_qp_tool.cpp reads (and
// tests/python/conic_fixtures.py reads and writes): sizes, the upper triangle
// of P, q, A, b, the cones, then "name value" lines.

#include <ostream>
#include <vector>

#include "vantrel/native/solver/conic_qp.hpp"

namespace bench {

inline void WriteCsc(std::ostream& out, const vantrel::native::solver::SparseMatrix& matrix) {
  out << matrix.nonZeros() << "\n";
  for (Eigen::Index j = 0; j <= matrix.cols(); ++j) out << matrix.outerIndexPtr()[j] << " ";
  out << "\n";
  for (Eigen::Index k = 0; k < matrix.nonZeros(); ++k) out << matrix.innerIndexPtr()[k] << " ";
  out << "\n";
  for (Eigen::Index k = 0; k < matrix.nonZeros(); ++k) out << matrix.valuePtr()[k] << " ";
  out << "\n";
}

// Everything but the trailing "name value" lines, every number at full
// precision.
inline void WriteConicProgram(std::ostream& out, const vantrel::native::solver::SparseMatrix& p_upper,
                              const std::vector<double>& q, const vantrel::native::solver::SparseMatrix& a,
                              const std::vector<double>& b, const std::vector<vantrel::native::solver::Cone>& cones) {
  out.precision(17);
  out << p_upper.rows() << " " << a.rows() << "\n";
  WriteCsc(out, p_upper);
  for (double v : q) out << v << " ";
  out << "\n";
  WriteCsc(out, a);
  for (double v : b) out << v << " ";
  out << "\n" << cones.size() << "\n";
  for (const auto& cone : cones) out << cone.kind << " " << cone.dim << "\n";
}

// The settings a planner solves with, as the tool's overrides.
inline void WriteSolverSettings(std::ostream& out, const vantrel::native::solver::Settings& s) {
  out << "max_iter " << s.max_iter << "\ntol_gap_abs " << s.tol_gap_abs << "\ntol_gap_rel " << s.tol_gap_rel
      << "\ntol_feas " << s.tol_feas << "\nreduced_tol_gap_abs " << s.reduced_tol_gap_abs
      << "\nreduced_tol_gap_rel " << s.reduced_tol_gap_rel << "\nreduced_tol_feas " << s.reduced_tol_feas
      << "\niterative_refinement_enable " << s.iterative_refinement_enable << "\niterative_refinement_max_iter "
      << s.iterative_refinement_max_iter << "\n";
}

}  // namespace bench
