// Tests of the conic QP wrapper (validation, cache test, rebuild and in-place
// update, result fields) and of the two solver workspaces.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "trajectory_qp_workspace_internals.hpp"
#include "vantrel/control/shaper/modal_switch_workspace.hpp"
#include "vantrel/native/solver/conic_qp.hpp"
#include "vantrel/util/trajopt/trajectory_qp_workspace.hpp"

namespace solver = vantrel::native::solver;
using solver::Cone;
using solver::Settings;
using solver::SparseMatrix;
using vantrel::control::shaper::ModalSwitchWorkspace;
using vantrel::control::shaper::ModalSwitchWorkspaceAccess;

namespace {

// Builds the sparse form by keeping only nonzero entries, so an exact zero in the dense input
// leaves no stored entry; makeCompressed packs the index arrays with no spare room, which matters
// to tests that edit innerIndexPtr() directly.
SparseMatrix ToSparse(const Eigen::MatrixXd& dense) {
  SparseMatrix sparse = dense.sparseView();
  sparse.makeCompressed();
  return sparse;
}

// min 1/2 x'Px + q'x, x1 + x2 + x3 = 1 (zero cone), -x <= 0 (nonnegative).
struct Problem {
  // Only the upper triangle of the quadratic term is stored; the wrapper rejects any entry below
  // the diagonal (see the p_lower_entry case).
  SparseMatrix p;
  std::vector<double> q;
  SparseMatrix a;
  std::vector<double> b;
  // Each cone is a {kind, dimension} pair covering that many consecutive rows of a, in order; here
  // kind 0 is the equality row and kind 1 the three sign rows, 1 + 3 = 4 rows.
  std::vector<Cone> cones;
};

// The scale changes values but never positions: for any nonzero scale P keeps its 5 stored entries
// and A its 6, with the same cones and sizes, so two scaled problems share one solver structure
// and the second can be taken as an in-place update. A scale of 0 would be different, because
// sparseView would drop (0,0), (1,1) and (3,2).
Problem SmallProblem(double scale = 1.0) {
  Problem problem;
  Eigen::MatrixXd p(3, 3);
  p << 4.0 * scale, 1.0, 0.0, 0.0, 2.0 * scale, 0.5, 0.0, 0.0, 3.0;
  problem.p = ToSparse(p);
  problem.q = {-1.0 * scale, 0.5, -0.25};
  Eigen::MatrixXd a(4, 3);
  a << 1.0, 1.0, 1.0, -1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0 * scale;
  problem.a = ToSparse(a);
  problem.b = {1.0, 0.0, 0.0, 0.0};
  problem.cones = {{0, 1}, {1, 3}};
  return problem;
}

// Goes through the caller's cache so repeated calls can reuse the solver built by an earlier call;
// SolveQp, used elsewhere, takes no cache.
solver::SolveResult Solve(solver::SolverCache& cache, const Problem& problem, const Settings& settings = {}) {
  return solver::SolveWithCache(cache, problem.p, problem.q, problem.a, problem.b, problem.cones, settings);
}

// Returns the invalid_argument text, or "no error" when the solve returns normally; any other
// exception type escapes and fails the calling test.
std::string ValidationMessage(const Problem& problem) {
  try {
    solver::SolveQp(problem.p, problem.q, problem.a, problem.b, problem.cones, Settings{});
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "no error";
}

struct ValidationCase {
  const char* name;
  // Edits a valid SmallProblem in place so that one or more checks fail.
  void (*corrupt)(Problem&);
  const char* message;
};

class WrapperValidation : public ::testing::TestWithParam<ValidationCase> {};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Every case starts from the same valid problem, so the expected text also pins down which check
// runs first when several would fail.
TEST_P(WrapperValidation, RejectsWithTheFirstFailingCheck) {
  Problem problem = SmallProblem();
  GetParam().corrupt(problem);
  EXPECT_EQ(ValidationMessage(problem), GetParam().message);
}

// Together the cases fix the order of checks: shapes of P and q, then shapes of A and b, then the
// triangle of P, then cone dimensions, then finiteness of P, q, A and b in that order. In
// dims_wrap_around, (2^64 - 1) + 5 wraps to 4 in 64-bit unsigned arithmetic, which equals the 4
// rows of A, so a plain unsigned sum would accept it; the expected message shows the wrapper
// rejects it.
INSTANTIATE_TEST_SUITE_P(
    Checks, WrapperValidation,
    ::testing::Values(
        ValidationCase{"p_not_square", [](Problem& pr) { pr.p = ToSparse(Eigen::MatrixXd::Identity(3, 2)); },
                       "quadratic dimensions must match the linear objective"},
        ValidationCase{"q_length", [](Problem& pr) { pr.q.push_back(0.0); },
                       "quadratic dimensions must match the linear objective"},
        ValidationCase{"a_columns", [](Problem& pr) { pr.a = ToSparse(Eigen::MatrixXd::Ones(4, 2)); },
                       "constraint dimensions must match the objective and bound"},
        ValidationCase{"b_length", [](Problem& pr) { pr.b.pop_back(); },
                       "constraint dimensions must match the objective and bound"},
        ValidationCase{"p_lower_entry", [](Problem& pr) { pr.p.coeffRef(2, 0) = 1.0; },
                       "quadratic matrix must be upper triangular"},
        ValidationCase{"lower_entry_before_nan",
                       [](Problem& pr) {
                         // (1,0) lies below the diagonal; with q[0] also NaN, the expected message
                         // shows the triangle check comes before the finiteness checks.
                         pr.p.coeffRef(1, 0) = 1.0;
                         pr.q[0] = kNan;
                       },
                       "quadratic matrix must be upper triangular"},
        ValidationCase{"zero_dim_cone", [](Problem& pr) { pr.cones = {{0, 1}, {1, 0}, {1, 3}}; },
                       "cone dimensions must be positive"},
        ValidationCase{"dims_short", [](Problem& pr) { pr.cones = {{0, 1}, {1, 2}}; },
                       "cone dimensions must sum to the constraint row count"},
        ValidationCase{"empty_cone_list", [](Problem& pr) { pr.cones.clear(); },
                       "cone dimensions must sum to the constraint row count"},
        ValidationCase{"dims_wrap_around",
                       [](Problem& pr) { pr.cones = {{1, std::numeric_limits<std::uint64_t>::max()}, {1, 5}}; },
                       "cone dimensions must sum to the constraint row count"},
        ValidationCase{"p_nan", [](Problem& pr) { pr.p.coeffRef(0, 0) = kNan; },
                       "objective matrix must contain finite values"},
        ValidationCase{"q_inf", [](Problem& pr) { pr.q[1] = kInf; }, "objective vector must contain finite values"},
        ValidationCase{"a_inf", [](Problem& pr) { pr.a.coeffRef(0, 1) = -kInf; },
                       "constraint matrix must contain finite values"},
        ValidationCase{"b_nan", [](Problem& pr) { pr.b[3] = kNan; }, "constraint vector must contain finite values"},
        ValidationCase{"q_before_a",
                       [](Problem& pr) {
                         // Both q and A get a NaN, and only the q message is expected, so q is
                         // checked before A.
                         pr.q[0] = kNan;
                         pr.a.coeffRef(0, 0) = kNan;
                       },
                       "objective vector must contain finite values"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConicQpWrapper, SolvesAndFillsTheResult) {
  const Problem problem = SmallProblem();
  const solver::SolveResult result =
      solver::SolveQp(problem.p, problem.q, problem.a, problem.b, problem.cones, Settings{});
  EXPECT_EQ(result.status, "Solved");
  EXPECT_TRUE(result.is_optimal);
  EXPECT_FALSE(result.is_optimal_inaccurate);
  // x keeps the problem's column count; the check on x0 + x1 + x2 uses the equality row in the
  // zero cone.
  ASSERT_EQ(result.x.size(), 3u);
  EXPECT_NEAR(result.x[0] + result.x[1] + result.x[2], 1.0, 1e-8);
  ASSERT_TRUE(result.objective_value.has_value());
  const Eigen::Map<const Eigen::Vector3d> x(result.x.data());
  const Eigen::MatrixXd p_upper = Eigen::MatrixXd(problem.p);
  // Rebuilds the symmetric P from its stored upper triangle; adding the transpose counts the
  // diagonal twice, so it is subtracted once. For example, (0,0) gives 4 + 4 - 4 = 4, and (0,1)
  // gives 1 at both (0,1) and (1,0).
  const Eigen::MatrixXd p_full = p_upper + p_upper.transpose() - Eigen::MatrixXd(p_upper.diagonal().asDiagonal());
  const double objective = 0.5 * x.dot(p_full * x) + Eigen::Map<const Eigen::Vector3d>(problem.q.data()).dot(x);
  EXPECT_NEAR(*result.objective_value, objective, 1e-12);
  EXPECT_GT(result.num_iters, 0u);
  EXPECT_GT(result.setup_time_s, 0.0);
  // A fresh build performs no in-place update, so the update time is exactly zero rather than just
  // small.
  EXPECT_EQ(result.solver_update_time_s, 0.0);
  EXPECT_GE(result.solve_call_time_s, result.solve_time_s);
  EXPECT_LT(result.primal_residual, 1e-8);
  EXPECT_LT(result.dual_residual, 1e-8);
  // SolveQp has no cache, so it always reports a miss.
  EXPECT_FALSE(result.solver_cache_hit);
  // 16 (nnz(P) + nnz(A)) + 8 (3n + m + 2) + 16 cones.
  EXPECT_EQ(result.solver_cache_estimated_bytes, 16u * (5 + 6) + 8u * (3 * 3 + 4 + 2) + 16u * 2);
}

// The second call has the same pattern, cones and settings with new values, so it updates the
// cached solver instead of building a new one.
TEST(ConicQpWrapper, CacheHitUpdatesInPlaceAndMatchesAFreshSolve) {
  solver::SolverCache cache;
  const solver::SolveResult first = Solve(cache, SmallProblem());
  EXPECT_FALSE(first.solver_cache_hit);
  const Problem second_problem = SmallProblem(2.5);
  const solver::SolveResult second = Solve(cache, second_problem);
  EXPECT_TRUE(second.solver_cache_hit);
  // On a hit no setup runs, so setup time is exactly zero.
  EXPECT_EQ(second.setup_time_s, 0.0);
  EXPECT_GE(second.solver_update_time_s, 0.0);
  EXPECT_EQ(second.solver_cache_estimated_bytes, first.solver_cache_estimated_bytes);
  const solver::SolveResult fresh = solver::SolveQp(second_problem.p, second_problem.q, second_problem.a,
                                                    second_problem.b, second_problem.cones, Settings{});
  EXPECT_EQ(second.status, fresh.status);
  // Exact equality, not a tolerance: the updated solver must follow the same iterations as a
  // freshly built one on the same data.
  EXPECT_EQ(second.x, fresh.x);
  EXPECT_EQ(second.objective_value, fresh.objective_value);
  EXPECT_EQ(second.num_iters, fresh.num_iters);
  // The answer differs from the first solve, which shows the new values were used and not the old
  // problem re-solved.
  EXPECT_NE(second.x, first.x);
}

struct RebuildCase {
  const char* name;
  void (*change)(Problem&, Settings&);
};

class WrapperRebuild : public ::testing::TestWithParam<RebuildCase> {};

// The first call must miss and the second must hit, which shows the cache works before the change.
// After the change the call must miss with zero update time, and the call after that must hit, so
// the rebuilt solver replaced the cached one.
TEST_P(WrapperRebuild, AnyChangeOfPatternConesOrSettingsRebuilds) {
  solver::SolverCache cache;
  Problem problem = SmallProblem();
  Settings settings;
  ASSERT_FALSE(Solve(cache, problem, settings).solver_cache_hit);
  ASSERT_TRUE(Solve(cache, problem, settings).solver_cache_hit);
  GetParam().change(problem, settings);
  const solver::SolveResult changed = Solve(cache, problem, settings);
  EXPECT_FALSE(changed.solver_cache_hit);
  EXPECT_EQ(changed.solver_update_time_s, 0.0);
  EXPECT_TRUE(Solve(cache, problem, settings).solver_cache_hit);
}

// Each case changes exactly one thing: a single setting, the cone list, or the sparsity pattern
// with values kept the same.
INSTANTIATE_TEST_SUITE_P(
    Changes, WrapperRebuild,
    ::testing::Values(
        RebuildCase{"max_iter", [](Problem&, Settings& s) { s.max_iter = 201; }},
        RebuildCase{"time_limit", [](Problem&, Settings& s) { s.time_limit = 10.0; }},
        RebuildCase{"tol_gap_abs", [](Problem&, Settings& s) { s.tol_gap_abs = 1e-9; }},
        RebuildCase{"tol_gap_rel", [](Problem&, Settings& s) { s.tol_gap_rel = 1e-9; }},
        RebuildCase{"tol_feas", [](Problem&, Settings& s) { s.tol_feas = 1e-9; }},
        RebuildCase{"reduced_tol_gap_abs", [](Problem&, Settings& s) { s.reduced_tol_gap_abs = 1e-5; }},
        RebuildCase{"reduced_tol_gap_rel", [](Problem&, Settings& s) { s.reduced_tol_gap_rel = 1e-5; }},
        RebuildCase{"reduced_tol_feas", [](Problem&, Settings& s) { s.reduced_tol_feas = 1e-5; }},
        RebuildCase{"refinement_enable", [](Problem&, Settings& s) { s.iterative_refinement_enable = false; }},
        RebuildCase{"refinement_max_iter", [](Problem&, Settings& s) { s.iterative_refinement_max_iter = 3; }},
        RebuildCase{"max_threads", [](Problem&, Settings& s) { s.max_threads = 2; }},
        RebuildCase{"cone_split", [](Problem& p, Settings&) { p.cones = {{0, 1}, {1, 1}, {1, 2}}; }},
        RebuildCase{"cone_kind_2", [](Problem& p, Settings&) { p.cones = {{0, 1}, {2, 3}}; }},
        RebuildCase{"explicit_zero_in_p",
                    [](Problem& p, Settings&) {
                      // insert stores an explicit zero at (0,2), so the numbers of P stay the same
                      // but its stored pattern grows from 5 to 6 entries; the rebuild shows the
                      // cache compares stored positions, not values.
                      p.p.insert(0, 2) = 0.0;
                      p.p.makeCompressed();
                    }},
        RebuildCase{"moved_entry_in_a",
                    [](Problem& p, Settings&) {
                      // Moving row 1's entry from column 0 to column 1 keeps A at 6 stored
                      // entries, so only a comparison of positions, not counts, detects the
                      // change.
                      Eigen::MatrixXd a = Eigen::MatrixXd(p.a);
                      a(1, 0) = 0.0;
                      a(1, 1) = -1.0;
                      p.a = ToSparse(a);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// A NaN setting never matches itself, and the conic solver refuses it at
// creation: every call rebuilds, fails and leaves the cache without a solver.
TEST(ConicQpWrapper, NanSettingNeverMatchesItself) {
  solver::SolverCache cache;
  Settings settings;
  // NaN never compares equal to itself, so this setting can never match the one recorded in the
  // cache.
  settings.tol_feas = kNan;
  const Problem problem = SmallProblem();
  for (int call = 0; call < 2; ++call) {
    EXPECT_THROW(Solve(cache, problem, settings), std::runtime_error);
    // After the failed build no solver is kept, so the next call cannot reuse one.
    EXPECT_FALSE(cache.solver);
  }
}

TEST(ConicQpWrapper, ValidationFailureLeavesTheCacheUntouched) {
  solver::SolverCache cache;
  ASSERT_FALSE(Solve(cache, SmallProblem()).solver_cache_hit);
  Problem bad = SmallProblem();
  bad.b[0] = kNan;
  EXPECT_THROW(Solve(cache, bad), std::invalid_argument);
  // Validation fails before the cache is touched, so the solver from the first call still takes a
  // scaled problem as a hit.
  EXPECT_TRUE(Solve(cache, SmallProblem(3.0)).solver_cache_hit);
}

TEST(ConicQpWrapper, NegativeSparseIndexDropsTheSolver) {
  solver::SolverCache cache;
  ASSERT_FALSE(Solve(cache, SmallProblem()).solver_cache_hit);
  Problem bad = SmallProblem();
  // Writes a negative row index straight into the compressed arrays; Eigen's own insertion methods
  // would not allow this.
  bad.a.innerIndexPtr()[1] = -1;
  try {
    Solve(cache, bad);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "sparse indexes must be nonnegative");
  }
  // Unlike a validation failure, this error discards the cached solver and resets its byte
  // estimate, so the next valid call is a miss.
  EXPECT_FALSE(cache.solver);
  EXPECT_EQ(cache.estimated_bytes, 0u);
  EXPECT_FALSE(Solve(cache, SmallProblem()).solver_cache_hit);
}

// A refused in-place update must not leave the old problem in the solver to
// be solved and reported as the new one. A cache whose solver was built for
// another shape (swapped in here) passes the structural test but cannot take
// the update.
TEST(ConicQpWrapper, RefusedUpdateIsAnErrorNotASilentOldSolve) {
  solver::SolverCache cache;
  solver::SolverCache other;
  ASSERT_FALSE(Solve(cache, SmallProblem()).solver_cache_hit);
  Problem larger = SmallProblem();
  // Five rows in one sign cone of dimension 5, so this solver's constraint shape differs from the
  // four-row SmallProblem.
  larger.a = ToSparse(Eigen::MatrixXd::Identity(5, 3));
  larger.b.assign(5, 1.0);
  larger.cones = {{1, 5}};
  ASSERT_FALSE(Solve(other, larger).solver_cache_hit);
  // After the swap, cache holds the five-row solver while its own record still describes
  // SmallProblem, so the next call looks like a hit.
  std::swap(cache.solver, other.solver);
  try {
    // A scaled SmallProblem matches the recorded structure, so the wrapper tries an in-place
    // update, which the swapped-in solver refuses.
    Solve(cache, SmallProblem(2.0));
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Conisol rejected the updated problem data");
  }
}

TEST(ConicQpWrapper, ProblemWithoutConstraintRowsIsValid) {
  Problem problem = SmallProblem();
  // With zero rows, an empty cone list adds up to 0, which matches the row count, so the case that
  // fails with four rows is valid here.
  problem.a = SparseMatrix(0, 3);
  problem.b.clear();
  problem.cones.clear();
  const solver::SolveResult result =
      solver::SolveQp(problem.p, problem.q, problem.a, problem.b, problem.cones, Settings{});
  EXPECT_EQ(result.status, "Solved");
  EXPECT_EQ(result.x.size(), 3u);
}

TEST(ConicQpWrapper, UnboundedProblemHasNoObjectiveValue) {
  // min -x1 subject to -x1 <= 0: unbounded above in x1.
  const SparseMatrix p(1, 1);
  const SparseMatrix a = ToSparse((Eigen::MatrixXd(1, 1) << -1.0).finished());
  // Cone kind 1 forces x1 >= 0, so -x1 decreases without bound as x1 grows.
  const solver::SolveResult result = solver::SolveQp(p, {-1.0}, a, {0.0}, {{1, 1}}, Settings{});
  EXPECT_EQ(result.status, "DualInfeasible");
  EXPECT_FALSE(result.is_optimal);
  EXPECT_FALSE(result.objective_value.has_value());
  // No objective value is reported, but x still has one entry per variable.
  EXPECT_EQ(result.x.size(), 1u);
}

TEST(ConicQpWrapper, ReducedAccuracyOutcomeSetsTheInaccurateFlag) {
  const Problem problem = SmallProblem();
  Settings settings;
  // Two iterations cannot reach full accuracy, while the very loose reduced tolerances accept the
  // point reached, which gives AlmostSolved.
  settings.max_iter = 2;
  settings.reduced_tol_feas = 1e6;
  settings.reduced_tol_gap_abs = 1e6;
  settings.reduced_tol_gap_rel = 1e6;
  const solver::SolveResult result =
      solver::SolveQp(problem.p, problem.q, problem.a, problem.b, problem.cones, settings);
  EXPECT_EQ(result.status, "AlmostSolved");
  EXPECT_FALSE(result.is_optimal);
  EXPECT_TRUE(result.is_optimal_inaccurate);
}

TEST(SolverWorkspaces, ModalSwitchWorkspaceCountsHitsAndMisses) {
  ModalSwitchWorkspace workspace;
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheHits(workspace), 0u);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(workspace), 0u);
  auto solve = [&](const Problem& pr) {
    // The access class reaches the workspace's internal solve and its hit and miss counters.
    return ModalSwitchWorkspaceAccess::Solve(workspace, pr.p, pr.q, pr.a, pr.b, pr.cones, Settings{});
  };
  solve(SmallProblem());
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheHits(workspace), 0u);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(workspace), 1u);
  // Same structure with new values, so this counts as one hit.
  solve(SmallProblem(2.0));
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheHits(workspace), 1u);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(workspace), 1u);

  // A failing solve changes neither counter.
  Problem bad = SmallProblem();
  // A cone of dimension zero fails validation and throws, so neither counter changes.
  bad.cones = {{0, 4}, {1, 0}};
  EXPECT_THROW(solve(bad), std::invalid_argument);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheHits(workspace), 1u);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(workspace), 1u);

  // Two shapes in turn: the single cached solver is rebuilt every time.
  Problem other = SmallProblem();
  // Same matrices but one sign cone of 4 rows instead of 1 + 3, so the structure differs.
  other.cones = {{1, 4}};
  // Each round has two solves and each rebuilds, so two rounds add 4 misses: 1 + 4 = 5, with hits
  // still 1.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(solve(other).solver_cache_hit);
    EXPECT_FALSE(solve(SmallProblem()).solver_cache_hit);
  }
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheHits(workspace), 1u);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(workspace), 5u);

  // A move hands over the record with its cached solver.
  ModalSwitchWorkspace moved(std::move(workspace));
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(moved), 5u);
  EXPECT_TRUE(ModalSwitchWorkspaceAccess::Solve(moved, SmallProblem(3.0).p, SmallProblem(3.0).q, SmallProblem(3.0).a,
                                                SmallProblem(3.0).b, SmallProblem(3.0).cones, Settings{})
                  .solver_cache_hit);
  ModalSwitchWorkspace assigned;
  assigned = std::move(moved);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheHits(assigned), 2u);
  EXPECT_EQ(ModalSwitchWorkspaceAccess::CacheMisses(assigned), 5u);
  // What was moved from is refused, not read through a null record.
  EXPECT_THROW(ModalSwitchWorkspaceAccess::CacheHits(moved), std::invalid_argument);
  // workspace was moved from into moved above, so it also has no record and is refused.
  EXPECT_THROW(ModalSwitchWorkspaceAccess::Solve(workspace, SmallProblem().p, SmallProblem().q, SmallProblem().a,
                                                 SmallProblem().b, SmallProblem().cones, Settings{}),
               std::invalid_argument);
}

TEST(SolverWorkspaces, TrajectoryQpWorkspaceCountsLikeTheModalSwitchWorkspace) {
  using Internals = vantrel::util::trajopt::detail::TrajectoryQpWorkspaceInternals;
  vantrel::util::trajopt::TrajectoryQpWorkspace workspace;
  const Problem problem = SmallProblem();
  // Three identical solves: the first builds (1 miss) and the next two reuse the solver (2 hits).
  for (int k = 0; k < 3; ++k) {
    Internals::Solve(workspace, problem.p, problem.q, problem.a, problem.b, problem.cones, Settings{});
  }
  EXPECT_EQ(Internals::CacheHits(workspace), 2u);
  EXPECT_EQ(Internals::CacheMisses(workspace), 1u);
  vantrel::util::trajopt::TrajectoryQpWorkspace target;
  // Move assignment hands over the counters and the cached solver, so target hits at once, and the
  // moved-from workspace then throws on both solve and counter access.
  target = std::move(workspace);
  EXPECT_EQ(Internals::CacheHits(target), 2u);
  EXPECT_TRUE(Internals::Solve(target, problem.p, problem.q, problem.a, problem.b, problem.cones, Settings{})
                  .solver_cache_hit);
  EXPECT_THROW(Internals::Solve(workspace, problem.p, problem.q, problem.a, problem.b, problem.cones, Settings{}),
               std::invalid_argument);
  EXPECT_THROW(Internals::CacheMisses(workspace), std::invalid_argument);
}
