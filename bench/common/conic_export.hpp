#pragma once

// The benchmarks that hand a peer solver the very programs ours solved write
// them in the text format tests/cpp/conic/conic_qp_tool.cpp reads (and
// tests/python/conic_fixtures.py reads and writes): sizes, the upper triangle
// of P, q, A, b, the cones, then "name value" lines. The benchmarks that
// solve such files again read them back here.

#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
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

// A program of that format, with the settings its "name value" lines give.
struct ConicProgram {
  vantrel::native::solver::SparseMatrix p_upper;
  std::vector<double> q;
  vantrel::native::solver::SparseMatrix a;
  std::vector<double> b;
  std::vector<vantrel::native::solver::Cone> cones;
  vantrel::native::solver::Settings settings;
};

inline double ReadNumber(std::istream& in) {
  std::string token;
  if (!(in >> token)) throw std::runtime_error("the program ends early");
  if (token == "inf") return std::numeric_limits<double>::infinity();
  if (token == "-inf") return -std::numeric_limits<double>::infinity();
  if (token == "nan") return std::numeric_limits<double>::quiet_NaN();
  return std::stod(token);
}

inline vantrel::native::solver::SparseMatrix ReadCsc(std::istream& in, long rows, long cols) {
  long nonzeros = 0;
  in >> nonzeros;
  vantrel::native::solver::SparseMatrix matrix(rows, cols);
  matrix.resizeNonZeros(nonzeros);
  for (long j = 0; j <= cols; ++j) in >> matrix.outerIndexPtr()[j];
  for (long k = 0; k < nonzeros; ++k) in >> matrix.innerIndexPtr()[k];
  for (long k = 0; k < nonzeros; ++k) matrix.valuePtr()[k] = ReadNumber(in);
  return matrix;
}

inline ConicProgram ReadConicProgram(std::istream& in) {
  long n = 0, m = 0;
  if (!(in >> n >> m)) throw std::runtime_error("not a conic program");
  ConicProgram program;
  program.p_upper = ReadCsc(in, n, n);
  program.q.resize(n);
  for (double& value : program.q) value = ReadNumber(in);
  program.a = ReadCsc(in, m, n);
  program.b.resize(m);
  for (double& value : program.b) value = ReadNumber(in);
  long cone_count = 0;
  in >> cone_count;
  for (long k = 0; k < cone_count; ++k) {
    vantrel::native::solver::Cone cone;
    in >> cone.kind >> cone.dim;
    program.cones.push_back(cone);
  }
  auto& s = program.settings;
  std::string name;
  while (in >> name) {
    if (name == "max_iter") in >> s.max_iter;
    else if (name == "time_limit") s.time_limit = ReadNumber(in);
    else if (name == "verbose") in >> s.verbose;
    else if (name == "tol_gap_abs") s.tol_gap_abs = ReadNumber(in);
    else if (name == "tol_gap_rel") s.tol_gap_rel = ReadNumber(in);
    else if (name == "tol_feas") s.tol_feas = ReadNumber(in);
    else if (name == "reduced_tol_gap_abs") s.reduced_tol_gap_abs = ReadNumber(in);
    else if (name == "reduced_tol_gap_rel") s.reduced_tol_gap_rel = ReadNumber(in);
    else if (name == "reduced_tol_feas") s.reduced_tol_feas = ReadNumber(in);
    else if (name == "iterative_refinement_enable") in >> s.iterative_refinement_enable;
    else if (name == "iterative_refinement_max_iter") in >> s.iterative_refinement_max_iter;
    else if (name == "constant") ReadNumber(in);  // an objective offset, not a setting
    else throw std::runtime_error("unknown setting " + name);
  }
  return program;
}

}  // namespace bench
