// The conic QP wrapper. This source depends only on the wrapper header and
// the Conisol solver, so the joint tracker module compiles it unchanged.

#include "vantrel/native/solver/conic_qp.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "vantrel/conisol/conisol.hpp"

namespace vantrel::native::solver {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

// Every validation failure surfaces as std::invalid_argument carrying the given message, before
// any solver is built or updated.
void Require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

// Stops at the first NaN or infinity; a count of zero returns true, so empty vectors and matrices
// without nonzeros pass.
bool AllFinite(const double* values, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(values[k])) return false;
  }
  return true;
}

std::size_t Nnz(const SparseMatrix& m) { return static_cast<std::size_t>(m.nonZeros()); }

// Runs after SolveWithCache has compressed both matrices, so the outer and inner index arrays
// scanned here are the plain CSC arrays. Shapes are checked first, then P's triangle, the cones
// and finally the values.
void Validate(const SparseMatrix& p, const std::vector<double>& q, const SparseMatrix& a, const std::vector<double>& b,
              const std::vector<Cone>& cones) {
  Require(p.rows() == p.cols() && static_cast<std::size_t>(p.rows()) == q.size(),
          "quadratic dimensions must match the linear objective");
  Require(a.cols() == p.cols() && static_cast<std::size_t>(a.rows()) == b.size(),
          "constraint dimensions must match the objective and bound");
  // Column j may only hold rows 0..j, so P must arrive as its upper triangle alone; a single entry
  // below the diagonal is refused.
  for (Eigen::Index j = 0; j < p.outerSize(); ++j) {
    for (int k = p.outerIndexPtr()[j]; k < p.outerIndexPtr()[j + 1]; ++k) {
      Require(p.innerIndexPtr()[k] <= j, "quadratic matrix must be upper triangular");
    }
  }
  // A zero-sized cone is refused even if the remaining dimensions would still sum to the row
  // count.
  for (const Cone& cone : cones) Require(cone.dim != 0, "cone dimensions must be positive");
  // Summed with an overflow guard: a list whose dims wrap around must not
  // pass as matching.
  const std::uint64_t rows = static_cast<std::uint64_t>(a.rows());
  std::uint64_t covered = 0;
  bool fits = true;
  for (const Cone& cone : cones) {
    // Compares against the rows still uncovered instead of adding first, so `covered` never
    // exceeds `rows` and cannot wrap; with 10 rows and dims {6, 5}, 4 rows remain when 5 is asked
    // for and the list fails.
    if (cone.dim > rows - covered) {
      fits = false;
      break;
    }
    covered += cone.dim;
  }
  // With 10 rows, dims {4, 6} pass; {4, 5} stop at 9 covered and fail, as does any list that
  // covers more.
  Require(fits && covered == rows, "cone dimensions must sum to the constraint row count");
  Require(AllFinite(p.valuePtr(), Nnz(p)), "objective matrix must contain finite values");
  Require(AllFinite(q.data(), q.size()), "objective vector must contain finite values");
  Require(AllFinite(a.valuePtr(), Nnz(a)), "constraint matrix must contain finite values");
  Require(AllFinite(b.data(), b.size()), "constraint vector must contain finite values");
}

// Every setting is part of the match, so changing any one of them, even verbose, forces a rebuild
// rather than an in-place update.
bool SameSettings(const Settings& x, const Settings& y) {
  return x.max_iter == y.max_iter && x.time_limit == y.time_limit && x.verbose == y.verbose &&
         x.tol_gap_abs == y.tol_gap_abs && x.tol_gap_rel == y.tol_gap_rel && x.tol_feas == y.tol_feas &&
         x.reduced_tol_gap_abs == y.reduced_tol_gap_abs && x.reduced_tol_gap_rel == y.reduced_tol_gap_rel &&
         x.reduced_tol_feas == y.reduced_tol_feas && x.iterative_refinement_enable == y.iterative_refinement_enable &&
         x.iterative_refinement_max_iter == y.iterative_refinement_max_iter && x.max_threads == y.max_threads;
}

// A negative index never equals a stored (unsigned) one, so it reads as a mismatch here and is
// rejected later by ConvertIndices during the rebuild.
bool SameIndices(const int* indices, std::size_t count, const std::vector<std::uint64_t>& stored) {
  if (count != stored.size()) return false;
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] < 0 || static_cast<std::uint64_t>(indices[k]) != stored[k]) return false;
  }
  return true;
}

// A hit needs a live solver plus identical sizes, cone list, settings and sparsity pattern of P
// and A; only the numeric values of P, q, A and b may differ. Cheap size checks run before the
// element-by-element index comparisons.
bool CacheMatches(const SolverCache& cache, const SparseMatrix& p, const SparseMatrix& a,
                  const std::vector<Cone>& cones, const Settings& settings) {
  if (!cache.solver) return false;
  if (static_cast<std::uint64_t>(p.rows()) != cache.variable_count) return false;
  if (static_cast<std::uint64_t>(a.rows()) != cache.constraint_count) return false;
  if (static_cast<std::uint64_t>(a.cols()) != cache.constraint_columns) return false;
  if (Nnz(p) != cache.p_row_idx.size()) return false;
  if (Nnz(a) != cache.a_row_idx.size()) return false;
  if (cones.size() != cache.cones.size()) return false;
  if (!SameSettings(settings, cache.settings)) return false;
  for (std::size_t k = 0; k < cones.size(); ++k) {
    if (cones[k].kind != cache.cones[k].kind || cones[k].dim != cache.cones[k].dim) return false;
  }
  // Outer arrays hold cols + 1 entries, the extra one being the end of the last column.
  return SameIndices(p.outerIndexPtr(), static_cast<std::size_t>(p.cols()) + 1, cache.p_col_ptr) &&
         SameIndices(p.innerIndexPtr(), Nnz(p), cache.p_row_idx) &&
         SameIndices(a.outerIndexPtr(), static_cast<std::size_t>(a.cols()) + 1, cache.a_col_ptr) &&
         SameIndices(a.innerIndexPtr(), Nnz(a), cache.a_row_idx);
}

// Widens Eigen's int indices to the 64-bit indices the solver's CSC description takes; a negative
// one throws before any entry is trusted.
void ConvertIndices(const int* indices, std::size_t count, std::vector<std::uint64_t>& out) {
  out.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] < 0) throw std::invalid_argument("sparse indexes must be nonnegative");
    out[k] = static_cast<std::uint64_t>(indices[k]);
  }
}

// Empty index or value arrays are passed as null pointers instead of data() of an empty container,
// so a matrix with no nonzeros is still described consistently.
conisol::CscMatrix Describe(const SparseMatrix& m, const std::vector<std::uint64_t>& col_ptr,
                            const std::vector<std::uint64_t>& row_idx) {
  return conisol::DescribeCscMatrix(static_cast<std::uint64_t>(m.rows()), static_cast<std::uint64_t>(m.cols()),
                                    col_ptr.data(), row_idx.empty() ? nullptr : row_idx.data(),
                                    Nnz(m) == 0 ? nullptr : m.valuePtr());
}

void Rebuild(SolverCache& cache, const SparseMatrix& p, const std::vector<double>& q, const SparseMatrix& a,
             const std::vector<double>& b, std::vector<Cone>& cones, const Settings& settings) {
  // Everything is cleared before anything can throw, so a failed rebuild (a negative index, a
  // refused construction) leaves a cache without a solver, which CacheMatches then reports as a
  // miss.
  cache.solver.reset();
  cache.p_col_ptr.clear();
  cache.p_row_idx.clear();
  cache.a_col_ptr.clear();
  cache.a_row_idx.clear();
  cache.cones.clear();
  cache.variable_count = 0;
  cache.constraint_count = 0;
  cache.constraint_columns = 0;
  cache.estimated_bytes = 0;

  ConvertIndices(p.outerIndexPtr(), static_cast<std::size_t>(p.cols()) + 1, cache.p_col_ptr);
  ConvertIndices(p.innerIndexPtr(), Nnz(p), cache.p_row_idx);
  ConvertIndices(a.outerIndexPtr(), static_cast<std::size_t>(a.cols()) + 1, cache.a_col_ptr);
  ConvertIndices(a.innerIndexPtr(), Nnz(a), cache.a_row_idx);
  const conisol::CscMatrix p_view = Describe(p, cache.p_col_ptr, cache.p_row_idx);
  const conisol::CscMatrix a_view = Describe(a, cache.a_col_ptr, cache.a_row_idx);

  std::vector<conisol::ConeSpec> cone_specs;
  cone_specs.reserve(cones.size());
  // Cone kind 0 becomes the zero (equality) cone; any other kind becomes the nonnegative cone.
  for (const Cone& cone : cones) {
    cone_specs.push_back(
        conisol::ConeSpec{cone.kind == 0 ? conisol::ConeKind::kZero : conisol::ConeKind::kNonnegative, cone.dim});
  }

  conisol::Settings solver_settings = conisol::DefaultSettings();
  solver_settings.max_iter = settings.max_iter;
  solver_settings.time_limit = settings.time_limit;
  solver_settings.verbose = settings.verbose;
  solver_settings.tol_gap_abs = settings.tol_gap_abs;
  solver_settings.tol_gap_rel = settings.tol_gap_rel;
  solver_settings.tol_feas = settings.tol_feas;
  solver_settings.reduced_tol_gap_abs = settings.reduced_tol_gap_abs;
  solver_settings.reduced_tol_gap_rel = settings.reduced_tol_gap_rel;
  solver_settings.reduced_tol_feas = settings.reduced_tol_feas;
  solver_settings.iterative_refinement_enable = settings.iterative_refinement_enable;
  solver_settings.iterative_refinement_max_iter = settings.iterative_refinement_max_iter;
  solver_settings.max_threads = settings.max_threads;
  // Presolve is always disabled here, whatever the caller's settings hold, since Settings has no
  // field for it.
  solver_settings.presolve_enable = false;

  conisol::SolverHandle created =
      conisol::CreateSolver(p_view, q.data(), a_view, b.data(), cone_specs.size(), cone_specs.data(), solver_settings);
  // A null handle leaves the cache empty but with its index arrays filled; the next call still
  // misses because `solver` is null.
  if (!created) throw std::runtime_error("Conisol failed to construct the solver");
  cache.solver.reset(created.release());

  cache.variable_count = static_cast<std::uint64_t>(p.rows());
  cache.constraint_count = static_cast<std::uint64_t>(a.rows());
  cache.constraint_columns = static_cast<std::uint64_t>(a.cols());
  const std::uint64_t cone_count = cones.size();
  // Consumes the cone list, which SolveWithCache receives by value, so only its own copy is moved
  // from.
  cache.cones = std::move(cones);
  cache.settings = settings;
  // An estimate of 8 bytes per value, index and vector entry plus 16 per cone; e.g. nnz 3 and 5,
  // column pointers 3 and 3, row indices 3 and 5, q of 2, b of 4 and one cone give 64 + 112 + 48 +
  // 16 = 240 bytes.
  cache.estimated_bytes = 8 * (Nnz(p) + Nnz(a)) +
                          8 * (cache.p_col_ptr.size() + cache.p_row_idx.size() + cache.a_col_ptr.size() +
                               cache.a_row_idx.size()) +
                          8 * (q.size() + b.size()) + 16 * cone_count;
}

// The in-place updates cannot fail for a matching pattern; a refused update
// would leave the old problem in the solver, so it is an error, not ignored.
void UpdateInPlace(SolverCache& cache, const SparseMatrix& p, const std::vector<double>& q, const SparseMatrix& a,
                   const std::vector<double>& b) {
  conisol::Solver& live = *cache.solver;
  // Rechecks lengths against the cached sizes so the update calls never read past the caller's
  // arrays; a mismatch throws like a refused update.
  const bool lengths_match = Nnz(p) == cache.p_row_idx.size() && Nnz(a) == cache.a_row_idx.size() &&
                             q.size() == cache.variable_count && b.size() == cache.constraint_count;
  if (!lengths_match || !conisol::UpdateP(live, p.valuePtr(), Nnz(p)) ||
      !conisol::UpdateA(live, a.valuePtr(), Nnz(a)) || !conisol::UpdateQ(live, q.data(), q.size()) ||
      !conisol::UpdateB(live, b.data(), b.size())) {
    throw std::runtime_error("Conisol rejected the updated problem data");
  }
}

// The solver's own name for its status; a code outside its list is a fault
// of the solver build, not a result.
const char* CheckedStatusName(conisol::Status status) {
  // Any code numerically beyond kCallbackTerminated, the last status this wrapper accepts, throws
  // instead of being named.
  if (static_cast<std::uint32_t>(status) > static_cast<std::uint32_t>(conisol::Status::kCallbackTerminated)) {
    throw std::runtime_error("Conisol returned an unknown solver status");
  }
  return conisol::StatusName(status);
}

}  // namespace

// Releases the solver through the library's own free function, as the cache's owning pointer
// requires.
void SolverHandleDeleter::operator()(conisol::Solver* solver) const noexcept { conisol::FreeSolver(solver); }

// Takes the problem by value so it can compress and move from its own copies. The steps are
// compress, validate, match, then either update in place or rebuild, solve and read back; any
// throw before the solve leaves the caller's result untouched.
SolveResult SolveWithCache(SolverCache& cache, SparseMatrix p, std::vector<double> q, SparseMatrix a,
                           std::vector<double> b, std::vector<Cone> cones, const Settings& settings) {
  p.makeCompressed();
  a.makeCompressed();
  Validate(p, q, a, b, cones);

  // Matching runs before t0, so its cost falls outside the setup and update timings.
  const bool hit = CacheMatches(cache, p, a, cones, settings);
  const Clock::time_point t0 = Clock::now();
  if (hit) {
    UpdateInPlace(cache, p, q, a, b);
  } else {
    Rebuild(cache, p, q, a, b, cones, settings);
  }
  const Clock::time_point t1 = Clock::now();
  conisol::Solve(*cache.solver);
  const Clock::time_point t2 = Clock::now();
  const conisol::Solution solution = conisol::ReadSolution(*cache.solver);

  SolveResult result;
  result.status = CheckedStatusName(solution.status);
  result.is_optimal = solution.status == conisol::Status::kSolved;
  result.is_optimal_inaccurate = solution.status == conisol::Status::kAlmostSolved;
  result.x.assign(solution.x, solution.x + solution.x_length);
  // A non-finite objective leaves objective_value empty rather than storing NaN or infinity.
  if (std::isfinite(solution.objective_value)) result.objective_value = solution.objective_value;
  result.solve_time_s = solution.solve_time_s;
  // The same t0 to t1 interval is reported as setup time on a miss and as update time on a hit;
  // the other field stays 0.
  result.setup_time_s = hit ? 0.0 : SecondsBetween(t0, t1);
  result.solver_update_time_s = hit ? SecondsBetween(t0, t1) : 0.0;
  result.solve_call_time_s = SecondsBetween(t1, t2);
  result.num_iters = solution.iterations;
  result.primal_residual = solution.primal_residual;
  result.dual_residual = solution.dual_residual;
  result.solver_cache_hit = hit;
  result.solver_cache_estimated_bytes = cache.estimated_bytes;
  return result;
}

// A fresh cache for every call, so this path always misses, and the solver is freed when the cache
// goes out of scope on return.
SolveResult SolveQp(SparseMatrix p, std::vector<double> q, SparseMatrix a, std::vector<double> b,
                    std::vector<Cone> cones, const Settings& settings) {
  auto cache = std::make_unique<SolverCache>();
  return SolveWithCache(*cache, std::move(p), std::move(q), std::move(a), std::move(b), std::move(cones), settings);
}

}  // namespace vantrel::native::solver
