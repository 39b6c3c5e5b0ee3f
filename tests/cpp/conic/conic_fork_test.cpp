// A process forked while another thread makes the process's first solve: the
// child's own solve completes. An executable of its own, so that the solve
// of the other thread is the first of the process.
//
// The solver registers its fork handlers; atfork_hold.hpp holds the thread
// that registers them, once armed, until the child has been forked: a solver
// that made its shared state at the first solve (under a function-local
// static's guard) would be forked with that guard taken, and the child's
// solve would wait for it for good (the run's time-out tells that hang).
// State made while the library loads registers before main, unheld.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>

#include "../native/atfork_hold.hpp"
#include "random_convex_qp.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace cs = vantrel::conisol;

namespace {

namespace hold = vantrel::testing::atfork_hold;

cs::Status SolveRandomProblem(std::uint64_t seed) {
  const cs::testing::Problem problem = cs::testing::RandomProblem(seed);
  const cs::SolverHandle solver = cs::testing::CreateSolverOf(problem);
  if (!solver) return cs::Status::kUnsolved;
  cs::Solve(*solver);
  return cs::ReadSolution(*solver).status;
}

}  // namespace

TEST(ConicFork, ChildOfAProcessForkedDuringAnotherThreadsFirstSolveSolves) {
  const int status = hold::ForkDuringFirstUse([] { static_cast<void>(SolveRandomProblem(1)); },
                                              [] { return SolveRandomProblem(2) == cs::Status::kSolved ? 0 : 3; });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
