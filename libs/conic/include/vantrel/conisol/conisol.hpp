#pragma once

// The platform operations of the Conisol solver:
//   minimise 1/2 x'Px + q'x  subject to  Ax + s = b,  s in K,
// with P given by its upper triangle and K a product of zero and nonnegative
// cones covering the rows of A in order.
//
// Ownership: a solver owns copies of everything handed to CreateSolver and
// to the updates, so the caller's arrays may be freed or reused as soon as
// the call returns. The Solution's pointers borrow the solver's own vectors.
//
// Threads: a solver is mutable state without a lock. One thread at a time
// may create, update, solve, read or free a given solver (a solve writes the
// iterates, the factorisation and the solution); different solvers may be
// used on different threads at once. Solvers of one sparsity pattern share
// its read-only analysis (ordering and symbolic factorisation), and a small
// process-wide cache behind a lock keeps the analyses of the latest patterns
// for solvers created later; nothing else is shared. The solver starts no
// thread of its own.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vantrel/conisol/settings.hpp"

namespace vantrel::conisol {

enum class Status : std::uint32_t {
  kUnsolved = 0,
  kSolved = 1,
  kPrimalInfeasible = 2,
  kDualInfeasible = 3,
  kAlmostSolved = 4,
  kAlmostPrimalInfeasible = 5,
  kAlmostDualInfeasible = 6,
  kMaxIterations = 7,
  kMaxTime = 8,
  kNumericalError = 9,
  kInsufficientProgress = 10,
  kCallbackTerminated = 11,
};

enum class ConeKind : std::uint32_t { kZero = 0, kNonnegative = 1 };

struct ConeSpec {
  ConeKind kind = ConeKind::kZero;
  std::uint64_t dim = 0;
};

// A borrowed view of a compressed-sparse-column matrix. row_idx may be null
// when the matrix stores no entry; values may be null likewise.
struct CscMatrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  const std::uint64_t* col_ptr = nullptr;
  const std::uint64_t* row_idx = nullptr;
  const double* values = nullptr;
};

// Solution and statistics of the latest solve. Vectors are owned by the solver
// and stay valid until the next solve or until the solver is freed.
struct Solution {
  Status status = Status::kUnsolved;
  const double* x = nullptr;
  std::size_t x_length = 0;
  const double* z = nullptr;
  std::size_t z_length = 0;
  const double* s = nullptr;
  std::size_t s_length = 0;
  double objective_value = 0.0;
  double solve_time_s = 0.0;
  // Iterations of every run the solve made, the runs whose outcome it did
  // not keep included, and of the check of a reduced-accuracy solution
  // against a ray (Settings::ray_check_max_iter).
  std::uint32_t iterations = 0;
  // Runs of the iteration the solve made: 1, or up to 3 when a run that
  // lowered its regularisation ended without a claim at full accuracy and
  // the iteration ran again; each run may take max_iter iterations.
  std::uint32_t runs = 0;
  double primal_residual = 0.0;
  double dual_residual = 0.0;
};

class Solver;

struct SolverDeleter {
  void operator()(Solver* solver) const noexcept;
};

using SolverHandle = std::unique_ptr<Solver, SolverDeleter>;

Settings DefaultSettings();

CscMatrix DescribeCscMatrix(std::uint64_t rows, std::uint64_t cols, const std::uint64_t* col_ptr,
                            const std::uint64_t* row_idx, const double* values);

// Builds a solver that owns copies of all data. Returns an empty handle when
// the data are inconsistent (shapes, pattern, cone sizes or kinds,
// lower-triangular or non-finite entries), a setting is out of range or
// memory runs out; never throws.
SolverHandle CreateSolver(const CscMatrix& p, const double* q, const CscMatrix& a, const double* b,
                          std::size_t cone_count, const ConeSpec* cones, const Settings& settings);

// In-place updates of the numbers; the pattern stays. Each returns false and
// changes nothing when the count does not match the stored data or a value
// is not finite.
bool UpdateP(Solver& solver, const double* values, std::size_t count);
bool UpdateA(Solver& solver, const double* values, std::size_t count);
bool UpdateQ(Solver& solver, const double* values, std::size_t count);
bool UpdateB(Solver& solver, const double* values, std::size_t count);

// Runs the interior-point iteration from scratch on the current data: the
// outcome depends only on the data and settings, never on earlier solves, and
// is the same bit for bit from run to run.
void Solve(Solver& solver);

Solution ReadSolution(const Solver& solver);

void FreeSolver(Solver* solver) noexcept;

const char* StatusName(Status status);

}  // namespace vantrel::conisol
