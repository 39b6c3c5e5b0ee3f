// The platform operations: validation of the data handed in, creation with
// the symbolic analysis of the KKT pattern, in-place updates and the solve.

#include "vantrel/conisol/conisol.hpp"

#include <cmath>
#include <cstring>
#include <new>

#include "dense.hpp"
#include "solver.hpp"

namespace vantrel::conisol {

namespace {

// Copies a CSC view, checking that column pointers are monotone, that row
// indices are in range and strictly increasing within each column and that
// every value is finite.
bool CopyCsc(const CscMatrix& view, Csc& out) {
  // Sizes arrive unsigned and are stored signed; a null column-pointer array or a negative size
  // rejects the view before anything is read through it.
  out.rows = static_cast<std::int64_t>(view.rows);
  out.cols = static_cast<std::int64_t>(view.cols);
  if (out.rows < 0 || out.cols < 0 || view.col_ptr == nullptr) return false;
  // Reads cols + 1 pointers; the last one, checked monotone below, gives the count of stored
  // entries.
  out.col_ptr.assign(view.col_ptr, view.col_ptr + view.cols + 1);
  // Columns must start at 0; with the monotone check below, every column's range lies within [0,
  // nnz].
  if (out.col_ptr[0] != 0) return false;
  for (std::int64_t j = 0; j < out.cols; ++j) {
    if (out.col_ptr[j + 1] < out.col_ptr[j]) return false;
  }
  const std::int64_t nnz = out.col_ptr[out.cols];
  // An empty matrix may pass null index and value arrays; any stored entry needs both.
  if (nnz > 0 && (view.row_idx == nullptr || view.values == nullptr)) return false;
  out.row_idx.assign(view.row_idx, view.row_idx + nnz);
  out.values.assign(view.values, view.values + nnz);
  for (std::int64_t j = 0; j < out.cols; ++j) {
    for (std::int64_t k = out.col_ptr[j]; k < out.col_ptr[j + 1]; ++k) {
      const std::int64_t row = out.row_idx[k];
      if (row < 0 || row >= out.rows) return false;
      // Strictly increasing rows also exclude duplicates: a column listing rows 0, 2, 2 fails at
      // its third entry. Sorted columns let later code find a column's largest row at its end.
      if (k > out.col_ptr[j] && row <= out.row_idx[k - 1]) return false;
      if (!std::isfinite(out.values[k])) return false;
    }
  }
  return true;
}

bool NonNegative(double value) { return value >= 0.0; }  // false for NaN
bool Positive(double value) { return value > 0.0; }
bool PositiveFinite(double value) { return value > 0.0 && std::isfinite(value); }
bool NonNegativeFinite(double value) { return value >= 0.0 && std::isfinite(value); }

// Every setting within the range where it means what its name says. A NaN
// fails every comparison and so every check.
bool ValidSettings(const Settings& s) {
  // NonNegative and Positive let +infinity through and the Finite variants do not, so limits and
  // tolerances may be infinite while the scaling bounds and the regularisation constants may not.
  return NonNegative(s.time_limit) && Positive(s.max_step_fraction) && s.max_step_fraction <= 1.0 &&
         NonNegative(s.tol_gap_abs) && NonNegative(s.tol_gap_rel) && NonNegative(s.tol_feas) &&
         NonNegative(s.tol_infeas_abs) && NonNegative(s.tol_infeas_rel) && NonNegative(s.reduced_tol_gap_abs) &&
         NonNegative(s.reduced_tol_gap_rel) && NonNegative(s.reduced_tol_feas) &&
         NonNegative(s.reduced_tol_infeas_abs) && NonNegative(s.reduced_tol_infeas_rel) &&
         PositiveFinite(s.equilibrate_min_scaling) && PositiveFinite(s.equilibrate_max_scaling) &&
         s.equilibrate_min_scaling <= s.equilibrate_max_scaling && NonNegative(s.min_terminate_step_length) &&
         s.min_terminate_step_length <= 1.0 && NonNegativeFinite(s.static_regularization_constant) &&
         NonNegativeFinite(s.static_regularization_proportional) &&
         NonNegativeFinite(s.dynamic_regularization_eps) && PositiveFinite(s.dynamic_regularization_delta) &&
         NonNegative(s.iterative_refinement_reltol) && NonNegative(s.iterative_refinement_abstol) &&
         Positive(s.iterative_refinement_stop_ratio);
}

// Replaces stored numbers after the same checks as creation: the count must
// match and every value be finite; otherwise nothing changes.
bool Replace(std::vector<double>& stored, const double* values, std::size_t count) {
  // The count must equal the stored size, so an update never changes how many entries there are;
  // an empty update with a null array succeeds.
  if (count != stored.size() || (count > 0 && values == nullptr) || !AllFinite(values, count)) return false;
  stored.assign(values, values + count);
  return true;
}

// Whether the stored numbers equal the given ones bit for bit.
bool Same(const std::vector<double>& stored, const double* values, std::size_t count) {
  // memcmp compares bits, so -0.0 given against a stored 0.0 counts as a change.
  return count == stored.size() && (count == 0 || (values != nullptr && std::memcmp(stored.data(), values, count * sizeof(double)) == 0));
}

}  // namespace

void SolverDeleter::operator()(Solver* solver) const noexcept { FreeSolver(solver); }

Settings DefaultSettings() { return Settings{}; }

CscMatrix DescribeCscMatrix(std::uint64_t rows, std::uint64_t cols, const std::uint64_t* col_ptr,
                            const std::uint64_t* row_idx, const double* values) {
  return CscMatrix{rows, cols, col_ptr, row_idx, values};
}

SolverHandle CreateSolver(const CscMatrix& p, const double* q, const CscMatrix& a, const double* b,
                          std::size_t cone_count, const ConeSpec* cones, const Settings& settings) {
  try {
    if (!ValidSettings(settings)) return nullptr;
    SolverHandle solver(new Solver);
    solver->settings = settings;
    // Both matrices are copied and checked first, since n is read from P's columns and m from A's
    // rows.
    if (!CopyCsc(p, solver->p_data) || !CopyCsc(a, solver->a)) return nullptr;
    const std::int64_t n = solver->p_data.cols;
    const std::int64_t m = solver->a.rows;
    // P must be square, n by n, and A must have n columns.
    if (solver->p_data.rows != n || solver->a.cols != n) return nullptr;
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t end = solver->p_data.col_ptr[j + 1];
      // Rows within a column are strictly increasing (CopyCsc), so the column's last row is its
      // largest; a row above j is an entry below the diagonal, and only the upper triangle is
      // accepted. Column 1 holding rows 0 and 2 is rejected.
      if (end > solver->p_data.col_ptr[j] && solver->p_data.row_idx[end - 1] > j) return nullptr;
    }
    if ((n > 0 && q == nullptr) || (m > 0 && b == nullptr)) return nullptr;
    if (!AllFinite(q, n) || !AllFinite(b, m)) return nullptr;
    solver->q_data.assign(q, q + n);
    solver->b_data.assign(b, b + m);
    if (cone_count > 0 && cones == nullptr) return nullptr;
    std::uint64_t rows = 0;
    for (std::size_t k = 0; k < cone_count; ++k) {
      // Written as dim > m - rows, with rows never above m, so the running sum cannot overflow:
      // with m = 5 and cones of 3 and 3, the second sees 3 > 2 and fails. Cones of dimension 0 are
      // rejected too.
      if (cones[k].dim == 0 || cones[k].dim > static_cast<std::uint64_t>(m) - rows) return nullptr;
      rows += cones[k].dim;
      if (cones[k].kind != ConeKind::kZero && cones[k].kind != ConeKind::kNonnegative) return nullptr;
      solver->cones.Add(cones[k].kind, static_cast<std::int64_t>(cones[k].dim));
    }
    // The cones must cover exactly the m rows of A, each block taking the next contiguous rows in
    // order.
    if (rows != static_cast<std::uint64_t>(m)) return nullptr;
    // p starts as a copy of the checked P, and a_data takes A's sizes and values.
    solver->p = solver->p_data;
    solver->a_data.rows = m;
    solver->a_data.cols = n;
    solver->a_data.values = solver->a.values;
    // The symbolic analysis is given the patterns of P and A and the mask of nonnegative rows; if
    // it fails, creation fails.
    if (!solver->kkt.Analyse(solver->p_data, solver->a, solver->cones.NonnegativeRows())) return nullptr;
    solver->Allocate();
    return solver;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool UpdateP(Solver& solver, const double* values, std::size_t count) {
  // Compared before Replace, since afterwards they would always match; bitwise identical values
  // keep MatricesChanged from being called, and a rejected update returns before reaching it.
  const bool same = Same(solver.p_data.values, values, count);
  if (!Replace(solver.p_data.values, values, count)) return false;
  if (!same) solver.MatricesChanged();
  return true;
}

bool UpdateA(Solver& solver, const double* values, std::size_t count) {
  const bool same = Same(solver.a_data.values, values, count);
  if (!Replace(solver.a_data.values, values, count)) return false;
  if (!same) solver.MatricesChanged();
  return true;
}

// Only new P or A values call MatricesChanged; q and b are replaced without it.
bool UpdateQ(Solver& solver, const double* values, std::size_t count) {
  return Replace(solver.q_data, values, count);
}

bool UpdateB(Solver& solver, const double* values, std::size_t count) {
  return Replace(solver.b_data, values, count);
}

void Solve(Solver& solver) { solver.Run(); }

Solution ReadSolution(const Solver& solver) {
  Solution solution;
  solution.status = solver.status;
  // The pointers reference the solver's own output vectors without copying, so they are only as
  // valid as the solver and those vectors.
  solution.x = solver.x_out.data();
  solution.x_length = solver.x_out.size();
  solution.z = solver.z_out.data();
  solution.z_length = solver.z_out.size();
  solution.s = solver.s_out.data();
  solution.s_length = solver.s_out.size();
  solution.objective_value = solver.objective_value;
  solution.solve_time_s = solver.solve_time_s;
  solution.iterations = solver.iterations;
  solution.runs = solver.runs;
  solution.primal_residual = solver.primal_residual;
  solution.dual_residual = solver.dual_residual;
  return solution;
}

void FreeSolver(Solver* solver) noexcept { delete solver; }

const char* StatusName(Status status) {
  switch (status) {
    case Status::kUnsolved: return "Unsolved";
    case Status::kSolved: return "Solved";
    case Status::kPrimalInfeasible: return "PrimalInfeasible";
    case Status::kDualInfeasible: return "DualInfeasible";
    case Status::kAlmostSolved: return "AlmostSolved";
    case Status::kAlmostPrimalInfeasible: return "AlmostPrimalInfeasible";
    case Status::kAlmostDualInfeasible: return "AlmostDualInfeasible";
    case Status::kMaxIterations: return "MaxIterations";
    case Status::kMaxTime: return "MaxTime";
    case Status::kNumericalError: return "NumericalError";
    case Status::kInsufficientProgress: return "InsufficientProgress";
    case Status::kCallbackTerminated: return "CallbackTerminated";
  }
  // Reached for a value outside the listed enumerators, since the switch has no default.
  return "Unknown";
}

}  // namespace vantrel::conisol
