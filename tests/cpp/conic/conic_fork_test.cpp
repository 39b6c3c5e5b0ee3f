// A process forked while another thread makes the process's first solves:
// the child's own solves complete. An executable of its own, so that the
// solves of the other thread are the first of the process: a small sparse
// problem, factorised column by column, and a dense one, by supernodes.
// fork_during_first_use.hpp forks at each latch those solves pass: the lock
// of the solver's shared cache of patterns (which the cache's fork handlers
// must hand to the child free), and any state made once under a
// function-local static's guard (which the child would wait on for good).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "../native/fork_during_first_use.hpp"
#include "random_convex_qp.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace cs = vantrel::conisol;

namespace {

namespace first_use = vantrel::testing::first_use;

cs::Status Solve(const cs::testing::Problem& problem) {
  const cs::SolverHandle solver = cs::testing::CreateSolverOf(problem);
  if (!solver) return cs::Status::kUnsolved;
  cs::Solve(*solver);
  return cs::ReadSolution(*solver).status;
}

// min ½ x'Px + q'x over the box [-1, 1]^n, P = 2I + 1/n (a dense upper
// triangle): its factor is one dense block, which the solver factorises by
// supernodes from some 200 variables on.
cs::testing::Problem DenseBoxProblem(std::uint64_t n) {
  cs::testing::Problem problem;
  problem.n = n;
  problem.m = 2 * n;
  problem.p_col.push_back(0);
  problem.a_col.push_back(0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      problem.p_row.push_back(i);
      problem.p_val.push_back((i == j ? 2.0 : 0.0) + 1.0 / static_cast<double>(n));
    }
    problem.p_col.push_back(problem.p_row.size());
    problem.a_row.insert(problem.a_row.end(), {j, n + j});
    problem.a_val.insert(problem.a_val.end(), {1.0, -1.0});
    problem.a_col.push_back(problem.a_row.size());
    problem.q.push_back(3.0 * std::sin(static_cast<double>(j)));
  }
  problem.b.assign(2 * n, 1.0);
  problem.cones.push_back({cs::ConeKind::kNonnegative, 2 * n});
  return problem;
}

// Solves a small sparse problem and a dense one; 0 when both are solved.
int SolveBoth(const cs::testing::Problem& sparse, const cs::testing::Problem& dense) {
  return Solve(sparse) == cs::Status::kSolved && Solve(dense) == cs::Status::kSolved ? 0 : 3;
}

}  // namespace

TEST(ConicFork, ChildOfAProcessForkedDuringAnotherThreadsFirstSolvesSolves) {
  const cs::testing::Problem parents = cs::testing::RandomProblem(1);
  const cs::testing::Problem own = cs::testing::RandomProblem(2);
  const cs::testing::Problem dense = DenseBoxProblem(300);
  const std::vector<first_use::Fork> forks =
      first_use::ForkDuringFirstUse([&] { static_cast<void>(SolveBoth(parents, dense)); },
                                    [&] { return SolveBoth(own, dense); });
  ASSERT_FALSE(forks.empty()) << first_use::Describe(forks);
  for (const first_use::Fork& fork : forks) {
    EXPECT_TRUE(vantrel::testing::ExitedWith(fork.status, 0)) << first_use::Describe(forks);
  }
}
