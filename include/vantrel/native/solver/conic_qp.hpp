#pragma once

// The conic QP wrapper shared by the solver library and the joint tracker:
//
//   minimise 1/2 x'Px + q'x  subject to  A x + s = b,  s in K,
//
// with P given by its upper triangle and K the product of the cones in list
// order. SolveWithCache keeps one live solver in a caller-owned cache and
// updates its numbers in place when the next problem has the same pattern,
// cones and settings.

#include <Eigen/SparseCore>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::conisol {
class Solver;
}  // namespace vantrel::conisol

namespace vantrel::native::solver {

struct Cone {
  std::uint32_t kind = 0;  // 0: zero cone (equality rows); any other value: nonnegative cone
  std::uint64_t dim = 0;   // consecutive constraint rows covered
};

struct Settings {
  // The limit of each of the solver's runs; a solve makes up to three, and
  // num_iters counts the iterations of all, and of the check of a
  // reduced-accuracy solution against a ray (vantrel::conisol::Settings).
  std::uint32_t max_iter = 200;
  double time_limit = std::numeric_limits<double>::infinity();  // seconds; infinity = none
  bool verbose = false;
  double tol_gap_abs = 1e-8;
  double tol_gap_rel = 1e-8;
  double tol_feas = 1e-8;
  double reduced_tol_gap_abs = 5e-5;
  double reduced_tol_gap_rel = 5e-5;
  double reduced_tol_feas = 1e-4;
  bool iterative_refinement_enable = true;
  std::uint32_t iterative_refinement_max_iter = 10;
  std::uint32_t max_threads = 1;
};

struct SolveResult {
  std::string status;
  bool is_optimal = false;
  bool is_optimal_inaccurate = false;
  std::vector<double> x;
  std::optional<double> objective_value;
  double solve_time_s = 0.0;
  double setup_time_s = 0.0;
  double solve_call_time_s = 0.0;
  std::uint32_t num_iters = 0;
  double primal_residual = 0.0;
  double dual_residual = 0.0;
  bool solver_cache_hit = false;
  double solver_update_time_s = 0.0;
  std::uint64_t solver_cache_estimated_bytes = 0;
};

struct SolverHandleDeleter {
  void operator()(conisol::Solver* solver) const noexcept;
};

using SolverHandle = std::unique_ptr<conisol::Solver, SolverHandleDeleter>;

// The live solver of the last rebuild and the problem shape it was built for.
// The cache owns the solver (freed with the cache) and is mutable, unlocked
// state: one thread at a time may solve through it. SolveQp uses a private
// cache, so concurrent SolveQp calls are independent; the wrapper takes no
// lock and starts no thread.
struct SolverCache {
  SolverHandle solver;
  std::vector<std::uint64_t> p_col_ptr;
  std::vector<std::uint64_t> p_row_idx;
  std::vector<std::uint64_t> a_col_ptr;
  std::vector<std::uint64_t> a_row_idx;
  std::vector<Cone> cones;
  Settings settings;
  std::uint64_t variable_count = 0;
  std::uint64_t constraint_count = 0;
  std::uint64_t constraint_columns = 0;
  std::uint64_t estimated_bytes = 0;
};

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// Throws std::invalid_argument for inconsistent or non-finite data and
// std::runtime_error when the solver cannot be built or updated. A solver
// outcome other than success is reported through the result, not thrown.
SolveResult SolveWithCache(SolverCache& cache, SparseMatrix p, std::vector<double> q, SparseMatrix a,
                           std::vector<double> b, std::vector<Cone> cones, const Settings& settings);

// One-shot form: a temporary cache, never a cache hit.
SolveResult SolveQp(SparseMatrix p, std::vector<double> q, SparseMatrix a, std::vector<double> b,
                    std::vector<Cone> cones, const Settings& settings);

}  // namespace vantrel::native::solver
